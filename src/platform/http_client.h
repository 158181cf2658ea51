// One small HTTP(S) client for the online services (host, relay, updates): over WinHTTP on
// Windows, over libcurl elsewhere. It has a namespace of its own: the local server
// (http_server.h) has request and answer types too.
//
// A request is sent whole and its answer read whole, within the request's time-out; nothing
// here throws to the caller: every outcome is a Response. Redirects are not followed. HTTPS
// peers are verified against Windows' own certificate store there; elsewhere against the
// system's bundle of trusted CA certificates when one is installed, else libcurl's own
// defaults. Header values (the account keys live there) never appear in an error text.
// May be called from any thread; each call uses its own connection.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tulvex::platform::http_client {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // sent with POST
  int gzip_level = -1;   // 0..9: the body is gzip-compressed and "Content-Encoding: gzip" added
  double timeout_s = 8;  // the whole exchange, connecting included
};

enum class Failure {
  none,         // an answer arrived (any status)
  unreachable,  // name resolution, connection or TLS hand-shake failed
  tls_verify,   // the peer's certificate could not be verified
  other,        // a time-out while waiting for the answer, an answer cut short or too large
};

struct Response {
  long status = 0;  // the HTTP status, 0 without an answer
  std::string body;
  Failure failure = Failure::none;
  std::string error;  // the reason of a failure, empty with an answer
};

// Answers bigger than this are refused (a failure "answer too large").
inline constexpr size_t MAX_ANSWER_BYTES = 32u << 20;

Response send(const Request& request);

// "a=b&c=d" with both sides of each pair percent-encoded as an HTML form does.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& query);

// The trusted CA bundle this machine has, or empty when none of the usual places holds one
// (always empty on Windows, whose own store is used).
std::string ca_bundle_path();

}  // namespace tulvex::platform::http_client
