// The Brain's host link, listener requests and set plans, and the relay watcher.

#include "service/plans.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include "files/plan_writer.h"
#include "online/hostclient.h"
#include "online/remote.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/threads.h"
#include "platform/unicode.h"
#include "service/brain.h"
#include "service/config.h"
#include "service/diagnostics.h"
#include "sources/virtualdj_adapter.h"

namespace tulvex::service {

using platform::print_line;
using platform::with_thousands;

namespace {

// The most listener requests kept in the list, and also the most read from the relay in one poll.
constexpr size_t kMaxRequests = 60;
// The longest support note sent; longer notes are cut to this length.
constexpr size_t kMaxSupportNote = 4000;

const char* const kPlansNeedHost =
    "Set plans live in your Tulvex account: add your account key and connect to the host "
    "service to use them.";
const char* const kReplanNeedsHost =
    "Re-planning asks the host service: add your account key and connect to it first.";

// Loose truth of a host value: true, a nonzero number, a non-empty string, a non-empty array or a
// non-empty object. Null and anything else are false.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A field as text. A missing or null field, or a non-object, gives empty text. Non-strings are
// dumped as compact JSON, with invalid UTF-8 replaced rather than thrown on, so 42 gives "42".
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A plan id as a whole number: an integer, or a text of digits; anything else is none.
std::optional<int64_t> whole_number(const json& raw) {
  // Unsigned values above INT64_MAX would not fit in int64_t, so they give none.
  if (raw.is_number_integer()) {
    if (raw.is_number_unsigned() && raw.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::nullopt;
    return raw.get<int64_t>();
  }
  if (raw.is_number_float()) {
    const double d = raw.get<double>();
    // Floats must be finite and whole, and below 9e15 in size so they convert exactly: 12.0 gives
    // 12, while 12.5 gives none.
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9e15)
      return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (raw.is_string()) return platform::parse_int(raw.get<std::string>());
  return std::nullopt;
}

std::string genre_of(const trackmodel::LibraryTrack& t) {
  // The more detailed genre wins when the track has one.
  const std::string detail = t.genre_detail();
  return detail.empty() ? t.genre() : detail;
}

// The process's request-page worker: one thread, created on first use, running calls in the
// order they were queued. Its calls catch their own failures.
class RequestPageQueue {
 public:
  // closing_ is set under the lock before the wake-up, so run sees it in its wait predicate and
  // returns. Calls still queued are dropped, not run.
  ~RequestPageQueue() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void push(std::function<void()> call) {
    std::lock_guard lock(mu_);
    // Once closing has begun, new calls are discarded without notice.
    if (closing_) return;
    calls_.push_back(std::move(call));
    // The worker is started lazily by the first push, under the same lock, so only one thread is
    // ever created.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }

 private:
  void run() {
    platform::name_this_thread("tulvex-request-page");
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !calls_.empty(); });
        // closing_ is checked before the queue, so shutdown wins over pending calls.
        if (closing_) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      // A call that throws a std::exception is logged and the loop goes on, so one failing relay
      // call does not stop the later ones.
      try {
        call();
      } catch (const std::exception& e) {
        print_line(std::string("  request page: ") + e.what());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  bool closing_ = false;
  std::thread thread_;
};

// Text from the relay or the host on one line of the log: control characters can't forge
// lines, and a name can't flood it.
std::string log_text(const std::string& text) {
  // The text is cut to 200 first and then made printable, so each relay or host text costs at most
  // one bounded log line.
  return platform::unicode::printable(platform::cp_truncate(text, 200));
}

}  // namespace

// Every caller shares one static queue, so relay calls from any thread run one at a time in push
// order. The queue is destroyed at process exit, and calls not yet run are dropped.
void to_request_page(std::function<void()> call) {
  static RequestPageQueue queue;
  queue.push(std::move(call));
}

// --- the host link ---

std::shared_ptr<online::HostClient> Brain::host() const {
  // Returns a copy of the shared pointer taken under mu_, so the client stays alive for the caller
  // even if connect_host replaces it.
  std::lock_guard<std::mutex> lock(mu_);
  return host_;
}

bool Brain::host_enabled() const {
  const auto h = host();
  return h && h->enabled();
}

std::string Brain::host_sync_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return host_sync_error_;
}

std::shared_ptr<online::Remote> Brain::remote() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remote_;
}

void Brain::set_remote(std::shared_ptr<online::Remote> remote) {
  std::lock_guard<std::mutex> lock(mu_);
  remote_ = std::move(remote);
}

// host_mu_ serialises whole connections, while mu_ guards only the pointer swaps. Without a host
// URL nothing changes; without a secret the client is dropped.
void Brain::connect_host(bool sync) {
  std::lock_guard<std::mutex> connecting(host_mu_);
  const auto& s = config::settings();
  if (s.host_url.empty()) return;
  if (s.host_secret.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      host_.reset();
    }
    // With the host URL set but no secret, sync_hosted_remote drops the hosted request page too,
    // unless a separate relay URL and secret are configured.
    sync_hosted_remote();
    return;
  }
  // Each call makes a new client, so a running sync of the previous one sees host() change and
  // stops.
  auto client =
      std::make_shared<online::HostClient>(s.host_url, s.host_secret, config::machine_id());
  {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = client;
  }
  if (sync) {
    // The sync thread holds a shared_ptr to the Brain, which keeps the Brain alive while the
    // thread runs.
    auto self = shared_from_this();
    spawn("tulvex-host-sync", [self, client] { self->sync_until_done(client); });
  }
  sync_hosted_remote();
}

