// Builds the VirtualDJ library the engine reads: the songs of every VirtualDJ database (the
// computer's and the drives'), one library track per recording whichever copy it came from,
// streaming songs apart, playlists as crates, play counts from the history files. Also hands
// the history to learning. Run as a command it is the library probe.
//
// Threads: build and history_for run on the thread that builds or switches the library; each
// call reads the files anew, so they may run at the same time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/os.h"
#include "sources/virtualdj_adapter.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::sources::virtualdj_bridge {

namespace fs = std::filesystem;
using virtualdj_adapter::NotFoundError;
using virtualdj_adapter::OpenError;
using virtualdj_adapter::VDJHistoryEntry;

// The bridged VirtualDJ track is the common track record.
using VirtualDJTrack = trackmodel::EngineTrack;

// Builds the library from what `discover` finds for the path (VirtualDJ's own home folder
// when absent). Throws NotFoundError when no database is found, OpenError when none can be
// read. The audio files read for songs VirtualDJ never analysed are kept in the file cache.
// `connected_only` drops songs whose drive or file is gone.
std::shared_ptr<trackmodel::BridgedLibrary> build(
    bool connected_only = true, const std::optional<std::string>& db_path_override = std::nullopt,
    files::Os os = files::kHostOs, const virtualdj_adapter::Drives& drives = std::nullopt);

// The history learning reads, each entry filled from the library's songs.
std::vector<VDJHistoryEntry> history_for(const std::optional<std::string>& path = std::nullopt,
                                         files::Os os = files::kHostOs,
                                         const virtualdj_adapter::Drives& drives = std::nullopt);

// The library's tracks as the now-playing poller looks them up: every id of the track map,
// aliases of copies on other drives included.
virtualdj_adapter::TrackIndex index_of(const trackmodel::BridgedLibrary& lib);

// The bridge run as a command: the library report and every crate with its category, size and
// trust; with search words also the engine and five suggestions. Returns the exit status.
int probe(const std::vector<std::string>& words,
          const std::optional<std::string>& path = std::nullopt);

namespace detail {
// The bridged track of an indexed song.
VirtualDJTrack to_engine_track(const virtualdj_adapter::VDJRawTrack& raw);
}  // namespace detail

}  // namespace tulvex::sources::virtualdj_bridge
