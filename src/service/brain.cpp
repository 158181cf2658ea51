/*
 * Holds one loaded library and its suggestion engine for the running service. create builds the
 * library for a kind, indexes tracks by identity and match key, learns from play history and
 * restores the saved controls. Track changes arrive through set_current, which marks the play,
 * picks suggestions and publishes them tagged with a generation counter; rescore, rate and
 * set_controls recompute in the same way. suggest_mu_ serialises engine work and mu_ guards the
 * shared fields, and when both are held, suggest_mu_ is taken first. The host is asked with no
 * lock held, and its late answers apply only if the generation and current track are unchanged.
 */
#include "service/brain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/learn.h"
#include "files/library_dates.h"
#include "online/hostclient.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "service/boot.h"
#include "service/config.h"
#include "trackmodel/crate.h"
#include "tulvex/version.h"

namespace tulvex::service {

using platform::print_line;
using platform::with_thousands;

namespace {

// Wall-clock seconds since the epoch, as a double; this is the clock each Brain is built with.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads a loosely typed saved flag: false, 0, an empty string, an empty array or object, and null
// all count as false.
bool truthy(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

}  // namespace

ProcessRecords& process_records() {
  // Built on first use with the session starting at that moment; as a function static it is shared
  // by every Brain in the process, so it outlives a library switch.
  static ProcessRecords records{.session_since = wall_now()};
  return records;
}

std::string program_version() {
  return kVersion;
}

// The Brain is owned by a shared_ptr before build runs, which shared_from_this in ask_host_later
// needs.
std::shared_ptr<Brain> Brain::create(std::optional<fs::path> db_path, std::string kind) {
  std::shared_ptr<Brain> brain(new Brain(std::move(db_path), std::move(kind)));
  brain->build();
  return brain;
}

Brain::Brain(std::optional<fs::path> db_path, std::string kind)
    : library_kind_(std::move(kind)), db_path_(std::move(db_path)), clock_(wall_now) {}

Brain::~Brain() = default;

void Brain::build() {
  // The DJ's crate trust choices of this kind, before the library build reads them.
  {
    // The choices are copied into a JSON object keyed by crate name and handed to trackmodel,
    // because source.build below reads them.
    nlohmann::json choices = nlohmann::json::object();
    for (const auto& [name, trusted] : config::crate_choices(library_kind_))
      choices[name] = trusted;
    trackmodel::set_crate_choices(library_kind_, choices);
  }
  available_kinds_ = boot::detect_available_kinds(std::nullopt);
  // The kind being loaded is available, even from a file detection does not look at.
  if (std::find(available_kinds_.begin(), available_kinds_.end(), library_kind_) ==
          available_kinds_.end() &&
      kind_source(library_kind_).kind == library_kind_)
    available_kinds_.insert(available_kinds_.begin(), library_kind_);

  // The kind's source prints its own loading line, then builds the library and the two signatures
  // that are kept on this Brain.
  const KindSource& source = kind_source(library_kind_);
  print_line(source.loading_line(db_path_));
  LibraryBuild built = source.build(db_path_);
  lib_ = std::move(built.lib);
  engine_signature_ = std::move(built.engine_signature);
  prolink_signature_ = std::move(built.prolink_signature);
  print_line("  " + lib_->report());

  started_at_ = now();
  // These are defaults until the saved controls are applied below.
  controls_ = {{"lean", 0}, {"lift", false}, {"crate", ""}};

  // try_emplace keeps the first track seen for a repeated identity or match key, so a later
  // duplicate never replaces it.
  for (const auto& t : lib_->all_tracks_including_streaming()) {
    by_track_id_.try_emplace(t->track_id(), t->id());
    by_match_key_.try_emplace(t->match_key(), t->id());
  }

  // Learning runs before the engine is made because it creates store_, which the engine is given.
  learn();

  engine_ = std::make_unique<engine::Engine>(lib_, std::nullopt, store_);
  print_line(engine_->describe());

  const nlohmann::json saved = config::load_config().value("controls", nlohmann::json());
  engine::Controls c;
  // Saved controls are read loosely: a missing or non-object value leaves Controls at its
  // defaults, and lift accepts any truthy value.
  if (saved.is_object()) {
    c.lean = engine::lean_from_json(saved.value("lean", nlohmann::json(0)));
    c.lift = truthy(saved.value("lift", nlohmann::json(false)));
  }
  engine_->set_controls(c);
  // Read back from the engine, so controls_ shows the values the engine holds rather than the raw
  // saved ones.
  controls_ = {{"lean", engine_->lean()}, {"lift", engine_->lift()}, {"crate", ""}};
  curated_count_ = engine_->curated().size();
  full_trust_count_ = engine_->full_trust_count();
  refresh_engine_view();

  active_plan_ = config::load_active_plan();
}

// Makes a fresh learning store for this kind, feeds it the source's history with each entry
// resolved to a local track, and prints a summary. Any exception is printed and kept in the recent
// log instead of being rethrown, so the Brain still builds without learning.
void Brain::learn() {
  const KindSource& source = kind_source(library_kind_);
  try {
    store_ = std::make_shared<engine::Store>(std::nullopt, library_kind_);
    const auto entries = source.history(db_path_);
    if (!entries.empty()) {
      const auto summary = engine::refresh(
          *store_, entries, [this](const trackmodel::HistoryEntry& e) { return resolve(e); });
      if (summary.risk_samples > 0) {
        std::string line = "learned from " + with_thousands(summary.risk_samples) +
                           " transitions (skip rate " +
                           platform::whole_percent(summary.base_skip_rate) + "%, " +
                           std::to_string(summary.risky_genre_pairs) + " risky genre jumps";
        if (summary.curve_usable)
          line += ", set curve from " + std::to_string(summary.curve_sessions) + " sessions";
        print_line(line + ")");
      } else {
        print_line("history has " + with_thousands(static_cast<int64_t>(entries.size())) +
                   " entries but not enough usable transitions to learn from yet");
      }
    } else if (!source.no_history_line.empty()) {
      print_line(source.no_history_line);
    }
    const auto counts = store_->rating_counts();  // "no" before "yes"
    if (!counts.empty()) {
      std::string line = "your dig verdicts: ";
      bool first = true;
      for (const auto& [verdict, n] : counts) {
        line += (first ? "" : ", ") + std::to_string(n) + " " + verdict;
        first = false;
      }
      print_line(line);
    }
  } catch (const std::exception& e) {
    const std::string message = std::string("learning store unavailable: ") + e.what();
    print_line(message);
    note(message);
  }
}

// Builds a new view from the engine, reusing the cached crate list when it already belongs to the
// current track and asking the engine only when the track changed. mu_ is released while the
// engine is asked and taken again to swap the view in.
void Brain::refresh_engine_view() {
  EngineView v;
  v.played = engine_->played_tonight();
  v.ratings = engine_->ratings();
  std::optional<LocalId> cur;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cur = current_id_;
    if (cur && view_.crates_for == cur) {
      v.crates_for = view_.crates_for;
      v.crates = view_.crates;
    }
  }
  if (cur && v.crates_for != cur) {
    v.crates_for = cur;
    v.crates = engine_->crates_holding(*cur);
  }
  std::lock_guard<std::mutex> lock(mu_);
  view_ = std::move(v);
}

// --- notes ---

void Brain::note(const std::string& message) {
  // Uses the Brain's clock, formatted as local time.
  const std::string line = platform::local_time(now(), "%H:%M:%S") + "  " + message;
  std::lock_guard<std::mutex> lock(mu_);
  recent_log_.push_back(line);
  // Keeps the newest 50 lines by dropping the oldest from the front.
  if (recent_log_.size() > 50) recent_log_.erase(recent_log_.begin(), recent_log_.end() - 50);
}

std::vector<std::string> Brain::recent_log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recent_log_;
}

