/*
 * Follows what the DJ plays for each library kind and makes the matched track the Brain's current
 * one. Each kind is a WatcherRow: `open` builds a Poller over that kind's history file or network
 * client, `resolve` maps a polled LiveEntry to a library id, and the optional `live_lookup` adds a
 * streamed track the library lacks. Watch runs the shared loop. It opens the poller, retrying
 * until that works, then on each pass polls, updates the per-deck entries and drops decks whose
 * play ended. The new track is applied at once or, for rows that settle, after it stays pending
 * long enough. The Engine and Pioneer pollers also adopt the libraries their network clients copy
 * in, switching the Brain on a spawned thread.
 */
#include "service/watchers.h"

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "live/prolink_bridge.h"
#include "live/prolink_client.h"
#include "live/stagelinq_client.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "service/brain.h"
#include "service/config.h"
#include "sources/djay_adapter.h"
#include "sources/djay_engine_bridge.h"
#include "sources/history_bridge.h"
#include "sources/mixxx_adapter.h"
#include "sources/mixxx_bridge.h"
#include "sources/rekordbox_adapter.h"
#include "sources/rekordbox_bridge.h"
#include "sources/serato_adapter.h"
#include "sources/virtualdj_adapter.h"
#include "sources/virtualdj_bridge.h"
#include "trackmodel/normalize.h"

namespace tulvex::service::watchers {

namespace {

namespace history_bridge = sources::history_bridge;
using sources::serato_adapter::NotFoundError;
using trackmodel::LocalId;

// Seconds on the steady clock as a double. Only differences are used, for settle timing, so the
// epoch does not matter and wall-clock changes don't disturb them.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Serato's history, polled: new rows are new tracks on a deck; a row gets its end time once
// the deck stops.
class SeratoPoller : public Poller {
 public:
  explicit SeratoPoller(std::optional<fs::path> db) : np_(std::move(db)) {}
  LiveEntryPtr poll() override {
    auto e = np_.poll();
    return e ? make_live_entry(*e) : nullptr;
  }
  bool reads_history() const override { return true; }
  // Re-reads the history row behind an entry so the overlay sees its current state, such as an end
  // time set after it first appeared. Entries without a Serato row come back as they are.
  LiveEntryPtr fresh(const LiveEntryPtr& entry) override {
    if (!entry->serato) return entry;
    return make_live_entry(np_.fresh(*entry->serato));
  }
  // Only Serato entries can end here; any other entry counts as still playing.
  bool ended(const LiveEntryPtr& entry) override {
    return entry->serato && np_.ended(*entry->serato);
  }

 private:
  history_bridge::NowPlaying np_;
};

std::unique_ptr<Poller> open_serato(Brain& brain) {
  // Proves the database is there (a missing one is a missing-file error) and caches the
  // connection the poller reads through.
  history_bridge::open_resilient(brain.db_path());
  return std::make_unique<SeratoPoller>(brain.db_path());
}

// Matches through the Brain's own resolution of the now-playing fields; the Serato, Engine and
// Pioneer rows use it.
std::optional<LocalId> resolve_by_history(Brain& brain, const LiveEntry& entry) {
  return brain.resolve(entry.np);
}

// Reopens the Serato library on each call and scans every track, disconnected and streaming ones
// included. It takes the first streaming track whose track id or match key equals the entry's; an
// empty id or key never matches. The hit is inserted into the Brain as a live streaming track, and
// any exception is noted and reads as no match.
std::optional<LocalId> live_lookup_serato(Brain& brain, const LiveEntry& entry) {
  try {
    auto library = sources::serato_adapter::SeratoLibrary::open(brain.db_path());
    sources::serato_adapter::TracksOptions options;
    options.connected_only = false;
    options.include_streaming = true;
    for (auto& t : library.tracks(options)) {
      if (!t.is_streaming) continue;
      const bool same = (!entry.np.track_id.empty() && t.track_id == entry.np.track_id) ||
                        (!entry.np.match_key.empty() && t.match_key == entry.np.match_key);
      if (same)
        return brain.insert_live_streaming_track(
            std::make_shared<trackmodel::LibraryTrack>(std::move(t)));
    }
  } catch (const std::exception& e) {
    brain.note(std::string("live serato lookup failed: ") + e.what());
  }
  return std::nullopt;
}

// Empty for rows that don't take the deck from the entry; pass() then skips the per-deck update
// for them.
std::string deck_of(const WatcherRow& row, const LiveEntry& entry) {
  return row.deck_from_entry ? entry.np.deck : std::string();
}

// Fills {deck} first and {display} second, so a display text that itself contains "{deck}" is left
// as is. Example: format "  deck {deck}: {display}" with deck "2" gives "  deck 2: " followed by
// the display.
std::string log_line(const WatcherRow& row, const LiveEntry& entry) {
  std::string line = platform::replace_all(row.log_format, "{deck}", deck_of(row, entry));
  return platform::replace_all(line, "{display}", entry.np.display);
}

// The state of one running watcher.
class Watch {
 public:
  // Holds the Brain by shared_ptr for the whole run. The poller, pending plays and playing track
  // live only in this object.
  Watch(std::shared_ptr<Brain> brain, std::string kind, WatcherRow row)
      : brain_(std::move(brain)), kind_(std::move(kind)), row_(std::move(row)) {}

