/*
 * Drives the desktop program's life. start_boot starts the service on a background thread, which
 * records the outcome in holder_ under mu_. Meanwhile run_windowed creates the window and runs the
 * UI loop, showing the status page at once if boot has finished, or a loading page that
 * follow_boot replaces later. Background threads run in threads_, several of them loop until stop_
 * is set, and they mostly reach the window through ui_.post or ui_.call. quit runs once: it stops
 * the service, removes the tray and the window, arms an exit timer and wakes wait_for_quit.
 */
#include "desktop/shell.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/log.h"
#include "platform/net.h"
#include "platform/text_path.h"
#include "service/diagnostics.h"
#include "tulvex/version.h"

namespace tulvex::desktop {

using platform::print_line;

namespace {

// Rethrows the stored exception to read its message. It serves a catch(...) where the exception's
// type is not known.
std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an error of unknown type";
  }
}

}  // namespace

// end_process_ may be empty, and exit_later then falls back to its own timer thread.
Shell::Shell(Ui& ui, service::Service& service, UpdateLinks updates, EndProcess end_process)
    : ui_(ui),
      service_(service),
      updates_(std::move(updates)),
      end_process_(std::move(end_process)) {}

// Sets stop_ so the looping threads end at their next wait, then joins them through threads_ with
// 1.0 as the limit.
Shell::~Shell() {
  stop_.set();
  threads_.join_all(1.0);
}

void Shell::start_boot(const std::optional<std::string>& library_path) {
  // library_path is copied into the lambda, so the caller's optional may go away before the thread
  // runs.
  threads_.start("tulvex-boot", [this, library_path] { boot(library_path); });
}

// Both a failed start and a good one end with booted set, which follow_boot and run_windowed look
// for. An error leaves the brain empty and server false, so quit does not stop a service that
// never started.
void Shell::boot(std::optional<std::string> library_path) {
  std::shared_ptr<service::Brain> brain;
  try {
    brain = service_.start(library_path);
  } catch (const std::exception& e) {
    print_line(e.what());
    std::lock_guard<std::mutex> lock(mu_);
    holder_.error = e.what();
    holder_.booted = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    holder_.brain = brain;
    holder_.server = true;
    holder_.booted = true;
  }
  // Runs after the lock is released, so readers of holder_ are not held up by the printing or by
  // the thread start.
  for (const auto& line : booted_lines(platform::lan_ip(), service_.port()))
    print_line(line);
  start_update_watch();
}

// Returns a copy taken under mu_, so callers read booted, error and brain from one consistent
// snapshot.
Shell::BootHolder Shell::boot_holder() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holder_;
}

bool Shell::booted() const {
  return boot_holder().booted;
}

// Prefers the service's live brain. brain_ is the one kept by boot_finished and answers only when
// the service returns none.
std::shared_ptr<service::Brain> Shell::current_brain() const {
  if (auto live = service_.brain()) return live;
  std::lock_guard<std::mutex> lock(mu_);
  return brain_;
}

// Without a brain, the state depends only on whether boot has finished. With one, a throwing
// status summary gives an unknown live flag (nullopt) rather than false, while a summary without
// "live" counts as false.
TrayState Shell::current_tray_state() const {
  const auto brain = current_brain();
  if (!brain) return tray_state(false, booted(), std::nullopt);
  std::optional<bool> live;
  try {
    const auto summary = brain->status_summary();
    live = summary.value("live", false);
  } catch (...) {
    live.reset();
  }
  return tray_state(true, true, live);
}

int Shell::run_windowed() {
  const BootHolder b = boot_holder();
  // tray_up_ is read when the window closes. If the tray failed to start, closing the window ends
  // the loop, as the message in setup_tray says.
  auto on_close = [this] { return !tray_up_.load(); };
  std::optional<std::string> early_error;
  if (b.booted && !b.error) {
    boot_finished(b);
    ui_.create_window(status_url(service_.port()), "", on_close);
  } else {
    ui_.create_window("", LOADING_HTML, on_close);
    if (!b.booted)
      threads_.start("tulvex-boot-wait", [this] { follow_boot(); });
    else
      early_error = b.error;
  }
  // The callback runs once the loop is going, so the tray and any early error box are set up after
  // the window exists.
  ui_.run([this, early_error] {
    setup_tray();
    // A boot that failed before the window existed: the error is shown once the loop runs.
    if (early_error)
      threads_.start("tulvex-boot-wait", [this, e = *early_error] { startup_error(e); });
  });
  // The loop ended: the window was closed without a tray icon, or a quit took it down.
  quit(true);
  // quit returns at once when another thread already began it, so this wait keeps run_windowed
  // from returning before that teardown has finished.
  wait_for_quit();
  return 0;
}

