// The HTTP API's guards. The API is open to the local network, so it answers only requests
// that name this computer (a page of another site cannot reach it through DNS rebinding),
// refuses cross-site posts, and keeps some actions to this computer alone. Pure functions;
// safe from any thread.
#pragma once

#include <string>

namespace tulvex::service::http_guard {

// The Host header names this computer: empty, "localhost", a literal IPv4 or IPv6 address
// (with or without a port), or the computer's name, its first label, or that label + ".local".
bool host_ok(const std::string& host_header, const std::string& host_name);

// No Origin, or an Origin whose host and port equal the Host header (case aside).
bool origin_ok(const std::string& origin, const std::string& host_header);

// The peer is this computer.
bool from_this_computer(const std::string& peer_address);

// Paths that only this computer may post to.
bool loopback_only(const std::string& path);

}  // namespace tulvex::service::http_guard
