/*
 * Implements Stream's TCP client connections. connect parses a dotted IPv4 address, optionally
 * pins the socket to one interface, and connects in non-blocking mode so the wait can be sliced
 * and cut short by a stop event. It then switches back to blocking with system-level send and
 * receive time-outs. Receives first wait through ready_within, which polls in quarter-second
 * slices and checks the stop event between them; sends rely on the socket time-out alone. The
 * owned handle is -1 when closed, and a move hands it over and leaves the source closed.
 */
#include "platform/tcp.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/socket_sys.h"

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <net/if.h>
#endif
#include "platform/threads.h"

namespace tulvex::platform::tcp {

namespace {

std::string error_text(const char* what, int err) {
  return std::string(what) + ": " + sys::error_text(err);
}

}  // namespace

Stream::~Stream() {
  close();
}

Stream::Stream(Stream&& other) noexcept
    : fd_(other.fd_), timeout_s_(other.timeout_s_), stop_(other.stop_) {
  // The moved-from stream gets -1 so that its destructor does not close the handle now owned here.
  other.fd_ = -1;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // Closing the current socket first keeps assignment from leaking a handle; the self-check
    // stops a stream from closing the socket it is about to keep.
    close();
    fd_ = other.fd_;
    timeout_s_ = other.timeout_s_;
    stop_ = other.stop_;
    other.fd_ = -1;
  }
  return *this;
}

bool Stream::ready_within(bool write, double timeout_s, const char* what) const {
  constexpr double kSlice = 0.25;  // how soon a stop is noticed
  double left = timeout_s;
  for (;;) {
    // The stop event is checked before the time-out, so a set event wins even when no time is
    // left.
    if (stop_ && stop_->is_set()) throw Error(std::string(what) + ": stopped");
    if (left <= 0) return false;
    // Example: a 1.0 s time-out is waited out as four 0.25 s slices; 0.6 s becomes 0.25, 0.25 and
    // 0.1.
    const double wait = std::min(left, kSlice);
    sys::Wait w{.handle = fd_, .read = !write, .write = write};
    // The slice is rounded up to whole milliseconds, so a tiny remainder still waits at least 1 ms
    // instead of polling with zero.
    const int ready = sys::wait_sockets(std::span(&w, 1), static_cast<int>(std::ceil(wait * 1000)));
    if (ready > 0) return true;
    // An interrupted wait is not an error, but the slice still counts as spent, so signals can
    // shorten the total wait.
    if (ready < 0 && !sys::interrupted(sys::last_error()))
      throw Error(error_text(what, sys::last_error()));
    left -= wait;
  }
}

void Stream::wait_for(bool write, double timeout_s, const char* what) const {
  if (!ready_within(write, timeout_s, what)) throw Error(std::string(what) + ": timed out");
}

namespace {

// Sends what the socket sends out of one interface (best effort: false when refused).
bool pin_to_interface(sys::Handle fd, unsigned index) {
#if defined(_WIN32)
  // IP_UNICAST_IF takes the index in network byte order for IPv4.
  const DWORD value = htonl(index);
  return ::setsockopt(sys::native(fd), IPPROTO_IP, IP_UNICAST_IF,
                      reinterpret_cast<const char*>(&value), sizeof value) == 0;
#elif defined(SO_BINDTODEVICE)
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(index, name)) return false;
  return ::setsockopt(sys::native(fd), SOL_SOCKET, SO_BINDTODEVICE, name,
                      static_cast<socklen_t>(std::strlen(name))) == 0;
#elif defined(IP_BOUND_IF)
  const int value = static_cast<int>(index);
  return ::setsockopt(sys::native(fd), IPPROTO_IP, IP_BOUND_IF, &value, sizeof value) == 0;
#else
  (void)fd;
  (void)index;
  return false;
#endif
}

}  // namespace