void Shell::follow_boot() {
  // Checks the snapshot every BOOT_WAIT_S until boot is recorded, then acts once and returns. If
  // stop_ ends the wait first, nothing is done.
  while (!stop_.wait_for(BOOT_WAIT_S)) {
    const BootHolder b = boot_holder();
    if (!b.booted) continue;
    if (b.error) {
      startup_error(*b.error);
    } else {
      boot_finished(b);
      const std::string url = status_url(service_.port());
      // The navigation is posted to the UI thread. A failure is only logged, and the loading page
      // stays.
      ui_.post([this, url] {
        try {
          ui_.load_url(url);
        } catch (const std::exception& e) {
          print_line(std::string("  (couldn't navigate the window: ") + e.what() + ")");
        }
      });
    }
    return;
  }
}

// Copies the snapshot's brain and server flag into brain_ and remembered_server_, which
// current_brain and quit read.
void Shell::boot_finished(const BootHolder& b) {
  std::lock_guard<std::mutex> lock(mu_);
  brain_ = b.brain;
  remembered_server_ = b.server;
  boot_seen_ = true;
}

// The box gives up after 30 seconds. quit(false) skips the update question, and exit_later ends
// the process after ERROR_EXIT_S even if the teardown hangs.
void Shell::startup_error(const std::string& error) {
  try {
    // Nobody may be there to close it: it gives up after 30 seconds.
    ui_.call([&] { ui_.message_box(error, true, 30); });
  } catch (...) {
  }
  quit(false);
  exit_later(ERROR_EXIT_S);
}

// tray_up_ is set only after start_tray returns. If the tray throws, closing the window stays the
// way to quit, and the window is shown because nothing else can open it.
void Shell::setup_tray() {
  try {
    ui_.start_tray(tray_menu(kVersion), current_tray_state(), [this](Action a) { on_menu(a); });
    tray_up_ = true;
    threads_.start("tulvex-tray", [this] { watch_tray(); });
  } catch (const std::exception& e) {
    print_line(std::string("  (no tray icon: ") + e.what() +
               " -- closing the window quits Tulvex)");
    ui_.show_window();
  }
}

// Computes the state on this thread and posts it to the UI thread only when it differs from the
// last one sent, so the first pass always sends. Repeats every TRAY_REFRESH_S until stop_ is set.
void Shell::watch_tray() {
  std::optional<TrayState> last;
  do {
    const TrayState state = current_tray_state();
    if (state != last) {
      last = state;
      ui_.post([this, state] {
        try {
          ui_.set_tray_state(state);
        } catch (...) {
        }
      });
    }
  } while (!stop_.wait_for(TRAY_REFRESH_S));
}

// Open and quit return at once. save_diagnostics writes its file on the calling thread before it
// returns.
void Shell::on_menu(Action action) {
  switch (action) {
    case Action::open:
      ui_.show_window();
      return;
    case Action::check_updates:
      check_for_updates_now();
      return;
    case Action::save_diagnostics:
      save_diagnostics();
      return;
    case Action::quit:
      // Stopping the service takes a moment; the menu returns at once.
      threads_.start("tulvex-quit", [this] { quit(true); });
      return;
    case Action::none:
      return;
  }
}

// Until a brain exists, the request is refused with a notice. Afterwards the check runs on its own
// thread, and the captured brain is the one marked with a pending update.
void Shell::check_for_updates_now() {
  const auto brain = current_brain();
  if (!brain) {
    notify({"Still starting up", "Try again once your library has finished loading."});
    return;
  }
  threads_.start("tulvex-updatecheck", [this, brain] {
    Notice notice;
    try {
      // A missing check_status becomes an error, so the user sees it through the same failure
      // notice as any other.
      if (!updates_.check_status) throw std::runtime_error("no update manifest is configured");
      const auto status = updates_.check_status();
      notice = update_check_notice(status.status, status.version, "", kVersion);
      if (notice.offers_download && status.version) {
        try {
          brain->set_pending_update_version(*status.version);
        } catch (...) {
        }
      }
    } catch (...) {
      notice = update_check_notice(std::nullopt, std::nullopt, what_of(std::current_exception()),
                                   kVersion);
    }
    notify(notice);
  });
}