void Brain::sync_until_done(const std::shared_ptr<online::HostClient>& client) {
  try {
    // A failure to read file dates is only noted; the sync goes on without them.
    fill_added_dates();  // the sync carries them
  } catch (const std::exception& e) {
    note(std::string("file dates not read: ") + e.what());
  }
  // The track list is taken once, so every retry sends the same snapshot.
  const std::vector<trackmodel::TrackPtr> tracks = lib_->all_tracks();
  // The first try runs at once, then one more try follows each configured pause. For example,
  // sync_retry_s {5, 30} gives tries about 0, 5 and 35 seconds in, not counting the time each sync
  // takes, and then gives up.
  std::vector<double> pauses = {0};
  for (double p : config::settings().sync_retry_s)
    pauses.push_back(p);
  for (double pause : pauses) {
    // Stops when the service is stopping, or when a newer connect_host has replaced this client.
    if (stop_.wait_for(pause) || host() != client) return;
    const auto held = client->sync_library(tracks);
    // On success the stored error is cleared, the offline outbox is flushed, and the ratings and
    // stick history are pushed, each once.
    if (held) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        host_sync_error_.clear();
      }
      print_line("  host has " + with_thousands(*held) + " tracks for this machine");
      const int sent = client->flush_outbox();
      if (sent > 0)
        print_line("  sent " + std::to_string(sent) + " play/deck event(s) queued while offline");
      push_local_ratings(*client);
      push_stick_history(*client);
      return;
    }
    // The failure stays in host_sync_error_ until a later try succeeds; an empty error text
    // becomes "unknown error".
    std::string error = client->last_error();
    if (error.empty()) error = "unknown error";
    {
      std::lock_guard<std::mutex> lock(mu_);
      host_sync_error_ = error;
    }
    note("host sync failed: " + log_text(error));
    print_line("  host sync failed: " + log_text(error) + " - will retry");
  }
}

void Brain::push_local_ratings(online::HostClient& client) {
  std::map<std::string, std::string> ratings;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The ratings are copied under mu_ so that the lookups below run without holding it.
    ratings = view_.ratings;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [id_text, verdict] : ratings) {
    // Only "yes" and "no" verdicts are sent. Other verdicts are skipped, as are ids that do not
    // parse and tracks that are gone or have no track id.
    if (verdict != "yes" && verdict != "no") continue;
    const auto id = local_id(json(id_text));
    if (!id) continue;
    const auto t = track(*id);
    if (!t || t->track_id().empty()) continue;
    pairs.emplace_back(t->track_id(), verdict);
  }
  // No call is made when nothing qualifies.
  if (!pairs.empty()) client.rate(pairs);
}

