/*
 * Talks to the host's HTTP API for one machine; every request goes through safe, which cuts
 * timeouts to the finish_by deadline and records the last error and whether the host was out of
 * reach. Requests that must not be lost go through send_or_keep: when the host is out of reach
 * they are appended to a JSON-lines outbox, and a waiting backlog is flushed first so nothing new
 * overtakes it. mu_ guards the deck record, the debounced play, the timer generation, closing_ and
 * the verdict queue; status_mu_ guards error, reachability and deadlines; outbox_mu_ guards the
 * outbox file and its counters. The destructor cancels timers, joins the threads, then keeps
 * unsent verdicts.
 */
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
  // _mkgmtime reads the local broken-down time as if it were UTC, so at UTC+2 a local 14:00 gives
  // a time_t 7200 above t, and 7200 is the offset.
  const std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return nullptr;
  return static_cast<int64_t>(as_utc - t);
#else
  std::tm local{};
  if (!localtime_r(&t, &local)) return nullptr;
  // tm_gmtoff is already seconds east of UTC, for example 3600 at UTC+1.
  return static_cast<int64_t>(local.tm_gmtoff);
#endif
}

// The non-blank lines of the outbox; absent when it can't be read. A missing file is empty.
std::optional<std::vector<std::string>> read_lines(const fs::path& path) {
  std::error_code ec;
  // An error from exists, reported through ec, also gives false, so the file is then treated as
  // empty rather than unreadable.
  if (!fs::exists(path, ec)) return std::vector<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Dropping a trailing CR makes CRLF lines read like LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Whitespace-only lines are skipped here, and remove_sent reads through this same function, so
    // the line indices it cuts by match the ones flush_outbox sent.
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(std::move(line));
  }
  // A normal end of file sets eof and fail but not bad, so only a real read error makes the outbox
  // unreadable.
  if (in.bad()) return std::nullopt;
  return lines;
}

// Rewrites the whole file with the lines from index `from` on, each ending in a newline; with
// nothing left it writes an empty file, which outbox_has_lines then reports as empty.
void write_lines(const fs::path& path, const std::vector<std::string>& lines, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  platform::write_file_whole(path, text);
}

// Only paths listed in OUTBOX_PATHS are ever sent from the outbox.
bool is_outbox_path(std::string_view path) {
  return std::find(OUTBOX_PATHS.begin(), OUTBOX_PATHS.end(), path) != OUTBOX_PATHS.end();
}

// A request is not started with less time than this left before the client must be done.
constexpr double kLeastTimeToTry = 0.05;

using SteadyClock = std::chrono::steady_clock;

// Negative once t has passed.
double seconds_until(SteadyClock::time_point t) {
  return std::chrono::duration<double>(t - SteadyClock::now()).count();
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

// The client is enabled only when the url (after trimming "/" from its right), the secret and the
// machine id are all non-empty; otherwise every request method returns without calling the host.
HostClient::HostClient(std::string url, std::string secret, std::string machine_id,
                       fs::path outbox_path, Timing timing)
    : url_(trim_right_of(std::move(url), "/")),
      secret_(std::move(secret)),
      machine_id_(std::move(machine_id)),
      enabled_(!url_.empty() && !secret_.empty() && !machine_id_.empty()),
      outbox_path_(std::move(outbox_path)),
      timing_(timing) {}

// closing_ stops new timers, flush_outbox rounds and verdict sends; the new generation, with the
// notify, cancels every play timer still waiting, so join_all is not held up by a debounce delay.
HostClient::~HostClient() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    ++timer_generation_;
  }
  timer_cv_.notify_all();
  threads_.join_all(3600);
  // Verdicts that no thread took up wait in the outbox for the next run.
  std::vector<std::pair<std::string, std::string>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queued_verdicts_);
  }
  // keep only writes the outbox file, so the destructor does not wait on the host for these
  // verdicts.
  if (!left.empty()) keep("/api/rate", rate_body(left));
}

