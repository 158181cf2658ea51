/*
 * Builds the engine's VirtualDJ library from what discovery finds. Every database is indexed
 * through the adapter, with the file cache filling songs from their audio files. Streaming songs
 * are kept apart and file songs are split by whether their drive is attached. Copies of one
 * recording fold into one library track plus aliases. Crate paths resolve to library ids, and
 * history plays become play counts. `index_of` turns a built library back into an adapter index
 * for the now-playing poller, `history_for` reads the history without requiring a database, and
 * `probe` prints a report from `build`.
 */
#include "sources/virtualdj_bridge.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/unicode.h"
#include "sources/probe_report.h"

namespace tulvex::sources::virtualdj_bridge {

namespace adapter = virtualdj_adapter;
using platform::print_line;
using trackmodel::LibraryTrack;
using trackmodel::LocalId;
using trackmodel::TrackPtr;

namespace {

// The library kind passed to `trust_crates`.
constexpr const char* kLibraryKind = "virtualdj";

// Shared by `build`: the message names the override path when one was given, else the machine as a
// whole.
adapter::Discovery found_or_throw(const std::optional<std::string>& path, files::Os os,
                                  const adapter::Drives& drives) {
  adapter::Discovery d = adapter::discover(path, os, drives);
  if (d.databases.empty())
    throw NotFoundError(path ? "No VirtualDJ database found at " + *path
                             : std::string("No VirtualDJ database found on this machine"));
  return d;
}

}  // namespace

namespace detail {

// A field-by-field copy; the raw id becomes the track's LocalId, which is the key `build` later
// stores in `by_id`.
VirtualDJTrack to_engine_track(const adapter::VDJRawTrack& raw) {
  VirtualDJTrack t;
  t.id = LocalId(raw.id);
  t.artist = raw.artist;
  t.title = raw.title;
  t.genre = raw.genre;
  t.bpm = raw.bpm;
  t.camelot = raw.camelot;
  t.duration_s = raw.duration_s;
  t.file_path = raw.file_path;
  return t;
}

}  // namespace detail

// The cache is saved right after indexing, before any later step can throw, so tags read from
// audio files this run are kept either way.
std::shared_ptr<trackmodel::BridgedLibrary> build(
    bool connected_only, const std::optional<std::string>& db_path_override, files::Os os,
    const adapter::Drives& drives) {
  const adapter::Discovery found = found_or_throw(db_path_override, os, drives);
  adapter::FileCache cache;
  const adapter::TrackIndex index =
      adapter::library_index(found.databases, &cache, found.home, os, drives);
  cache.save();

  // These are pointers into `index`, which outlives every use here. Streaming songs never enter
  // the drive split, so `connected_only` does not drop them.
  std::vector<const adapter::VDJRawTrack*> files, streams;
  for (const adapter::VDJRawTrack& t : index.tracks())
    (t.is_streaming ? streams : files).push_back(&t);
  // The split only needs each file song's path; `kept`, `unattached` and `missing` are used below.
  auto split = trackmodel::split_by_live_drive(
      std::move(files),
      [](const adapter::VDJRawTrack* t) { return std::optional<std::string>(t->file_path); },
      connected_only);

  // One library track per recording: a later copy (another drive, another folder) is an alias.
  std::vector<TrackPtr> tracks;
  // Maps a recording's identity to the raw id of its first kept copy, so the order of `split.kept`
  // decides which copy becomes the track. Example: raw ids "A" then "B" with one identity give a
  // track for "A" and `alias_of["B"] = "A"`.
  std::unordered_map<std::string, LocalId> first_of_identity;
  std::unordered_map<std::string, LocalId> alias_of;  // local id -> library id
  std::unordered_map<LocalId, TrackPtr> by_id;
  for (const adapter::VDJRawTrack* raw : split.kept) {
    const std::string identity = raw->track_id();
    auto [at, fresh] = first_of_identity.try_emplace(identity, LocalId(raw->id));
    if (!fresh) {
      alias_of.emplace(raw->id, at->second);
      continue;
    }
    TrackPtr t = std::make_shared<LibraryTrack>(detail::to_engine_track(*raw));
    by_id.emplace(t->id(), t);
    tracks.push_back(std::move(t));
  }
  // Streaming tracks are not deduplicated and not put in `by_id`, so crates never resolve to them
  // and the play-count pass below skips them.
  std::vector<TrackPtr> streaming;
  for (const adapter::VDJRawTrack* raw : streams)
    streaming.push_back(std::make_shared<LibraryTrack>(detail::to_engine_track(*raw)));

  // The library track of a file path: the song at that place (a drive's song whose path
  // below the drive another drive shares), else the song at that path below any drive.
  const auto track_of_path = [&](const std::string& path) -> std::optional<LocalId> {
    // Tries the place id first, then the drive-independent id. Each candidate is redirected
    // through `alias_of`, and the first that names a library track wins.
    for (const std::string& candidate : {adapter::place_id(path), adapter::local_id(path)}) {
      LocalId id(candidate);
      if (auto a = alias_of.find(candidate); a != alias_of.end()) id = a->second;
      if (by_id.count(id)) return id;
    }
    return std::nullopt;
  };
  // Unresolved paths are skipped, and ids repeated after alias folding are kept once in first
  // order. Two copies of one recording in a crate thus give one member. A crate with no member is
  // left out.
  trackmodel::CrateList all_crates;
  for (const adapter::VDJCrate& c : adapter::iter_crates(found.home)) {
    std::vector<LocalId> members;
    std::unordered_set<LocalId> seen;
    for (const std::string& path : c.paths) {
      std::optional<LocalId> id = track_of_path(path);
      if (!id || !seen.insert(*id).second) continue;
      members.push_back(std::move(*id));
    }
    if (!members.empty())
      all_crates.push_back(
          trackmodel::make_crate(c.name, std::move(members), "crate", c.full_name));
  }

  // Consecutive history entries of one recording count as one play: the sequence A, A, B, A gives
  // A two plays and B one.
  std::unordered_map<std::string, int64_t> plays;
  std::optional<std::string> previous;
  for (const VDJHistoryEntry& e : adapter::history_entries(found.home, &index)) {
    std::string identity = e.track_id();
    if (previous != identity) ++plays[identity];
    previous = std::move(identity);
  }
  // Tracks absent from the history get 0. The record holds an EngineTrack because every track here
  // was made by `to_engine_track`.
  for (const TrackPtr& t : tracks) {
    auto it = plays.find(t->track_id());
    std::get<trackmodel::EngineTrack>(t->record()).play_count = it == plays.end() ? 0 : it->second;
  }

  // This must run before `all_crates` is moved into the library on the next line.
  trackmodel::CrateList trusted = trackmodel::trust_crates(all_crates, by_id, kLibraryKind);
  auto lib = std::make_shared<trackmodel::BridgedLibrary>(
      std::move(tracks), std::move(trusted), std::move(all_crates),
      split.unattached + split.missing, std::move(streaming), split.missing);
  // Each folded copy's raw id is registered as an alias of the library track it was merged into.
  for (const auto& [alias, id] : alias_of)
    lib->tracks.add_alias(LocalId(alias), id);
  return lib;
}

// Unlike `build`, no database is not an error: the index stays empty and the history is still read
// from the discovered home.
std::vector<VDJHistoryEntry> history_for(const std::optional<std::string>& path, files::Os os,
                                         const adapter::Drives& drives) {
  const adapter::Discovery found = adapter::discover(path, os, drives);
  adapter::FileCache cache;
  adapter::TrackIndex index;
  if (!found.databases.empty())
    index = adapter::library_index(found.databases, &cache, found.home, os, drives);
  return adapter::history_entries(found.home, &index);
}

// The reverse of `build`. Ids that differ from their track's own id are aliases; they are added
// after the loop, once every real track is in the index.
adapter::TrackIndex index_of(const trackmodel::BridgedLibrary& lib) {
  adapter::TrackIndex index;
  std::vector<std::pair<std::string, std::string>> aliases;
  lib.tracks.for_each_id([&](const LocalId& id, const TrackPtr& t) {
    if (id != t->id()) {
      aliases.emplace_back(id.str(), t->id().str());
      return;
    }
    adapter::VDJRawTrack raw;
    raw.id = id.str();
    raw.artist = t->artist();
    raw.title = t->title();
    raw.genre = t->genre();
    raw.bpm = t->bpm();
    raw.camelot = t->camelot();
    raw.duration_s = t->duration_s();
    raw.is_streaming = t->is_streaming();
    index.add(std::move(raw));
  });
  for (const auto& [alias, id] : aliases)
    index.add_alias(alias, id);
  return index;
}

// Uses `build` with `connected_only` true. A null library from the timed build gives exit status
// 1.
int probe(const std::vector<std::string>& words, const std::optional<std::string>& path) {
  const auto lib = probe_report::build_timed([&] { return build(true, path); });
  if (!lib) return 1;
  probe_report::print_crate_rows(*lib);
  if (!words.empty()) probe_report::print_engine_and_suggestions(lib, words);
  return 0;
}

}  // namespace tulvex::sources::virtualdj_bridge