void Brain::push_stick_history(online::HostClient& client) {
  const auto history = lib_->stick_history;
  // Sends only when the stick history is an object with a non-empty "lists" array; its "origin"
  // goes along as text.
  if (!history || !history->is_object()) return;
  const auto lists = history->find("lists");
  if (lists == history->end() || !lists->is_array() || lists->empty()) return;
  const auto answer = client.import_plays(text_of(*history, "origin"), *lists);
  if (!answer) {
    std::string error = client.last_error();
    note("stick history not sent: " + (error.empty() ? std::string("no answer") : error));
    return;
  }
  // An answer without a whole "added" counts as zero and prints nothing.
  const auto added = whole_number(answer->value("added", json(0))).value_or(0);
  if (added > 0) {
    const std::string line =
        std::to_string(added) + " play(s) from the player's USB stick added to your account";
    print_line("  " + line);
    note(line);
  }
}

void Brain::sync_hosted_remote() {
  const auto& s = config::settings();
  // A configured separate relay (URL and secret) takes precedence, and without a host URL there is
  // nothing to derive.
  if ((!s.remote_url.empty() && !s.remote_secret.empty()) || s.host_url.empty()) return;
  std::string address = s.host_url;
  // Trailing slashes are stripped, so a host URL ending in "/" or "//" gives the same "/requests"
  // address as one without.
  while (!address.empty() && address.back() == '/')
    address.pop_back();
  address += "/requests";
  if (!s.host_secret.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An existing remote for the same address is kept, so a reconnect neither replaces it nor
      // notes the connection again.
      if (remote_ && remote_->url() == address) return;
      remote_ = std::make_shared<online::Remote>(address, s.host_secret);
    }
    note("listener requests: connected via hosted page (" + address + ")");
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    remote_.reset();
  }
}

// Only an enabled host hears of track changes, and an id with no track sends nothing.
void Brain::tell_host_track_change(const LocalId& id) {
  const auto h = host();
  if (!h || !h->enabled()) return;
  const auto t = track(id);
  if (!t) return;
  h->note_track_change(t->track_id(), current_from_suggestion(), t->artist(), t->title(),
                       t->genre(), t->bpm(), t->camelot());
}

