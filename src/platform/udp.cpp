/*
 * Provides UDP over IPv4: binding to one address or every address, broadcast and multicast
 * options, sends to a host or out of a chosen interface, and time-bounded receives. A receive can
 * also report on which interface and to which address each datagram arrived. Waits go through
 * wait_retrying, which resumes after signals with the time that remains; receive then reads
 * without blocking, so a datagram another reader took yields absent rather than a hang. Failed
 * system calls throw std::system_error with the system's error code, and bad addresses throw
 * std::invalid_argument. The arrival flag, set by set_receive_arrival, chooses between reading
 * with control messages and plain recvfrom.
 */
#include "platform/udp.h"

#include "platform/socket_sys.h"

#if defined(_WIN32)
// WSARecvMsg and the control-message macros.
#include <mswsock.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tulvex::platform::udp {
namespace {

// A failed system call, with its name and what the system said.
[[noreturn]] void fail(const char* call) {
  const int err = sys::last_error();
#if defined(_WIN32)
  // Windows error codes are not errno values, so they go with the system category, and the
  // system's own text is added to the message.
  throw std::system_error(err, std::system_category(),
                          std::string(call) + " (" + sys::error_text(err) + ")");
#else
  throw std::system_error(err, std::generic_category(), call);
#endif
}

sockaddr_in make_address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // An empty host means the wildcard address, used for binding on every interface.
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return addr;
  }
  // A dotted literal is taken as is; only names go through the resolver.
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

// Milliseconds for a wait: never negative, rounded up so a short time-out still waits.
int wait_ms(double timeout_s) {
  // The negated comparison also maps NaN to 0, which a plain test for <= 0 would let through.
  if (!(timeout_s > 0)) return 0;
  const double ms = std::ceil(timeout_s * 1000.0);
  // Clamped below the int range so the conversion cannot overflow; 0.0015 s rounds up to 2 ms.
  return ms > 2.0e9 ? 2000000000 : static_cast<int>(ms);
}

// A wait that resumes after a signal with the time that is left.
int wait_retrying(std::span<sys::Wait> waits, double timeout_s) {
  using Clock = std::chrono::steady_clock;
  // Each retry waits toward one fixed deadline, so signals do not stretch the total wait; a
  // negative time-out waits zero.
  const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(0.0, timeout_s));
  while (true) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    const int n = sys::wait_sockets(waits, wait_ms(left));
    if (n >= 0) return n;
    if (!sys::interrupted(sys::last_error())) fail("poll");
  }
}

}  // namespace

std::optional<std::string> resolve_ipv4(const std::string& host) {
  sys::start();
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return address_text(literal);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Only the first IPv4 result is used, and a failed lookup gives absent rather than an error.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  // The text is copied out before the result list is freed.
  std::string text = address_text(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  ::freeaddrinfo(found);
  return text;
}

Socket::Socket() {
  fd_ = sys::open_socket(AF_INET, SOCK_DGRAM);
  if (fd_ < 0) fail("socket");
}

// Because the delegated constructor has finished, the destructor runs if bind throws, so the
// socket is closed.
Socket::Socket(const std::string& address, uint16_t port) : Socket() {
  bind(address, port);
}

Socket::~Socket() {
  close();
}

// The arrival flag moves with the handle because it describes an option set on that socket.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), arrival_(other.arrival_) {
  other.fd_ = -1;
  other.arrival_ = false;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    arrival_ = other.arrival_;
    other.fd_ = -1;
    other.arrival_ = false;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) sys::close_socket(fd_);
  fd_ = -1;
}

