// What every library source hands over: the BridgedLibrary, the history-entry and
// now-playing-entry shapes, and the live-drive filter that drops tracks whose drive is not
// attached or whose file is gone.
//
// Threads: a BridgedLibrary is built by one thread. After that the playable list never
// changes; the service adds live streaming tracks to `tracks` and the streaming list under
// its own lock, and the file-date filler sets `added_at` on tracks (atomic, see track.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "trackmodel/crate.h"
#include "trackmodel/local_id.h"
#include "trackmodel/track.h"

namespace tulvex::trackmodel {

// How long the attached-drive sweep may test files before it keeps the rest unchecked.
inline constexpr double LIVE_DRIVE_SWEEP_BUDGET_S = 5.0;

class BridgedLibrary {
 public:
  BridgedLibrary(std::vector<TrackPtr> tracks, CrateList crates,
                 std::optional<CrateList> all_crates = std::nullopt, int64_t offline_tracks = 0,
                 std::optional<std::vector<TrackPtr>> streaming_tracks = std::nullopt,
                 int64_t missing_tracks = 0);

  // The playable tracks in the source's order; read-only for everyone.
  const std::vector<TrackPtr>& all_tracks() const { return playable_; }
  // The playable tracks followed by the streaming ones.
  std::vector<TrackPtr> all_tracks_including_streaming() const;
  const std::vector<TrackPtr>& streaming_tracks() const { return streaming_; }
  // Adds a live streaming track: joins the streaming list, and `tracks` unless its id is there.
  void add_streaming_track(TrackPtr t);

  // Whoever sets `added_at` on this library's tracks calls this afterwards (and now and then
  // during a long fill), so that readers that keep copies of the dates read them again.
  void added_dates_changed() { added_dates_version_.fetch_add(1, std::memory_order_release); }
  uint64_t added_dates_version() const {
    return added_dates_version_.load(std::memory_order_acquire);
  }

  // "12,345 tracks, 8,020 never played (65%), 37 crates" and the offline lines.
  std::string report() const;

  TrackMap tracks;             // every playable track, then streaming tracks with new ids
  CrateList crates;            // the trusted crates
  CrateList all_crates;        // every crate; shares the trusted ones
  int64_t offline_tracks = 0;  // left out for an unattached drive or a missing file
  int64_t missing_tracks = 0;  // the part of offline_tracks whose file is gone
  // Play lists found on a unit's or player's media: {"origin", "lists"}; null when absent.
  std::shared_ptr<const nlohmann::ordered_json> stick_history;
  // Serato location id -> root folders its portable paths may lie under.
  std::optional<std::map<int64_t, std::vector<std::string>>> location_roots;
  // Serato location id -> path of that drive's Serato database.
  std::optional<std::map<int64_t, std::string>> location_dbs;

 private:
  std::vector<TrackPtr> playable_;
  std::vector<TrackPtr> streaming_;
  std::atomic<uint64_t> added_dates_version_{0};
};

// One play in a DJ's history, from whichever source. Entries of one session stand together
// in start order; learning pairs each entry with the next one.
struct HistoryEntry {
  LocalId session_id;
  double start_time = 0;  // seconds since the epoch
  int64_t duration = 0;   // seconds on deck, 0 when not recorded
  bool played = true;     // the DJ software counted it as played
  std::optional<double> bpm;
  std::string genre;
  std::string camelot;   // Camelot code or empty
  std::string key;       // the key as stored, read when camelot is empty
  std::string track_id;  // local id as text, or the system track id
  std::string match_key;
  std::string artist;
  std::string title;

