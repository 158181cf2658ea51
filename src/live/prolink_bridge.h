// The library of Pioneer players' media: builds the common library from the export.pdb
// databases of the USB sticks and SD cards in the players (copied over the network and kept
// in the stick cache), or from one export.pdb the DJ chose. Tracks that several media share
// are one track; playlists become crates; the media's play history becomes play counts and
// the drive history the host service receives. Also saves, loads and fingerprints the cache.
//
// Threads: build and the cache functions may run on any thread; save replaces the cache
// whole (a staging folder renamed into place), so a load running at the same time sees the
// old or the new set of media, possibly none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trackmodel/bridge_common.h"

namespace tulvex::live::prolink_bridge {

namespace fs = std::filesystem;

// A medium: (player, slot) for media in the players, or a single number (0) for a file the DJ
// chose.
struct StickKey {
  int64_t player = 0;
  std::optional<int64_t> slot;
  friend auto operator<=>(const StickKey&, const StickKey&) = default;
};
// Medium -> the bytes of its export.pdb.
using StickMap = std::map<StickKey, std::string>;

// The library's tracks are the common track record.
using ProLinkTrack = trackmodel::EngineTrack;

// The stick cache: "prolink/sticks" in the data folder, one "p{player}-s{slot}" folder with
// an "export.pdb" per medium.
fs::path cache_dir();

// "{player}-{slot}:{id}" for a medium in a player, "{key}:{id}" for a chosen file.
std::string local_id(const StickKey& key, int64_t rekordbox_id);

// Builds the library from the media in key order. Throws rekordbox_pdb::FormatError when a
// medium's database can't be read.
std::shared_ptr<trackmodel::BridgedLibrary> build(const StickMap& sticks);

// Replaces the cache with exactly these media (every key must name a player and a slot).
// Throws on a folder or file that can't be written.
void save(const StickMap& sticks, const std::optional<fs::path>& root = std::nullopt);
// Every cached medium; empty when there is no cache.
StickMap load(const std::optional<fs::path>& root = std::nullopt);

// (folder name, SHA-1 of its export.pdb) of every cached medium, sorted: equal when neither
// the set of media nor any of their bytes changed.
using Signature = std::vector<std::pair<std::string, std::string>>;
Signature signature(const std::optional<fs::path>& root = std::nullopt);

// True when the path names the stick cache (both made absolute); false when either can't be.
bool is_cache(const fs::path& path);

// The media a library path leads to: the cache's media when it names the cache, the file
// under key 0 when it names an existing file, else none.
StickMap sticks_for(const std::optional<fs::path>& path);

// The library probe: the report, crate categories, play counts and five suggestions.
// Returns the exit status.
int probe(const std::vector<std::string>& words, const std::optional<fs::path>& path);

}  // namespace tulvex::live::prolink_bridge