// --- identities ---

trackmodel::TrackPtr Brain::track(const LocalId& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lib_->tracks.find(id);
}

std::optional<LocalId> Brain::local_id(const json& raw) const {
  if (raw.is_null()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  LocalId id;
  // A raw value that already names a loaded track wins. Otherwise its text form is tried as a
  // number, so both the number 123 and the string 123 reach track 123.
  if (LocalId::from_json(raw, id) && lib_->tracks.contains(id)) return id;
  // The text 123 finds the Serato track 123.
  std::string text;
  if (raw.is_string())
    text = raw.get<std::string>();
  else if (raw.is_number() || raw.is_boolean())
    text = raw.dump();
  else
    return std::nullopt;
  const auto n = platform::parse_int(text);
  // A number that parses but names no loaded track gives absent.
  if (!n || !lib_->tracks.contains(LocalId(*n))) return std::nullopt;
  return LocalId(*n);
}

// Tries the track id as a local id, then as a library identity, then tries the match key; an empty
// string skips its step.
std::optional<LocalId> Brain::resolve(const std::string& track_id,
                                      const std::string& match_key) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!track_id.empty()) {
    if (lib_->tracks.contains(LocalId(track_id))) return LocalId(track_id);
    if (auto it = by_track_id_.find(track_id); it != by_track_id_.end()) return it->second;
  }
  if (!match_key.empty())
    if (auto it = by_match_key_.find(match_key); it != by_match_key_.end()) return it->second;
  return std::nullopt;
}

