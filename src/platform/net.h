// Small socket helpers of the service: whether something answers on a TCP port, and the
// address this computer has on the local network. Safe from any thread.
#pragma once

#include <string>

namespace tulvex::platform {

// True when a TCP connection to host:port is accepted within `timeout_s`.
bool tcp_connects(const std::string& host, int port, double timeout_s);

// The computer's name on the network (empty when the system gives none).
std::string host_name();

// The IPv4 address of the interface that routes to the Internet (found by connecting a
// datagram socket, which sends nothing); else the first, as text, of the host name's IPv4
// addresses that are neither loopback nor link-local; else "127.0.0.1".
std::string lan_ip();

// Whether the text is a literal IPv4 or IPv6 address ("192.168.1.20", "::1").
bool is_ip_literal(const std::string& text);

}  // namespace tulvex::platform
