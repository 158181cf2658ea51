#include "platform/machine.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/utsname.h>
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
  const auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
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
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  {
    std::lock_guard<std::mutex> lock(g_stop_mu);
    g_stop_requested = true;
  }
  g_stop_cv.notify_all();
  return TRUE;
}
}  // namespace

StopRequest::StopRequest() {
  SetConsoleCtrlHandler(stop_handler, TRUE);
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

}  // namespace tulvex::platform