  // Loops until the Brain is stopped. Without a poller it opens one through the row and hands the
  // poller's deck and unit functions to the Brain. A missing library and any other open failure
  // are reported and retried after watcher_retry_s, waiting on the Brain's stop event.
  void run() {
    const auto& s = config::settings();
    while (!brain_->stopped()) {
      if (!np_) {
        try {
          np_ = row_.open(*brain_);
          // A successful open clears the last problem, so the same failure is printed again if it
          // comes back later.
          last_problem_.reset();
          brain_->set_live_decks(np_->live_decks());
          brain_->set_engine_units(np_->connected());
        } catch (const NotFoundError& e) {
          report(kind_ + ": library not found (" + e.what() + ") - will keep looking");
          brain_->stop_event().wait_for(s.watcher_retry_s);
          continue;
        } catch (const std::exception& e) {
          report(kind_ + ": couldn't open (" + platform::type_name(e) + ": " + e.what() +
                 ") - will retry");
          brain_->stop_event().wait_for(s.watcher_retry_s);
          continue;
        }
      }
      try {
        pass();
      } catch (const NotFoundError& e) {
        report(kind_ + ": " + e.what() + " - reopening");
        np_.reset();
        brain_->stop_event().wait_for(s.watcher_retry_s);
        continue;
      } catch (const std::exception& e) {
        report(std::string("watcher hiccup: ") + e.what());
      }
      brain_->stop_event().wait_for(s.poll_seconds);
    }
  }

 private:
  // A track seen on a deck and waiting out the settle time; first_seen is a monotonic() reading.
  struct Pending {
    LocalId id;
    LiveEntryPtr entry;
    double first_seen = 0;
  };
  // The track this watcher last made current, with its entry, whose length is filled in when the
  // library knows it.
  struct Playing {
    LocalId id;
    LiveEntryPtr entry;
  };

