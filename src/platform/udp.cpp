#include "platform/udp.h"

// Winsock goes here: <winsock2.h>/<ws2tcpip.h>, WSAStartup once per process, closesocket
// instead of close, WSAPoll instead of poll, WSAGetLastError instead of errno, and SOCKET
// (not int) as the handle. Only the POSIX sockets below are written so far.
#if defined(_WIN32)
#error "udp.cpp: the Winsock variant of the UDP layer is not written yet"
#endif

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tulvex::platform::udp {
namespace {

[[noreturn]] void fail(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

sockaddr_in make_address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return addr;
  }
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
  const std::optional<std::string> resolved = resolve_ipv4(host);
  if (!resolved || inet_pton(AF_INET, resolved->c_str(), &addr.sin_addr) != 1)
    throw std::invalid_argument("no IPv4 address for " + host);
  return addr;
}

std::string address_text(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Milliseconds for poll: never negative, rounded up so a short time-out still waits.
int poll_ms(double timeout_s) {
  if (!(timeout_s > 0)) return 0;
  const double ms = std::ceil(timeout_s * 1000.0);
  return ms > 2.0e9 ? 2000000000 : static_cast<int>(ms);
}

// poll() that resumes after a signal with the time that is left.
int poll_retrying(pollfd* fds, nfds_t count, double timeout_s) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(0.0, timeout_s));
  while (true) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    const int n = ::poll(fds, count, poll_ms(left));
    if (n >= 0) return n;
    if (errno != EINTR) fail("poll");
  }
}

}  // namespace

std::optional<std::string> resolve_ipv4(const std::string& host) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return address_text(literal);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  std::string text = address_text(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  ::freeaddrinfo(found);
  return text;
}

Socket::Socket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
}

Socket::Socket(const std::string& address, uint16_t port) : Socket() {
  bind(address, port);
}

Socket::~Socket() {
  close();
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::bind(const std::string& address, uint16_t port) {
  const std::string host = address == "0.0.0.0" ? std::string() : address;
  const sockaddr_in addr = make_address(host, port);
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "bind");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
}

void Socket::set_broadcast(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0)
    fail("setsockopt(SO_BROADCAST)");
}

void Socket::set_reuse_address(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0)
    fail("setsockopt(SO_REUSEADDR)");
}

void Socket::set_reuse_port(bool on) {
#if defined(SO_REUSEPORT)
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) != 0)
    fail("setsockopt(SO_REUSEPORT)");
#else
  (void)on;
#endif
}

namespace {

in_addr ipv4_literal(const std::string& text, const char* what) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
    throw std::invalid_argument(std::string(what) + ": not an IPv4 address: " + text);
  return a;
}

}  // namespace

void Socket::join_group(const std::string& group, const std::string& interface_address) {
  ip_mreq m{};
  m.imr_multiaddr = ipv4_literal(group, "join_group");
  m.imr_interface = ipv4_literal(interface_address, "join_group");
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    fail("setsockopt(IP_ADD_MEMBERSHIP)");
}

void Socket::set_multicast_interface(const std::string& interface_address) {
  const in_addr a = ipv4_literal(interface_address, "set_multicast_interface");
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
    fail("setsockopt(IP_MULTICAST_IF)");
  const unsigned char loop = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    fail("setsockopt(IP_MULTICAST_LOOP)");
}

uint16_t Socket::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return ntohs(addr.sin_port);
}

std::string Socket::local_address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return address_text(addr.sin_addr);
}

void Socket::send_to(const std::string& host, uint16_t port, std::string_view bytes) {
  const sockaddr_in addr = make_address(host, port);
  while (true) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n >= 0) return;
    if (errno != EINTR) fail("sendto");
  }
}

std::optional<Datagram> Socket::receive(double timeout_s, size_t max_bytes) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "recvfrom");
  pollfd p{fd_, POLLIN, 0};
  if (poll_retrying(&p, 1, timeout_s) == 0) return std::nullopt;
  Datagram d;
  d.bytes.resize(max_bytes);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Another reader took it, or an ICMP "port unreachable" from an earlier send surfaced:
    // neither is a datagram for us.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return std::nullopt;
    fail("recvfrom");
  }
  d.bytes.resize(static_cast<size_t>(n));
  d.address = address_text(from.sin_addr);
  d.port = ntohs(from.sin_port);
  return d;
}

std::optional<size_t> wait_readable(std::span<Socket* const> sockets, double timeout_s) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const Socket* s : sockets)
    fds.push_back(pollfd{s ? s->native_handle() : -1, POLLIN, 0});
  if (poll_retrying(fds.data(), fds.size(), timeout_s) == 0) return std::nullopt;
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLERR)) != 0) return i;
  return std::nullopt;
}

}  // namespace tulvex::platform::udp
