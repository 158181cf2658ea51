/*
 * Turns a host's HTTP response into an answer holding a JSON object or a readable error, and
 * offers small helpers that shape values for request bodies.
 */
#include "online/online_common.h"

#include "platform/json_guard.h"
#include "platform/numtext.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tulvex::online {

namespace {

constexpr int kMaxAnswerDepth = 64;

// The "error" member of a JSON error body, when there is one.
std::string error_member(const std::string& body) {
  // The non-throwing parse yields a discarded value on bad text, which is not an object, so any
  // unreadable body gives an empty message.
  if (body.empty() || !platform::nesting_within(body, kMaxAnswerDepth)) return {};
  const ojson j = ojson::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  const auto it = j.find("error");
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

Answer call_json(const platform::http_client::Request& request) {
  Answer answer;
  platform::http_client::Response r = platform::http_client::send(request);
  answer.status = r.status;
  answer.failure = r.failure;
  // A transport failure keeps the status but leaves the value absent.
  if (r.failure != platform::http_client::Failure::none) {
    answer.error = r.error.empty() ? "no answer" : r.error;
    return answer;
  }
  // A status of 300 or more is a refusal with failure none, e.g. 404 with {"error":"no plan"}
  // gives "HTTP 404: no plan".
  if (r.status >= 300) {
    answer.error = "HTTP " + std::to_string(r.status);
    const std::string message = error_member(r.body);
    if (!message.empty()) answer.error += ": " + message;
    return answer;
  }
  // A blank success body answers an empty object.
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    answer.value = ojson::object();
    return answer;
  }
  if (!platform::nesting_within(r.body, kMaxAnswerDepth)) {
    answer.failure = platform::http_client::Failure::other;
    answer.error = "answer nested too deeply";
    return answer;
  }
  try {
    // This parse throws on bad JSON; the catch marks it Failure::other, so an unreadable answer
    // counts like an unreachable host.
    ojson j = ojson::parse(r.body);
    if (!j.is_object()) {
      answer.failure = platform::http_client::Failure::other;
      answer.error = "answer is not a JSON object";
      return answer;
    }
    answer.value = std::move(j);
  } catch (const std::exception& e) {
    answer.failure = platform::http_client::Failure::other;
    answer.error = std::string("answer is not JSON: ") + e.what();
  }
  return answer;
}

std::string body_text(const ojson& body) {
  // Non-ASCII is escaped and invalid UTF-8 replaced, so dumping never throws.
  return body.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

ojson bpm_1dp(std::optional<double> bpm) {
  // Absent, zero, NaN and infinite BPM become null; 128.04 becomes 128.0.
  if (!bpm || *bpm == 0 || !std::isfinite(*bpm)) return nullptr;
  return platform::round_to(*bpm, 1);
}

std::string detailed_genre(const trackmodel::LibraryTrack& t) {
  const std::string detail = t.genre_detail();
  return detail.empty() ? t.genre() : detail;
}

std::string trim_right_of(std::string url, std::string_view strip) {
  while (!url.empty() && strip.find(url.back()) != std::string_view::npos)
    url.pop_back();
  return url;
}

}  // namespace tulvex::online