  // One poll round, in this order: overlay, poll, per-deck entry, ended decks, take, pruning of
  // ended pending plays, then applying settled ones. busy_elsewhere reads playing_, which apply
  // updates inside the final loop, so each later pending play is judged against the one just
  // applied.
  void pass() {
    // The on-air overlay follows the history row of the track this watcher made current.
    if (row_.feeds_overlay) {
      // The overlay gets an entry only while the Brain's current track is still the one this
      // watcher applied; once another track is current it is cleared.
      if (playing_ && brain_->current_id() == playing_->id)
        brain_->set_live_entry(fill_length(*brain_, playing_->id, np_->fresh(playing_->entry)));
      else
        brain_->set_live_entry(nullptr);
    }

    const LiveEntryPtr entry = np_->poll();
    if (entry) {
      const std::string deck = deck_of(row_, *entry);
      if (!deck.empty()) brain_->set_deck_entry(deck, entry);
    }

    // Only pollers that read a history can tell that a play ended; for the others the Brain's deck
    // map is left alone here.
    if (np_->reads_history()) {
      const auto decks = brain_->decks();
      std::map<std::string, LiveEntryPtr> ended;
      for (const auto& [deck, e] : decks)
        if (np_->ended(e)) ended.emplace(deck, e);
      if (!ended.empty()) brain_->remove_ended_decks(ended);
    }

    if (entry) take(entry);

    // A pending play whose row already ended is dropped without being applied, so a track that
    // ended before settling never becomes current.
    if (np_->reads_history()) {
      for (auto it = pending_.begin(); it != pending_.end();)
        it = np_->ended(it->second.entry) ? pending_.erase(it) : std::next(it);
    }

    // Oldest first; each one is judged against the one applied before it.
    std::vector<std::pair<std::string, Pending>> order(pending_.begin(), pending_.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.second.first_seen < b.second.first_seen;
    });
    const double settle = config::settings().serato_settle_s;
    for (const auto& [deck, p] : order) {
      // A play is applied once it has been pending for settle seconds and no other deck's current
      // track is still live. Example with settle 2: first seen at 10.0, skipped at 11.5, applied
      // on the first pass at or after 12.0. Skipped plays stay in pending_ for the next pass.
      if (monotonic() - p.first_seen < settle || busy_elsewhere(deck)) continue;
      apply(p.id, p.entry);
      pending_.erase(deck);
    }
  }

  // Resolves the entry, falling back to the row's live lookup; an unmatched entry is printed and
  // noted and goes no further. Rows that don't settle apply at once. For settling rows, a track
  // already current clears that deck's pending play. A new id replaces the deck's pending play
  // with a fresh first_seen, while the same id seen again keeps the original timer.
  void take(const LiveEntryPtr& entry) {
    std::optional<LocalId> id = row_.resolve(*brain_, *entry);
    if (!id && row_.live_lookup) id = row_.live_lookup(*brain_, *entry);
    if (!id) {
      platform::print_line("  (couldn't match: " + entry->np.display + ")");
      brain_->note("couldn't match: " + entry->np.display);
      return;
    }
    if (!row_.settles) {
      apply(*id, entry);
      return;
    }
    const std::string deck = deck_of(row_, *entry);
    if (brain_->current_id() == *id) {
      pending_.erase(deck);
      return;
    }
    auto it = pending_.find(deck);
    if (it == pending_.end() || !(it->second.id == *id))
      pending_[deck] = Pending{*id, entry, monotonic()};
  }

  // A track loaded on the other deck does not take over while the track this watcher made
  // current is still playing.
  bool busy_elsewhere(const std::string& deck) {
    // True only when every check passes: this watcher's track is still current, it sits on a
    // different deck, its history row hasn't ended, and its entry says it is live. An unknown live
    // state counts as not live.
    if (!playing_) return false;
    if (brain_->current_id() != playing_->id) return false;
    if (deck_of(row_, *playing_->entry) == deck) return false;
    if (np_->reads_history() && np_->ended(playing_->entry)) return false;
    return playing_->entry->is_live().value_or(false);
  }

  // Makes the track current for this kind and deck and remembers it as playing_, length filled,
  // for the overlay and busy_elsewhere. It then prints the row's log line and tells the host.
  void apply(const LocalId& id, const LiveEntryPtr& entry) {
    brain_->set_current(id, kind_, deck_of(row_, *entry));
    playing_ = Playing{id, fill_length(*brain_, id, entry)};
    platform::print_line(log_line(row_, *entry));
    brain_->tell_host_track_change(id);
  }

  // Prints and notes a problem once. The same text repeated is suppressed until a different
  // problem or a successful open resets last_problem_; three failed opens with one message print
  // it once.
  void report(const std::string& problem) {
    if (last_problem_ && *last_problem_ == problem) return;
    platform::print_line("  " + problem);
    brain_->note(problem);
    last_problem_ = problem;
  }

