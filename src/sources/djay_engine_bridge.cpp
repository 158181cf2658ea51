/*
 * Reads a djay Pro library database into the engine's bridged library. build finds and opens the
 * database, splits the local tracks by whether their drive is attached, and converts each kept
 * track with to_engine_track. It then indexes the kept tracks by lower-cased (artist, title), so
 * that observed_play_counts can map history items back to UUIDs. build_crates turns playlist rows
 * into crates restricted to kept tracks, naming each one with playlist_full_path. Streaming tracks
 * are converted on their own and never enter the index, the crates or the play counts.
 */
#include "sources/djay_engine_bridge.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "sources/djay_blob.h"
#include "sources/djay_format.h"
#include "sources/probe_report.h"

namespace tulvex::sources::djay_engine_bridge {

namespace adapter = djay_adapter;
namespace blob = djay_blob;
namespace dfmt = djay_format;
using platform::print_line;
using platform::with_thousands;
using trackmodel::EngineTrack;
using trackmodel::LibraryTrack;
using trackmodel::LocalId;
using trackmodel::TrackPtr;

namespace {

constexpr const char* kLibraryKind = "djay";

// Passes the column's raw bytes and length to blob_of. The bytes belong to the current statement
// row, so every caller extracts its strings before the next executeStep.
std::string_view data_of(const SQLite::Column& c) {
  return adapter::detail::blob_of(c.getBlob(), c.getBytes());
}

// Lower-casing both halves makes matching case-insensitive: "Daft Punk"/"One More Time" and "daft
// punk"/"one more time" give the same key.
std::pair<std::string, std::string> pair_key(const std::string& artist, const std::string& title) {
  return {platform::unicode::to_lower(artist), platform::unicode::to_lower(title)};
}

// Turns any SQLite failure into OpenError naming the database file, so build's callers see one
// error type when a file opens but can't be read.
[[noreturn]] void throw_read_error(SQLite::Database& db, const std::exception& e) {
  throw OpenError("djay library " + db.getFilename() + " couldn't be read: " + e.what());
}

// Every TrackPtr built in this file holds an EngineTrack; std::get throws std::bad_variant_access
// for any other record.
EngineTrack& record_of(const TrackPtr& t) {
  return std::get<EngineTrack>(t->record());
}

// Whole seconds of a duration, truncated; absent when there is none or it doesn't fit.
std::optional<int64_t> whole_seconds(std::optional<double> d) {
  // Example: 245.9 gives 245 and -3.7 gives -3, because the cast truncates toward zero. NaN,
  // infinity and values at or beyond the int32 limit give nothing.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  constexpr double kLimit = static_cast<double>(std::numeric_limits<int32_t>::max());
  if (*d <= -kLimit || *d >= kLimit) return std::nullopt;
  return static_cast<int64_t>(*d);
}

}  // namespace

// Items that lack a title or artist, have an empty one, or are missing from the index are skipped
// without touching `last`. So A, unknown, A counts one play for A, while A, B, A counts two.
std::unordered_map<std::string, int64_t> observed_play_counts(SQLite::Database& db,
                                                              const PairIndex& index) {
  std::unordered_map<std::string, int64_t> counts;
  try {
    SQLite::Statement q(db,
                        "SELECT data FROM database2 WHERE collection = 'historySessionItems' "
                        "ORDER BY rowid");
    std::optional<std::string> last;
    while (q.executeStep()) {
      const auto strings = blob::extract_strings(data_of(q.getColumn(0)));
      const auto title = blob::value_before(strings, dfmt::kTitle);
      const auto artist = blob::value_before(strings, dfmt::kArtist);
      if (!title || !artist || title->empty() || artist->empty()) continue;
      const auto it = index.find(pair_key(*artist, *title));
      if (it == index.end()) continue;
      if (last && *last == it->second) continue;
      ++counts[it->second];
      last = it->second;
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  return counts;
}

// Builds a key lookup on each call, then climbs the parent links collecting names child first, and
// reverses them at the end. Example: C under B, B under A, A under the root collects C, B, A and
// gives "A > B > C". The seen set stops a cycle such as A -> B -> A at the repeat.
std::string playlist_full_path(const std::string& key, const PlaylistMap& playlists) {
  std::map<std::string_view, const PlaylistNode*> by_key;
  for (const auto& [k, node] : playlists)
    by_key.emplace(k, &node);
  std::vector<std::string_view> names;
  std::set<std::string_view> seen;
  std::string_view at = key;
  for (int step = 0; step < kMaxPlaylistDepth; ++step) {
    const auto it = by_key.find(at);
    if (it == by_key.end() || !seen.insert(at).second) break;
    names.push_back(it->second->name);
    const auto& parent = it->second->parent;
    // The current name is already collected, so a top-level playlist contributes itself and
    // nothing above it.
    if (!parent || *parent == adapter::kPlaylistRoot) break;
    at = *parent;
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out += " > ";
    out += *n;
  }
  return out;
}

// Reads the playlists first, then the membership rows, both in rowid order. Membership rows whose
// item isn't in `playable` are dropped; in build that set holds only the kept local tracks. Rows
// naming a playlist that never became a node are gathered but never emitted.
trackmodel::CrateList build_crates(SQLite::Database& db,
                                   const std::unordered_set<std::string>& playable) {
  PlaylistMap playlists;
  std::unordered_map<std::string, std::vector<LocalId>> members;
  try {
    SQLite::Statement q(db,
                        "SELECT key, data FROM database2 WHERE collection = "
                        "'mediaItemPlaylists' ORDER BY rowid");
    std::unordered_map<std::string, size_t> at;
    while (q.executeStep()) {
      std::string key = platform::sqlite::text(q.getColumn(0));
      if (key == adapter::kPlaylistRoot) continue;
      const auto strings = blob::extract_strings(data_of(q.getColumn(1)));
      auto name = blob::value_before(strings, dfmt::kName);
      // A playlist with no name record gets no crate, and any path that passes through it stops
      // there because its key is not in the map.
      if (!name) continue;
      PlaylistNode node{std::move(*name), blob::value_before(strings, dfmt::kParentUuid)};
      // A key seen again replaces the first, where the first stood.
      if (const auto it = at.find(key); it != at.end()) {
        playlists[it->second].second = std::move(node);
        continue;
      }
      // The slot index is recorded before the push, so `at` maps each key to its position in
      // `playlists`.
      at.emplace(key, playlists.size());
      playlists.emplace_back(std::move(key), std::move(node));
    }
    SQLite::Statement items(db,
                            "SELECT data FROM database2 WHERE collection = "
                            "'mediaItemPlaylistItems' ORDER BY rowid");
    while (items.executeStep()) {
      const auto strings = blob::extract_strings(data_of(items.getColumn(0)));
      const auto playlist = blob::value_before(strings, dfmt::kPlaylistUuid);
      const auto item = blob::value_before(strings, dfmt::kMediaItemUuid);
      if (!playlist || !item || !playable.count(*item)) continue;
      members[*playlist].emplace_back(*item);
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  trackmodel::CrateList out;
  out.reserve(playlists.size());
  for (const auto& [key, node] : playlists) {
    std::vector<LocalId> ids;
    // Each key appears once in `playlists`, so moving its member list out can't starve a later
    // crate.
    if (auto it = members.find(key); it != members.end()) ids = std::move(it->second);
    out.push_back(trackmodel::make_crate(node.name, std::move(ids), "crate",
                                         playlist_full_path(key, playlists)));
  }
  return out;
}

DjayEngineTrack to_engine_track(const adapter::DjayTrack& t) {
  DjayEngineTrack out;
  out.id = LocalId(t.uuid);
  out.artist = t.artist;
  out.title = t.title;
  // An absent genre or Camelot key becomes an empty string. Bpm and file path pass through
  // unchanged, and the duration is truncated to whole seconds.
  out.genre = t.genre.value_or("");
  out.bpm = t.bpm;
  out.camelot = t.camelot_key.value_or("");
  out.duration_s = whole_seconds(t.duration);
  out.file_path = t.file_path;
  return out;
}

std::shared_ptr<BridgedDjayLibrary> build(bool connected_only,
                                          const std::optional<fs::path>& db_path_override) {
  const auto db_path = adapter::discover_db_path(db_path_override);
  if (!db_path) {
    if (db_path_override)
      throw NotFoundError("the djay library file you picked isn't there any more: " +
                          platform::path_text(*db_path_override));
    throw NotFoundError(std::string(adapter::kNoLibraryMessage));
  }
  auto db = adapter::open_db(*db_path);
  // Streaming tracks are read before the split and never pass through it, so the drive filter
  // can't remove them.
  std::vector<adapter::DjayTrack> streaming_raw = adapter::iter_streaming_tracks(*db);
  std::vector<adapter::DjayTrack> local = adapter::iter_tracks(*db);

  auto split = trackmodel::split_by_live_drive(
      std::move(local),
      [](const adapter::DjayTrack& t) -> std::optional<std::string> {
        if (!t.file_path) return std::nullopt;
        return adapter::file_uri_to_path(*t.file_path);
      },
      connected_only);

  std::vector<TrackPtr> tracks;
  tracks.reserve(split.kept.size());
  std::unordered_set<std::string> playable;
  PairIndex index;
  for (const auto& t : split.kept) {
    playable.insert(t.uuid);
    // When two kept tracks share a lower-cased artist and title, the later one in split.kept order
    // takes every history play for that pair.
    index.insert_or_assign(pair_key(t.artist, t.title), t.uuid);
    tracks.push_back(std::make_shared<LibraryTrack>(to_engine_track(t)));
  }
  const auto counts = observed_play_counts(*db, index);
  std::unordered_map<LocalId, TrackPtr> by_id;
  for (const auto& t : tracks) {
    auto it = counts.find(t->id().str());
    // Every kept track gets a count, 0 when history never matched it.
    record_of(t).play_count = it == counts.end() ? 0 : it->second;
    by_id.emplace(t->id(), t);
  }

  trackmodel::CrateList all_crates = build_crates(*db, playable);
  // The full crate list is kept alongside the trusted one, and both go into the library.
  trackmodel::CrateList trusted = trackmodel::trust_crates(all_crates, by_id, kLibraryKind);

  std::vector<TrackPtr> streaming;
  streaming.reserve(streaming_raw.size());
  for (const auto& t : streaming_raw)
    streaming.push_back(std::make_shared<LibraryTrack>(to_engine_track(t)));

  // The offline figure is unattached plus missing; the missing count is also passed on its own.
  return std::make_shared<BridgedDjayLibrary>(
      std::move(tracks), std::move(trusted), std::move(all_crates),
      split.unattached + split.missing, std::move(streaming), split.missing);
}

int probe(const std::vector<std::string>& words, const std::optional<fs::path>& path) {
  const auto lib = probe_report::build_timed([&] { return build(true, path); });
  // When build_timed yields no library, the probe prints nothing more and exits with status 1.
  if (!lib) return 1;
  probe_report::print_crate_categories(*lib);
  probe_report::print_play_counts(*lib);
  probe_report::print_engine_and_suggestions(lib, words);
  return 0;
}

}  // namespace tulvex::sources::djay_engine_bridge
