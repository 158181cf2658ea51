#include "online/hostclient.h"

#include "online/online_common.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tulvex::online {

namespace fs = std::filesystem;

namespace {

// The local time's offset from UTC in whole seconds (east positive), or null.
ojson tz_offset() {
  const std::time_t t = std::time(nullptr);
#if defined(_WIN32)
  // The local time read back as if it were UTC, less the time itself.
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return nullptr;
  const std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return nullptr;
  return static_cast<int64_t>(as_utc - t);
#else
  std::tm local{};
  if (!localtime_r(&t, &local)) return nullptr;
  return static_cast<int64_t>(local.tm_gmtoff);
#endif
}

// The non-blank lines of the outbox; absent when it can't be read. A missing file is empty.
std::optional<std::vector<std::string>> read_lines(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(std::move(line));
  }
  if (in.bad()) return std::nullopt;
  return lines;
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  platform::write_file_whole(path, text);
}

}  // namespace

fs::path default_outbox_path() {
  return platform::data_dir() / "outbox.jsonl";
}

struct HostClient::Outcome {
  std::optional<json> value;
  bool unreachable = false;
  std::string error;
};

HostClient::HostClient(std::string url, std::string secret, std::string machine_id,
                       fs::path outbox_path, Timing timing)
    : url_(trim_right_of(std::move(url), "/")),
      secret_(std::move(secret)),
      machine_id_(std::move(machine_id)),
      enabled_(!url_.empty() && !secret_.empty() && !machine_id_.empty()),
      outbox_path_(std::move(outbox_path)),
      timing_(timing) {}

HostClient::~HostClient() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    ++timer_generation_;
  }
  timer_cv_.notify_all();
  threads_.join_all(3600);
}

double HostClient::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string HostClient::last_error() const {
  std::lock_guard lock(status_mu_);
  return last_error_;
}

bool HostClient::unreachable() const {
  std::lock_guard lock(status_mu_);
  return unreachable_;
}

HostClient::Outcome HostClient::call(const std::string& path, const json* body,
                                     const std::vector<std::pair<std::string, std::string>>& query,
                                     int gzip_level, double timeout_s) {
  platform::http_client::Request request;
  request.url = url_ + path;
  if (!query.empty()) request.url += "?" + platform::http_client::form_encode(query);
  request.headers.emplace_back("X-Tulvex-Key", secret_);
  request.timeout_s = timeout_s > 0 ? timeout_s : timing_.timeout_s;
  if (body) {
    request.method = "POST";
    request.body = body_text(*body);
    request.gzip_level = gzip_level;
    request.headers.emplace_back("Content-Type", "application/json");
  } else {
    request.method = "GET";
  }
  Answer answer = call_json(request);
  Outcome out;
  out.value = std::move(answer.value);
  out.error = std::move(answer.error);
  // An error status is the host's refusal; everything else that failed counts as out of reach.
  out.unreachable = !out.value && !answer.http_error();
  return out;
}

std::optional<HostClient::json> HostClient::safe(
    const std::string& path, const json* body,
    const std::vector<std::pair<std::string, std::string>>& query, int gzip_level, double timeout_s,
    bool* out_of_reach) {
  if (out_of_reach) *out_of_reach = false;
  if (!enabled_) return std::nullopt;
  {
    std::lock_guard lock(status_mu_);
    unreachable_ = false;
  }
  Outcome out = call(path, body, query, gzip_level, timeout_s);
  std::lock_guard lock(status_mu_);
  last_error_ = out.value ? std::string() : out.error;
  unreachable_ = out.unreachable;
  if (out_of_reach) *out_of_reach = out.unreachable;
  return std::move(out.value);
}

bool HostClient::outbox_has_lines() const {
  std::error_code ec;
  return fs::file_size(outbox_path_, ec) > 0 && !ec;
}

