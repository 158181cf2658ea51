// Builds the djay Pro library the engine reads: local tracks on attached drives, streaming
// titles apart, the DJ's playlists as trusted crates on tracks, and play counts as observed in
// djay's play history. Run as a command it is the library probe.
// Functions here may be called from any thread; each opens its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sources/djay_adapter.h"
#include "trackmodel/bridge_common.h"

namespace SQLite {
class Database;
}

namespace tulvex::sources::djay_engine_bridge {

namespace fs = std::filesystem;
using djay_adapter::NotFoundError;
using djay_adapter::OpenError;

// The bridged djay track, crate and library are the common records.
using DjayEngineTrack = trackmodel::EngineTrack;
using DjayCrate = trackmodel::Crate;
using BridgedDjayLibrary = trackmodel::BridgedLibrary;

// A playlist path climbs at most this many levels.
inline constexpr int kMaxPlaylistDepth = 32;

// (lower-cased artist, lower-cased title) -> media item UUID.
using PairIndex = std::map<std::pair<std::string, std::string>, std::string>;

// UUID -> plays: the history items in rowid order that map to a UUID, one play for each that
// differs from the last counted one (items of other tracks in between don't break a run).
std::unordered_map<std::string, int64_t> observed_play_counts(SQLite::Database& db,
                                                              const PairIndex& index);

// One playlist: its name and its parent's key (absent at the top).
struct PlaylistNode {
  std::string name;
  std::optional<std::string> parent;
};
using PlaylistMap = std::vector<std::pair<std::string, PlaylistNode>>;  // in table order

// Names from the top down to the playlist, joined by " > ": stops at a repeat, at a key not
// in the map, after a name whose parent is absent or the root, and after kMaxPlaylistDepth.
std::string playlist_full_path(const std::string& key, const PlaylistMap& playlists);

// One crate per named playlist (the root is none) with its members that are in `playable`,
// in row order, duplicates kept.
trackmodel::CrateList build_crates(SQLite::Database& db,
                                   const std::unordered_set<std::string>& playable);

// The engine's record of a djay track; the file location stays a "file://" URI.
DjayEngineTrack to_engine_track(const djay_adapter::DjayTrack& t);

// Builds the library from the given database, or the one found. Throws NotFoundError when a
// given file is gone or no library is found, OpenError when the file can't be read.
std::shared_ptr<BridgedDjayLibrary> build(
    bool connected_only = true, const std::optional<fs::path>& db_path_override = std::nullopt);

// The library probe: the report, crate categories, play counts, the engine's view and five
// suggestions for the search words. Returns the exit status.
int probe(const std::vector<std::string>& words,
          const std::optional<fs::path>& path = std::nullopt);

}  // namespace tulvex::sources::djay_engine_bridge