std::optional<std::vector<engine::Suggestion>> Brain::suggest_via_host(const LocalId& id) {
  const auto h = host();
  if (!h || !h->enabled()) return std::nullopt;
  int lean = 0;
  bool lift = false;
  trackmodel::TrackPtr t;
  {
    // The controls and the track are read under mu_ in one step.
    std::lock_guard<std::mutex> lock(mu_);
    // A crate filter is the engine's to honour: the host does not know it.
    if (!controls_.value("crate", std::string()).empty()) return std::nullopt;
    lean = controls_.value("lean", 0);
    lift = controls_.value("lift", false);
    t = lib_->tracks.find(id);
  }
  if (!t) return std::nullopt;
  bool synced = false;
  {
    // synced_ids_ is filled once, under its own lock, from the library's tracks at the first call.
    // It is never refilled here, so a track missing from that first list counts as not synced.
    std::lock_guard<std::mutex> lock(synced_mu_);
    if (!synced_ids_) {
      synced_ids_.emplace();
      for (const auto& track : lib_->all_tracks())
        synced_ids_->insert(track->id());
    }
    synced = synced_ids_->count(id) != 0;
  }
  std::vector<std::pair<std::string, std::string>> seed;
  if (!synced) {
    // A track the host has not seen (a streaming or live track): describe it.
    std::string bpm;
    // A missing or non-finite bpm is sent as empty text; any other bpm is rounded to two places.
    if (const auto b = t->bpm(); b && std::isfinite(*b))
      bpm = platform::float_text(platform::round_to(*b, 2));
    seed = {{"artist", t->artist()},
            {"title", t->title()},
            {"key", t->camelot()},
            {"bpm", bpm},
            {"genre", genre_of(*t)}};
  }
  // Asks the host for five suggestions for the track's id, with the lean and lift controls and,
  // for an unsynced track, the seed description.
  const auto answer = h->suggest(t->track_id(), 5, lean, lift, seed);
  if (!answer) {
    std::string error = h->last_error();
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The error is remembered so that the same failure in a row is noted only once. A success
      // clears it, so the same failure later is noted again.
      first = error != last_host_suggest_error_;
      last_host_suggest_error_ = error;
    }
    if (first) note("host suggest failed: " + error);  // a repeated failure once
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_host_suggest_error_.clear();
  }
  std::vector<engine::Suggestion> out;
  // A non-array answer gives none, so pick_suggestions falls back to the engine.
  if (!answer->is_array()) return std::nullopt;
  for (const auto& rec : *answer) {
    if (!rec.is_object()) continue;
    // Records whose track_id is not in the library are dropped, and at most five are kept.
    const auto local = by_track_id(text_of(rec, "track_id"));
    if (!local) continue;
    auto candidate = track(*local);
    if (!candidate) continue;
    engine::Suggestion s;
    s.track = std::move(candidate);
    if (const auto it = rec.find("score"); it != rec.end() && it->is_number())
      s.score = it->get<double>();
    // A non-finite score becomes 0.
    if (!std::isfinite(s.score)) s.score = 0;
    s.reason = text_of(rec, "reason");
    s.wildcard = truthy(rec.value("wildcard", json(false)));
    s.goto_ = truthy(rec.value("goto", json(false)));
    s.fresh = truthy(rec.value("fresh", json(false)));
    s.crate_why = text_of(rec, "crate");
    s.move_why = text_of(rec, "why");
    out.push_back(std::move(s));
    if (out.size() >= 5) break;
  }
  // An empty result gives none rather than an empty list, so the engine answers instead.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<engine::Suggestion> Brain::pick_suggestions(
    const LocalId& id, std::optional<std::vector<engine::Suggestion>> hosted) {
  if (hosted && !hosted->empty()) {
    // Offered like the engine's own, so that a pick of one counts as a taken suggestion.
    engine_->note_offer(*hosted, std::nullopt, library_kind_);
    return std::move(*hosted);
  }
  return compute_suggestions(id);
}

json Brain::send_support(const std::string& note_text) {
  const auto h = host();
  // Without an enabled host, the answer tells the user to save diagnostics and mail them instead.
  if (!h || !h->enabled())
    return {{"ok", false},
            {"reference", ""},
            {"error",
             "Sending to support needs your account key. Save diagnostics instead and mail the "
             "file to support@tulvex.app with a few words about what happened."}};
  const json diagnostics = collect_diagnostics(*this);
  // The host's reference decides ok: an empty reference is a failure, reported with the host's
  // error text.
  const auto [reference, error] =
      h->send_support(platform::cp_truncate(note_text, kMaxSupportNote), diagnostics);
  return {{"ok", !reference.empty()}, {"reference", reference}, {"error", error}};
}

// --- plans ---

std::pair<json, std::string> Brain::plan_list() {
  const auto h = host();
  // Without an enabled host the list is empty and carries the sign-in message. A failed fetch
  // gives its own message, and a non-array answer is an empty list with no message.
  if (!h || !h->enabled()) return {json::array(), kPlansNeedHost};
  auto plans = h->plans();
  if (!plans)
    return {json::array(),
            "Couldn't fetch your plans from the host service - try again in a moment."};
  if (!plans->is_array()) return {json::array(), ""};
  return {std::move(*plans), ""};
}

