/*
 * Probes whether a TCP port answers, reads the host name, picks this computer's local-network IPv4
 * address and tests address literals, all through the sys socket wrappers. Socket holds one handle
 * for a scope, so each early return in these functions releases it. lan_ip asks the routing table
 * first, through a connected datagram socket, and only when that yields nothing does it fall back
 * to the addresses the host name resolves to.
 */
#include "platform/net.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/socket_sys.h"

namespace tulvex::platform {
namespace {

// Closes the socket on every path.
struct Socket {
  sys::Handle fd = sys::kNone;
  explicit Socket(sys::Handle f) : fd(f) {}
  ~Socket() { sys::close_socket(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

}  // namespace

bool tcp_connects(const std::string& host, int port, double timeout_s) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  Socket s(sys::open_socket(AF_INET, SOCK_STREAM));
  // Non-blocking mode makes connect return at once, so the wait below is what enforces timeout_s.
  if (s.fd == sys::kNone || !sys::set_nonblocking(s.fd, true)) return false;
  if (::connect(sys::native(s.fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    return true;
  // A non-blocking connect normally reports in-progress; any other error means the attempt already
  // failed.
  if (!sys::in_progress(sys::last_error())) return false;
  sys::Wait w{.handle = s.fd, .write = true};
  // Writability means the handshake ended, in success or failure; the timeout goes in
  // milliseconds, so 1.5 s becomes 1500.
  if (sys::wait_sockets(std::span(&w, 1), static_cast<int>(timeout_s * 1000)) != 1) return false;
  int err = 0;
  sys::AddrLen len = sizeof err;
  // SO_ERROR tells the two apart: zero only when the connection was accepted.
  if (::getsockopt(sys::native(s.fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) !=
      0)
    return false;
  return err == 0;
}

std::string host_name() {
  sys::start();
  char name[256] = {};
  // The buffer starts zeroed and gethostname may write at most 255 bytes, so the last byte always
  // stays a terminator even if the name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string lan_ip() {
  {
    // The inner scope closes this socket before the slower fallback below begins.
    Socket s(sys::open_socket(AF_INET, SOCK_DGRAM));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    // The destination only gives the system something to route toward; a datagram connect sends no
    // packet.
    inet_pton(AF_INET, "1.1.1.1", &addr.sin_addr);
    if (s.fd != sys::kNone &&
        ::connect(sys::native(s.fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      sockaddr_in local{};
      sys::AddrLen len = sizeof local;
      char text[INET_ADDRSTRLEN] = {};
      // An all-zero local address means no route was chosen, so the host-name fallback is tried
      // instead.
      if (::getsockname(sys::native(s.fd), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
          inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && local.sin_addr.s_addr != 0)
        return text;
    }
  }
  std::vector<std::string> found;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  const std::string name = host_name();
  if (!name.empty() && ::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
    for (addrinfo* a = list; a; a = a->ai_next) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      const std::string ip = text;
      if (ip.rfind("127.", 0) == 0 || ip.rfind("169.254.", 0) == 0) continue;
      // Duplicates are dropped because a name can resolve to the same address more than once.
      if (std::find(found.begin(), found.end(), ip) == found.end()) found.push_back(ip);
    }
    ::freeaddrinfo(list);
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? "127.0.0.1" : found.front();
}

bool is_ip_literal(const std::string& text) {
  sys::start();
  unsigned char buf[16];
  // Sixteen bytes hold an IPv6 address; an IPv4 address uses only the first four.
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace tulvex::platform
