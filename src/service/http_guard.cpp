/*
 * Implements the request guards. host_ok strips a port and the IPv6 brackets from the Host header,
 * then matches it against loopback names and this computer's names. origin_ok compares an Origin's
 * authority with the Host header. The other two guards test the peer address and a fixed list of
 * paths.
 */
#include "service/http_guard.h"

#include <algorithm>
#include <array>

#include "platform/net.h"
#include "platform/unicode.h"

namespace tulvex::service::http_guard {
using platform::is_ip_literal;

bool host_ok(const std::string& host_header, const std::string& host_name) {
  std::string host = platform::unicode::to_lower(platform::unicode::strip(host_header));
  if (host.empty()) return true;
  // A bracketed IPv6 literal keeps only the text between the brackets, so "[::1]:8080" becomes
  // "::1".
  if (host.front() == '[') {
    const auto close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (host == "localhost" || is_ip_literal(host)) return true;
  const std::string name = platform::unicode::to_lower(host_name);
  if (name.empty()) return false;
  // The first label of the computer's name also passes: for "studio.example.com", both "studio"
  // and "studio.local" are accepted.
  const std::string label = name.substr(0, name.find('.'));
  return host == name || host == label || host == label + ".local";
}

bool origin_ok(const std::string& origin, const std::string& host_header) {
  if (origin.empty()) return true;
  std::string rest = origin;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos)
    rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return platform::unicode::to_lower(rest) == platform::unicode::to_lower(host_header);
}

bool from_this_computer(const std::string& peer_address) {
  return peer_address == "127.0.0.1" || peer_address == "::1";
}

bool loopback_only(const std::string& path) {
  static const std::array<const char*, 11> paths = {
      "/api/quit",         "/api/support",        "/api/open_url",      "/api/login_item",
      "/api/crate_trust",  "/api/diagnostics",    "/api/plan/reveal",   "/api/library_kind",
      "/api/library_path", "/api/delete_session", "/api/reload_library"};
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace tulvex::service::http_guard
