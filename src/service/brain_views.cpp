// The Brain's JSON views: the track view, what is on air, the decks, the status summary for
// the status page and the desktop shell, and the snapshot the main page shows.
#include <algorithm>
#include <cmath>

#include "online/hostclient.h"
#include "online/remote.h"
#include "platform/numtext.h"
#include "platform/unicode.h"
#include "service/brain.h"
#include "service/config.h"

namespace tulvex::service {

// Answers null for an absent, zero, NaN or infinite tempo so the page shows no figure; any other
// value goes through platform::round_to with one decimal place.
json bpm_json(std::optional<double> bpm) {
  if (!bpm || *bpm == 0 || !std::isfinite(*bpm)) return nullptr;
  return platform::round_to(*bpm, 1);
}

namespace {

// Runs trackmodel's to_json overload into a fresh value so a LocalId can sit directly inside the
// brace-built objects below.
json id_json(const LocalId& id) {
  json j;
  trackmodel::to_json(j, id);
  return j;
}

}  // namespace

json track_json(const trackmodel::LibraryTrack& t) {
  // The finer genre detail wins when it is non-empty, else the plain genre is shown; "new" is true
  // exactly when the play count is zero.
  const std::string detail = t.genre_detail();
  return {{"id", id_json(t.id())},   {"artist", t.artist()},
          {"title", t.title()},      {"bpm", bpm_json(t.bpm())},
          {"camelot", t.camelot()},  {"genre", detail.empty() ? t.genre() : detail},
          {"plays", t.play_count()}, {"new", t.play_count() == 0}};
}

// Without a start time a track never counts as playing. With a known, non-zero duration the window
// is duration plus ON_AIR_GRACE_S, else ON_AIR_UNKNOWN_DURATION_S; a 240 s track started at since
// = 1000 stays on air while now() < 1240 + ON_AIR_GRACE_S.
bool Brain::still_playing(const trackmodel::LibraryTrack& t, std::optional<double> since) const {
  if (!since) return false;
  const auto duration = t.duration_s();
  const double limit = duration && *duration != 0 ? static_cast<double>(*duration) + ON_AIR_GRACE_S
                                                  : ON_AIR_UNKNOWN_DURATION_S;
  return now() < *since + limit;
}

std::optional<json> Brain::on_air() {
  LiveEntryPtr live;
  std::optional<LocalId> cur;
  std::optional<double> since;
  std::string deck;
  trackmodel::TrackPtr t;
  {
    // Copies the shared state under mu_ and releases it before is_live and still_playing run, so
    // neither is called with the lock held.
    std::lock_guard<std::mutex> lock(mu_);
    live = live_entry_;
    cur = current_id_;
    since = current_since_;
    deck = deck_;
    if (cur) t = lib_->tracks.find(*cur);
  }
  if (!t) return std::nullopt;
  // A live entry replaces the timing rule: its own is_live answer decides, an unknown answer
  // counts as not live, and its reported deck replaces deck_.
  if (live) {
    if (!live->is_live().value_or(false)) return std::nullopt;
    deck = live->np.deck;
  } else if (!still_playing(*t, since)) {
    return std::nullopt;
  }
  json view = track_json(*t);
  view["deck"] = deck;
  return view;
}

json Brain::deck_state() {
  // link_state is taken first, so both the live overlay and the fallback carry the same link
  // value.
  const json link = link_state();
  std::function<json()> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The callback is copied under mu_ and invoked after the lock is released.
    live = live_decks_;
  }
  if (live) {
    try {
      json decks = json::object();
      const json reported = live();  // held for the loop: items() only refers to it
      for (const auto& [name, d] : reported.items()) {
        const auto text = [&](const char* key) {
          // Missing or non-text fields become "", so a deck that reports nothing still gets every
          // key.
          return d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : "";
        };
        std::optional<double> bpm;
        // Only a numeric bpm is used; anything else stays absent and bpm_json turns it into null.
        // tempo passes through unchanged (null when missing) and on_air defaults to false.
        if (d.contains("bpm") && d["bpm"].is_number()) bpm = d["bpm"].get<double>();
        decks[name] = {{"artist", text("artist")}, {"title", text("title")},
                       {"bpm", bpm_json(bpm)},     {"tempo", d.value("tempo", json())},
                       {"key", text("key")},       {"on_air", d.value("on_air", false)}};
      }
      return {{"decks", decks}, {"link", link}};
    } catch (const std::exception& e) {
      note(std::string("deck overlay: ") + e.what());
    }
  }
  const auto air = on_air();
  const auto entries = decks();
  json decks = json::object();
  for (const auto& [name, entry] : entries) {
    const auto& np = entry->np;
    // camelot is preferred over the raw key when both exist.
    decks[name] = {{"artist", np.artist},
                   {"title", np.title},
                   {"bpm", bpm_json(np.bpm)},
                   {"key", !np.camelot.empty() ? np.camelot : np.key},
                   {"on_air", air && (*air)["deck"].get<std::string>() == name}};
  }
  return {{"decks", decks}, {"link", link}};
}