void Socket::bind(const std::string& address, uint16_t port) {
  const std::string host = address == "0.0.0.0" ? std::string() : address;
  const sockaddr_in addr = make_address(host, port);
  // The address is checked before the handle, so a bad address is reported even on a closed
  // socket.
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "bind");
  if (::bind(sys::native(fd_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    fail("bind");
}

void Socket::set_broadcast(bool on) {
  if (!sys::set_int_option(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0))
    fail("setsockopt(SO_BROADCAST)");
}

void Socket::set_reuse_address(bool on) {
  if (!sys::set_int_option(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0))
    fail("setsockopt(SO_REUSEADDR)");
}

void Socket::set_reuse_port(bool on) {
#if defined(SO_REUSEPORT)
  if (!sys::set_int_option(fd_, SOL_SOCKET, SO_REUSEPORT, on ? 1 : 0))
    fail("setsockopt(SO_REUSEPORT)");
#else
  (void)on;
#endif
}

void Socket::set_receive_arrival(bool on) {
#if defined(IP_PKTINFO)
  if (!sys::set_int_option(fd_, IPPROTO_IP, IP_PKTINFO, on ? 1 : 0)) fail("setsockopt(IP_PKTINFO)");
  // The flag is set only after the option succeeded, so receive never asks for control data the
  // socket will not deliver.
  arrival_ = on;
#else
  (void)on;  // the system can't tell: datagrams come without an arrival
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
  // Both the group and the interface must be dotted literals; names are not resolved here.
  m.imr_interface = ipv4_literal(interface_address, "join_group");
  if (::setsockopt(sys::native(fd_), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                   reinterpret_cast<const char*>(&m), sizeof m) != 0)
    fail("setsockopt(IP_ADD_MEMBERSHIP)");
}

void Socket::set_multicast_interface(const std::string& interface_address) {
  const in_addr a = ipv4_literal(interface_address, "set_multicast_interface");
  if (::setsockopt(sys::native(fd_), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a),
                   sizeof a) != 0)
    fail("setsockopt(IP_MULTICAST_IF)");
#if defined(_WIN32)
  const DWORD loop = 1;  // Winsock takes a DWORD here
#else
  const unsigned char loop = 1;
#endif
  // Loopback is switched on, so programs on this host also receive the group's datagrams sent from
  // this socket.
  if (::setsockopt(sys::native(fd_), IPPROTO_IP, IP_MULTICAST_LOOP,
                   reinterpret_cast<const char*>(&loop), sizeof loop) != 0)
    fail("setsockopt(IP_MULTICAST_LOOP)");
}

uint16_t Socket::local_port() const {
  sockaddr_in addr{};
  sys::AddrLen len = sizeof addr;
  if (::getsockname(sys::native(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("getsockname");
  return ntohs(addr.sin_port);
}

std::string Socket::local_address() const {
  sockaddr_in addr{};
  sys::AddrLen len = sizeof addr;
  if (::getsockname(sys::native(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("getsockname");
  return address_text(addr.sin_addr);
}

void Socket::send_to(const std::string& host, uint16_t port, std::string_view bytes) {
  const sockaddr_in addr = make_address(host, port);
  while (true) {
    // One call sends the whole datagram; a failure other than an interruption throws rather than
    // splitting the data.
    const auto n = ::sendto(sys::native(fd_), bytes.data(), static_cast<int>(bytes.size()), 0,
                            reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n >= 0) return;
    if (!sys::interrupted(sys::last_error())) fail("sendto");
  }
}

void Socket::send_via(unsigned interface_index, const std::string& source, const std::string& host,
                      uint16_t port, std::string_view bytes) {
  const sockaddr_in addr = make_address(host, port);
  in_addr from{};
  // An empty source leaves the address zero, letting the system choose it.
  if (!source.empty()) from = ipv4_literal(source, "send_via");
#if defined(__linux__)
  // The interface and our address on it ride with the datagram (IP_PKTINFO): the system
  // routes it out of that interface, broadcasts included.
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(interface_index);
  info.ipi_spec_dst = from;
  // The buffer is aligned for cmsghdr because the header is written in place through
  // CMSG_FIRSTHDR.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof info)] = {};
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&addr);
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  while (::sendmsg(sys::native(fd_), &msg, sys::kSendNoSignal) < 0) {
    if (!sys::interrupted(sys::last_error())) fail("sendmsg");
  }
#elif defined(_WIN32)
  // Windows takes the same from WSASendMsg: IN_PKTINFO names our address and the interface.
  IN_PKTINFO info{};
  info.ipi_addr = from;
  info.ipi_ifindex = interface_index;
  char control[WSA_CMSG_SPACE(sizeof info)] = {};
  WSABUF buf{static_cast<ULONG>(bytes.size()), const_cast<char*>(bytes.data())};
  WSAMSG msg{};
  msg.name = reinterpret_cast<LPSOCKADDR>(const_cast<sockaddr_in*>(&addr));
  msg.namelen = sizeof addr;
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  // The control buffer travels with the message and holds a single IN_PKTINFO header.
  msg.Control = WSABUF{static_cast<ULONG>(sizeof control), control};
  WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = WSA_CMSG_LEN(sizeof info);
  std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  DWORD sent = 0;
  while (::WSASendMsg(sys::native(fd_), &msg, 0, &sent, nullptr, nullptr) != 0) {
    if (!sys::interrupted(sys::last_error())) fail("WSASendMsg");
  }
#else
  (void)interface_index;
  (void)from;
  // Without either mechanism, the interface and source are dropped and the datagram follows the
  // routing table.
  send_to(host, port, bytes);
#endif
}

namespace {

std::optional<Arrival> arrival_of(unsigned index, const in_addr& local, const in_addr& dest) {
  Arrival a;
  a.interface_index = index;
  // A zero local address is left out; the Windows path always passes zero, so no local address is
  // reported there.
  if (local.s_addr != 0) a.local_address = address_text(local);
  a.destination = address_text(dest);
  return a;
}

}  // namespace

std::optional<Datagram> Socket::receive(double timeout_s, size_t max_bytes) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "recvfrom");
  sys::Wait wait{.handle = fd_, .read = true};
  // A zero result means the time-out passed with nothing to read.
  if (wait_retrying(std::span(&wait, 1), timeout_s) == 0) return std::nullopt;
  Datagram d;
  // The buffer is sized to max_bytes and shrunk after the read, so a longer datagram is cut to
  // max_bytes.
  d.bytes.resize(max_bytes);
  sockaddr_in from{};
  sys::AddrLen len = sizeof from;
#if defined(_WIN32)
  // The socket blocks; after the wait said readable, a datagram is there (one reader at a time).
  constexpr int kFlags = 0;
#else
  // MSG_DONTWAIT makes this one read non-blocking, so a datagram taken by another reader between
  // wait and read gives would-block instead of a hang.
  constexpr int kFlags = MSG_DONTWAIT;
#endif
  long n;
  int err = 0;
#if defined(IP_PKTINFO) && !defined(_WIN32)
  if (arrival_) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{d.bytes.data(), d.bytes.size()};
    msghdr msg{};
    do {
      // The header is rebuilt on each retry because recvmsg updates its lengths and flags.
      msg = msghdr{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      n = ::recvmsg(sys::native(fd_), &msg, kFlags);
      err = n < 0 ? sys::last_error() : 0;
    } while (n < 0 && sys::interrupted(err));
    if (n >= 0) {
      // When several IP_PKTINFO messages are present, the last one wins; ipi_spec_dst becomes the
      // local address and ipi_addr the header's destination.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // Unrelated or too-short control messages are skipped.
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
            c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
          continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.arrival =
            arrival_of(static_cast<unsigned>(info.ipi_ifindex), info.ipi_spec_dst, info.ipi_addr);
      }
    }
  } else
#elif defined(_WIN32)
  if (arrival_) {
    // WSARecvMsg is not exported by the system's library: the socket's provider hands it out.
    LPFN_WSARECVMSG recv_msg = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    // The pointer is fetched on every receive with arrival, and a failed lookup throws.
    if (::WSAIoctl(sys::native(fd_), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recv_msg,
                   sizeof recv_msg, &got, nullptr, nullptr) != 0 ||
        recv_msg == nullptr)
      fail("WSAIoctl(WSARecvMsg)");
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSABUF buf{static_cast<ULONG>(d.bytes.size()), d.bytes.data()};
    WSAMSG msg{};
    DWORD received = 0;
    do {
      msg = WSAMSG{};
      msg.name = reinterpret_cast<LPSOCKADDR>(&from);
      msg.namelen = sizeof from;
      msg.lpBuffers = &buf;
      msg.dwBufferCount = 1;
      msg.Control = WSABUF{static_cast<ULONG>(sizeof control), control};
      const int rc = recv_msg(sys::native(fd_), &msg, &received, nullptr, nullptr);
      n = rc == 0 ? static_cast<long>(received) : -1;
      err = n < 0 ? sys::last_error() : 0;
    } while (n < 0 && sys::interrupted(err));
    // A cut datagram still carries its control data, so its arrival is read as well.
    if (n >= 0 || sys::message_cut(err)) {
      for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
            c->cmsg_len < WSA_CMSG_LEN(sizeof(IN_PKTINFO)))
          continue;
        IN_PKTINFO info{};
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        // Only the interface and destination are taken from IN_PKTINFO here; the local address is
        // passed as zero and left out.
        d.arrival = arrival_of(info.ipi_ifindex, in_addr{}, info.ipi_addr);
      }
    }
  } else
#endif
  {
    do {
      n = ::recvfrom(sys::native(fd_), d.bytes.data(), static_cast<int>(d.bytes.size()), kFlags,
                     reinterpret_cast<sockaddr*>(&from), &len);
      err = n < 0 ? sys::last_error() : 0;
    } while (n < 0 && sys::interrupted(err));
  }
  if (n < 0 && sys::message_cut(err)) {
    // Example: with max_bytes 512 and a 600-byte datagram, the result holds the first 512 bytes.
    n = static_cast<long>(d.bytes.size());  // Winsock filled the buffer and says the rest is cut
  } else if (n < 0) {
    // Another reader took it, or an ICMP "port unreachable" from an earlier send surfaced:
    // neither is a datagram for us.
    if (sys::would_block(err) || sys::refused(err)) return std::nullopt;
    // Any other failure throws, with the error code kept in the exception.
    fail("recvfrom");
  }
  d.bytes.resize(static_cast<size_t>(n));
  d.address = address_text(from.sin_addr);
  d.port = ntohs(from.sin_port);
  return d;
}

std::optional<size_t> wait_readable(std::span<Socket* const> sockets, double timeout_s) {
  std::vector<sys::Wait> waits;
  waits.reserve(sockets.size());
  for (const Socket* s : sockets)
    waits.push_back(sys::Wait{.handle = s ? s->native_handle() : sys::kNone, .read = true});
  if (wait_retrying(waits, timeout_s) == 0) return std::nullopt;
  // Answers the index of the first ready socket; other ready sockets are found by later calls.
  for (size_t i = 0; i < waits.size(); ++i)
    if (waits[i].ready) return i;
  return std::nullopt;
}

}  // namespace tulvex::platform::udp