std::string Brain::load_plan(const json& raw_id) {
  const auto h = host();
  if (!h || !h->enabled()) return kPlansNeedHost;
  const auto id = whole_number(raw_id);
  if (!id) return "Couldn't load that plan.";
  auto plan = h->plan(*id);
  // Only an object plan loads. The host's last error is shown only when there was no answer at
  // all; otherwise the generic message is used.
  if (!plan || !plan->is_object()) {
    const std::string error = plan ? std::string() : h->last_error();
    return error.empty() ? "Couldn't load that plan." : error;
  }
  // A plan without a tracks array gets an empty one, so its readers can always iterate it.
  if (!plan->contains("tracks") || !(*plan)["tracks"].is_array()) (*plan)["tracks"] = json::array();
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_plan_ = *plan;
  }
  // The plan is saved through a dump-and-parse round trip, which makes a deep copy outside the
  // lock.
  config::save_active_plan(nlohmann::json::parse(plan->dump()));
  return "";
}

// Everything replanning needs is read in one lock span: the current id, the plan view, the played
// tracks as host ids, the plan's genres and the current track.
std::string Brain::replan() {
  std::optional<LocalId> cur;
  std::optional<json> view;
  std::vector<std::string> history;
  json genres = json::array();
  json plan;
  trackmodel::TrackPtr cur_track;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cur = current_id_;
    view = plan_state(cur);
    for (const LocalId& id : view_.played)
      if (const auto t = lib_->tracks.find(id)) history.push_back(t->track_id());
    if (active_plan_) {
      plan = *active_plan_;
      const auto g = plan.find("genres");
      if (g != plan.end() && g->is_array()) genres = *g;
    }
    if (cur) cur_track = lib_->tracks.find(*cur);
  }
  // A replan needs a plan view, a current id and that id's track in the library.
  if (!view || !cur || !cur_track) return "Load a plan and play a track first.";
  const auto h = host();
  if (!h || !h->enabled()) return kReplanNeedsHost;
  const std::string cur_identity = cur_track->track_id();
  // The current track closes the history unless it is already the last entry, so it is never
  // listed twice in a row.
  if (history.empty() || history.back() != cur_identity) history.push_back(cur_identity);

  json done = json::array();
  std::vector<std::string> remaining;
  bool current_done = false;
  const json& view_tracks = (*view)["tracks"];
  // View tracks with any state are done and keep six fields, with null for a missing field.
  // Stateless tracks are the remaining ids for the host to route.
  for (const auto& pt : view_tracks) {
    if (!text_of(pt, "state").empty()) {
      json kept = json::object();
      for (const char* k : {"track_id", "artist", "title", "key", "bpm", "genre"})
        kept[k] = pt.contains(k) ? pt[k] : json(nullptr);
      if (text_of(pt, "track_id") == cur_identity) current_done = true;
      done.push_back(std::move(kept));
    } else {
      remaining.push_back(text_of(pt, "track_id"));
    }
  }
  std::vector<std::string> genre_names;
  for (const auto& g : genres)
    if (g.is_string()) genre_names.push_back(g.get<std::string>());
  int lean = 0;
  bool lift = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lean = controls_.value("lean", 0);
    lift = controls_.value("lift", false);
  }
  // The slot count is the number of remaining tracks clamped to 1..10000: 0 remaining asks for 1
  // slot, and 25 remaining ask for 25.
  const int slots = std::max<int>(1, static_cast<int>(std::min<size_t>(remaining.size(), 10000)));
  const auto route = h->replan(history, remaining, slots, lean, lift, genre_names);
  if (!route || !route->is_array()) {
    // The plan stays as it was: an answer without a route must not cut its rest away.
    const std::string error = route ? std::string() : h->last_error();
    return error.empty() ? "Couldn't re-plan just now." : error;
  }
  // The new track list is the done tracks, then the current track if none of the done ones is it,
  // then each object of the route.
  json tracks = done;
  if (!current_done)
    tracks.push_back({{"track_id", cur_identity},
                      {"artist", cur_track->artist()},
                      {"title", cur_track->title()},
                      {"key", cur_track->camelot()},
                      {"bpm", bpm_json(cur_track->bpm())},
                      {"genre", cur_track->genre()}});
  for (const auto& r : *route)
    if (r.is_object()) tracks.push_back(r);
  json saved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The active plan is read again here, so anything changed while the host answered is kept,
    // apart from the tracks and the replanned flag.
    if (!active_plan_) return "Load a plan and play a track first.";  // cleared meanwhile
    json fresh = *active_plan_;
    fresh["tracks"] = std::move(tracks);
    fresh["replanned"] = true;
    active_plan_ = fresh;
    saved = std::move(fresh);
  }
  config::save_active_plan(nlohmann::json::parse(saved.dump()));
  return "";
}

