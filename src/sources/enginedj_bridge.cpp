/*
 * Builds one track library from one or more Engine DJ databases and gathers their play history.
 * choose_sources picks the databases: every drive copy in the unit cache, or the single "m.db"
 * found from a path or the music folders. read_source reads each one into tracks under "{n}:{id}"
 * ids and into crates, using the source's position n. build merges all sources, fills each track's
 * play count from the combined history, marks the trusted crates and attaches the per-drive
 * history. signature and history_for read the same sources for change detection and learning, and
 * is_unit_cache decides which kind of source a path names.
 */
#include "sources/enginedj_bridge.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "sources/probe_report.h"

namespace tulvex::sources::enginedj_bridge {

using platform::print_line;
using trackmodel::EngineTrack;
using trackmodel::LibraryTrack;
using trackmodel::LocalId;
using trackmodel::TrackPtr;
namespace adapter = enginedj_adapter;

namespace {

constexpr const char* kLibraryKind = "engine";
constexpr const char* kComputerLabel = "Engine DJ";
constexpr const char* kUnitLabel = "Engine player";

// Absolute, links resolved as far as the path exists, without a trailing separator.
fs::path resolved(const fs::path& p) {
  // weakly_canonical resolves only the part of the path that exists, so a cache folder not yet
  // created still compares. The check below drops an empty last element left by a trailing
  // separator, so both spellings match in is_unit_cache, while a root such as "/" is kept as it
  // is.
  fs::path out = fs::weakly_canonical(fs::absolute(p));
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

// One database the library is read from.
struct Source {
  fs::path db;
  fs::path hm;
  // Set only from build's `connected_only` for the computer's library; unit drive copies leave it
  // false and keep every local track.
  bool file_filter = false;  // drop tracks whose drive or file is gone
  // Marks a drive copy from the unit cache: build skips such a source when it cannot be read, and
  // stick_label names it after its folder.
  bool from_unit = false;
};

// What one source adds to the library.
struct SourceTracks {
  std::vector<TrackPtr> kept;
  std::vector<TrackPtr> streaming;
  trackmodel::CrateList crates;
  // These two counts come from split_by_live_drive; build adds them up over all sources.
  int64_t unattached = 0;
  int64_t missing = 0;
};

// The source index keeps equal row ids of different drives apart: track 42 of the second source
// becomes "1:42".
std::string library_id(size_t n, int64_t id) {
  return std::to_string(n) + ":" + std::to_string(id);
}

// The connection lives only in the inner block, so it is closed before the rows are turned into
// tracks. A SQLite error while reading becomes an OpenError naming the file, which build needs in
// order to skip one unit drive.
SourceTracks read_source(size_t n, const Source& s) {
  std::vector<EngineRawTrack> raw;
  std::vector<adapter::EngineCrate> playlists;
  {
    auto db = adapter::open_db(s.db);
    try {
      raw = adapter::iter_tracks(*db, s.db, true);
      playlists = adapter::iter_crates(*db);
    } catch (const SQLite::Exception& e) {
      db.reset();
      throw OpenError("Could not read " + platform::path_text(s.db) + ": " + e.what());
    }
  }
  std::vector<EngineRawTrack> local;
  std::vector<EngineRawTrack> streamed;
  // Streaming rows skip the drive check entirely and end up only in `streaming`.
  for (auto& t : raw)
    (t.is_streaming ? streamed : local).push_back(std::move(t));
  auto split = trackmodel::split_by_live_drive(
      std::move(local), [](const EngineRawTrack& t) { return t.file_path; }, s.file_filter);

  SourceTracks out{.unattached = split.unattached, .missing = split.missing};
  // Crates may list only the local tracks that were kept. Example: playlist [3, 7, 9], where 7 is
  // streaming and 9 sits on a missing drive, gives source 0 the members ["0:3"]. A playlist left
  // with no members is dropped.
  std::unordered_set<int64_t> kept_ids;
  for (const auto& t : split.kept) {
    kept_ids.insert(t.id);
    out.kept.push_back(trackmodel::make_track(detail::to_engine_track(library_id(n, t.id), t)));
  }
  for (const auto& t : streamed)
    out.streaming.push_back(
        trackmodel::make_track(detail::to_engine_track(library_id(n, t.id), t)));
  for (const auto& p : playlists) {
    std::vector<LocalId> members;
    for (int64_t id : p.track_ids)
      if (kept_ids.count(id)) members.emplace_back(library_id(n, id));
    if (members.empty()) continue;
    out.crates.push_back(trackmodel::make_crate(p.name, std::move(members), "crate", p.full_name));
  }
  return out;
}

// A path naming the unit cache takes every drive folder there, with "hm.db" beside each "m.db".
// Any other path must lead to an "m.db" or NotFoundError is thrown. With no path, nothing found
// gives no sources, which makes build return an empty library.
std::vector<Source> choose_sources(const std::optional<fs::path>& override, bool connected_only,
                                   files::Os os) {
  if (override && is_unit_cache(*override)) {
    std::vector<Source> out;
    for (const auto& d : unit_sources(*override))
      out.push_back(Source{.db = d / "m.db", .hm = d / "hm.db", .from_unit = true});
    if (out.empty()) throw NotFoundError("no library has been fetched from an Engine unit yet");
    return out;
  }
  const auto db = adapter::discover_db_path(override, os);
  if (!db) {
    if (override)
      throw NotFoundError("No Engine DJ library found at " + platform::path_text(*override));
    return {};
  }
  return {Source{.db = *db, .hm = db->parent_path() / "hm.db", .file_filter = connected_only}};
}

// A source's history; a damaged "hm.db" is reported and gives none, like a missing one.
std::vector<EngineHistoryEntry> source_history(const fs::path& hm) {
  try {
    return adapter::history_entries(hm);
  } catch (const std::exception& e) {
    print_line(std::string("  no play history from ") + platform::path_text(hm) + ": " + e.what());
    return {};
  }
}

// Plays per track identity: one for every entry whose track differs from the entry before it
// when the whole history is ordered by (list, start).
std::unordered_map<std::string, int64_t> observed_play_counts(
    const std::vector<std::pair<std::string, EngineHistoryEntry>>& labelled) {
  std::vector<const EngineHistoryEntry*> order;
  order.reserve(labelled.size());
  for (const auto& [label, e] : labelled)
    order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->session_id != b->session_id) return a->session_id < b->session_id;
    return a->start_time < b->start_time;
  });
  std::unordered_map<std::string, int64_t> counts;
  const std::string* previous = nullptr;
  for (const auto* e : order) {
    if (!previous || *previous != e->track_id) ++counts[e->track_id];
    previous = &e->track_id;
  }
  return counts;
}

