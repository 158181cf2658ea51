// `tulvex-desktop`: the program a user starts. It boots the service on its own thread, shows
// the status page in a small window, puts an icon in the tray, and quits in order. Also
// `--selftest`, `--install-login-item` and `--uninstall-login-item`.
#if !defined(_WIN32)
#include <gtk/gtk.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_log.h"
#include "desktop/loginitem.h"
#include "desktop/selftest.h"
#include "desktop/shell.h"
#if defined(_WIN32)
#include "desktop/win_ui.h"
#else
#include "desktop/gtk_ui.h"
#endif
#include "online/updater.h"
#include "platform/log.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "service/config.h"
#include "service/http_api.h"
#include "service/server.h"
#include "tulvex/version.h"

#if defined(_WIN32)
// After the program's own headers: <windows.h> defines words such as `far` and `near`.
#include <windows.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// Leak checking in the sanitizer builds: GTK, WebKit, GLib's type system, fontconfig and
// the X and D-Bus client libraries keep process-wide caches they never free; OpenSSL's
// per-thread state is left by network threads still running at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\n";
}
#endif

namespace {

namespace fs = std::filesystem;
namespace loginitem = tulvex::desktop::loginitem;
using tulvex::platform::print_line;

#if defined(_WIN32)
constexpr const char* kHelp =
    "Usage: tulvex-desktop [LIBRARY_PATH]\n"
    "       tulvex-desktop --selftest | --install-login-item | --uninstall-login-item\n"
    "\n"
    "Tulvex, the next-track companion for DJs, as a desktop application: it loads your DJ\n"
    "library, follows what is playing and opens its status page in your browser, with an icon\n"
    "in the notification area (Open Tulvex, Check for updates, Save diagnostics, Quit). Started\n"
    "again while it runs, it opens the page once more. Phones on the same network open the main\n"
    "page at http://<this computer>:7777.\n"
    "\n"
    "  LIBRARY_PATH            the library to load (default: the saved or detected one)\n"
    "  --selftest              check every component, boot the service on a free port, fetch\n"
    "                          its pages; writes %USERPROFILE%\\.tulvex\\selftest.txt; exit\n"
    "                          status 0 = passed\n"
    "  --install-login-item    start Tulvex when you log in (the value \"Tulvex\" of the Run\n"
    "                          key of HKEY_CURRENT_USER)\n"
    "  --uninstall-login-item  stop starting it at login\n"
    "  --version               print the version and the build's revision\n"
    "  --help                  print this text\n"
    "\n"
    "Without a notification area a small window is the way in and closing it quits. Output\n"
    "goes to %USERPROFILE%\\.tulvex\\desktop.log when there is no console to print to.\n"
    "Settings are read from environment variables named TULVEX_<SETTING>; see README.md.\n";
#else
constexpr const char* kHelp =
    "Usage: tulvex-desktop [LIBRARY_PATH]\n"
    "       tulvex-desktop --selftest | --install-login-item | --uninstall-login-item\n"
    "\n"
    "Tulvex, the next-track companion for DJs, as a desktop application: it loads your DJ\n"
    "library, follows what is playing and shows its status page in a small window, with an\n"
    "icon in the system tray (Open Tulvex, Check for updates, Save diagnostics, Quit). Phones\n"
    "on the same network open the main page at http://<this computer>:7777.\n"
    "\n"
    "  LIBRARY_PATH            the library to load (default: the saved or detected one)\n"
    "  --selftest              check every component, boot the service on a free port, fetch\n"
    "                          its pages; writes ~/.tulvex/selftest.txt; exit status 0 = passed\n"
    "  --install-login-item    start Tulvex when you log in (~/.config/autostart/tulvex.desktop)\n"
    "  --uninstall-login-item  stop starting it at login\n"
    "  --version               print the version and the build's revision\n"
    "  --help                  print this text\n"
    "\n"
    "Without a tray (no StatusNotifier host on the desktop) the window is the way in and\n"
    "closing it quits. Output goes to ~/.tulvex/desktop.log when it has nowhere else to go.\n"
    "Settings are read from environment variables named TULVEX_<SETTING>; see README.md.\n";
#endif

// Installed from a package: the page files sit in ../share/tulvex beside the program.
bool is_packaged() {
  const fs::path exe = tulvex::platform::executable_path();
  std::error_code ec;
  return !exe.empty() &&
         fs::is_directory(exe.parent_path().parent_path() / "share" / "tulvex" / "ui", ec);
}

// The shell while it runs, for the thread that waits for Ctrl-C and SIGTERM (detached: it
// may outlive the shell).
std::mutex g_shell_mu;
tulvex::desktop::Shell* g_shell = nullptr;  // guarded by g_shell_mu

bool has(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

#if defined(_WIN32)
// A command typed in a console prints there. This program has no console of its own and no
// output of its own unless the caller gave one (a file or a pipe): it borrows the console of
// the program that started it, when there is one.
void print_to_parent_console() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  SetConsoleOutputCP(CP_UTF8);
  if (_wfreopen(L"CONOUT$", L"w", stdout)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (_wfreopen(L"CONOUT$", L"w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
  // The console's prompt was printed before this program's first line.
  std::fputs("\n", stdout);
}

// One copy for each user of this session: answers true when another holds the name already.
// The first copy keeps the mutex until it ends.
bool another_copy_runs() {
  std::wstring name = L"Local\\Tulvex-desktop-";
  wchar_t user[257] = {};
  DWORD size = 257;
  if (GetUserNameW(user, &size)) name += user;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) return false;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  CloseHandle(mutex);
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 on every system (argv of a Windows program is in the ANSI code page).
  std::vector<std::string> args = tulvex::platform::utf8_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
#if defined(_WIN32)
  if (has(args, "--help") || has(args, "-h") || has(args, "--version") || has(args, "--selftest") ||
      has(args, "--install-login-item") || has(args, "--uninstall-login-item"))
    print_to_parent_console();
  // Without a console the text goes to the log, as every other line does.
  if (has(args, "--help") || has(args, "-h") || has(args, "--version"))
    tulvex::desktop::redirect_output_to_log(tulvex::platform::data_dir());
#endif
  if (has(args, "--help") || has(args, "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (has(args, "--version")) {
    std::printf("tulvex-desktop %s (%s)\n", tulvex::kVersion,
                *tulvex::kCommit ? tulvex::kCommit : "source");
    return 0;
  }
  const bool packaged = is_packaged();
  tulvex::desktop::redirect_output_to_log(tulvex::platform::data_dir());

  if (has(args, "--selftest")) {
    const int status = tulvex::desktop::selftest_main(packaged);
    std::fflush(nullptr);
    std::_Exit(status);
  }
#if defined(_WIN32)
  if (!has(args, "--install-login-item") && !has(args, "--uninstall-login-item") &&
      another_copy_runs()) {
    print_line("Tulvex is running already: opening its page");
    if (!tulvex::desktop::show_running_instance(10.0))
      print_line("  (the running Tulvex did not answer)");
    return 0;
  }
#endif
  {
    std::error_code ec;
    fs::remove_all(tulvex::platform::data_dir() / "updates", ec);
  }
  if (has(args, "--install-login-item")) {
    try {
      loginitem::enable();
      print_line("Installed: " + loginitem::place_text());
      print_line("Tulvex will now start automatically at login.");
      return 0;
    } catch (const std::exception& e) {
      print_line(e.what());
      return 1;
    }
  }
  if (has(args, "--uninstall-login-item")) {
    loginitem::disable();
    return 0;
  }
  std::optional<std::string> library_path;
  for (const auto& a : args) {
    if (a.rfind("--", 0) == 0) continue;
    library_path = a;
    break;
  }
  if (packaged) {
    try {
      loginitem::refresh();
    } catch (const std::exception& e) {
      print_line(std::string("(login item not refreshed: ") + e.what() + ")");
    }
  }

  // Ctrl-C and SIGTERM reach one waiting thread only; made before any other thread starts.
  tulvex::platform::StopRequest stop_request;
#if !defined(_WIN32)
  if (!gtk_init_check(&argc, &argv)) {
    print_line(
        "tulvex-desktop: no display to open a window on (run `tulvex serve` in a "
        "terminal instead)");
    return 1;
  }
#endif
  auto& settings = tulvex::service::config::settings();
  if (settings.quit_label.empty()) settings.quit_label = "Quit Tulvex";

  int status = 0;
  bool threads_ended = true;
  {
    tulvex::service::Service service;
#if defined(_WIN32)
    // Log-off and shut-down stop the service in order, as the tray's Quit does (without the
    // question about a waiting update: nobody is there to answer it); a polite request to close
    // (taskkill) is the tray's Quit. Both arrive on the event-loop thread while the shell runs.
    tulvex::desktop::Shell* running_shell = nullptr;
    const auto ui = tulvex::desktop::make_win_ui({
        .end_session =
            [&running_shell] {
              if (running_shell) running_shell->quit(false);
            },
        .quit =
            [&running_shell] {
              if (running_shell) running_shell->on_menu(tulvex::desktop::Action::quit);
            },
    });
#else
    const auto ui = tulvex::desktop::make_gtk_ui();
#endif
    namespace updater = tulvex::online::updater;
    const updater::Options update_options{.manifest_url = settings.manifest_url,
                                          .version = tulvex::kVersion};
    tulvex::desktop::UpdateLinks updates{
        .check_status =
            [update_options] {
              const auto s = updater::check_update_status(update_options);
              return tulvex::desktop::UpdateLinks::Status{s.status, s.version};
            },
        .watch =
            [update_options](const std::function<void(const std::string&)>& on_available,
                             const tulvex::platform::StopEvent* stop) {
              updater::watch_for_updates(update_options, on_available, stop);
            },
        .download_page_url = settings.download_page_url};
    // Without a host nothing asks for updates.
    if (settings.manifest_url.empty()) {
      updates.check_status = nullptr;
      updates.watch = nullptr;
    }
    tulvex::desktop::Shell shell(*ui, service, updates);
#if defined(_WIN32)
    running_shell = &shell;
#endif
    service.set_shell_hooks({
        .quit = [&shell] { shell.quit(true); },
        .login_item_supported = [] { return loginitem::supported(); },
        .login_item_enabled = [] { return loginitem::is_enabled(); },
        .set_login_item = [](bool on) { on ? loginitem::enable() : loginitem::disable(); },
    });
    // The status page's sign-in and account links open in the DJ's browser, not the window.
    tulvex::desktop::Ui& window_ui = *ui;
    tulvex::service::set_open_url_hook([&window_ui](const std::string& url) {
      window_ui.post([&window_ui, url] {
        try {
          window_ui.open_in_browser(url);
        } catch (const std::exception& e) {
          print_line("  (couldn't open " + url + ": " + e.what() + ")");
        }
      });
    });
    g_shell = &shell;
    std::thread([&stop_request] {
      tulvex::platform::name_this_thread("tulvex-signals");
      stop_request.wait();
      print_line("  quit requested by a signal");
      std::lock_guard<std::mutex> lock(g_shell_mu);
      if (g_shell) g_shell->quit(false);
    }).detach();
    shell.start_boot(library_path);
    status = shell.run_windowed();
#if defined(_WIN32)
    running_shell = nullptr;
#endif
    {
      std::lock_guard<std::mutex> lock(g_shell_mu);
      g_shell = nullptr;
    }
    tulvex::service::set_open_url_hook(nullptr);
    // The Brain's threads end at their next wait; the exit timer covers any that hang.
    threads_ended = service.shutdown_threads(3.0);
  }
  print_line("Tulvex stopped");
  std::fflush(nullptr);
  // A thread still running must not see the program's objects torn down under it.
  if (!threads_ended) std::_Exit(status);
  return status;
}