Stream Stream::connect(const std::string& ip, uint16_t port, double timeout_s,
                       const StopEvent* stop, unsigned via_interface) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) throw Error("not an IPv4 address: " + ip);
  const sys::Handle fd = sys::open_socket(AF_INET, SOCK_STREAM);
  if (fd == sys::kNone) throw Error(error_text("socket", sys::last_error()));
  Stream s(fd);
  s.timeout_s_ = timeout_s;
  s.stop_ = stop;
  // Pinning is best effort: its result is ignored, and the connection then follows the routing
  // table.
  if (via_interface) pin_to_interface(fd, via_interface);
  sys::set_nonblocking(fd, true);
  // In non-blocking mode connect usually reports in-progress. Any other error fails at once, and a
  // zero result means the connection completed immediately.
  if (::connect(sys::native(fd), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int started = sys::last_error();
    if (!sys::in_progress(started)) throw Error(error_text("connect", started));
    // Writable means the attempt ended either way; SO_ERROR then tells success (0) from the reason
    // it failed.
    s.wait_for(true, timeout_s, "connect");
    int err = 0;
    sys::AddrLen len = sizeof err;
    ::getsockopt(sys::native(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) throw Error(error_text("connect", err));
  }
  // Back to blocking, so send and recv block, each bounded by the per-socket time-outs set next; a
  // time-out then surfaces as a would-block error.
  sys::set_nonblocking(fd, false);
  sys::set_io_timeouts(fd, timeout_s);
  // Disables Nagle's algorithm, so small requests leave at once instead of being held back for
  // coalescing.
  sys::set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  return s;
}

void Stream::send_all(std::string_view bytes) {
  if (fd_ < 0) throw Error("send: the connection is closed");
  while (!bytes.empty()) {
    const auto n =
        ::send(sys::native(fd_), bytes.data(),
               static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)), sys::kSendNoSignal);
    if (n < 0) {
      const int err = sys::last_error();
      if (sys::interrupted(err)) continue;
      throw Error(sys::would_block(err) ? "send: timed out" : error_text("send", err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Stream::receive_some(size_t max) {
  if (fd_ < 0) throw Error("receive: the connection is closed");
  // What the peer says is coming never sizes the buffer: it grows with what arrives.
  constexpr size_t kMaxPiece = 64 * 1024;
  // Example: a max of 1 MB still gets a 64 KiB buffer, and a max of 100 gets 100 bytes.
  std::string buf(std::min(max, kMaxPiece), '\0');
  // The sliced wait comes first so a set stop event ends a receive within a slice; recv itself is
  // then bounded by the socket time-out.
  wait_for(false, timeout_s_, "receive");
  for (;;) {
    const auto n = ::recv(sys::native(fd_), buf.data(),
                          static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)), 0);
    // Zero bytes is the peer's orderly close, returned as an empty string.
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    const int err = sys::last_error();
    if (sys::interrupted(err)) continue;
    throw Error(sys::would_block(err) ? "receive: timed out" : error_text("receive", err));
  }
}

std::string Stream::receive_exact(size_t n) {
  std::string out;
  while (out.size() < n) {
    // Asks only for what is still missing, so bytes beyond n stay in the socket for the next read.
    const std::string part = receive_some(n - out.size());
    if (part.empty()) throw Error("closed by device");
    out += part;
  }
  return out;
}

void Stream::set_timeout(double timeout_s) {
  // The stored value bounds the stop-aware wait in receive_some, while the socket option bounds
  // the send and recv calls themselves.
  timeout_s_ = timeout_s;
  if (fd_ < 0) return;
  sys::set_io_timeouts(fd_, timeout_s);
}

void Stream::set_keepalive(int idle_s, int interval_s, int count) {
  if (fd_ < 0) return;
  sys::set_int_option(fd_, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef _WIN32
  // Windows takes the idle time and the interval in milliseconds in one call; the number of
  // probes is its own (ten).
  (void)count;
  tcp_keepalive values{};
  values.onoff = 1;
  // Seconds become milliseconds for the Windows structure: an idle time of 10 s is sent as 10000.
  values.keepalivetime = static_cast<u_long>(idle_s) * 1000;
  values.keepaliveinterval = static_cast<u_long>(interval_s) * 1000;
  DWORD returned = 0;
  // The call's result is not checked, so on failure keep-alive stays on with the system's own
  // timings.
  WSAIoctl(static_cast<SOCKET>(fd_), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
           &returned, nullptr, nullptr);
#else
#ifdef TCP_KEEPIDLE
  // Each setting is applied only where the system defines it, and its return value is not checked.
  sys::set_int_option(fd_, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
#else
  (void)idle_s;
#endif
#ifdef TCP_KEEPINTVL
  sys::set_int_option(fd_, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
#else
  (void)interval_s;
#endif
#ifdef TCP_KEEPCNT
  sys::set_int_option(fd_, IPPROTO_TCP, TCP_KEEPCNT, count);
#else
  (void)count;
#endif
#endif
}

bool Stream::wait_readable(double timeout_s) const {
  if (fd_ < 0) throw Error("receive: the connection is closed");
  return ready_within(false, timeout_s, "receive");
}

void Stream::close() {
  // Resetting to -1 makes close idempotent, so the destructor after an explicit close does
  // nothing.
  if (fd_ >= 0) sys::close_socket(fd_);
  fd_ = -1;
}

}  // namespace tulvex::platform::tcp
