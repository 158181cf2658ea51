/*
 * Turns a Mixxx database into the engine's library. Tracks Mixxx marked gone are counted and
 * dropped. The rest are split by whether their drive is attached, wrapped as LibraryTrack records,
 * given play counts from the set-log rows and handed with the crates to BridgedLibrary. build and
 * history_for each open their own connection, which is closed when they return; build_from works
 * on a connection the caller keeps open for the whole build. probe runs build and prints the
 * shared probe report.
 */
#include "sources/mixxx_bridge.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "sources/probe_report.h"

namespace tulvex::sources::mixxx_bridge {

namespace adapter = mixxx_adapter;
using trackmodel::EngineTrack;
using trackmodel::LibraryTrack;
using trackmodel::LocalId;
using trackmodel::TrackPtr;

namespace {

constexpr const char* kLibraryKind = "mixxx";

}  // namespace

// The library id becomes the decimal text of the local id (42 gives "42"), the same text
// build_from matches set-log rows and crate members against.
EngineTrack to_engine_track(const adapter::MixxxTrack& t) {
  EngineTrack out;
  out.id = LocalId(std::to_string(t.id));
  out.artist = t.artist;
  out.title = t.title;
  out.genre = t.genre;
  out.bpm = t.bpm;
  out.camelot = t.camelot;
  // Whole seconds, ties to even, as every source rounds a length.
  if (t.duration) out.duration_s = static_cast<int64_t>(std::nearbyint(*t.duration));
  out.file_path = t.file_path;
  out.source_added_at = t.added_at;
  out.added_at.set(t.added_at);
  return out;
}

std::shared_ptr<trackmodel::BridgedLibrary> build(bool connected_only,
                                                  const std::optional<fs::path>& db_path_override) {
  auto db = adapter::open(db_path_override);
  return detail::build_from(*db, connected_only);
}

std::vector<trackmodel::HistoryEntry> history_for(const std::optional<fs::path>& path) {
  auto db = adapter::open(path);
  std::vector<trackmodel::HistoryEntry> out;
  for (const auto& e : adapter::history_entries(*db))
    out.push_back(e.to_history_entry());
  return out;
}

namespace detail {

std::shared_ptr<trackmodel::BridgedLibrary> build_from(SQLite::Database& db, bool connected_only) {
  std::vector<adapter::MixxxTrack> present;
  int64_t gone = 0;
  // Gone files are dropped before the drive split, so split_by_live_drive never sees them; their
  // count is added to both totals passed to BridgedLibrary at the end.
  for (auto& t : adapter::iter_tracks(db)) {
    if (t.file_gone) {
      ++gone;
      continue;
    }
    present.push_back(std::move(t));
  }
  auto split = trackmodel::split_by_live_drive(
      std::move(present), [](const adapter::MixxxTrack& t) { return t.file_path; }, connected_only);

  std::vector<TrackPtr> tracks;
  tracks.reserve(split.kept.size());
  // Holds the id text of every kept track. The same set goes to count_plays and to iter_crates, so
  // play counts and crate members are measured against the same tracks.
  std::unordered_set<std::string> playable;
  for (const auto& t : split.kept) {
    auto track = std::make_shared<LibraryTrack>(to_engine_track(t));
    playable.insert(track->id().str());
    tracks.push_back(std::move(track));
  }

  // Plays as the set logs show them, in the order they were played.
  const auto plays = adapter::set_log_plays(db);
  // The strings stay in ids while played points at them, and the pointers are taken only after ids
  // has stopped growing, so no reallocation can move them.
  std::vector<std::string> ids;
  ids.reserve(plays.size());
  for (const auto& p : plays)
    ids.push_back(std::to_string(p.track_id));
  std::vector<const std::string*> played;
  played.reserve(ids.size());
  for (const auto& id : ids)
    played.push_back(&id);
  const auto counts = trackmodel::count_plays(played, playable);

  std::unordered_map<LocalId, TrackPtr> by_id;
  // A track with no entry in counts, such as one that is in no set log, gets a play count of 0;
  // the record is changed in place through the shared pointer.
  for (const auto& t : tracks) {
    auto it = counts.find(t->id().str());
    std::get<EngineTrack>(t->record()).play_count = it == counts.end() ? 0 : it->second;
    by_id.emplace(t->id(), t);
  }
  trackmodel::CrateList all_crates = adapter::iter_crates(db, playable);
  trackmodel::CrateList trusted = trackmodel::trust_crates(all_crates, by_id, kLibraryKind);
  // The first count adds up tracks left out for any reason: an unattached drive, a missing file,
  // or gone in Mixxx. The second counts only the missing and the gone ones.
  return std::make_shared<trackmodel::BridgedLibrary>(
      std::move(tracks), std::move(trusted), std::move(all_crates),
      split.unattached + split.missing + gone, std::vector<TrackPtr>{}, split.missing + gone);
}

}  // namespace detail

int probe(const std::vector<std::string>& words, const std::optional<fs::path>& path) {
  // A library that can't be found or opened has already printed its error inside build_timed; only
  // then is the status 1.
  const auto lib = probe_report::build_timed([&] { return build(true, path); });
  if (!lib) return 1;
  probe_report::print_crate_categories(*lib);
  probe_report::print_play_counts(*lib);
  probe_report::print_engine_and_suggestions(lib, words);
  return 0;
}

}  // namespace tulvex::sources::mixxx_bridge
