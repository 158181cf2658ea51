/*
 * Socket helpers for test doubles, built on the platform layer's handles. tcp_listen binds and
 * listens, then asks which port it got. read_exact and send_all loop until the count is met or the
 * connection fails. eventually polls a condition until a deadline.
 */
#include "support/sockets.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/udp.h"

namespace tulvex::testing {

namespace sys = platform::sys;

sys::Handle tcp_listen(const std::string& address, uint16_t& port) {
  const sys::Handle fd = sys::open_socket(AF_INET, SOCK_STREAM);
#if !defined(_WIN32)
  // On Windows SO_REUSEADDR would let a second socket take the port over.
  sys::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 asks the system to choose one.
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  ::bind(sys::native(fd), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(sys::native(fd), 8);
  // The chosen port is read back from the bound address and written into the caller's `port`.
  sys::AddrLen len = sizeof a;
  ::getsockname(sys::native(fd), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool read_exact(sys::Handle fd, std::string& out, size_t n) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    const auto got =
        ::recv(sys::native(fd), buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    // Zero means the peer closed and negative means an error.
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool send_all(sys::Handle fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // At most 1 MiB per call; a short send resumes at the first unsent byte.
    const size_t chunk = std::min<size_t>(bytes.size() - at, 1 << 20);
    const auto n =
        ::send(sys::native(fd), bytes.data() + at, static_cast<int>(chunk), sys::kSendNoSignal);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

uint16_t free_udp_port() {
  platform::udp::Socket s("127.0.0.1", 0);
  return s.local_port();
}

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

}  // namespace tulvex::testing