  std::shared_ptr<Brain> brain_;
  std::string kind_;
  WatcherRow row_;
  // Null until the row's open succeeds, and reset after a NotFoundError in a pass.
  std::unique_ptr<Poller> np_;
  std::optional<std::string> last_problem_;
  // Keyed by deck, so each deck holds at most one pending play.
  std::map<std::string, Pending> pending_;
  std::optional<Playing> playing_;
};

}  // namespace

// Returns the same pointer unless the entry is a Serato one with length 0, the library has the
// track, and its duration is known and nonzero. Then it returns a new entry built from a copy of
// the history row with length_sec set. Example: a row with length 0 for a 312-second track becomes
// an entry with length_sec 312.
LiveEntryPtr fill_length(const Brain& brain, const LocalId& id, const LiveEntryPtr& entry) {
  if (!entry || !entry->serato || entry->serato->length_sec != 0) return entry;
  const auto t = brain.track(id);
  if (!t) return entry;
  const auto duration = t->duration_s();
  if (!duration || *duration == 0) return entry;
  history_bridge::Entry filled = *entry->serato;
  filled.length_sec = *duration;
  return make_live_entry(filled);
}

// Builds the track from the entry's now-playing fields alone, with no file or database read, and
// inserts it. An insert failure is noted and reads as no match.
std::optional<LocalId> live_lookup_engine(Brain& brain, const LiveEntry& entry) {
  try {
    trackmodel::EngineTrack t;
    t.id = LocalId("live:" + entry.np.track_id);
    t.artist = entry.np.artist;
    t.title = entry.np.title;
    t.genre = entry.np.genre;
    t.bpm = entry.np.bpm;
    t.camelot = entry.np.camelot;
    t.duration_s = entry.np.duration_s;
    return brain.insert_live_streaming_track(
        std::make_shared<trackmodel::LibraryTrack>(std::move(t)));
  } catch (const std::exception& e) {
    brain.note(std::string("live engine lookup failed: ") + e.what());
    return std::nullopt;
  }
}

// rekordbox's play history, polled: each new row is the track the DJ loaded.
class RekordboxPoller : public Poller {
 public:
  explicit RekordboxPoller(const std::optional<fs::path>& db) : np_(db) {}
  // Turns each new history row into a now-playing entry with no deck. The match key is built from
  // artist and title so the library can be searched by it.
  LiveEntryPtr poll() override {
    auto e = np_.poll();
    if (!e) return nullptr;
    trackmodel::NowPlayingEntry np;
    np.display = e->display();
    np.track_id = e->track_id;
    np.artist = e->artist;
    np.title = e->title;
    np.match_key = trackmodel::make_match_key(e->artist, e->title);
    return make_live_entry(std::move(np));
  }

 private:
  sources::rekordbox_adapter::NowPlaying np_;
};

// rekordbox reports its own content id, which is the library's track id.
std::optional<LocalId> resolve_by_track_id(Brain& brain, const LiveEntry& entry) {
  const LocalId id(entry.np.track_id);
  if (entry.np.track_id.empty()) return std::nullopt;
  if (brain.track(id)) return id;
  return brain.by_track_id(entry.np.track_id);
}

// A track streamed in rekordbox is not in the library until it plays: fetch it by its id.
std::optional<LocalId> live_lookup_rekordbox(Brain& brain, const LiveEntry& entry) {
  try {
    std::optional<sources::rekordbox_adapter::RekordboxTrack> found;
    {
      auto db = sources::rekordbox_adapter::open(brain.db_path());
      found = sources::rekordbox_adapter::track_by_id(*db, entry.np.track_id);
    }  // closed before the library changes
    // A track that is found but not streaming is left to resolve; only streaming tracks are added
    // here.
    if (!found || !found->is_streaming) return std::nullopt;
    return brain.insert_live_streaming_track(std::make_shared<trackmodel::LibraryTrack>(
        sources::rekordbox_bridge::to_engine_track(*found)));
  } catch (const std::exception& e) {
    brain.note(std::string("live rekordbox lookup failed: ") + e.what());
    return std::nullopt;
  }
}

