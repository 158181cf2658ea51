// Builds the Mixxx library the engine reads: the library's tracks whose files are there, the
// crates and the DJ's playlists (trusted as the DJ chose), play counts as the set logs show
// them, and the date Mixxx added each track. Run as a command it is the library probe.
//
// Functions here may be called from any thread; each opens its own connection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/mixxx_adapter.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::sources::mixxx_bridge {

namespace fs = std::filesystem;
using mixxx_adapter::NotFoundError;
using mixxx_adapter::OpenError;

// The engine's record of a Mixxx track: its library id as text is its local id.
trackmodel::EngineTrack to_engine_track(const mixxx_adapter::MixxxTrack& t);

// Builds the library from the given database (or settings folder), or the one found on this
// computer. Throws NotFoundError when there is none, OpenError when it cannot be read.
// `connected_only` drops tracks whose drive is not attached or whose file is gone; a file
// Mixxx itself found gone is always left out and counted as missing.
std::shared_ptr<trackmodel::BridgedLibrary> build(
    bool connected_only = true, const std::optional<fs::path>& db_path_override = std::nullopt);

// The history learning reads: every set log's plays (see mixxx_adapter::history_entries).
std::vector<trackmodel::HistoryEntry> history_for(const std::optional<fs::path>& path);

// The library probe: the report, crate categories, play counts, the engine's view and five
// suggestions for the search words. Returns the exit status.
int probe(const std::vector<std::string>& words,
          const std::optional<fs::path>& path = std::nullopt);

namespace detail {
// The build over an open connection.
std::shared_ptr<trackmodel::BridgedLibrary> build_from(SQLite::Database& db, bool connected_only);
}  // namespace detail

}  // namespace tulvex::sources::mixxx_bridge
