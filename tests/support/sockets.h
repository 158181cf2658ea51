// Plain sockets for the test doubles of DJ hardware, and waiting for what another thread or
// process makes true.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tulvex::testing {

// A listening TCP socket on `address`; `port` 0 picks one, which is written back.
int tcp_listen(const std::string& address, uint16_t& port);
// Reads exactly n bytes into `out`; false when the other side closes first or fails.
bool read_exact(int fd, std::string& out, size_t n);
// Sends every byte; false when the connection fails.
bool send_all(int fd, const std::string& bytes);
// A UDP port on loopback that nothing holds right now.
uint16_t free_udp_port();

// Waits up to `seconds` for `done` to become true, asking it every 10 ms.
bool eventually(const std::function<bool()>& done, double seconds = 30);

}  // namespace tulvex::testing
