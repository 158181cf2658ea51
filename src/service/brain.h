// The Brain: one loaded library of one library kind and everything the service knows about
// tonight - the learning store and the engine over the library, the track playing now and
// where that came from, its five suggestions, the decks the live source reports, the session
// counters, the listeners' requests, the active set plan and the DJ's controls.
//
// The service serves one Brain at a time and owns it by shared_ptr; a library switch builds a
// complete new Brain and only then stops the old one, which stays readable by any request
// still holding it.
//
// Threads: request threads read the views and change controls, verdicts and the session; the
// watcher makes tracks current; the file-date thread fills added dates; the desktop shell
// reads the status summary. Nothing a request thread does waits on the host service: verdicts
// go out on the host client's own thread, and the host's suggestions for a page's change come
// in on a thread of the Brain's ("tulvex-host-ask"). Locks, always taken in this order:
//   suggest_mu_ - the engine: every engine call, and every change of the library's track map
//                 (live streaming tracks), happens under it; held while a suggestion computes.
//   mu_         - the Brain's own fields marked below, held only for short copies and
//                 updates (and while the snapshot view is built). Changes of the library's
//                 track map also take it, so holding either lock makes the map safe to read.
//                 The views read a copy of the engine's session (played tracks, verdicts, the
//                 current track's crates) kept under mu_, so a request never waits for a
//                 suggestion to finish computing.
//   dates_mu_   - the file-date fill runs once (taken before mu_, never inside it).
// Nothing reaches the network or the disk while mu_ is held.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/learn_store.h"
#include "engine/suggest.h"
#include "platform/threads.h"
#include "service/kinds.h"
#include "service/live_entry.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::online {
class HostClient;
class Remote;
struct ListenerRequest;
}  // namespace tulvex::online

namespace tulvex::service {

namespace fs = std::filesystem;
using trackmodel::LocalId;
using json = nlohmann::ordered_json;

// What survives every library switch: the session's start, whether listener requests are
// open, and an update found by the update checker. One per process.
struct ProcessRecords {
  std::mutex mu;
  double session_since = 0;  // start of the current DJ session
  bool requests_open = true;
  bool requests_cleared = false;
  // When the DJ last opened or closed requests on this computer (a monotonic time).
  std::optional<std::chrono::steady_clock::time_point> requests_local_at;
  std::optional<std::string> pending_update_version;
};
ProcessRecords& process_records();

// The program's version.
std::string program_version();

// A tempo in the local API: rounded to 1 decimal, null when absent or 0.
json bpm_json(std::optional<double> bpm);

// The JSON record of one track in every answer of the local API.
json track_json(const trackmodel::LibraryTrack& t);

// Whether a change of the current track or of the suggestions' inputs waits for the host's
// suggestions before it answers (the watcher's own thread may), or shows the engine's at once
// and takes the host's when they come (what a page asks for: a silent host must not hold a
// worker a page needs).
enum class HostWait { wait, background };

class Brain : public std::enable_shared_from_this<Brain> {
 public:
  static constexpr double ON_AIR_GRACE_S = 20;
  static constexpr double ON_AIR_UNKNOWN_DURATION_S = 1200;
  using Clock = std::function<double()>;

  // Loads the library of `kind` (its default location when `db_path` is absent), learns from
  // its play history and builds the engine, printing progress lines. Throws what the library
  // build throws; learning failures are printed and noted, never thrown.
  static std::shared_ptr<Brain> create(std::optional<fs::path> db_path,
                                       std::string kind = "serato");
  ~Brain();
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  // --- fixed at construction ---
  const std::string& library_kind() const { return library_kind_; }
  const std::optional<fs::path>& db_path() const { return db_path_; }
  const std::vector<std::string>& available_kinds() const { return available_kinds_; }
  const std::optional<live::prolink_bridge::Signature>& prolink_signature() const {
    return prolink_signature_;
  }
  const std::optional<sources::enginedj_bridge::Signature>& engine_signature() const {
    return engine_signature_;
  }
  double started_at() const { return started_at_; }
  const trackmodel::BridgedLibrary& library() const { return *lib_; }
  bool has_store() const { return store_ != nullptr; }
  platform::StopEvent& stop_event() { return stop_; }
  bool stopped() const { return stop_.is_set(); }