// Without a brain, nothing is saved and nothing is shown.
void Shell::save_diagnostics() {
  const auto brain = current_brain();
  if (!brain) return;
  std::string text;
  bool failed = false;
  try {
    const auto path = service::write_diagnostics(*brain);
    print_line("  diagnostics saved: " + platform::path_text(path));
    text = diagnostics_saved_text(platform::path_text(path));
  } catch (const std::exception& e) {
    print_line(std::string("  diagnostics failed: ") + e.what());
    text = diagnostics_failed_text(e.what());
    failed = true;
  }
  ui_.post([this, text, failed] {
    try {
      ui_.message_box(text, failed);
    } catch (...) {
    }
  });
}

void Shell::start_update_watch() {
  // Nothing starts when watch is empty, which main arranges when no manifest URL is set. The
  // watcher receives &stop_, so it can end with the shell.
  if (!updates_.watch) return;
  threads_.start("tulvex-updater", [this] {
    updates_.watch(
        [this](const std::string& version) {
          if (const auto brain = current_brain()) {
            try {
              brain->set_pending_update_version(version);
            } catch (...) {
            }
          }
          notify(update_available_notice(version));
        },
        &stop_);
  });
}

// Falls back to the log when the UI throws or reports that the notice was not shown.
void Shell::notify(const Notice& notice) {
  const std::string text = notification_text(notice);
  bool shown = false;
  try {
    shown = ui_.notify(notice.title, text);
  } catch (...) {
  }
  if (!shown) print_line(notice_line(notice.title, text));
}

void Shell::open_download_page() {
  const std::string url = updates_.download_page_url;
  try {
    if (url.empty()) throw std::runtime_error("no download page is configured");
    ui_.open_in_browser(url);
    print_line("  opened download page: " + url);
  } catch (const std::exception& e) {
    print_line(std::string("  (couldn't open the download page: ") + e.what() + ")");
  }
}

// quitting_.exchange lets only the first caller through. The order matters: the service stops
// first, then the update question uses the brain and the UI, then the tray and window go, the
// download page opens, stop_ wakes the worker threads, the exit timer is armed, and finally the
// waiters and the UI loop are released.
void Shell::quit(bool ask_about_update) {
  if (quitting_.exchange(true)) return;
  const auto brain = current_brain();
  bool server = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = remembered_server_ || holder_.server;
  }
  if (server) {
    try {
      service_.stop();
      print_line("  service stopped");
    } catch (const std::exception& e) {
      print_line(std::string("  (shutdown: ") + e.what() + ")");
    }
  }
  bool open_page = false;
  if (ask_about_update && brain) {
    if (const auto v = brain->pending_update_version()) {
      try {
        ui_.call([&] { open_page = ui_.ask(update_question(*v, kVersion, false)); });
      } catch (const std::exception& e) {
        print_line(std::string("  (update confirm dialog failed: ") + e.what() + ")");
        open_page = false;
      }
      print_line(std::string("  update confirm dialog resp=") + (open_page ? "yes" : "no") +
                 " for v" + *v);
    }
  }
  try {
    ui_.call([this] { ui_.stop_tray(); });
  } catch (...) {
  }
  try {
    ui_.call([this] { ui_.destroy_window(); });
  } catch (...) {
  }
  if (open_page) open_download_page();
  stop_.set();
  // The timer is armed before run_windowed is woken, so a hang later in the shutdown still ends
  // the process after QUIT_EXIT_S.
  exit_later(QUIT_EXIT_S);
  {
    std::lock_guard<std::mutex> lock(quit_mu_);
    // Set under quit_mu_ before the notify, so wait_for_quit either sees the flag or receives the
    // wake-up.
    quit_done_ = true;
  }
  quit_cv_.notify_all();
  ui_.post([this] { ui_.quit_loop(); });
}

void Shell::wait_for_quit() {
  std::unique_lock<std::mutex> lock(quit_mu_);
  quit_cv_.wait(lock, [this] { return quit_done_.load(); });
}

// Without end_process_, a detached thread sleeps, flushes output and calls std::_Exit(0), which
// skips destructors. Each call arms its own timer.
void Shell::exit_later(double seconds) {
  if (end_process_) {
    end_process_(seconds);
    return;
  }
  // A hanging network call during the shutdown must not keep the process alive.
  std::thread([seconds] {
    platform::name_this_thread("tulvex-exit");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace tulvex::desktop
