// What the three clients of outside services (host, listener-request relay, updates) share:
// one request sent through the platform's HTTP client and its answer read as a JSON object.
#pragma once

#include "platform/http_client.h"
#include "trackmodel/track.h"

#include <nlohmann/json.hpp>  // only the online clients' own sources include this header

#include <optional>
#include <string>

namespace tulvex::online {

using ojson = nlohmann::ordered_json;

// The outcome of one request.
struct Answer {
  std::optional<ojson> value;  // the answered JSON object; absent on any failure
  long status = 0;             // the HTTP status, 0 without an answer
  platform::http_client::Failure failure = platform::http_client::Failure::none;
  // "HTTP {code}" (+ ": " and the answer's "error" member) for an error status, else the
  // reason of the failure; empty on success.
  std::string error;

  bool ok() const { return value.has_value(); }
  bool http_error() const { return status >= 300; }
};

// Sends the request and reads the answer: UTF-8 JSON, an empty body counting as an empty
// object. A status of 300 or more is an error (redirects are not followed: the account key
// would go to wherever they point). An answer that is not a JSON object, is nested deeper
// than 64 levels or is not valid UTF-8 is a failure.
Answer call_json(const platform::http_client::Request& request);

// JSON text of a request body: UTF-8 with every character beyond ASCII escaped, text that is
// not UTF-8 repaired rather than refused.
std::string body_text(const ojson& body);

// A tempo as the online services take it: rounded to 1 decimal, null when absent or 0.
ojson bpm_1dp(std::optional<double> bpm);
// The detailed genre when the track has one, else its genre.
std::string detailed_genre(const trackmodel::LibraryTrack& t);

// A base URL with its trailing `strip` characters removed.
std::string trim_right_of(std::string url, std::string_view strip);

}  // namespace tulvex::online
