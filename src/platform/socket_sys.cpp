/*
 * Implements the socket layer twice, over Winsock and over POSIX, chosen at compile time, so
 * callers see one Handle type and one set of error tests. Each socket is opened so child processes
 * don't inherit it. The value from last_error is sorted by the small predicates, whose codes
 * differ per platform. wait_sockets builds select() sets on Windows or a pollfd array on POSIX,
 * then writes readiness back into each Wait in order. On Windows, Winsock must be started before
 * any socket call, which open_socket does itself.
 */
#if defined(_WIN32)
// select() on Windows takes any number of sockets up to FD_SETSIZE; the default (64) is
// raised for the waits over many players' sockets.
#define FD_SETSIZE 1024
#endif

#include "platform/socket_sys.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tulvex::platform::sys {

#if defined(_WIN32)

// Winsock is started once, on first use, and left running until the process ends.
void start() {
  static std::once_flag once;
  // std::call_once runs WSAStartup once, even when several threads make their first socket at the
  // same moment.
  std::call_once(once, [] {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

namespace {

// Without this, an ICMP "port unreachable" for a datagram sent earlier fails the socket's
// next receive with WSAECONNRESET (Linux reports it once, as ECONNREFUSED).
constexpr DWORD kUdpConnReset = 0x9800000C;  // SIO_UDP_CONNRESET: _WSAIOW(IOC_VENDOR, 12)

}  // namespace

Handle open_socket(int family, int type, int protocol) {
  start();
  // WSA_FLAG_NO_HANDLE_INHERIT gives the same non-inheritance that SOCK_CLOEXEC gives on POSIX.
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNone;
  // Only datagram sockets get the ioctl; its result is ignored, so the socket is returned either
  // way.
  if (type == SOCK_DGRAM) {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, kUdpConnReset, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  return static_cast<Handle>(s);
}

void close_socket(Handle h) {
  if (h != kNone) ::closesocket(native(h));
}

void shutdown_socket(Handle h) {
  if (h != kNone) ::shutdown(native(h), SD_BOTH);
}

int last_error() {
  return WSAGetLastError();
}

bool interrupted(int err) {
  return err == WSAEINTR;
}

bool would_block(int err) {
  // Winsock fails a blocking call that hits SO_RCVTIMEO or SO_SNDTIMEO with WSAETIMEDOUT, where
  // POSIX gives EAGAIN.
  return err == WSAEWOULDBLOCK || err == WSAETIMEDOUT;
}

bool in_progress(int err) {
  // A non-blocking connect on Winsock reports WSAEWOULDBLOCK where POSIX reports EINPROGRESS.
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

bool refused(int err) {
  return err == WSAECONNRESET || err == WSAECONNREFUSED;
}

bool message_cut(int err) {
  return err == WSAEMSGSIZE;
}

std::string error_text(int err) {
  wchar_t* text = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text, hence the pointer's address passed as the
  // buffer and the LocalFree below; n counts wide characters without the terminating NUL.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    // The first call, with no output buffer, only measures the UTF-8 size; the second fills the
    // string.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(std::max(size, 0)));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    // Trims the trailing line break, spaces and full stop, so the code can follow as "text
    // (10054)".
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
      out.pop_back();
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "Winsock error";
  return out + " (" + std::to_string(err) + ")";
}

bool set_nonblocking(Handle h, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(native(h), FIONBIO, &mode) == 0;
}

void set_io_timeouts(Handle h, double seconds) {
  // Rounded up so a fraction of a millisecond still bounds the wait: 0.0004 s gives 0.4, then 1
  // ms. Negative seconds clamp to 0, which means no bound.
  const double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
  const DWORD value = ms > 4.0e9 ? 0 : static_cast<DWORD>(ms);  // 0 = never, as on POSIX
  ::setsockopt(native(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
               sizeof value);
  ::setsockopt(native(h), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
               sizeof value);
}

bool set_int_option(Handle h, int level, int name, int value) {
  const DWORD v = static_cast<DWORD>(value);
  return ::setsockopt(native(h), level, name, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

int wait_sockets(std::span<Wait> waits, int timeout_ms) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  size_t watched = 0;
  for (Wait& w : waits) {
    w.ready = false;
    // Sockets beyond FD_SETSIZE are left out of every set, so they never come back ready.
    if (w.handle == kNone || watched >= FD_SETSIZE) continue;
    if (w.read) FD_SET(native(w.handle), &readable);
    if (w.write) FD_SET(native(w.handle), &writable);
    FD_SET(native(w.handle), &failed);  // a failed connect shows here, not as writable
    ++watched;
  }
  if (watched == 0) {
    // select() refuses empty sets: nothing can become ready, so this is a plain wait.
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return 0;
  }
  timeval tv{};
  // For example 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // Winsock ignores select's first argument, so 0 is passed.
  const int n = ::select(0, &readable, &writable, &failed, &tv);
  // Any failure collapses to -1, as the header promises.
  if (n <= 0) return n < 0 ? -1 : 0;
  int ready = 0;
  for (Wait& w : waits) {
    if (w.handle == kNone) continue;
    const SOCKET s = native(w.handle);
    w.ready = (w.read && FD_ISSET(s, &readable)) || (w.write && FD_ISSET(s, &writable)) ||
              FD_ISSET(s, &failed);
    ready += w.ready ? 1 : 0;
  }
  return ready;
}

#else

void start() {}

Handle open_socket(int family, int type, int protocol) {
  // SOCK_CLOEXEC sets close-on-exec at creation, with no moment in which another thread's exec
  // could inherit the descriptor.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kNone : static_cast<Handle>(fd);
}

void close_socket(Handle h) {
  if (h != kNone) ::close(native(h));
}

void shutdown_socket(Handle h) {
  if (h != kNone) ::shutdown(native(h), SHUT_RDWR);
}

int last_error() {
  return errno;
}

bool interrupted(int err) {
  return err == EINTR;
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

bool in_progress(int err) {
  return err == EINPROGRESS;
}

bool refused(int err) {
  return err == ECONNREFUSED;
}

bool message_cut(int) {
  return false;  // POSIX cuts the datagram silently
}

std::string error_text(int err) {
  return std::strerror(err);
}

bool set_nonblocking(Handle h, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = ::fcntl(native(h), F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(native(h), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

void set_io_timeouts(Handle h, double seconds) {
  const double s = std::max(0.0, seconds);
  timeval tv{};
  // For example 1.25 s splits into 1 s and 250000 µs; 0 for both means no bound.
  tv.tv_sec = static_cast<time_t>(s);
  tv.tv_usec = static_cast<suseconds_t>((s - std::floor(s)) * 1e6);
  ::setsockopt(native(h), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(native(h), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool set_int_option(Handle h, int level, int name, int value) {
  return ::setsockopt(native(h), level, name, &value, sizeof value) == 0;
}

int wait_sockets(std::span<Wait> waits, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(waits.size());
  for (Wait& w : waits) {
    w.ready = false;
    const short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
    // An fd of -1 makes poll skip the entry, and it keeps fds[i] aligned with waits[i].
    fds.push_back(pollfd{w.handle == kNone ? -1 : native(w.handle), events, 0});
  }
  // Negative time-outs are clamped to 0, since poll would read -1 as waiting forever.
  const int n = ::poll(fds.data(), fds.size(), std::max(timeout_ms, 0));
  if (n <= 0) return n;
  int ready = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].fd < 0) continue;
    // POLLERR and POLLHUP arrive whether asked for or not, and count as ready so a failed connect
    // or closed peer wakes the caller.
    waits[i].ready = (fds[i].revents & (fds[i].events | POLLERR | POLLHUP)) != 0;
    ready += waits[i].ready ? 1 : 0;
  }
  return ready;
}

#endif

}  // namespace tulvex::platform::sys