  // --- the service's hands, for sources that switch the library themselves ---
  // Set by the service before the Brain's threads start: a switch of the service's library
  // (under its switch lock) and a thread of the service's (joined when it stops).
  using Switcher = std::function<std::shared_ptr<Brain>(const std::string& kind,
                                                        const std::optional<std::string>& path)>;
  using Spawner = std::function<void(const std::string& name, std::function<void()> body)>;
  void set_service_hooks(Switcher switcher, Spawner spawner);
  // Throws std::runtime_error when the Brain runs outside a service.
  std::shared_ptr<Brain> switch_library(const std::string& kind,
                                        const std::optional<std::string>& path);
  void spawn(const std::string& name, std::function<void()> body);

  // --- notes ---
  void note(const std::string& message);
  std::vector<std::string> recent_log() const;

  // --- identities ---
  // The library's track for a local id (under the library lock), or null.
  trackmodel::TrackPtr track(const LocalId& id) const;
  // An id that came from outside (JSON) as a key of the library's tracks map.
  std::optional<LocalId> local_id(const json& raw) const;
  // Track id, then identity, then match key.
  std::optional<LocalId> resolve(const std::string& track_id, const std::string& match_key) const;
  std::optional<LocalId> resolve(const trackmodel::HistoryEntry& e) const {
    return resolve(e.track_id, e.match_key);
  }
  std::optional<LocalId> resolve(const trackmodel::NowPlayingEntry& e) const {
    return resolve(e.track_id, e.match_key);
  }
  std::optional<LocalId> by_match_key(const std::string& match_key) const;
  std::optional<LocalId> by_track_id(const std::string& track_id) const;
  // Adds a live streaming track found by a watcher's live lookup; answers its id.
  LocalId insert_live_streaming_track(trackmodel::TrackPtr t);

  // --- the current track and its suggestions ---
  void set_current(const LocalId& track_id, const std::string& source, const std::string& deck = {},
                   HostWait host_wait = HostWait::wait);
  void rescore(HostWait host_wait = HostWait::wait);
  // A page's verdict: the store and the engine at once, the host in the background.
  void rate(const LocalId& track_id, const std::string& verdict);
  void set_controls(std::optional<json> lean, std::optional<bool> lift,
                    std::optional<std::string> crate);
  void reset();
  json delete_session();
  json session_info() const;

  // --- what the watcher writes ---
  void set_live_entry(LiveEntryPtr entry);
  void set_deck_entry(const std::string& deck, LiveEntryPtr entry);
  std::map<std::string, LiveEntryPtr> decks() const;
  // Removes each deck whose entry is still the very one given.
  void remove_ended_decks(const std::map<std::string, LiveEntryPtr>& ended);
  void set_live_decks(std::function<json()> live_decks);
  // The units or players the live source hears (the status page's "engine_units").
  void set_engine_units(std::function<std::vector<std::string>()> units);
  std::optional<LocalId> current_id() const;
  bool current_from_suggestion() const;

  // --- views ---
  std::optional<json> on_air();
  json deck_state();
  json status_summary();
  json snapshot();
  // The engine's crate list: name, tracks, trusted, guess, choice per crate.
  json crate_list() const;
  // At most 25 track views (with the verdict) whose "artist title" holds the query, which
  // must be at least 2 characters (it is trimmed and lower-cased); tracks marked missing are
  // left out.
  json search(const std::string& query) const;
  // The Ableton Link session's tempo: {"bpm" (2 decimals), "peers"}, or null when no listener
  // runs or no session is heard.
  json link_state() const;
  // What support needs to understand a problem (versions, library, counters, online state,
  // the recent notes), in a fixed order.
  json diagnostics() const;

  // --- file dates ---
  void fill_added_dates();
  std::optional<json> added_dates() const;