// A null or empty-string id exports the active plan; any other id fetches that plan from the host.
json Brain::export_plan(const json& raw_id) {
  json plan;
  const bool with_id =
      !raw_id.is_null() && !(raw_id.is_string() && raw_id.get<std::string>().empty());
  if (!with_id) {
    const auto active = active_plan();
    if (!active) return {{"ok", false}, {"error", "Load a plan first."}};
    plan = *active;
  } else {
    const auto h = host();
    if (!h || !h->enabled()) return {{"ok", false}, {"error", "Load a plan first."}};
    const auto id = whole_number(raw_id);
    std::optional<json> fetched = id ? h->plan(*id) : std::nullopt;
    if (!fetched || !fetched->is_object()) {
      // The host's error is used only when a valid id got no answer. A bad id, or an answer that
      // is not an object, gets the generic message.
      const std::string error = id && !fetched ? h->last_error() : std::string();
      return {
          {"ok", false},
          {"error",
           error.empty() ? "Couldn't fetch that plan from the host service - try again." : error}};
    }
    plan = std::move(*fetched);
  }
  std::vector<trackmodel::TrackPtr> tracks;
  {
    std::lock_guard<std::mutex> lock(mu_);  // streaming tracks join the map under mu_
    tracks = lib_->all_tracks_including_streaming();
  }
  files::ExportOptions options;
  options.roots = lib_->location_roots;
  options.location_dbs = lib_->location_dbs;
  // Only VirtualDJ exports need the home folder.
  if (library_kind_ == "virtualdj")
    options.virtualdj_home = sources::virtualdj_adapter::home_folder();
  json result = files::write(plan, tracks, library_kind_, options);
  // A successful write is noted with its written and total counts and its path.
  if (result.value("ok", false))
    note("plan exported: " + std::to_string(result.value("written", 0)) + " of " +
         std::to_string(result.value("total", 0)) + " tracks -> " +
         result.value("path", std::string()));
  return result;
}

// --- listener requests ---