std::optional<LocalId> Brain::by_match_key(const std::string& match_key) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = by_match_key_.find(match_key); it != by_match_key_.end()) return it->second;
  return std::nullopt;
}

std::optional<LocalId> Brain::by_track_id(const std::string& track_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = by_track_id_.find(track_id); it != by_track_id_.end()) return it->second;
  return std::nullopt;
}

// Takes suggest_mu_ before mu_, the same order as set_current and set_controls.
LocalId Brain::insert_live_streaming_track(trackmodel::TrackPtr t) {
  const LocalId id = t->id();
  const std::string identity = t->track_id();
  const std::string match_key = t->match_key();
  // The engine reads the track map while it suggests: change it only between suggestions.
  std::lock_guard<std::mutex> engine_lock(suggest_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  lib_->add_streaming_track(std::move(t));
  by_track_id_.try_emplace(identity, id);
  by_match_key_.try_emplace(match_key, id);
  return id;
}

// --- the current track and its suggestions ---

std::vector<engine::Suggestion> Brain::compute_suggestions(const LocalId& id) {
  return engine_->suggest(id, 5, true, library_kind_);
}

// A repeat of the current track is ignored. Otherwise the old suggestions are cleared and the
// generation bumped at once, so a late answer for the previous track is dropped. The engine work
// then runs under suggest_mu_, and the result is published.
void Brain::set_current(const LocalId& track_id, const std::string& source, const std::string& deck,
                        HostWait host_wait) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_id_ && *current_id_ == track_id) return;
    current_id_ = track_id;
    source_ = source;
    deck_ = deck;
    suggestions_.clear();
    suggestions_for_.reset();
    ++suggestions_generation_;
    current_since_ = now();
  }
  // The host answers first when linked; asked outside every lock, as it reaches the network.
  std::optional<std::vector<engine::Suggestion>> hosted;
  // With HostWait::wait the caller blocks on the host. With background, the engine's pick is
  // published first and the host is asked afterwards.
  if (host_wait == HostWait::wait) hosted = suggest_via_host(track_id);
  std::vector<engine::Suggestion> result;
  {
    std::lock_guard<std::mutex> engine_lock(suggest_mu_);
    engine_->mark_played(track_id);
    // note_play reports whether this track was among those offered, which feeds took_suggestions_.
    const bool took = engine_->note_play(track_id);
    refresh_engine_view();
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_from_suggestion_ = took;
      ++tracks_played_;
      if (took) ++took_suggestions_;
    }
    if (took) print_line("  ^ that was one of Tulvex's suggestions");
    result = pick_suggestions(track_id, std::move(hosted));
  }
  const auto generation = publish_suggestions(track_id, std::move(result));
  // generation is absent when another track became current meanwhile, so no host ask is made for a
  // stale track.
  if (host_wait == HostWait::background && generation) ask_host_later(track_id, *generation);
}