void HostClient::keep(const std::string& path, const json& body) {
  json line = json::object();
  line["path"] = path;
  line["body"] = body;
  std::lock_guard lock(outbox_mu_);
  try {
    std::error_code ec;
    if (outbox_path_.has_parent_path()) fs::create_directories(outbox_path_.parent_path(), ec);
    auto lines = read_lines(outbox_path_);
    if (!lines) return;  // unreadable: the request is lost, the file left as it is
    lines->push_back(body_text(line));
    const size_t from = lines->size() > OUTBOX_MAX ? lines->size() - OUTBOX_MAX : 0;
    write_lines(outbox_path_, *lines, from);
  } catch (const std::exception&) {
    // A file error loses this request; the outbox on disk stays whole.
  }
}

int HostClient::flush_outbox() {
  if (!enabled_) return 0;
  std::unique_lock lock(outbox_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  std::error_code ec;
  if (!fs::exists(outbox_path_, ec)) return 0;
  const auto lines = read_lines(outbox_path_);
  if (!lines) return 0;
  int sent = 0;
  size_t done = 0;
  for (; done < lines->size(); ++done) {
    {
      std::lock_guard state(mu_);
      if (closing_) break;  // the rest waits for the next process
    }
    const json line = json::parse((*lines)[done], nullptr, false);
    const auto path = line.is_object() ? line.find("path") : json::const_iterator();
    const auto body = line.is_object() ? line.find("body") : json::const_iterator();
    if (!line.is_object() || path == line.end() || body == line.end() || !path->is_string()) {
      // One damaged line must not hold back every request behind it.
      platform::print_line("  (outbox: dropped a line that is not a kept request)");
      continue;
    }
    const std::string p = path->get<std::string>();
    bool out_of_reach = false;
    const auto answer = safe(p, &*body, {}, -1, 0, &out_of_reach);
    if (out_of_reach) break;
    if (answer) ++sent;
  }
  if (done == 0) return sent;
  try {
    write_lines(outbox_path_, *lines, done);
  } catch (const std::exception&) {
    // The file keeps what it had; the sent lines go out again next time.
  }
  return sent;
}

std::optional<HostClient::json> HostClient::send_or_keep(const std::string& path,
                                                         const json& body) {
  if (!enabled_) return std::nullopt;
  if (outbox_has_lines()) {
    flush_outbox();
    if (outbox_has_lines()) {
      keep(path, body);  // nothing new overtakes what is waiting
      return std::nullopt;
    }
  }
  bool out_of_reach = false;
  auto answer = safe(path, &body, {}, -1, 0, &out_of_reach);
  if (out_of_reach) keep(path, body);
  return answer;
}

HostClient::json HostClient::track_rows(const std::vector<trackmodel::TrackPtr>& tracks) {
  json rows = json::array();
  for (const auto& t : tracks) {
    if (t->is_missing() || (t->title().empty() && t->artist().empty())) continue;
    json row = json::object();
    const std::string id = t->track_id();
    row["track_id"] = id;
    row["artist"] = t->artist();
    row["title"] = t->title();
    row["genre"] = detailed_genre(*t);
    row["key"] = t->camelot();
    row["bpm"] = bpm_1dp(t->bpm());
    row["bpm_alt"] = bpm_1dp(t->bpm_alt());
    row["bpm_ambiguous"] = t->bpm_ambiguous();
    if (const auto d = t->duration_s())
      row["duration_s"] = *d;
    else
      row["duration_s"] = nullptr;
    const auto added = t->added_at();
    if (added && std::isfinite(*added) && *added != 0 && std::abs(*added) < 1e15)
      row["added"] = static_cast<int64_t>(*added);
    else
      row["added"] = nullptr;
    row["crates"] = t->crates();
    json aliases = json::array();
    for (const auto& a : t->aliases())
      if (a != id) aliases.push_back(a);
    row["aliases"] = std::move(aliases);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<int64_t> HostClient::sync_library(const std::vector<trackmodel::TrackPtr>& tracks) {
  if (!enabled_) return std::nullopt;
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["tracks"] = track_rows(tracks);
  body["tz_offset_s"] = tz_offset();
  const auto answer = safe("/api/sync_library", &body, {}, 6, timing_.sync_timeout_s);
  if (!answer) return std::nullopt;
  const auto it = answer->find("tracks");
  if (it == answer->end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!std::isfinite(v) || std::abs(v) > 9e15) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return it->is_number_unsigned()
             ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
             : it->get<int64_t>();
}

HostClient::json HostClient::deck_event_body(const DeckRecord& record, double at_now) const {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["track_id"] = record.track_id;
  body["at"] = record.at;
  body["played_s"] = std::max(0.0, at_now - record.at);
  body["reported"] = !(pending_ && pending_->track_id == record.track_id);
  body["from_suggestion"] = record.from_suggestion;
  body["genre"] = record.genre;
  body["bpm"] = record.bpm && std::isfinite(*record.bpm) ? json(*record.bpm) : json(nullptr);
  body["camelot"] = record.camelot;
  return body;
}

void HostClient::note_track_change(const std::string& track_id, bool from_suggestion,
                                   const std::string& artist, const std::string& title,
                                   const std::string& genre, std::optional<double> bpm,
                                   const std::string& camelot) {
  if (!enabled_) return;
  std::optional<json> event;
  {
    std::lock_guard lock(mu_);
    const double t = now();
    if (deck_) event = deck_event_body(*deck_, t);
    deck_ = DeckRecord{track_id, t, from_suggestion, genre, bpm, camelot};
  }
  if (event)
    threads_.start("tulvex-deck",
                   [this, body = std::move(*event)] { send_or_keep("/api/deck_event", body); });
  push_play_debounced(track_id, std::nullopt, from_suggestion, artist, title);
}

void HostClient::push_play_debounced(const std::string& track_id, std::optional<double> delay_s,
                                     bool from_suggestion, const std::string& artist,
                                     const std::string& title) {
  if (!enabled_) return;
  const double delay = delay_s.value_or(timing_.play_debounce_s);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    generation = ++timer_generation_;  // the running timer's play is dropped
    pending_ = Pending{track_id, now(), from_suggestion, artist, title};
  }
  timer_cv_.notify_all();
  threads_.start("tulvex-play", [this, generation, delay] {
    std::optional<Pending> play;
    {
      std::unique_lock lock(mu_);
      const bool cancelled =
          timer_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, delay)),
                             [&] { return timer_generation_ != generation; });
      if (cancelled || !pending_) return;
      play = std::move(pending_);
      pending_.reset();
    }
    push_play_now(*play);
  });
}