// No deck, settling or overlay: each resolved play becomes current at once.
WatcherRow rekordbox_row() {
  WatcherRow row;
  row.open = [](Brain& brain) -> std::unique_ptr<Poller> {
    return std::make_unique<RekordboxPoller>(brain.db_path());
  };
  row.resolve = resolve_by_track_id;
  row.live_lookup = live_lookup_rekordbox;
  row.log_format = "  rekordbox: {display}";
  return row;
}

// djay's play history, polled: each new history row is a new play.
class DjayPoller : public Poller {
 public:
  explicit DjayPoller(const std::optional<fs::path>& db) : np_(db) {}
  // The history row's uuid becomes the entry's track id, and the match key is built from artist
  // and title.
  LiveEntryPtr poll() override {
    auto e = np_.poll();
    if (!e) return nullptr;
    trackmodel::NowPlayingEntry np;
    np.display = e->display();
    np.track_id = e->uuid;
    np.artist = e->artist;
    np.title = e->title;
    np.match_key = trackmodel::make_match_key(e->artist, e->title);
    return make_live_entry(std::move(np));
  }

 private:
  sources::djay_adapter::NowPlaying np_;
};

// djay's history names a track by its artist and title only.
std::optional<LocalId> resolve_by_match_key(Brain& brain, const LiveEntry& entry) {
  // The key is rebuilt from artist and title rather than read from the entry's match_key.
  return brain.by_match_key(trackmodel::make_match_key(entry.np.artist, entry.np.title));
}

// A title streamed in djay is not in the library until it plays: the first streaming title
// with the same match key joins it.
std::optional<LocalId> live_lookup_djay(Brain& brain, const LiveEntry& entry) {
  namespace adapter = sources::djay_adapter;
  try {
    // Finds djay's database the way the adapter does: a path that is given must be a file, and no
    // database means no match.
    const auto path = adapter::discover_db_path(brain.db_path());
    if (!path) return std::nullopt;
    const std::string wanted = trackmodel::make_match_key(entry.np.artist, entry.np.title);
    std::optional<adapter::DjayTrack> found;
    {
      auto db = adapter::open_db(*path);
      for (auto& t : adapter::iter_streaming_tracks(*db)) {
        if (trackmodel::make_match_key(t.artist, t.title) != wanted) continue;
        found = std::move(t);
        break;
      }
    }  // closed before the library changes
    if (!found) return std::nullopt;
    return brain.insert_live_streaming_track(std::make_shared<trackmodel::LibraryTrack>(
        sources::djay_engine_bridge::to_engine_track(*found)));
  } catch (const std::exception& e) {
    brain.note(std::string("live djay lookup failed: ") + e.what());
    return std::nullopt;
  }
}

WatcherRow djay_row() {
  WatcherRow row;
  row.open = [](Brain& brain) -> std::unique_ptr<Poller> {
    return std::make_unique<DjayPoller>(brain.db_path());
  };
  row.resolve = resolve_by_match_key;
  row.live_lookup = live_lookup_djay;
  row.log_format = "  djay: {display}";
  return row;
}

// feeds_overlay and settles are set here and by no other row in this file, so Serato plays wait
// out serato_settle_s per deck and drive the overlay.
WatcherRow serato_row() {
  WatcherRow row;
  row.open = open_serato;
  row.resolve = resolve_by_history;
  row.live_lookup = live_lookup_serato;
  row.deck_from_entry = true;
  row.log_format = "  deck {deck}: {display}";
  row.feeds_overlay = true;
  row.settles = true;
  return row;
}