// The returned generation lets a later host answer show that nothing was published since.
std::optional<uint64_t> Brain::publish_suggestions(const LocalId& id,
                                                   std::vector<engine::Suggestion> result) {
  std::lock_guard<std::mutex> lock(mu_);
  // A slow result for a track that is no longer current is dropped.
  if (!current_id_ || *current_id_ != id) return std::nullopt;
  suggestions_ = std::move(result);
  suggestions_for_ = id;
  // Incremented on every publish, so a host ask made before this one no longer matches.
  return ++suggestions_generation_;
}

// Recomputes suggestions for the current track without marking a play, and does nothing when no
// track is current.
void Brain::rescore(HostWait host_wait) {
  std::optional<LocalId> id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = current_id_;
  }
  if (!id) return;
  std::optional<std::vector<engine::Suggestion>> hosted;
  if (host_wait == HostWait::wait) hosted = suggest_via_host(*id);
  std::vector<engine::Suggestion> result;
  {
    std::lock_guard<std::mutex> engine_lock(suggest_mu_);
    result = pick_suggestions(*id, std::move(hosted));
  }
  const auto generation = publish_suggestions(*id, std::move(result));
  if (host_wait == HostWait::background && generation) ask_host_later(*id, *generation);
}

// Records the newest ask and starts at most one worker. While a worker runs, a new ask only
// replaces the pending one, which the worker picks up on its next loop. If spawning throws, the
// pending state is undone so that a later call can start a worker again.
void Brain::ask_host_later(const LocalId& id, uint64_t generation) {
  if (stopped()) return;
  if (const auto h = host(); !h || !h->enabled()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A crate filter is the engine's to honour: the host is not asked.
    if (!controls_.value("crate", std::string()).empty()) return;
  }
  {
    std::lock_guard<std::mutex> lock(ask_mu_);
    ask_ = HostAsk{id, generation};  // an older ask still waiting is not wanted any more
    if (asking_) return;
    asking_ = true;
  }
  auto self = shared_from_this();
  try {
    // The lambda holds a shared_ptr to this Brain, keeping it alive until the worker returns.
    spawn("tulvex-host-ask", [self] { self->answer_host_asks(); });
  } catch (const std::exception& e) {  // no thread: the engine's suggestions stay
    {
      std::lock_guard<std::mutex> lock(ask_mu_);
      ask_.reset();
      asking_ = false;
    }
    note(std::string("host suggestions not asked: ") + e.what());
  }
}

