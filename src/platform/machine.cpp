#include "platform/machine.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
//
#include <shellapi.h>

#include "platform/text_path.h"
#else
#include <signal.h>
#include <sys/utsname.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#include <unistd.h>
#endif

#include <cstring>

#if defined(_WIN32)
#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#endif

namespace tulvex::platform {

namespace {

// What the interrupt handler writes; set before the handler is installed and never freed,
// so the handler only reads plain memory (all a signal handler may do).
const char* g_interrupt_message = "";
size_t g_interrupt_length = 0;
int g_interrupt_status = 130;

#if defined(_WIN32)

BOOL WINAPI interrupt_handler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), g_interrupt_message,
            static_cast<DWORD>(g_interrupt_length), &written, nullptr);
  ExitProcess(static_cast<UINT>(g_interrupt_status));
}

#else

void interrupt_handler(int) {
  if (::write(STDOUT_FILENO, g_interrupt_message, g_interrupt_length) < 0) {
    // Nothing more can be said from inside a signal handler.
  }
  ::_exit(g_interrupt_status);
}

#endif

}  // namespace

#if defined(_WIN32)

std::string os_name() {
  return "Windows";
}

std::string os_release() {
  // GetVersionEx answers what the program's manifest claims to support, not the system;
  // RtlGetVersion (documented for drivers, exported by ntdll) answers the system.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return "unknown";
  const auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!rtl_get_version || rtl_get_version(&info) != 0) return "unknown";
  // Windows 11 still says 10.0; its builds start at 22000.
  if (info.dwMajorVersion == 10) return info.dwBuildNumber >= 22000 ? "11" : "10";
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
}

void on_interrupt(const char* message, int status) {
  g_interrupt_message = message;
  g_interrupt_length = std::strlen(message);
  g_interrupt_status = status;
  SetConsoleCtrlHandler(interrupt_handler, TRUE);
}

#else

std::string os_name() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.sysname;
}

std::string os_release() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.release;
}

void on_interrupt(const char* message, int status) {
  g_interrupt_message = message;
  g_interrupt_length = std::strlen(message);
  g_interrupt_status = status;
  struct sigaction action {};
  action.sa_handler = interrupt_handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

#endif

#if defined(_WIN32)

namespace {
std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_stop_requested = false;  // guarded by g_stop_mu

BOOL WINAPI stop_handler(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT &&
      type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT)
    return FALSE;
  {
    std::lock_guard<std::mutex> lock(g_stop_mu);
    g_stop_requested = true;
  }
  g_stop_cv.notify_all();
  // Once this handler returns from a closed console, a log-off or a shutdown, Windows ends the
  // process at once: it waits here (Windows allows a few seconds) while the main thread stops
  // everything in order and the process ends with it.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}
}  // namespace

StopRequest::StopRequest() {
  SetConsoleCtrlHandler(stop_handler, TRUE);
}

std::filesystem::path executable_path() {
  std::wstring name(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) return std::filesystem::path(name.substr(0, n));
    name.resize(name.size() * 2);  // cut short: a long path
  }
  return {};
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The narrow arguments are in the ANSI code page, which loses what it can't spell: the
  // wide command line is the real one.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i)
      out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 0; i < count; ++i)
    out.push_back(path_text(std::filesystem::path(wide[i])));
  LocalFree(wide);
  return out;
}

void StopRequest::wait() {
  std::unique_lock<std::mutex> lock(g_stop_mu);
  g_stop_cv.wait(lock, [] { return g_stop_requested; });
}

#else

namespace {
sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}
}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path executable_path() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string name(size, '\0');
  if (_NSGetExecutablePath(name.data(), &size) != 0) return {};
  const auto found = std::filesystem::canonical(name.c_str(), ec);
#else
  const auto found = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? std::filesystem::path() : found;
}

// The signals are blocked here and inherited by every thread started later; wait() takes
// them with sigwait, so no other thread is interrupted by them.
StopRequest::StopRequest() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StopRequest::wait() {
  const sigset_t signals = stop_signals();
  int received = 0;
  sigwait(&signals, &received);
}

#endif

std::wstring windows_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  return out + L"\"";
}

}  // namespace tulvex::platform