void HostClient::push_play_now(const Pending& play) {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["track_id"] = play.track_id;
  body["at"] = play.at;
  body["from_suggestion"] = play.from_suggestion;
  body["artist"] = play.artist;
  body["title"] = play.title;
  send_or_keep("/api/play", body);
}

bool HostClient::flush_deck_event() {
  if (!enabled_) return false;
  json body;
  {
    std::lock_guard lock(mu_);
    if (!deck_) return false;
    body = deck_event_body(*deck_, now());
    deck_.reset();
  }
  send_or_keep("/api/deck_event", body);
  return true;
}

bool HostClient::flush_pending_play() {
  if (!enabled_) return false;
  Pending play;
  {
    std::lock_guard lock(mu_);
    if (!pending_) return false;
    play = std::move(*pending_);
    pending_.reset();
    ++timer_generation_;
  }
  timer_cv_.notify_all();
  push_play_now(play);
  return true;
}

void HostClient::drop_pending() {
  {
    std::lock_guard lock(mu_);
    ++timer_generation_;
    pending_.reset();
    deck_.reset();
  }
  timer_cv_.notify_all();
}

std::optional<HostClient::json> HostClient::reset_session() {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["at"] = now();
  return send_or_keep("/api/reset_session", body);
}

std::optional<HostClient::json> HostClient::delete_session(double since, double until) {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["since"] = since;
  body["until"] = until;
  return send_or_keep("/api/delete_session", body);
}

std::optional<HostClient::json> HostClient::rate(
    const std::vector<std::pair<std::string, std::string>>& ratings) {
  json list = json::array();
  for (const auto& [id, verdict] : ratings) {
    json r = json::object();
    r["track_id"] = id;
    r["verdict"] = verdict;
    list.push_back(std::move(r));
  }
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["ratings"] = std::move(list);
  return send_or_keep("/api/rate", body);
}