// asking_ is cleared under ask_mu_ in the same step that finds no ask pending. A later ask
// therefore either sees asking_ true and is taken by this loop, or sees it false and starts a new
// worker.
void Brain::answer_host_asks() {
  for (;;) {
    HostAsk ask;
    {
      std::lock_guard<std::mutex> lock(ask_mu_);
      if (!ask_ || stopped()) {
        ask_.reset();
        asking_ = false;
        return;
      }
      ask = *ask_;
      ask_.reset();
    }
    // The network call is made with no lock held.
    auto hosted = suggest_via_host(ask.id);
    if (!hosted || hosted->empty()) continue;  // the engine's stay
    {
      std::lock_guard<std::mutex> engine_lock(suggest_mu_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A newer track or newer suggestions came meanwhile: this answer is stale.
        if (suggestions_generation_ != ask.generation || current_id_ != ask.id) continue;
      }
      // The engine records that the host's list was offered, under suggest_mu_ like every other
      // engine call.
      engine_->note_offer(*hosted, std::nullopt, library_kind_);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again because mu_ was released between the engine call and this store.
    if (suggestions_generation_ != ask.generation || current_id_ != ask.id) continue;
    suggestions_ = std::move(*hosted);
    suggestions_for_ = ask.id;
    ++suggestions_generation_;
  }
}

// Unknown tracks are ignored. Only yes and no are recorded; any other verdict clears the rating in
// the store and in the engine, and the host is sent an empty verdict.
void Brain::rate(const LocalId& track_id, const std::string& verdict) {
  if (!track(track_id)) return;
  const bool record = verdict == "yes" || verdict == "no";
  if (store_) {
    if (record)
      store_->rate(track_id, verdict);
    else
      store_->unrate(track_id);
  }
  {
    std::lock_guard<std::mutex> engine_lock(suggest_mu_);
    engine_->set_rating(track_id.str(), record ? verdict : std::string());
    refresh_engine_view();
  }
  // Ratings change scores, so suggestions are recomputed, with the host asked in the background.
  rescore(HostWait::background);
  if (const auto h = host(); h && h->enabled())
    if (const auto t = track(track_id))
      h->rate_later({{t->track_id(), record ? verdict : std::string()}});
}

// Each argument left absent keeps its current value. A crate name the engine does not know is
// reset to empty, so the filter is dropped instead of matching nothing.
void Brain::set_controls(std::optional<json> lean, std::optional<bool> lift,
                         std::optional<std::string> crate) {
  json saved;
  {
    // The engine's crate lookup and controls are changed here, so both locks are held.
    std::lock_guard<std::mutex> engine_lock(suggest_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    json c = controls_;
    if (lean) c["lean"] = engine::lean_from_json(*lean);
    if (lift) c["lift"] = *lift;
    if (crate) c["crate"] = *crate;
    std::optional<std::set<LocalId>> members;
    const std::string name = c["crate"].get<std::string>();
    if (!name.empty()) {
      members = engine_->crate_members(name);
      if (!members) c["crate"] = "";
    }
    engine::Controls ec;
    ec.lean = c["lean"].get<int>();
    ec.lift = c["lift"].get<bool>();
    if (members) ec.only_ids = std::unordered_set<LocalId>(members->begin(), members->end());
    engine_->set_controls(std::move(ec));
    c["lean"] = engine_->lean();
    c["lift"] = engine_->lift();
    controls_ = c;
    // Only lean and lift are saved; the crate filter is not, and build starts with none.
    saved = {{"lean", engine_->lean()}, {"lift", engine_->lift()}};
  }
  // The config write and the rescore happen after both locks are released.
  config::update_config("controls", nlohmann::json::parse(saved.dump()));
  rescore(HostWait::background);
}

// Moves the process-wide session start to now, makes the engine forget the session, and clears the
// current track and counters. The host is told on its own thread.
void Brain::reset() {
  {
    auto& records = process_records();
    std::lock_guard<std::mutex> lock(records.mu);
    records.session_since = now();
  }
  {
    std::lock_guard<std::mutex> engine_lock(suggest_mu_);
    engine_->reset_session();
    refresh_engine_view();
    clear_current_locked();
  }
  if (const auto h = host(); h && h->enabled())
    spawn("tulvex-reset-session", [h] { h->reset_session(); });
}

// Takes mu_ itself; reset calls it with suggest_mu_ already held, which keeps the usual lock
// order.
void Brain::clear_current_locked() {
  std::lock_guard<std::mutex> lock(mu_);
  tracks_played_ = 0;
  took_suggestions_ = 0;
  current_id_.reset();
  current_since_.reset();
  live_entry_.reset();
  current_from_suggestion_ = false;
  suggestions_.clear();
  suggestions_for_.reset();
  ++suggestions_generation_;
  source_ = "waiting";
  deck_.clear();
}

namespace {
// Times go on the wire as whole seconds.
int64_t whole_seconds(double t) {
  // Floors the value, so 12.9 becomes 12 and -0.5 becomes -1.
  return static_cast<int64_t>(std::floor(t));
}
}  // namespace

// Reads the session start and play count before reset clears them, so the answer and the host
// deletion describe the session being deleted. The host's pending plays are dropped first, then
// the host is asked on its own thread to delete the range from since to now.
json Brain::delete_session() {
  double since = 0;
  {
    auto& records = process_records();
    std::lock_guard<std::mutex> lock(records.mu);
    since = records.session_since;
  }
  int64_t tracks = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tracks = tracks_played_;
  }
  // Plays not sent yet belong to the deleted session: they are dropped, not sent.
  const auto h = host();
  const bool told = h && h->enabled();
  if (told) {
    h->drop_pending();
    const double until = now();
    spawn("tulvex-delete-session", [h, since, until] { h->delete_session(since, until); });
  }
  reset();
  note("session deleted: " + std::to_string(tracks) + " track(s) since " +
       platform::local_time(since, "%H:%M"));
  return {{"ok", true}, {"since", whole_seconds(since)}, {"tracks", tracks}, {"host", told}};
}

json Brain::session_info() const {
  double since = 0;
  {
    auto& records = process_records();
    std::lock_guard<std::mutex> lock(records.mu);
    since = records.session_since;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return {{"since", whole_seconds(since)}, {"tracks", tracks_played_}};
}

// --- what the watcher writes ---

void Brain::set_live_entry(LiveEntryPtr entry) {
  std::lock_guard<std::mutex> lock(mu_);
  live_entry_ = std::move(entry);
}

void Brain::set_deck_entry(const std::string& deck, LiveEntryPtr entry) {
  std::lock_guard<std::mutex> lock(mu_);
  decks_[deck] = std::move(entry);
}

std::map<std::string, LiveEntryPtr> Brain::decks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decks_;
}

// Removes a deck only if it still holds the entry that was reported ended, so an entry written
// since then is kept.
void Brain::remove_ended_decks(const std::map<std::string, LiveEntryPtr>& ended) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [deck, entry] : ended) {
    auto it = decks_.find(deck);
    if (it != decks_.end() && it->second == entry) decks_.erase(it);
  }
}