  // --- plans (the loaded plan and where tonight stands in it) ---
  std::optional<json> active_plan() const;
  void clear_plan();
  // The host's plans and an error text (empty on success).
  std::pair<json, std::string> plan_list();
  // Loads a plan of the host as the active plan; answers an error text, empty on success.
  std::string load_plan(const json& id);
  // Asks the host to plan the rest of the night from where it stands; an error text.
  std::string replan();
  // Writes the active plan (no id) or the host's plan `id` as playlists (M3U8, and a Serato
  // crate or a VirtualDJ playlist for those kinds): the export's result record.
  json export_plan(const json& id);

  // --- the host link and the request relay (plans.cpp) ---
  // Connects to the host service when an account key is set (syncing the library on a
  // thread of its own), and brings the hosted request page in line.
  void connect_host(bool sync = true);
  std::shared_ptr<online::HostClient> host() const;
  bool host_enabled() const;
  std::string host_sync_error() const;
  std::shared_ptr<online::Remote> remote() const;
  void set_remote(std::shared_ptr<online::Remote> remote);
  // Tells the host that the track became current (after the watcher applied it).
  void tell_host_track_change(const LocalId& id);
  // Sends a note with the diagnostics to support: {"ok", "reference", "error"}.
  json send_support(const std::string& note);

  // --- listener requests ---
  // Merges new requests (newest first, at most 60), each scored against the current track.
  // `incoming` is oldest first; of a longer list only the newest 60 are looked at.
  void add_requests(const std::vector<online::ListenerRequest>& incoming);
  // Keeps only the requests whose id is in `ids`.
  void keep_requests(const std::set<int64_t>& ids);
  // Removes a request and tells the relay ("played" or "dismissed").
  void clear_request(int64_t id, const std::string& state);
  void clear_requests_list();
  std::vector<json> requests() const;
  // Opens or closes requests from this computer: the page's state is not followed for a
  // while, and the relay is told.
  void set_requests_open_here(bool open);

  // --- properties kept outside the Brain ---
  std::optional<std::string> pending_update_version() const;
  void set_pending_update_version(std::optional<std::string> v);
  bool requests_open() const;
  void set_requests_open(bool open);

  // State carried across a reload (read under the lock).
  struct NightState {
    std::vector<std::string> played_identities;  // in play order
    std::optional<std::string> current_identity;
    std::string source;
    std::string deck;
    int64_t tracks_played = 0;
    int64_t took_suggestions = 0;
    std::map<std::string, LiveEntryPtr> decks;
    std::vector<json> requests;
  };
  NightState night_state() const;
  void restore_night(const NightState& night);

  // For tests: the clock the Brain reads (seconds since the epoch).
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  std::vector<engine::Suggestion> suggestions() const;
  std::optional<LocalId> suggestions_for() const;
  std::string source() const;
  std::string deck() const;
  std::pair<int64_t, int64_t> counters() const;  // tracks played, took suggestions
  json controls() const;

 private:
  Brain(std::optional<fs::path> db_path, std::string kind);
  void build();
  void learn();
  std::vector<engine::Suggestion> compute_suggestions(const LocalId& id);  // suggest_mu_ held
  // The host's suggestions for a track as library suggestions; absent when the engine is to
  // answer. Reaches the network: no lock held.
  std::optional<std::vector<engine::Suggestion>> suggest_via_host(const LocalId& id);
  // suggest_mu_ held: the host's list (offered through the engine), else the engine's.
  std::vector<engine::Suggestion> pick_suggestions(
      const LocalId& id, std::optional<std::vector<engine::Suggestion>> hosted);
  // Publishes suggestions for `id` when it is still current; answers their generation, or
  // absent when they were dropped (mu_ not held).
  std::optional<uint64_t> publish_suggestions(const LocalId& id,
                                              std::vector<engine::Suggestion> result);
  // Asks the host for the suggestions of `id` on the "tulvex-host-ask" thread; they replace
  // the published ones of generation `generation` unless something newer came meanwhile.
  void ask_host_later(const LocalId& id, uint64_t generation);
  void answer_host_asks();
  void sync_until_done(const std::shared_ptr<online::HostClient>& client);
  void push_local_ratings(online::HostClient& client);
  void push_stick_history(online::HostClient& client);
  void sync_hosted_remote();    // host_mu_ held
  void clear_current_locked();  // suggest_mu_ held: counters, current track, suggestions
  bool still_playing(const trackmodel::LibraryTrack& t, std::optional<double> since) const;
  json controls_json(const std::optional<LocalId>& cur);              // mu_ held
  std::optional<json> plan_state(const std::optional<LocalId>& cur);  // mu_ held
  double now() const { return clock_(); }
  // Copies what the views read of the engine, so that they need only mu_ (suggest_mu_ held).
  void refresh_engine_view();

