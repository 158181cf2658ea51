// Plain sockets for the test doubles of DJ hardware, and waiting for what another thread or
// process makes true. The sockets are the platform layer's handles (a file descriptor, or a
// Winsock SOCKET): close them with platform::sys::close_socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/socket_sys.h"

namespace tulvex::testing {

// A listening TCP socket on `address`; `port` 0 picks one, which is written back.
platform::sys::Handle tcp_listen(const std::string& address, uint16_t& port);
// Reads exactly n bytes into `out`; false when the other side closes first or fails.
bool read_exact(platform::sys::Handle fd, std::string& out, size_t n);
// Sends every byte; false when the connection fails.
bool send_all(platform::sys::Handle fd, const std::string& bytes);
// A UDP port on loopback that nothing holds right now.
uint16_t free_udp_port();

// Waits up to `seconds` for `done` to become true, asking it every 10 ms.
bool eventually(const std::function<bool()>& done, double seconds = 30);

}  // namespace tulvex::testing