void Brain::set_service_hooks(Switcher switcher, Spawner spawner) {
  std::lock_guard<std::mutex> lock(mu_);
  switcher_ = std::move(switcher);
  spawner_ = std::move(spawner);
}

// The hook is copied under mu_ and called outside it, because switching builds a new Brain.
std::shared_ptr<Brain> Brain::switch_library(const std::string& kind,
                                             const std::optional<std::string>& path) {
  Switcher switcher;
  {
    std::lock_guard<std::mutex> lock(mu_);
    switcher = switcher_;
  }
  if (!switcher) throw std::runtime_error("this library runs outside the service");
  return switcher(kind, path);
}

// Uses the service's spawner when one is set; otherwise the body runs on a detached thread.
void Brain::spawn(const std::string& name, std::function<void()> body) {
  Spawner spawner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    spawner = spawner_;
  }
  if (spawner)
    spawner(name, std::move(body));
  else
    std::thread(std::move(body)).detach();
}

void Brain::set_live_decks(std::function<json()> live_decks) {
  std::lock_guard<std::mutex> lock(mu_);
  live_decks_ = std::move(live_decks);
}

void Brain::set_engine_units(std::function<std::vector<std::string>()> units) {
  std::lock_guard<std::mutex> lock(mu_);
  engine_units_ = std::move(units);
}

std::optional<LocalId> Brain::current_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_id_;
}

bool Brain::current_from_suggestion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_from_suggestion_;
}

// --- file dates ---

void Brain::fill_added_dates() {
  // dates_mu_ makes concurrent callers wait for a single fill. A finished fill, success or
  // failure, sets added_dates_, so later calls return at once.
  std::lock_guard<std::mutex> once(dates_mu_);
  if (added_dates() || stop_.is_set()) return;
  const auto began = std::chrono::steady_clock::now();
  try {
    // Runs with mu_ released while it reads the dates for the whole library.
    const auto dates = files::fill_added_dates(lib_->all_tracks(), lib_->location_roots);
    lib_->added_dates_changed();
    {
      std::lock_guard<std::mutex> lock(mu_);
      added_dates_ = json{{"dated", dates.dated}, {"recent", dates.recent}};
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    print_line("  file dates: " + with_thousands(dates.dated) + " tracks, " +
               with_thousands(dates.recent) + " added in the last " +
               std::to_string(files::FRESH_DAYS) + " days (" + platform::format_fixed(seconds, 1) +
               "s)");
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      added_dates_ = json{{"dated", 0}, {"recent", 0}, {"error", e.what()}};
    }
    note(std::string("file dates not read: ") + e.what());
  }
}