json Brain::status_summary() {
  std::optional<LocalId> cur;
  std::string source;
  int64_t played = 0;
  int64_t took = 0;
  trackmodel::TrackPtr t;
  std::function<std::vector<std::string>()> units;
  bool remote_on = false;
  bool host_on = false;
  std::string sync_error;
  {
    // Every field that mu_ guards is copied in one locked block, so the summary describes a single
    // moment; the library, settings and update lookups run after the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    units = engine_units_;
    remote_on = remote_ && remote_->enabled();
    host_on = host_ && host_->enabled();
    sync_error = host_sync_error_;
    cur = current_id_;
    source = source_;
    played = tracks_played_;
    took = took_suggestions_;
    if (cur) t = lib_->tracks.find(*cur);
  }
  const size_t curated = curated_count_;
  const size_t full_trust = full_trust_count_;
  const auto& kinds = config::LIBRARY_KINDS;
  const auto& s = config::settings();
  const auto update = pending_update_version();
  return {{"version", program_version()},
          {"quit", ""},  // no quit hook is installed in the headless service
          {"login_item", {{"supported", false}, {"enabled", false}}},
          {"played_tonight", played},
          {"took_suggestions", took},
          {"library_kind", library_kind_},
          {"session", session_info()},
          {"tracks", lib_->all_tracks().size()},
          {"curated_crates", curated},
          {"full_trust", full_trust},
          {"live", std::find(kinds.begin(), kinds.end(), source) != kinds.end()},
          {"current", t ? track_json(*t) : json(nullptr)},
          {"remote", remote_on},
          {"host", host_on},
          {"update_available", update ? json(*update) : json(nullptr)},
          {"update_url", ""},
          {"host_configured", !s.host_url.empty()},
          {"host_sync_error", sync_error},
          {"machine_id", config::machine_id()},
          {"engine_units", units ? json(units()) : json::array()}};
}

json Brain::controls_json(const std::optional<LocalId>& cur) {
  json c = controls_;
  std::vector<std::string> crates;
  if (cur && view_.crates_for == cur) {
    crates = view_.crates;
    if (crates.size() > 12) crates.resize(12);
  }
  const std::string filter = c["crate"].get<std::string>();
  if (!filter.empty() && std::find(crates.begin(), crates.end(), filter) == crates.end())
    crates.insert(crates.begin(), filter);
  c["crates"] = crates;
  return c;
}

// Tracks are matched by their track_id text, not by local id, so the plan works across libraries.
// Reads view_ and by_track_id_ without locking; snapshot calls it with mu_ held.
std::optional<json> Brain::plan_state(const std::optional<LocalId>& cur) {
  if (!active_plan_) return std::nullopt;
  const json& plan = *active_plan_;
  std::vector<std::string> played;
  for (const LocalId& id : view_.played)
    if (const auto t = lib_->tracks.find(id)) played.push_back(t->track_id());
  std::optional<std::string> now_identity;
  if (cur)
    if (const auto t = lib_->tracks.find(*cur)) now_identity = t->track_id();
  const auto text = [&](const char* key) {
    return plan.contains(key) && plan[key].is_string() ? plan[key].get<std::string>() : "";
  };
  json tracks = json::array();
  int64_t pos = -1;
  bool current_in_plan = false;
  int64_t i = 0;
  for (const auto& pt : plan["tracks"]) {
    json item = pt;
    const std::string identity =
        pt.is_object() && pt.contains("track_id") && pt["track_id"].is_string()
            ? pt["track_id"].get<std::string>()
            : "";
    std::string state;
    if (now_identity && identity == *now_identity) {
      state = "playing";
      current_in_plan = true;
    } else if (std::find(played.begin(), played.end(), identity) != played.end()) {
      state = "played";
    }
    // pos ends at the index of the last played or playing item; with states [played, "", playing,
    // ""] it is 2.
    if (!state.empty()) pos = i;
    // A non-object plan item is replaced by an empty object, so it still carries state and
    // local_id.
    if (!item.is_object()) item = json::object();
    item["state"] = state;
    const auto local = by_track_id_.find(identity);
    item["local_id"] = local != by_track_id_.end() ? id_json(local->second) : json(nullptr);
    tracks.push_back(std::move(item));
    ++i;
  }
  json next = nullptr;
  // next is the first untouched item after pos: 3 in the example above, null if none remains.
  for (int64_t j = pos + 1; j < static_cast<int64_t>(tracks.size()); ++j) {
    if (tracks[j]["state"].get<std::string>().empty()) {
      next = j;
      break;
    }
  }
  return json{{"id", plan.value("id", json())},
              {"name", text("name")},
              {"series", text("series")},
              {"tracks", tracks},
              {"pos", pos},
              {"next", next},
              {"off_plan", cur.has_value() && !current_in_plan && !next.is_null()},
              {"replanned", plan.value("replanned", false) == true}};
}