void Brain::add_requests(const std::vector<online::ListenerRequest>& all_incoming) {
  if (all_incoming.empty()) return;
  // Only the newest requests can stay in the list: a relay that answers thousands at once
  // costs no more than a full list.
  const auto first = all_incoming.size() > kMaxRequests
                         ? all_incoming.end() - static_cast<std::ptrdiff_t>(kMaxRequests)
                         : all_incoming.begin();
  const std::vector<online::ListenerRequest> incoming(first, all_incoming.end());
  // suggest_mu_ is taken before mu_ and held through the whole merge, while mu_ is taken only in
  // short spans inside.
  std::lock_guard<std::mutex> engine_lock(suggest_mu_);  // the engine scores the pairs
  // What the scoring needs is read under the state lock, which the views need too: the
  // engine scores without it.
  std::set<int64_t> known_ids;
  trackmodel::TrackPtr cur;
  std::vector<trackmodel::TrackPtr> wanted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The ids already in the list are collected, so repeated deliveries and duplicates within one
    // batch are added once.
    for (const json& m : requests_)
      if (const auto id = whole_number(m.value("id", json()))) known_ids.insert(*id);
    cur = current_id_ ? lib_->tracks.find(*current_id_) : nullptr;
    for (const auto& r : incoming) {
      trackmodel::TrackPtr t;
      // A request's track is found through by_track_id_; an empty or unknown track id leaves it
      // null.
      if (!r.track_id.empty())
        if (auto it = by_track_id_.find(r.track_id); it != by_track_id_.end())
          t = lib_->tracks.find(it->second);
      wanted.push_back(std::move(t));
    }
  }
  std::vector<json> fresh;
  for (size_t i = 0; i < incoming.size(); ++i) {
    const auto& r = incoming[i];
    if (!known_ids.insert(r.id).second) continue;
    const trackmodel::TrackPtr& t = wanted[i];
    json fit = nullptr;
    std::string why;
    // Fit stays null and why stays empty unless both the current and the wanted track are known. A
    // pair the engine refuses gets no fit and a fixed reason.
    if (t && cur) {
      if (const auto s = engine_->score(*cur, *t)) {
        fit = platform::round_to(s->score, 3);
        why = s->reason;
      } else {
        why = "doesn't fit what's playing";
      }
    }
    json rec = {{"id", r.id},
                {"track_id", r.track_id},
                {"artist", r.artist},
                {"title", r.title},
                {"note", r.note},
                {"who", r.who},
                {"votes", r.votes},
                {"at", r.created},
                {"fit", fit},
                {"why", why},
                {"playable", t != nullptr},
                {"bpm", t ? bpm_json(t->bpm()) : json(nullptr)},
                {"camelot", t ? t->camelot() : std::string()},
                {"new", t ? t->play_count() == 0 : false}};
    fresh.push_back(std::move(rec));
  }
  if (fresh.empty()) return;
  // The list may have changed since the first lock span; only the new records are inserted.
  std::lock_guard<std::mutex> lock(mu_);
  // Each new one at the front, the last one first.
  requests_.insert(requests_.begin(), std::make_move_iterator(fresh.rbegin()),
                   std::make_move_iterator(fresh.rend()));
  // The list is then cut to kMaxRequests, dropping the oldest from the back.
  if (requests_.size() > kMaxRequests) requests_.resize(kMaxRequests);
}

// Keeps only the requests whose id is in ids; records without a whole id are dropped too.
void Brain::keep_requests(const std::set<int64_t>& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                 [&](const json& r) {
                                   const auto id = whole_number(r.value("id", json()));
                                   return !id || ids.count(*id) == 0;
                                 }),
                  requests_.end());
}

void Brain::clear_request(int64_t id, const std::string& state) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The record is removed by exact JSON equality of its id. The relay then hears the new state
    // on the request-page thread, so the caller does not wait on the network.
    requests_.erase(
        std::remove_if(requests_.begin(), requests_.end(),
                       [&](const json& r) { return r.value("id", json()) == json(id); }),
        requests_.end());
  }
  if (const auto r = remote()) to_request_page([r, id, state] { r->ack({id}, state); });
}

void Brain::clear_requests_list() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::vector<json> Brain::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The local choice and its time are recorded first, so follow_request_page ignores the relay's
// state for local_open_hold_s afterwards.
void Brain::set_requests_open_here(bool open) {
  {
    auto& records = process_records();
    std::lock_guard<std::mutex> lock(records.mu);
    records.requests_open = open;
    records.requests_local_at = std::chrono::steady_clock::now();
  }
  if (const auto r = remote()) to_request_page([r, open] { r->set_open(open); });
}

// --- the relay watcher ---

