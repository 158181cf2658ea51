/*
 * Implements the relay client. Each operation builds an optional JSON body and hands it to safe(),
 * which sends it and records the failure text under mu_. Answers are read leniently: a count or id
 * may arrive as an integer, a float or digit text, and integer_of falls back to a given default
 * for anything else. poll_requests sends last_id_ as the "since" of the next poll, so the cursor
 * moves only forward until reset_last_id. sync_rows uploads in SYNC_CHUNK slices and stores
 * synced_ only once every slice has been answered.
 */
#include "online/remote.h"

#include "online/online_common.h"
#include "platform/numtext.h"

#include <algorithm>
#include <cmath>

namespace tulvex::online {

namespace {

// Takes the place of the call's own error text when TLS verification failed, so that last_error()
// tells the user how to repair the trusted roots.
constexpr const char* kCertificateHint =
    "The relay's certificate could not be verified.\n"
    "This computer has no trusted root certificates installed, or they are out of date.\n"
    "Install them with your system's package manager, for example\n"
    "  sudo apt install ca-certificates    (Debian, Ubuntu)\n"
    "  sudo dnf install ca-certificates    (Fedora)\n"
    "and start Tulvex again.";

// A whole number from a JSON number or a text of digits; `fallback` otherwise.
int64_t integer_of(const ojson& v, int64_t fallback) {
  if (v.is_number_integer()) {
    // Unsigned values above INT64_MAX saturate rather than wrap to a negative number: 2^64-1 reads
    // as INT64_MAX.
    if (v.is_number_unsigned())
      return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Truncates toward zero (12.9 -> 12); the 9e15 bound keeps the cast far inside the int64_t
    // range, and NaN, infinities and larger values take the fallback.
    if (std::isfinite(d) && std::abs(d) < 9e15) return static_cast<int64_t>(d);
    return fallback;
  }
  if (v.is_string()) {
    // Text that platform::parse_int rejects falls through to the fallback.
    if (const auto n = platform::parse_int(v.get<std::string>())) return *n;
  }
  return fallback;
}

// A missing or null member reads as empty, a string as it is, and any other value as its JSON
// text, so an id sent as 42 becomes "42".
std::string text_of(const ojson& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return body_text(*it);
}

bool all_digits(const std::string& s) {
  // Empty text is not all digits, so empty and signed entries are refused.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ListenerRequest::display() const {
  return artist.empty() ? title : artist + " - " + title;
}

// enabled_ is declared after url_ and secret_, so it is initialised from the trimmed URL: a URL of
// "?" alone disables the client.
Remote::Remote(std::string url, std::string secret, double timeout_s)
    : url_(trim_right_of(std::move(url), "?&")),
      secret_(std::move(secret)),
      enabled_(!url_.empty() && !secret_.empty()),
      timeout_s_(timeout_s) {}

std::string Remote::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

int64_t Remote::synced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

int64_t Remote::last_id() const {
  std::lock_guard lock(mu_);
  return last_id_;
}

// The next poll then asks since=0.
void Remote::reset_last_id() {
  std::lock_guard lock(mu_);
  last_id_ = 0;
}

std::optional<bool> Remote::server_open() const {
  std::lock_guard lock(mu_);
  return server_open_;
}

std::optional<std::set<int64_t>> Remote::queued_ids() const {
  std::lock_guard lock(mu_);
  return queued_ids_;
}

std::optional<Remote::json> Remote::safe(const std::string& action, const json* body,
                                         int gzip_level, double timeout_s) {
  if (!enabled_) return std::nullopt;
  platform::http_client::Request request;
  // "relay?x=1" with "a=stats" gives "relay?x=1&a=stats", and "relay" gives "relay?a=stats"; the
  // constructor's trimming keeps this from producing "?&" or "&&".
  request.url = url_ + (url_.find('?') != std::string::npos ? "&" : "?") + action;
  // A per-call time-out of 0 or less means the client's own.
  request.timeout_s = timeout_s > 0 ? timeout_s : timeout_s_;
  request.headers.emplace_back("X-DJ-Key", secret_);
  if (body) {
    request.method = "POST";
    request.body = body_text(*body);
    // Only sync_rows passes a level (6); every other call keeps -1.
    request.gzip_level = gzip_level;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  Answer answer = call_json(request);
  // last_error_ is written on every call, so a success clears the text of an earlier failure.
  std::lock_guard lock(mu_);
  if (answer.failure == platform::http_client::Failure::tls_verify)
    last_error_ = kCertificateHint;
  else
    last_error_ = answer.ok() ? std::string() : answer.error;
  return std::move(answer.value);
}

// Missing tracks and tracks with neither title nor artist are left out, so there may be fewer rows
// than tracks.
Remote::json Remote::catalogue_rows(const std::vector<trackmodel::TrackPtr>& tracks) {
  json rows = json::array();
  for (const auto& t : tracks) {
    if (t->is_missing() || (t->title().empty() && t->artist().empty())) continue;
    json row = json::object();
    row["id"] = t->id();
    row["artist"] = t->artist();
    row["title"] = t->title();
    row["bpm"] = bpm_1dp(t->bpm());
    row["camelot"] = t->camelot();
    row["genre"] = detailed_genre(*t);
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t Remote::sync_catalogue(const std::vector<trackmodel::TrackPtr>& tracks,
                               const std::function<void(size_t, size_t)>& progress) {
  return sync_rows(catalogue_rows(tracks), progress);
}

int64_t Remote::sync_rows(const json& rows, const std::function<void(size_t, size_t)>& progress) {
  if (!enabled_ || !rows.is_array()) return 0;
  const size_t all = rows.size();
  int64_t total = 0;
  size_t sent = 0;
  // The start == 0 clause makes an empty catalogue still send one request, an empty list with
  // replace=true. 13000 rows go as 0-6000, 6000-12000 and 12000-13000.
  for (size_t start = 0; start == 0 || start < all; start += SYNC_CHUNK) {
    const size_t end = std::min(all, start + SYNC_CHUNK);
    json body = json::object();
    body["tracks"] = json(rows.begin() + static_cast<std::ptrdiff_t>(start),
                          rows.begin() + static_cast<std::ptrdiff_t>(end));
    body["replace"] = start == 0;
    const auto answer = safe("a=sync", &body, 6);
    if (!answer) return total;  // `synced` keeps the last complete upload's size
    if (const auto it = answer->find("total"); it != answer->end() && !it->is_null())
      total = integer_of(*it, total);
    sent = end;
    if (progress) progress(std::min(sent, all), all);
    if (end >= all) break;
  }
  std::lock_guard lock(mu_);
  synced_ = total;
  return total;
}

bool Remote::push_now_playing(const std::string& artist, const std::string& title,
                              std::optional<bool> open) {
  json body = json::object();
  body["artist"] = artist;
  body["title"] = title;
  if (open) body["open"] = *open;
  return safe("a=nowplaying", &body).has_value();
}

bool Remote::set_open(bool open) {
  json body = json::object();
  body["open"] = open;
  return safe("a=open", &body).has_value();
}

// Cleared first, so that after a failed or empty poll both accessors answer absent rather than a
// stale value.
std::vector<ListenerRequest> Remote::poll_requests(size_t newest) {
  {
    std::lock_guard lock(mu_);
    server_open_.reset();
    queued_ids_.reset();
  }
  // last_id() takes mu_ itself, so it is called outside any lock; std::mutex is not recursive.
  const auto answer = safe("a=pending&since=" + std::to_string(last_id()), nullptr);
  // An empty object, which is also what an empty body reads as, yields no requests and leaves
  // last_id_ unchanged.
  if (!answer || answer->empty()) return {};
  std::vector<ListenerRequest> out;
  {
    std::lock_guard lock(mu_);
    if (const auto it = answer->find("open"); it != answer->end() && it->is_boolean())
      server_open_ = it->get<bool>();
    if (const auto it = answer->find("queued"); it != answer->end() && it->is_array()) {
      std::set<int64_t> ids;
      for (const auto& v : *it) {
        // Ids may be digit strings or integers; a negative integer dumps as "-3" and fails
        // all_digits, and every other type becomes "" and is skipped.
        const std::string text =
            v.is_string() ? v.get<std::string>() : (v.is_number_integer() ? v.dump() : "");
        if (!all_digits(text)) continue;
        if (const auto n = platform::parse_int(text)) ids.insert(*n);
      }
      queued_ids_ = std::move(ids);
    }
    if (const auto it = answer->find("max_id"); it != answer->end()) {
      const int64_t max_id = integer_of(*it, 0);
      // last_id_ only grows: a smaller max_id never moves it back, and reset_last_id is the only
      // way to return to 0.
      if (max_id > last_id_) last_id_ = max_id;
    }
  }
  const auto list = answer->find("requests");
  if (list == answer->end() || !list->is_array()) return out;
  // With 10 requests and newest=3, skip is 7 and the last three are read; the default SIZE_MAX
  // skips nothing.
  const size_t skip = list->size() > newest ? list->size() - newest : 0;
  for (auto at = list->begin() + static_cast<std::ptrdiff_t>(skip); at != list->end(); ++at) {
    const ojson& item = *at;
    if (!item.is_object()) continue;
    ListenerRequest r;
    if (const auto it = item.find("id"); it != item.end()) r.id = integer_of(*it, 0);
    r.track_id = text_of(item, "track_id");
    r.artist = text_of(item, "artist");
    r.title = text_of(item, "title");
    r.note = text_of(item, "note");
    r.who = text_of(item, "who");
    if (const auto it = item.find("created"); it != item.end()) r.created = integer_of(*it, 0);
    if (const auto it = item.find("votes"); it != item.end()) r.votes = integer_of(*it, 1);
    // A reported 0 counts as one vote; negative counts are kept.
    if (r.votes == 0) r.votes = 1;
    r.state = text_of(item, "state");
    if (r.state.empty()) r.state = "new";
    out.push_back(std::move(r));
  }
  return out;
}

bool Remote::ack(const std::vector<int64_t>& ids, const std::string& state) {
  // Nothing is sent for an empty list.
  if (ids.empty()) return true;
  json body = json::object();
  body["ids"] = ids;
  body["state"] = state;
  return safe("a=ack", &body).has_value();
}

int64_t Remote::clear_requests() {
  // An empty object rather than no body, so that the action goes as a POST.
  const json body = json::object();
  const auto answer = safe("a=clear", &body);
  if (!answer) return 0;
  const auto it = answer->find("cleared");
  return it == answer->end() ? 0 : integer_of(*it, 0);
}

bool Remote::go_offline(double timeout_s) {
  const json body = json::object();
  // No compression level, and the caller's time-out when it is above 0.
  return safe("a=offline", &body, -1, timeout_s).has_value();
}

std::optional<Remote::json> Remote::stats() {
  return safe("a=stats", nullptr);
}

}  // namespace tulvex::online