// std::get throws std::bad_variant_access when the record holds another alternative. The returned
// reference is mutable, which lets build write play_count through the shared pointer.
EngineTrack& record_of(const TrackPtr& t) {
  return std::get<EngineTrack>(t->record());
}

}  // namespace

fs::path unit_cache() {
  return platform::data_dir() / "engine" / "unit";
}

// An unreadable cache folder gives an empty list, and an entry whose checks fail is skipped.
// Sorting keeps the source order stable between builds, and build's "{n}:{id}" track ids depend on
// that order.
std::vector<fs::path> unit_sources(const std::optional<fs::path>& cache) {
  const fs::path dir = cache ? *cache : unit_cache();
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e;
    if (entry.is_directory(e) && fs::is_regular_file(entry.path() / "m.db", e))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each drive folder gives one entry even when its database fails. In that case every field is
// reset to the -1 markers with an empty uuid, so an unreadable drive compares equal until it
// changes. The uuid is kept only once the Track count row has been read.
Signature signature(const std::optional<fs::path>& cache) {
  Signature out;
  for (const auto& dir : unit_sources(cache)) {
    SourceSignature s{.folder = platform::path_text(dir.filename()), .count = -1, .max_id = -1};
    try {
      auto db = adapter::open_db(dir / "m.db");
      std::string uuid;
      {
        SQLite::Statement q(*db, "SELECT uuid FROM Information LIMIT 1");
        if (q.executeStep()) uuid = platform::sqlite::text(q.getColumn(0));
      }
      SQLite::Statement q(*db, "SELECT COUNT(*), MAX(id) FROM Track");
      if (q.executeStep()) {
        s.uuid = uuid;
        s.count = platform::sqlite::opt_int(q.getColumn(0)).value_or(0);
        s.max_id = platform::sqlite::opt_int(q.getColumn(1));
      }
    } catch (const std::exception&) {
      s.uuid.clear();
      s.count = -1;
      s.max_id = -1;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Any exception from resolving either path, including from data_dir, counts as not the cache.
bool is_unit_cache(const fs::path& path) {
  try {
    return resolved(path) == resolved(unit_cache());
  } catch (const std::exception&) {
    return false;
  }
}

namespace detail {

// is_streaming is not copied; read_source records it by putting the track in the kept list or the
// streaming list.
EngineDJTrack to_engine_track(const std::string& id, const EngineRawTrack& raw) {
  return EngineDJTrack{.id = LocalId(id),
                       .artist = raw.artist,
                       .title = raw.title,
                       .genre = raw.genre,
                       .bpm = raw.bpm,
                       .camelot = raw.camelot,
                       .duration_s = raw.duration_s,
                       .file_path = raw.file_path};
}

}  // namespace detail

// Sources are read in order, and each adds its tracks, streaming tracks, crates and history
// entries labelled by drive. After that, play counts are filled from the history of every source
// together, and the crates are checked against the kept local tracks.
std::shared_ptr<trackmodel::BridgedLibrary> build(bool connected_only,
                                                  const std::optional<fs::path>& db_path_override,
                                                  files::Os os) {
  const auto sources = choose_sources(db_path_override, connected_only, os);
  std::vector<TrackPtr> tracks;
  std::vector<TrackPtr> streaming;
  trackmodel::CrateList all_crates;
  int64_t unattached = 0;
  int64_t missing = 0;
  std::vector<std::pair<std::string, EngineHistoryEntry>> labelled;
  std::exception_ptr first_error;
  size_t loaded = 0;
  for (size_t n = 0; n < sources.size(); ++n) {
    const Source& s = sources[n];
    SourceTracks got;
    try {
      got = read_source(n, s);
    } catch (const OpenError& e) {
      // One damaged drive copy must not hide the other drives of the unit.
      if (!s.from_unit) throw;
      print_line(std::string("  skipped a drive of the unit: ") + e.what());
      // Only the first unit drive error is kept. It is rethrown only when no source loaded, so a
      // cache whose drives all fail still raises an error instead of giving an empty library.
      if (!first_error) first_error = std::current_exception();
      continue;
    }
    ++loaded;
    unattached += got.unattached;
    missing += got.missing;
    std::move(got.kept.begin(), got.kept.end(), std::back_inserter(tracks));
    std::move(got.streaming.begin(), got.streaming.end(), std::back_inserter(streaming));
    std::move(got.crates.begin(), got.crates.end(), std::back_inserter(all_crates));
    const std::string source_label = stick_label(s.db, s.from_unit);
    for (auto& e : source_history(s.hm)) {
      // An entry that names its own drive keeps that name; otherwise it takes the label of the
      // source it was read from.
      std::string label = e.drive.empty() ? source_label : e.drive;
      labelled.emplace_back(std::move(label), std::move(e));
    }
  }
  if (loaded == 0 && first_error) std::rethrow_exception(first_error);

  // Every track, streaming ones included, is set: a track_id() missing from the history gets 0.
  const auto counts = observed_play_counts(labelled);
  for (const auto* list : {&tracks, &streaming}) {
    for (const auto& t : *list) {
      auto it = counts.find(t->track_id());
      record_of(t).play_count = it == counts.end() ? 0 : it->second;
    }
  }

  // Only kept local tracks are listed here, so trust_crates judges crates against local tracks
  // alone.
  std::unordered_map<LocalId, TrackPtr> track_ptrs;
  for (const auto& t : tracks)
    track_ptrs.emplace(t->id(), t);
  trackmodel::CrateList trusted = trackmodel::trust_crates(all_crates, track_ptrs, kLibraryKind);

  auto lib = std::make_shared<trackmodel::BridgedLibrary>(
      std::move(tracks), std::move(trusted), std::move(all_crates), unattached + missing,
      std::move(streaming), missing);
  lib->stick_history = stick_history(labelled);
  return lib;
}

// Only a parenthesised tail starting with "USB" or "SD" is removed, so "Mix (live)" stays whole. A
// name that ends up empty, such as "(SD)", gives "Engine player".
std::string stick_label(const fs::path& db_path, bool from_unit) {
  if (!from_unit) return kComputerLabel;
  std::string name = platform::path_text(db_path.parent_path().filename());
  // "Crate Box (USB 1)" -> "Crate Box": the unit names its drives after the slot.
  if (!name.empty() && name.back() == ')') {
    const auto open = name.rfind('(');
    if (open != std::string::npos) {
      const std::string_view inner = std::string_view(name).substr(open + 1);
      if (inner.starts_with("USB") || inner.starts_with("SD")) {
        name.erase(open);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
          name.pop_back();
      }
    }
  }
  return name.empty() ? kUnitLabel : name;
}

// `index` maps each (label, session) pair to its position in `lists`. A list is created on its
// first entry even when every play in it is filtered out later, so it can end up with an empty
// "plays" array. Null is returned only for an empty input.
std::shared_ptr<const nlohmann::ordered_json> stick_history(
    const std::vector<std::pair<std::string, EngineHistoryEntry>>& labelled) {
  using nlohmann::ordered_json;
  std::vector<ordered_json> lists;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& [label, e] : labelled) {
    auto [it, added] = index.try_emplace({label, e.session_id}, lists.size());
    if (added) {
      ordered_json list;
      list["label"] = label;
      list["name"] = e.session_id;
      list["tz"] = e.timezone;
      list["plays"] = ordered_json::array();
      lists.push_back(std::move(list));
    }
    // A play cut short (the next track came within MIN_PLAYED_S) is not a drive play.
    if (e.end_time && *e.end_time - e.start_time < static_cast<double>(MIN_PLAYED_S)) continue;
    ordered_json play;
    play["track_id"] = e.track_id;
    // Seconds are truncated to whole numbers here.
    play["at"] = static_cast<int64_t>(e.start_time);
    play["artist"] = e.artist;
    play["title"] = e.title;
    lists[it->second]["plays"].push_back(std::move(play));
  }
  if (lists.empty()) return nullptr;
  auto out = std::make_shared<ordered_json>();
  (*out)["origin"] = kLibraryKind;
  (*out)["lists"] = std::move(lists);
  return out;
}

// Only "hm.db" files are read here, never "m.db". Unit drives are read in sorted folder order, and
// a failing drive is reported and contributes nothing.
std::vector<EngineHistoryEntry> history_for(const std::optional<fs::path>& path, files::Os os) {
  std::vector<EngineHistoryEntry> out;
  if (path && is_unit_cache(*path)) {
    for (const auto& d : unit_sources(*path)) {
      auto got = source_history(d / "hm.db");
      std::move(got.begin(), got.end(), std::back_inserter(out));
    }
    return out;
  }
  const auto db = adapter::discover_db_path(path, os);
  if (!db) return out;
  return source_history(db->parent_path() / "hm.db");
}

int probe(const std::optional<fs::path>& path) {
  // Connected-only, as build is called with true; a null result from build_timed gives exit status
  // 1.
  const auto lib = probe_report::build_timed([&] { return build(true, path); });
  if (!lib) return 1;
  probe_report::print_crate_rows(*lib);
  return 0;
}

}  // namespace tulvex::sources::enginedj_bridge