  // Fixed at construction.
  std::string library_kind_;
  std::optional<fs::path> db_path_;
  std::vector<std::string> available_kinds_;
  std::optional<sources::enginedj_bridge::Signature> engine_signature_;
  std::optional<live::prolink_bridge::Signature> prolink_signature_;
  std::shared_ptr<trackmodel::BridgedLibrary> lib_;  // tracks map: see the lock order above
  std::shared_ptr<engine::Store> store_;
  std::unique_ptr<engine::Engine> engine_;  // under suggest_mu_
  double started_at_ = 0;
  Clock clock_;
  platform::StopEvent stop_;

  mutable std::mutex suggest_mu_;
  mutable std::mutex mu_;
  std::mutex dates_mu_;  // the fill runs once

  // Identity maps over every track (streaming ones too); first one wins. Under mu_ (written
  // only with suggest_mu_ held as well).
  std::unordered_map<std::string, LocalId> by_track_id_;
  std::unordered_map<std::string, LocalId> by_match_key_;

  // Guarded by mu_.
  std::optional<LocalId> current_id_;
  std::string source_ = "waiting";
  std::string deck_;
  std::optional<double> current_since_;
  bool current_from_suggestion_ = false;
  std::vector<engine::Suggestion> suggestions_;
  std::optional<LocalId> suggestions_for_;
  uint64_t suggestions_generation_ = 0;  // counts every change of suggestions_
  LiveEntryPtr live_entry_;
  std::map<std::string, LiveEntryPtr> decks_;
  std::function<json()> live_decks_;
  std::function<std::vector<std::string>()> engine_units_;
  Switcher switcher_;
  Spawner spawner_;
  int64_t tracks_played_ = 0;
  int64_t took_suggestions_ = 0;
  std::vector<std::string> recent_log_;
  std::vector<json> requests_;
  std::optional<json> active_plan_;
  json controls_;  // {"lean", "lift", "crate"}
  std::shared_ptr<online::HostClient> host_;
  std::shared_ptr<online::Remote> remote_;
  std::string host_sync_error_;
  std::string last_host_suggest_error_;

  std::mutex host_mu_;  // one host connect at a time; taken before mu_
  // The newest page change whose host suggestions are wanted, and whether the thread that
  // asks the host runs (taken alone).
  struct HostAsk {
    LocalId id;
    uint64_t generation = 0;
  };
  std::mutex ask_mu_;
  std::optional<HostAsk> ask_;  // guarded by ask_mu_
  bool asking_ = false;         // guarded by ask_mu_
  // The tracks the host knows from the sync, built on first need.
  std::mutex synced_mu_;
  std::optional<std::unordered_set<LocalId>> synced_ids_;

  std::optional<json> added_dates_;  // guarded by mu_; written once, by the fill

  // What the views read of the engine, copied after every change (guarded by mu_).
  struct EngineView {
    std::vector<LocalId> played;                 // tonight, in play order
    std::map<std::string, std::string> ratings;  // local id as text -> verdict
    std::optional<LocalId> crates_for;           // the track `crates` belong to
    std::vector<std::string> crates;             // crates holding it
  };
  EngineView view_;
  // Fixed once the engine is built.
  size_t curated_count_ = 0;
  size_t full_trust_count_ = 0;
};

}  // namespace tulvex::service