// Wall-clock seconds, used for the "at" stamps sent to the host; the deadlines use the steady
// clock instead.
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
  // A timeout of zero or less means the configured default.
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
  // Reset first so that callers also read false on the disabled path.
  if (out_of_reach) *out_of_reach = false;
  if (!enabled_) return std::nullopt;
  double timeout = timeout_s > 0 ? timeout_s : timing_.timeout_s;
  {
    std::lock_guard lock(status_mu_);
    unreachable_ = false;
    if (finish_by_) {
      const double left = seconds_until(*finish_by_);
      if (left < kLeastTimeToTry) {
        // Not tried: counted as out of reach, so that what may wait in the outbox does.
        last_error_ = "no time left before quitting";
        unreachable_ = true;
        if (out_of_reach) *out_of_reach = true;
        return std::nullopt;
      }
      // Example: a 10 s timeout with 2 s left before the deadline runs for 2 s; with 0.03 s left
      // the request is not tried at all.
      timeout = std::min(timeout, left);
    }
  }
  Outcome out = call(path, body, query, gzip_level, timeout);
  std::lock_guard lock(status_mu_);
  // A success clears the previous error.
  last_error_ = out.value ? std::string() : out.error;
  unreachable_ = out.unreachable;
  if (out_of_reach) *out_of_reach = out.unreachable;
  return std::move(out.value);
}

bool HostClient::outbox_has_lines() const {
  std::error_code ec;
  // file_size on a missing file sets ec and returns the largest unsigned value, which is above 0,
  // hence the check of ec.
  return fs::file_size(outbox_path_, ec) > 0 && !ec;
}

// Appends one {"path", "body"} line, and keeps the file at OUTBOX_MAX lines by dropping the oldest
// ones.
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
    // Example: were OUTBOX_MAX 1000, 1001 lines after the append give from = 1, so the oldest line
    // goes; front_dropped_ counts it for remove_sent.
    const size_t from = lines->size() > OUTBOX_MAX ? lines->size() - OUTBOX_MAX : 0;
    write_lines(outbox_path_, *lines, from);
    front_dropped_ += from;
  } catch (const std::exception&) {
    // A file error loses this request; the outbox on disk stays whole.
  }
}

bool HostClient::remove_sent(size_t done, uint64_t dropped_before) {
  std::lock_guard lock(outbox_mu_);
  // Appends made meanwhile may have cut lines from the front, sent ones or not.
  const uint64_t cut = front_dropped_ - dropped_before;
  if (cut >= done) return true;
  try {
    const auto lines = read_lines(outbox_path_);
    if (!lines) return false;
    // The min guards against a file that has become shorter than the sent prefix.
    write_lines(outbox_path_, *lines, std::min<size_t>(done - cut, lines->size()));
    return true;
  } catch (const std::exception&) {
    return false;  // the file keeps what it had; the sent lines go out again next time
  }
}

// flushing_ makes a second caller return 0 instead of sending the same lines twice. Each round
// takes a snapshot, sends its lines in order, stops at the first one the host cannot be reached
// for, and removes the sent prefix; rounds repeat while a whole snapshot went through.
int HostClient::flush_outbox() {
  if (!enabled_) return 0;
  {
    std::lock_guard lock(outbox_mu_);
    if (flushing_) return 0;
    flushing_ = true;
  }
  int sent = 0;
  // The requests go out without the outbox lock, so that appends never wait for the host;
  // lines appended meanwhile go out in the next round.
  for (bool more = true; more;) {
    std::vector<std::string> lines;
    uint64_t dropped_before = 0;
    {
      std::lock_guard lock(outbox_mu_);
      auto read = read_lines(outbox_path_);
      if (!read || read->empty()) break;
      lines = std::move(*read);
      dropped_before = front_dropped_;
    }
    size_t done = 0;
    for (; done < lines.size(); ++done) {
      {
        std::lock_guard state(mu_);
        if (closing_) break;  // the rest waits for the next process
      }
      // Parsed without exceptions: bad text gives a discarded value, which is not an object.
      const json line = json::parse(lines[done], nullptr, false);
      // The default iterator is only a placeholder; the check below tests is_object before
      // comparing it.
      const auto path = line.is_object() ? line.find("path") : json::const_iterator();
      const auto body = line.is_object() ? line.find("body") : json::const_iterator();
      if (!line.is_object() || path == line.end() || body == line.end() || !path->is_string() ||
          !body->is_object()) {
        // One damaged line must not hold back every request behind it.
        platform::print_line("  (outbox: dropped a line that is not a kept request)");
        // A skipped line still counts toward `done`, so remove_sent deletes it as well.
        continue;
      }
      const std::string p = path->get<std::string>();
      if (!is_outbox_path(p)) {
        // Not written by this client: its path is not sent anywhere, nor printed.
        platform::print_line("  (outbox: dropped a line for a request that is never kept)");
        continue;
      }
      bool out_of_reach = false;
      // A line the host refuses still counts as done and is removed, not retried; only an
      // out-of-reach call stops the round, leaving that line and every line after it in the file.
      const auto answer = safe(p, &*body, {}, -1, 0, &out_of_reach);
      if (out_of_reach) break;
      if (answer) ++sent;
    }
    // Another round only when the whole snapshot went through; a stop for closing or out of reach
    // ends the flush.
    more = done == lines.size();
    // A failed rewrite ends the flush, since another round would send the same lines again.
    if (done > 0 && !remove_sent(done, dropped_before)) more = false;
  }
  {
    std::lock_guard lock(outbox_mu_);
    flushing_ = false;
  }
  return sent;
}

