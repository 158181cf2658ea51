#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/threads.h"

// POSIX sockets; a Winsock branch (closesocket, WSAPoll, ioctlsocket) goes here when the
// program is built for Windows.

namespace tulvex::platform::tcp {

namespace {

std::string error_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

timeval to_timeval(double s) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(s);
  tv.tv_usec = static_cast<suseconds_t>((s - std::floor(s)) * 1e6);
  return tv;
}

}  // namespace

Stream::~Stream() {
  close();
}

Stream::Stream(Stream&& other) noexcept
    : fd_(other.fd_), timeout_s_(other.timeout_s_), stop_(other.stop_) {
  other.fd_ = -1;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    timeout_s_ = other.timeout_s_;
    stop_ = other.stop_;
    other.fd_ = -1;
  }
  return *this;
}

bool Stream::ready_within(short events, double timeout_s, const char* what) const {
  constexpr double kSlice = 0.25;  // how soon a stop is noticed
  double left = timeout_s;
  for (;;) {
    if (stop_ && stop_->is_set()) throw Error(std::string(what) + ": stopped");
    if (left <= 0) return false;
    const double wait = std::min(left, kSlice);
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throw Error(error_text(what, errno));
    left -= wait;
  }
}

void Stream::wait_for(short events, double timeout_s, const char* what) const {
  if (!ready_within(events, timeout_s, what)) throw Error(std::string(what) + ": timed out");
}

Stream Stream::connect(const std::string& ip, uint16_t port, double timeout_s,
                       const StopEvent* stop) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) throw Error("not an IPv4 address: " + ip);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(error_text("socket", errno));
  Stream s(fd);
  s.timeout_s_ = timeout_s;
  s.stop_ = stop;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) throw Error(error_text("connect", errno));
    s.wait_for(POLLOUT, timeout_s, "connect");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw Error(error_text("connect", err));
  }
  ::fcntl(fd, F_SETFL, flags);
  const timeval tv = to_timeval(timeout_s);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

void Stream::send_all(std::string_view bytes) {
  if (fd_ < 0) throw Error("send: the connection is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno == EAGAIN || errno == EWOULDBLOCK ? "send: timed out"
                                                          : error_text("send", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Stream::receive_some(size_t max) {
  if (fd_ < 0) throw Error("receive: the connection is closed");
  std::string buf(max, '\0');
  wait_for(POLLIN, timeout_s_, "receive");
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    throw Error(errno == EAGAIN || errno == EWOULDBLOCK ? "receive: timed out"
                                                        : error_text("receive", errno));
  }
}

std::string Stream::receive_exact(size_t n) {
  std::string out;
  while (out.size() < n) {
    const std::string part = receive_some(n - out.size());
    if (part.empty()) throw Error("closed by device");
    out += part;
  }
  return out;
}

void Stream::set_timeout(double timeout_s) {
  timeout_s_ = timeout_s;
  if (fd_ < 0) return;
  const timeval tv = to_timeval(timeout_s);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool Stream::wait_readable(double timeout_s) const {
  if (fd_ < 0) throw Error("receive: the connection is closed");
  return ready_within(POLLIN, timeout_s, "receive");
}

void Stream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tulvex::platform::tcp