// The unit's drives the StageLinQ client copied into the unit cache: the service switches to
// the library built from them unless it already runs on exactly these copies.
void adopt_unit_libraries(const std::shared_ptr<Brain>& brain,
                          const std::vector<std::filesystem::path>& paths) {
  namespace bridge = sources::enginedj_bridge;
  // Acts only for an engine library on a running Brain. It does nothing when the Brain already
  // runs on the unit cache with the current signature, so repeated callbacks for the same drives
  // don't switch again.
  if (brain->stopped() || brain->library_kind() != "engine") return;
  if (brain->db_path() && bridge::is_unit_cache(*brain->db_path()) &&
      brain->engine_signature() == bridge::signature())
    return;
  std::string names;
  for (const auto& p : paths)
    names += (names.empty() ? "" : ", ") + platform::path_text(p.filename());
  // The switch runs on a thread the Brain spawns, which holds the Brain by shared_ptr. The note
  // goes to the Brain that switch_library returns; a failure is noted on the old one and printed.
  brain->spawn("tulvex-engine-adopt", [brain, names] {
    try {
      auto fresh = brain->switch_library("engine", platform::path_text(bridge::unit_cache()));
      fresh->note("suggesting from the Engine unit's drives: " + names);
    } catch (const std::exception& e) {
      brain->note(std::string("couldn't switch to the unit's library: ") + e.what());
      platform::print_line(std::string("  couldn't switch to the unit's library: ") + e.what());
    }
  });
}

// The log of a network source: printed after two spaces and noted in the Brain.
live::stagelinq::LogFn network_log(const std::weak_ptr<Brain>& weak) {
  // Holds the Brain weakly so a network client's log callback doesn't keep it alive. Once the
  // Brain is gone, lines are still printed but no longer noted.
  return [weak](const std::string& line) {
    platform::print_line("  " + line);
    if (auto b = weak.lock()) b->note(line);
  };
}

// Engine DJ units on the network, through the process's StageLinQ client.
class EnginePoller : public Poller {
 public:
  // Needs a Brain owned by a shared_ptr, since it calls shared_from_this. The stop event is passed
  // through an aliasing shared_ptr that shares the Brain's ownership, so it stays valid while the
  // client holds it; the callbacks hold the Brain only weakly.
  explicit EnginePoller(Brain& brain) {
    const auto self = brain.shared_from_this();
    const std::weak_ptr<Brain> weak = self;
    auto on_libraries = [weak](const std::vector<std::filesystem::path>& paths) {
      if (auto b = weak.lock()) adopt_unit_libraries(b, paths);
    };
    np_ = std::make_unique<live::stagelinq::NowPlaying>(
        std::shared_ptr<const platform::StopEvent>(self, &brain.stop_event()),
        sources::enginedj_bridge::unit_cache(), on_libraries, network_log(weak));
  }
  LiveEntryPtr poll() override {
    auto e = np_->poll();
    return e ? make_live_entry(std::move(*e)) : nullptr;
  }
  // Captures the shared client, so the function stays usable after the poller is gone.
  std::function<std::vector<std::string>()> connected() override {
    std::shared_ptr<live::stagelinq::Client> client = np_->client();
    return [client] { return client->connected(); };
  }

 private:
  std::unique_ptr<live::stagelinq::NowPlaying> np_;
};

// Entries carry their deck; streamed tracks the library lacks are added from the entry's own
// fields.
WatcherRow engine_row() {
  WatcherRow row;
  row.open = [](Brain& brain) -> std::unique_ptr<Poller> {
    return std::make_unique<EnginePoller>(brain);
  };
  row.resolve = resolve_by_history;
  row.live_lookup = live_lookup_engine;
  row.deck_from_entry = true;
  row.log_format = "  engine deck {deck}: {display}";
  return row;
}