std::optional<HostClient::json> HostClient::send_or_keep(const std::string& path,
                                                         const json& body) {
  if (!enabled_) return std::nullopt;
  // The flush goes first so that waiting requests reach the host before this one.
  if (outbox_has_lines()) {
    flush_outbox();
    if (outbox_has_lines()) {
      keep(path, body);  // nothing new overtakes what is waiting
      return std::nullopt;
    }
  }
  bool out_of_reach = false;
  auto answer = safe(path, &body, {}, -1, 0, &out_of_reach);
  // Only an out-of-reach request is kept, including one not tried for lack of time; one the host
  // refused gives nothing and is not kept.
  if (out_of_reach) keep(path, body);
  return answer;
}

HostClient::json HostClient::track_rows(const std::vector<trackmodel::TrackPtr>& tracks) {
  json rows = json::array();
  for (const auto& t : tracks) {
    // Missing tracks, and tracks with neither title nor artist, are left out.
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
    // Sent as whole seconds only when finite, nonzero and below 1e15 in magnitude, which keeps the
    // cast to int64 in range.
    if (added && std::isfinite(*added) && *added != 0 && std::abs(*added) < 1e15)
      row["added"] = static_cast<int64_t>(*added);
    else
      row["added"] = nullptr;
    row["crates"] = t->crates();
    json aliases = json::array();
    // A track's own id is left out of its aliases.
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
  // Compressed at level 6, with the longer sync timeout.
  const auto answer = safe("/api/sync_library", &body, {}, 6, timing_.sync_timeout_s);
  if (!answer) return std::nullopt;
  const auto it = answer->find("tracks");
  if (it == answer->end() || !it->is_number()) return std::nullopt;
  // A float count is taken only within ±9e15, where doubles are still whole numbers exactly, and
  // is truncated; an unsigned count above INT64_MAX is clamped.
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!std::isfinite(v) || std::abs(v) > 9e15) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return it->is_number_unsigned()
             ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
             : it->get<int64_t>();
}

// played_s runs from the record's time to at_now and is never negative; reported is false while
// the same track is still the pending play that has not been pushed.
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
    // The previous deck record becomes an event at the moment it is replaced, so its played_s
    // covers its whole time on the deck.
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
    // A new generation, with the notify below, wakes any older timer, whose predicate then reports
    // it cancelled.
    generation = ++timer_generation_;  // the running timer's play is dropped
    pending_ = Pending{track_id, now(), from_suggestion, artist, title};
  }
  timer_cv_.notify_all();
  threads_.start("tulvex-play", [this, generation, delay] {
    std::optional<Pending> play;
    {
      std::unique_lock lock(mu_);
      // True when the generation changed, false on timeout. Example: two calls 1 s apart with a 5
      // s debounce: the first timer wakes at the second call and returns, and only the second play
      // is pushed, 5 s after it.
      const bool cancelled =
          timer_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, delay)),
                             [&] { return timer_generation_ != generation; });
      // pending_ may already have been taken by flush_pending_play or dropped by drop_pending.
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

// Sends on the caller's thread; false when there was no deck record to send.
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
    // Cancels the running timer, so the play is not pushed a second time.
    ++timer_generation_;
  }
  timer_cv_.notify_all();
  push_play_now(play);
  return true;
}

void HostClient::finish_by(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(status_mu_);
  finish_by_ = deadline;
}

// Drops the pending play and the deck record without sending either; a waiting timer wakes and
// finds its generation outdated.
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