json Brain::snapshot() {
  // requests_open is called before mu_ is taken; everything after it is read under the lock.
  const bool open = requests_open();
  std::lock_guard<std::mutex> lock(mu_);
  trackmodel::TrackPtr cur_track;
  if (current_id_) cur_track = lib_->tracks.find(*current_id_);
  json suggestions = json::array();
  for (const engine::Suggestion& s : suggestions_) {
    json view = track_json(*s.track);
    view["reason"] = s.reason;
    std::string why = s.move_why;
    // move_why and key_why are joined with a middle dot only when both are set: "energy up" and
    // "8A to 9A" give "energy up · 8A to 9A".
    if (!s.key_why.empty()) why += (why.empty() ? "" : " \u00b7 ") + s.key_why;
    view["why"] = why;
    view["crate"] = s.crate_why;
    view["score"] = platform::round_to(s.score, 3);
    view["wildcard"] = s.wildcard;
    view["goto"] = s.goto_;
    view["fresh"] = s.fresh;
    // Ratings are keyed by the local id's text form; an unrated track gets null.
    const auto r = view_.ratings.find(s.track->id().str());
    view["rating"] = r != view_.ratings.end() ? json(r->second) : json(nullptr);
    suggestions.push_back(std::move(view));
  }
  const auto plan = plan_state(current_id_);
  return {{"source", source_},
          {"library_kind", library_kind_},
          {"device", config::settings().device},
          {"deck", deck_},
          {"played", view_.played.size()},
          {"current", cur_track ? track_json(*cur_track) : json(nullptr)},
          {"requests", requests_},
          {"requests_open", open},
          {"remote", remote_ && remote_->enabled()},
          {"suggestions_for", suggestions_for_ ? id_json(*suggestions_for_) : json(nullptr)},
          {"plan", plan ? *plan : json(nullptr)},
          {"controls", controls_json(current_id_)},
          {"suggestions", suggestions}};
}

json Brain::crate_list() const {
  // Guarded by suggest_mu_, the engine's lock, not mu_; a crate with no DJ choice reports null.
  std::lock_guard<std::mutex> engine_lock(suggest_mu_);
  json rows = json::array();
  for (const auto& c : engine_->crate_list())
    rows.push_back({{"name", c.name},
                    {"tracks", c.tracks},
                    {"trusted", c.trusted},
                    {"guess", c.guess},
                    {"choice", c.choice ? json(*c.choice) : json(nullptr)}});
  return rows;
}

json Brain::search(const std::string& query) const {
  // The query is stripped and lowercased; fewer than two code points answers an empty list.
  const std::string q = platform::unicode::to_lower(platform::unicode::strip(query));
  json out = json::array();
  if (platform::cp_length(q) < 2) return out;
  std::vector<trackmodel::TrackPtr> found;
  for (const auto& t : lib_->all_tracks()) {  // the playable list never changes
    if (t->is_missing()) continue;
    // Substring match on the lowercased "artist title", so "da" matches an artist "Daft Punk" and
    // a title word like "Today". Missing tracks are skipped, and only the first 25 matches in
    // library order are kept.
    if (platform::unicode::to_lower(t->artist() + " " + t->title()).find(q) == std::string::npos)
      continue;
    found.push_back(t);
    if (found.size() == 25) break;
  }
  // mu_ is held only for the rating lookups, after the scan.
  std::lock_guard<std::mutex> lock(mu_);
  const auto& ratings = view_.ratings;
  for (const auto& t : found) {
    json view = track_json(*t);
    const auto r = ratings.find(t->id().str());
    view["rating"] = r != ratings.end() ? json(r->second) : json(nullptr);
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace tulvex::service