std::optional<json> Brain::added_dates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return added_dates_;
}

// --- plans ---

std::optional<json> Brain::active_plan() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_plan_;
}

void Brain::clear_plan() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_plan_.reset();
  }
  config::save_active_plan(std::nullopt);
}

// --- properties kept outside the Brain ---

std::optional<std::string> Brain::pending_update_version() const {
  auto& records = process_records();
  std::lock_guard<std::mutex> lock(records.mu);
  return records.pending_update_version;
}

void Brain::set_pending_update_version(std::optional<std::string> v) {
  auto& records = process_records();
  std::lock_guard<std::mutex> lock(records.mu);
  records.pending_update_version = std::move(v);
}

bool Brain::requests_open() const {
  auto& records = process_records();
  std::lock_guard<std::mutex> lock(records.mu);
  return records.requests_open;
}

void Brain::set_requests_open(bool open) {
  auto& records = process_records();
  std::lock_guard<std::mutex> lock(records.mu);
  records.requests_open = open;
}

// --- reload ---

Brain::NightState Brain::night_state() const {
  // Captures what a reload carries into a new Brain, naming tracks by library identity rather than
  // local id so they can be found again in the new library.
  std::lock_guard<std::mutex> engine_lock(suggest_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  NightState night;
  for (const LocalId& id : view_.played)
    if (const auto t = lib_->tracks.find(id)) night.played_identities.push_back(t->track_id());
  if (current_id_)
    if (const auto t = lib_->tracks.find(*current_id_)) night.current_identity = t->track_id();
  night.source = source_;
  night.deck = deck_;
  night.tracks_played = tracks_played_;
  night.took_suggestions = took_suggestions_;
  night.decks = decks_;
  night.requests = requests_;
  return night;
}

// Replays the played tracks into the new engine by identity, skipping any identity not found. The
// current track is skipped because set_current below marks it played. The counters are then
// overwritten with the saved ones, which undoes set_current's increment.
void Brain::restore_night(const NightState& night) {
  {
    std::lock_guard<std::mutex> engine_lock(suggest_mu_);
    for (const std::string& identity : night.played_identities) {
      if (night.current_identity && identity == *night.current_identity) continue;
      std::optional<LocalId> id;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = by_track_id_.find(identity); it != by_track_id_.end()) id = it->second;
      }
      if (id) engine_->mark_played(*id);
    }
    refresh_engine_view();
  }
  if (night.current_identity)
    if (const auto id = by_track_id(*night.current_identity))
      set_current(*id, night.source, night.deck);
  std::lock_guard<std::mutex> lock(mu_);
  tracks_played_ = night.tracks_played;
  took_suggestions_ = night.took_suggestions;
  decks_ = night.decks;
  std::vector<json> merged = night.requests;
  // Requests the new Brain received meanwhile follow, unless already there (same id).
  for (const json& r : requests_) {
    const bool known = std::any_of(merged.begin(), merged.end(), [&](const json& m) {
      // Requests are matched by their id field. Two requests without an id both read as null and
      // compare equal, so only the first of them is kept.
      return m.value("id", json()) == r.value("id", json());
    });
    if (!known) merged.push_back(r);
  }
  requests_ = std::move(merged);
}

// --- for tests and views ---

std::vector<engine::Suggestion> Brain::suggestions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return suggestions_;
}

std::optional<LocalId> Brain::suggestions_for() const {
  std::lock_guard<std::mutex> lock(mu_);
  return suggestions_for_;
}

std::string Brain::source() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_;
}

std::string Brain::deck() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deck_;
}

// The tracks played this session, then how many of them were taken from suggestions.
std::pair<int64_t, int64_t> Brain::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {tracks_played_, took_suggestions_};
}

json Brain::controls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return controls_;
}

}  // namespace tulvex::service