// The players' media the virtual player read: saved to the stick cache, and the service
// switches to the library built from it unless it already runs on exactly these media.
void adopt_player_sticks(const std::shared_ptr<Brain>& brain,
                         const live::virtual_cdj::Sticks& sticks) {
  namespace bridge = live::prolink_bridge;
  // For a prolink library, every callback saves all sticks to the cache, even when no switch
  // follows. A switch is spawned only when the Brain doesn't already run on the cache with the
  // current signature.
  if (brain->stopped() || brain->library_kind() != "prolink") return;
  bridge::StickMap map;
  // Copies each (key pair, bytes) into the bridge's StickKey map.
  for (const auto& [key, bytes] : sticks)
    map[bridge::StickKey{key.first, key.second}] = bytes;
  bridge::save(map);
  if (brain->db_path() && bridge::is_cache(*brain->db_path()) &&
      brain->prolink_signature() == bridge::signature())
    return;
  const size_t count = sticks.size();
  // count is the number of sticks in this callback and is used only in the note.
  brain->spawn("tulvex-prolink-adopt", [brain, count] {
    try {
      auto fresh = brain->switch_library("prolink", platform::path_text(bridge::cache_dir()));
      fresh->note("suggesting from " + std::to_string(count) + " stick(s) in the players");
    } catch (const std::exception& e) {
      brain->note(std::string("couldn't switch to the players' sticks: ") + e.what());
      platform::print_line(std::string("  couldn't switch to the players' sticks: ") + e.what());
    }
  });
}

// The Pioneer players on the network, through the process's virtual player.
class ProlinkPoller : public Poller {
 public:
  // Same ownership as EnginePoller: an aliasing shared_ptr for the stop event and a weak Brain in
  // the callbacks.
  explicit ProlinkPoller(Brain& brain) {
    const auto self = brain.shared_from_this();
    const std::weak_ptr<Brain> weak = self;
    auto log = network_log(weak);
    auto on_sticks = [weak](const live::virtual_cdj::Sticks& sticks) {
      if (auto b = weak.lock()) adopt_player_sticks(b, sticks);
    };
    np_ = std::make_unique<live::virtual_cdj::NowPlaying>(
        std::shared_ptr<const platform::StopEvent>(self, &brain.stop_event()), on_sticks, log);
  }
  // Copies every field the player reports, deck and analysis data included, so live_lookup_engine
  // can build a track from the entry alone.
  LiveEntryPtr poll() override {
    const auto e = np_->poll();
    if (!e) return nullptr;
    trackmodel::NowPlayingEntry np;
    np.display = e->display();
    np.track_id = e->track_id();
    np.match_key = e->match_key();
    np.artist = e->artist;
    np.title = e->title;
    np.deck = e->deck;
    np.genre = e->genre;
    np.bpm = e->bpm;
    np.camelot = e->camelot;
    np.duration_s = e->duration_s;
    return make_live_entry(std::move(np));
  }
  std::function<nlohmann::json()> live_decks() override {
    // The client, not this poller: the Brain may keep the function after the poller goes.
    std::shared_ptr<live::virtual_cdj::VirtualCDJ> client = np_->client();
    // Returns the decks as a fresh nlohmann::json parsed from the client's dumped text.
    return [client] { return nlohmann::json::parse(client->decks().dump()); };
  }
  std::function<std::vector<std::string>()> connected() override {
    std::shared_ptr<live::virtual_cdj::VirtualCDJ> client = np_->client();
    return [client] { return client->connected(); };
  }

 private:
  std::unique_ptr<live::virtual_cdj::NowPlaying> np_;
};

// Pioneer players reuse the Engine live lookup for tracks the library lacks.
WatcherRow prolink_row() {
  WatcherRow row;
  row.open = [](Brain& brain) -> std::unique_ptr<Poller> {
    return std::make_unique<ProlinkPoller>(brain);
  };
  row.resolve = resolve_by_history;
  row.live_lookup = live_lookup_engine;
  row.deck_from_entry = true;
  row.log_format = "  player {deck}: {display}";
  return row;
}

// VirtualDJ's newest history file, polled: each new line is the track the DJ plays. The
// poller looks songs up in its own copy of the library's tracks, taken when it opens.
class VirtualDJPoller : public Poller {
 public:
  VirtualDJPoller(const std::optional<fs::path>& home, sources::virtualdj_adapter::TrackIndex by_id)
      : np_(home, std::move(by_id)) {}
  LiveEntryPtr poll() override {
    auto e = np_.poll();
    return e ? make_live_entry(e->to_now_playing()) : nullptr;
  }

 private:
  sources::virtualdj_adapter::NowPlaying np_;
};

