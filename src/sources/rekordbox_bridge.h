// Builds the rekordbox library the engine reads: local tracks on attached drives, streaming
// tracks apart, the DJ's trusted playlists on tracks, and play counts as observed in the play
// history rather than rekordbox's own counter. Run as a command it is the library probe.
// Functions here may be called from any thread; each opens its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sources/rekordbox_adapter.h"
#include "trackmodel/bridge_common.h"

namespace SQLite {
class Database;
}

namespace tulvex::sources::rekordbox_bridge {

namespace fs = std::filesystem;
using rekordbox_adapter::NotFoundError;
using rekordbox_adapter::OpenError;

// The bridged rekordbox track and library are the common records.
using RekordboxEngineTrack = trackmodel::EngineTrack;
using BridgedRekordboxLibrary = trackmodel::BridgedLibrary;

// Content id -> plays: the history in time order, one play for each row whose track is in
// `ids` and differs from the last counted one (rows of other tracks don't break a run).
std::unordered_map<std::string, int64_t> observed_play_counts(
    const std::vector<rekordbox_adapter::HistoryPlay>& plays,
    const std::unordered_set<std::string>& ids);

// The engine's record of a rekordbox track.
RekordboxEngineTrack to_engine_track(const rekordbox_adapter::RekordboxTrack& t);

// Builds the library from the given database, or the one rekordbox is set up with. Throws
// NotFoundError when a given file is gone or no library is found, OpenError when the file
// cannot be read. A build that rekordbox got in the way of (it started, or wrote the
// database, while the build read it) is made once more before it fails.
std::shared_ptr<trackmodel::BridgedLibrary> build(
    bool connected_only = true, const std::optional<fs::path>& db_path_override = std::nullopt);

// The library probe: the report, crate categories, play counts, the engine's view and five
// suggestions for the search words. Returns the exit status.
int probe(const std::vector<std::string>& words,
          const std::optional<fs::path>& path = std::nullopt);

namespace detail {
// The build over an open connection (plain or encrypted): what `build` does once the file is
// open.
std::shared_ptr<trackmodel::BridgedLibrary> build_from(SQLite::Database& db, bool connected_only);

// Opens the database for one attempt of a build.
using Opener = std::function<std::unique_ptr<SQLite::Database>()>;
// The build of `build` over connections from `open`, with its one retry: an attempt that
// fails with InterruptedError (rekordbox opened or locked the file meanwhile), or with any
// other OpenError while the files of the database at `path` (itself, its "-wal" and "-shm")
// changed, is made once more on a new connection. A file that stays as it was fails at once.
std::shared_ptr<trackmodel::BridgedLibrary> build_retrying(const fs::path& path, const Opener& open,
                                                           bool connected_only);
}  // namespace detail

}  // namespace tulvex::sources::rekordbox_bridge