HostClient::json HostClient::rate_body(
    const std::vector<std::pair<std::string, std::string>>& ratings) const {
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
  return body;
}

std::optional<HostClient::json> HostClient::rate(
    const std::vector<std::pair<std::string, std::string>>& ratings) {
  return send_or_keep("/api/rate", rate_body(ratings));
}

void HostClient::rate_later(const std::vector<std::pair<std::string, std::string>>& ratings) {
  if (!enabled_ || ratings.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // A verdict for an id already queued replaces it in its place, so each id is queued once and
    // keeps its order.
    for (const auto& [id, verdict] : ratings) {
      const auto it = std::find_if(queued_verdicts_.begin(), queued_verdicts_.end(),
                                   [&id = id](const auto& queued) { return queued.first == id; });
      if (it != queued_verdicts_.end())
        it->second = verdict;
      else
        queued_verdicts_.emplace_back(id, verdict);
    }
    // Past the cap the oldest verdicts go, keeping the newest MAX_QUEUED_VERDICTS.
    if (queued_verdicts_.size() > MAX_QUEUED_VERDICTS)
      queued_verdicts_.erase(
          queued_verdicts_.begin(),
          queued_verdicts_.end() - static_cast<std::ptrdiff_t>(MAX_QUEUED_VERDICTS));
    // verdict_sender_ allows a single sender, so batches reach the host in the order they were
    // queued.
    if (verdict_sender_) return;  // the running sender takes them next
    verdict_sender_ = true;
  }
  threads_.start("tulvex-verdicts", [this] { send_queued_verdicts(); });
}

bool HostClient::flush_ratings() {
  if (!enabled_) return false;
  {
    std::lock_guard lock(mu_);
    if (queued_verdicts_.empty()) return false;
    // True although this call sends nothing itself.
    if (verdict_sender_) return true;  // sent next by the running sender, in order
    verdict_sender_ = true;
  }
  send_queued_verdicts();
  return true;
}

// Each round swaps out the whole queue, so verdicts queued while a batch is on its way form the
// next batch. verdict_sender_ is cleared under the same lock that finds the queue empty, so a
// verdict queued by rate_later can't be left behind with no sender.
void HostClient::send_queued_verdicts() {
  for (;;) {
    std::vector<std::pair<std::string, std::string>> batch;
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      if (queued_verdicts_.empty()) {
        verdict_sender_ = false;
        return;
      }
      batch.swap(queued_verdicts_);
      closing = closing_;
    }
    // Once closing, batches go to the outbox rather than to the host.
    if (closing)
      keep("/api/rate", rate_body(batch));  // the next run sends them
    else
      rate(batch);
  }
}

std::optional<HostClient::json> HostClient::import_plays(const std::string& origin,
                                                         const json& lists) {
  json body = json::object();
  body["machine_id"] = machine_id_;
  body["origin"] = origin;
  body["lists"] = lists;
  // Goes through safe, not send_or_keep: a failed import is not kept in the outbox.
  return safe("/api/import_plays", &body);
}

std::optional<HostClient::json> HostClient::plans() {
  auto answer = safe("/api/plans", nullptr, {{"machine_id", machine_id_}});
  // value gives null for a missing "ok", and only a literal true passes.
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
  if (it == answer->end() || !it->is_array()) {
    // Anything but a list would leave the plan without the rest of its tracks.
    std::lock_guard lock(status_mu_);
    last_error_ = "the host's re-plan had no list of tracks";
    return std::nullopt;
  }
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
  // Keeps only what follows the first ": " of an error starting "HTTP ", so "HTTP 500: disk full"
  // becomes "disk full".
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
    // After an out-of-reach suggest, further calls return nothing without trying until down_until_
    // has passed.
    if (down_until_ && SteadyClock::now() < *down_until_) return std::nullopt;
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
    // Blocks suggestions for host_down_s seconds from now.
    down_until_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                           std::chrono::duration<double>(timing_.host_down_s));
  }
  if (!answer) return std::nullopt;
  if (answer->value("ok", json()) != json(true)) return std::nullopt;
  const auto it = answer->find("suggestions");
  // A missing or null list of suggestions answers as an empty array.
  if (it == answer->end() || it->is_null()) return json::array();
  return *it;
}

}  // namespace tulvex::online