bool follow_request_page(Brain& brain, online::Remote& remote) {
  // The relay's queued ids trim the local list to what is still queued; no answer leaves the list
  // as it is.
  if (const auto queued = remote.queued_ids()) brain.keep_requests(*queued);
  const auto open = remote.server_open();
  // When the relay gives no open state, nothing is adopted.
  if (!open) return false;
  std::optional<std::chrono::steady_clock::time_point> local_at;
  {
    auto& records = process_records();
    std::lock_guard<std::mutex> lock(records.mu);
    local_at = records.requests_local_at;
  }
  if (local_at) {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - *local_at;
    // Within the hold after a local change, the relay's value is ignored. For example, with a 10 s
    // hold, a local change made 3 s ago wins.
    if (since.count() < config::settings().local_open_hold_s) return false;
  }
  // Returns true only when the relay's state was adopted.
  brain.set_requests_open(*open);
  return true;
}

// Runs until the Brain stops, doing one round per remote_poll_seconds.
void watch_remote(const std::shared_ptr<Brain>& brain) {
  const double pause = config::settings().remote_poll_seconds;
  std::shared_ptr<online::Remote> seen;
  // The id last pushed: absent after a fresh connection, so that the next push goes out.
  std::optional<std::optional<LocalId>> pushed;
  while (!brain->stopped()) {
    const auto remote = brain->remote();
    if (!remote || !remote->enabled()) {
      // With no enabled remote it waits one pause and looks again; a stop during the wait ends the
      // loop.
      if (brain->stop_event().wait_for(pause)) return;
      continue;
    }
    // A different remote object counts as a fresh connection, so the now-playing push goes out
    // again.
    const bool fresh = remote != seen;
    if (fresh) {
      seen = remote;
      pushed.reset();
    }
    try {
      if (fresh) {
        bool clear = false;
        {
          auto& records = process_records();
          std::lock_guard<std::mutex> lock(records.mu);
          // Leftover requests are cleared on the relay at most once per process, on the first
          // fresh connection, by way of the flag in the process records.
          clear = !records.requests_cleared;
          records.requests_cleared = true;
        }
        if (clear) {
          const int64_t n = remote->clear_requests();
          if (n > 0)
            print_line("  cleared " + std::to_string(n) + " leftover request" +
                       (n == 1 ? "" : "s") + " from last time");
          brain->clear_requests_list();
          // After the clear, the local list is emptied and the remote's last seen id reset, so the
          // next poll reads from the start.
          remote->reset_last_id();
        }
      }
      // Only the newest fit in the list: a relay answering thousands at once is read no further.
      const auto incoming = remote->poll_requests(kMaxRequests);
      if (!incoming.empty()) {
        brain->add_requests(incoming);
        std::vector<int64_t> ids;
        for (const auto& r : incoming)
          ids.push_back(r.id);
        // Polled requests are acknowledged as seen only after they have been merged into the list.
        remote->ack(ids, "seen");
        for (const auto& r : incoming)
          print_line("  request: " + log_text(r.display()) +
                     (r.votes > 1 ? " (x" + std::to_string(r.votes) + ")" : ""));
      }
      const bool adopted = follow_request_page(*brain, *remote);

      std::optional<LocalId> id;
      // The id pushed is the on-air track when there is one, else the current track.
      if (const auto on = brain->on_air()) id = brain->local_id((*on)["id"]);
      if (!id) id = brain->current_id();
      // A push goes out only when the id changed since the last push, or first after a fresh
      // connection. Empty artist and title are pushed when nothing is playing.
      if ((!pushed || *pushed != id) && !brain->stopped()) {
        std::string artist, title;
        if (id)
          if (const auto t = brain->track(*id)) {
            artist = t->artist();
            title = t->title();
          }
        std::optional<bool> open;
        // A fresh connection also sends the local open state, unless the relay's state was adopted
        // in this round.
        if (fresh && !adopted) open = brain->requests_open();
        remote->push_now_playing(artist, title, open);
        pushed = id;
      }
    } catch (const std::exception& e) {
      print_line(std::string("  remote hiccup: ") + e.what());
      brain->note(std::string("remote hiccup: ") + e.what());
    }
    if (brain->stop_event().wait_for(pause)) return;
  }
}

}  // namespace tulvex::service