// The id of the file's path (any copy of the recording), else the identities.
std::optional<LocalId> resolve_virtualdj(Brain& brain, const LiveEntry& entry) {
  // The path's local id is tried only for a nonempty path, and the stored track's own id is
  // returned. brain.resolve covers every other case.
  if (!entry.np.file_path.empty()) {
    const LocalId id(sources::virtualdj_adapter::local_id(entry.np.file_path));
    if (const auto t = brain.track(id)) return t->id();
  }
  return brain.resolve(entry.np);
}

WatcherRow virtualdj_row() {
  WatcherRow row;
  row.open = [](Brain& brain) -> std::unique_ptr<Poller> {
    std::optional<std::string> path;
    if (brain.db_path()) path = platform::path_text(*brain.db_path());
    // The Brain's database path, as text, steers discovery; found.home is the VirtualDJ home
    // handed to the poller.
    const auto found = sources::virtualdj_adapter::discover(path);
    return std::make_unique<VirtualDJPoller>(found.home,
                                             sources::virtualdj_bridge::index_of(brain.library()));
  };
  row.resolve = resolve_virtualdj;
  row.live_lookup = live_lookup_engine;
  row.log_format = "  virtualdj: {display}";
  return row;
}

// Mixxx's set logs, polled: each new row is the track Mixxx just counted as played.
class MixxxPoller : public Poller {
 public:
  explicit MixxxPoller(const std::optional<fs::path>& db) : np_(db) {}
  LiveEntryPtr poll() override {
    auto t = np_.poll();
    if (!t) return nullptr;
    // Converts through the Mixxx bridge first, so id, display, match key and duration take the
    // same form as the library's tracks, which resolve_by_track_id then finds by id.
    const auto track = sources::mixxx_bridge::to_engine_track(*t);
    trackmodel::NowPlayingEntry np;
    np.display = track.display();
    np.track_id = track.id.str();
    np.artist = t->artist;
    np.title = t->title;
    np.match_key = track.match_key();
    np.genre = t->genre;
    np.bpm = t->bpm;
    np.camelot = t->camelot;
    np.key = t->key;
    np.duration_s = track.duration_s;
    return make_live_entry(std::move(np));
  }

 private:
  sources::mixxx_adapter::NowPlaying np_;
};

// A track added to Mixxx after the library was loaded: read by its id from the file.
std::optional<LocalId> live_lookup_mixxx(Brain& brain, const LiveEntry& entry) {
  namespace adapter = sources::mixxx_adapter;
  try {
    // Mixxx ids are integers; a track id that doesn't parse means no match.
    const auto id = platform::parse_int(entry.np.track_id);
    if (!id) return std::nullopt;
    std::optional<adapter::MixxxTrack> found;
    {
      auto db = adapter::open(brain.db_path());
      found = adapter::track_by_id(*db, *id);
    }  // closed before the library changes
    if (!found) return std::nullopt;
    return brain.insert_live_streaming_track(
        std::make_shared<trackmodel::LibraryTrack>(sources::mixxx_bridge::to_engine_track(*found)));
  } catch (const std::exception& e) {
    brain.note(std::string("live mixxx lookup failed: ") + e.what());
    return std::nullopt;
  }
}

WatcherRow mixxx_row() {
  WatcherRow row;
  row.open = [](Brain& brain) -> std::unique_ptr<Poller> {
    return std::make_unique<MixxxPoller>(brain.db_path());
  };
  row.resolve = resolve_by_track_id;
  row.live_lookup = live_lookup_mixxx;
  row.log_format = "  mixxx: {display}";
  return row;
}

// Takes the row registered for the kind and blocks until the Brain stops.
void watch(const std::shared_ptr<Brain>& brain, const std::string& kind) {
  Watch(brain, kind, kind_source(kind).watcher).run();
}

// Runs the same loop with the caller's row.
void watch(const std::shared_ptr<Brain>& brain, const std::string& kind, WatcherRow row) {
  Watch(brain, kind, std::move(row)).run();
}

}  // namespace tulvex::service::watchers