std::optional<HostClient::json> HostClient::import_plays(const std::string& origin,
                                                         const json& lists) {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["origin"] = origin;
  body["lists"] = lists;
  return safe("/api/import_plays", &body);
}

std::optional<HostClient::json> HostClient::plans() {
  auto answer = safe("/api/plans", nullptr, {{"machine_id", machine_id_}});
  if (!answer || answer->value("ok", json()) != json(true)) return std::nullopt;
  const auto it = answer->find("plans");
  if (it == answer->end()) return std::nullopt;
  return *it;
}

std::optional<HostClient::json> HostClient::plan(int64_t id) {
  auto answer =
      safe("/api/plan", nullptr, {{"machine_id", machine_id_}, {"id", std::to_string(id)}});
  if (!answer || answer->value("ok", json()) != json(true)) return std::nullopt;
  const auto it = answer->find("plan");
  if (it == answer->end()) return std::nullopt;
  return *it;
}

std::optional<HostClient::json> HostClient::replan(const std::vector<std::string>& history,
                                                   const std::vector<std::string>& remaining,
                                                   int slots, int lean, bool lift,
                                                   const std::vector<std::string>& genres) {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["history"] = history;
  body["remaining"] = remaining;
  body["slots"] = slots;
  body["lean"] = lean;
  body["lift"] = lift;
  body["genres"] = genres;
  auto answer = safe("/api/plan/replan", &body, {}, -1, timing_.long_timeout_s);
  if (!answer || answer->value("ok", json()) != json(true)) return std::nullopt;
  const auto it = answer->find("tracks");
  if (it == answer->end()) return std::nullopt;
  return *it;
}

std::pair<std::string, std::string> HostClient::send_support(const std::string& note,
                                                             const json& diagnostics) {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["note"] = note;
  body["diagnostics"] = diagnostics;
  const auto answer = safe("/api/support", &body, {}, 6, timing_.long_timeout_s);
  if (answer && answer->value("ok", json()) == json(true)) {
    const auto ref = answer->find("reference");
    std::string reference;
    if (ref != answer->end() && ref->is_string())
      reference = ref->get<std::string>();
    else if (ref != answer->end() && !ref->is_null())
      reference = body_text(*ref);
    return {reference, ""};
  }
  std::string error = last_error();
  // An answer without "ok" says why in its own "error" member, when it has one.
  if (answer && error.empty()) {
    const auto e = answer->find("error");
    if (e != answer->end() && e->is_string()) error = e->get<std::string>();
  }
  if (error.empty()) error = "no answer";
  if (error.rfind("HTTP ", 0) == 0) {
    const auto colon = error.find(": ");
    if (colon != std::string::npos) error = error.substr(colon + 2);
  }
  return {"", error};
}

std::optional<HostClient::json> HostClient::session_end() {
  json body = json::object();
  body["machine_id"] = machine_id_;
  return send_or_keep("/api/session_end", body);
}

std::optional<HostClient::json> HostClient::suggest(
    const std::string& track_id, int n, int lean, bool lift,
    const std::vector<std::pair<std::string, std::string>>& seed) {
  if (!enabled_) return std::nullopt;
  {
    std::lock_guard lock(status_mu_);
    if (now() < down_until_) return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> query = {
      {"machine_id", machine_id_}, {"track_id", track_id}, {"n", std::to_string(n)}};
  if (lean != 0) query.emplace_back("lean", std::to_string(lean));
  if (lift) query.emplace_back("lift", "1");
  for (const auto& [k, v] : seed)
    if (!v.empty()) query.emplace_back("seed_" + k, v);
  bool out_of_reach = false;
  auto answer = safe("/api/suggest", nullptr, query, -1, 0, &out_of_reach);
  if (out_of_reach) {
    std::lock_guard lock(status_mu_);
    down_until_ = now() + timing_.host_down_s;
  }
  if (!answer) return std::nullopt;
  if (answer->value("ok", json()) != json(true)) return std::nullopt;
  const auto it = answer->find("suggestions");
  if (it == answer->end() || it->is_null()) return json::array();
  return *it;
}

}  // namespace tulvex::online