  std::string display() const { return display_of(artist, title); }
  // camelot, else the stored key when it is a Camelot code, else normalize_key(key); empty
  // when none of them gives a key.
  std::string camelot_or_key() const;
};

// Whole seconds from `start` to `end`: 0 without an end or when it is not later. A damaged
// history can hold any time: a play counts as a day at the most.
int64_t play_seconds(double start, std::optional<double> end);

// The learning shape of a source's history record: one with the members of HistoryEntry as
// plain values (`session_id` any value a LocalId is made from), `key` its Camelot code or
// empty, and `duration()`.
template <class Entry>
HistoryEntry history_entry_of(const Entry& e) {
  return HistoryEntry{.session_id = LocalId(e.session_id),
                      .start_time = e.start_time,
                      .duration = e.duration(),
                      .played = e.played,
                      .bpm = e.bpm,
                      .genre = e.genre,
                      .camelot = e.key,
                      .key = e.key,
                      .track_id = e.track_id,
                      .match_key = e.match_key,
                      .artist = e.artist,
                      .title = e.title};
}

// What a source's live poller reports when a new track shows up on a deck.
struct NowPlayingEntry {
  std::string display;
  std::string track_id;
  std::string match_key;
  std::string artist;
  std::string title;
  std::string deck;  // deck label where the source tells decks apart
  std::string file_path;
  std::string genre;
  std::optional<double> bpm;
  std::string camelot;
  std::optional<int64_t> duration_s;
  std::string key;  // shown on the deck view when camelot is empty
  // Whether the entry still counts as on air; absent for sources that cannot tell.
  std::function<bool()> is_live;
  // Length the source reported; 0 lets the watcher fill it from the library track.
  std::optional<int64_t> length_sec;
};

template <class T>
struct LiveDriveSplit {
  std::vector<T> kept;
  int64_t unattached = 0;
  int64_t missing = 0;
};

using Clock = std::function<double()>;  // seconds, monotonic
double monotonic_seconds();

// The crates of a source whose tracks are common track records: prepares them for the kind
// (folder mirrors, the DJ's trust choices) and gives the trusted ones, each trusted crate's
// full name added once to the `crates` of every member track found in `by_id`.
CrateList trust_crates(const CrateList& all_crates,
                       const std::unordered_map<LocalId, TrackPtr>& by_id, std::string_view kind);

// Plays per track as a history shows them: `played` holds the history's track ids in time
// order; each id in `ids` that differs from the last one counted is one play (a track left on
// across two rows counts once; rows of ids outside `ids` don't break a run).
std::unordered_map<std::string, int64_t> count_plays(const std::vector<const std::string*>& played,
                                                     const std::unordered_set<std::string>& ids);

namespace detail {

// "D:\", "\\server\share\", "/Volumes/USB", the Linux desktops' "/media/<user>/<label>" and
// "/run/media/<user>/<label>", else "/".
std::string drive_root(std::string_view path);

// The decision of the sweep for each path: kept or not, and the counts.
struct SweepResult {
  std::vector<char> keep;
  int64_t unattached = 0;
  int64_t missing = 0;
};
SweepResult sweep_live_drives(const std::vector<std::optional<std::string>>& paths,
                              bool connected_only, double budget_s, const Clock& clock);

}  // namespace detail

// Drops tracks whose drive root does not exist (unattached) or whose file does not exist
// (missing), unless no root exists at all or nothing would be left. Stops testing files once
// `budget_s` has passed and keeps the rest unchecked. `path_of` gives a track's file path, or
// absent for a track without a local file.
template <class T, class PathOf>
LiveDriveSplit<T> split_by_live_drive(std::vector<T> raw_tracks, PathOf&& path_of,
                                      bool connected_only = true,
                                      double budget_s = LIVE_DRIVE_SWEEP_BUDGET_S,
                                      const Clock& clock = monotonic_seconds) {
  std::vector<std::optional<std::string>> paths;
  paths.reserve(raw_tracks.size());
  for (const T& t : raw_tracks)
    paths.push_back(path_of(t));
  detail::SweepResult sweep = detail::sweep_live_drives(paths, connected_only, budget_s, clock);
  LiveDriveSplit<T> out;
  out.unattached = sweep.unattached;
  out.missing = sweep.missing;
  for (size_t i = 0; i < raw_tracks.size(); ++i)
    if (sweep.keep[i]) out.kept.push_back(std::move(raw_tracks[i]));
  return out;
}

template <class T>
struct LiveDriveFilter {
  std::vector<T> kept;
  int64_t offline = 0;  // unattached + missing
};

template <class T, class PathOf>
LiveDriveFilter<T> filter_by_live_drive(std::vector<T> raw_tracks, PathOf&& path_of,
                                        bool connected_only = true,
                                        double budget_s = LIVE_DRIVE_SWEEP_BUDGET_S,
                                        const Clock& clock = monotonic_seconds) {
  auto split = split_by_live_drive(std::move(raw_tracks), std::forward<PathOf>(path_of),
                                   connected_only, budget_s, clock);
  return {std::move(split.kept), split.unattached + split.missing};
}

}  // namespace tulvex::trackmodel
