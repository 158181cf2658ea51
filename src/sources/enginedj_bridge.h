// Builds the Engine DJ library the engine reads, from the computer's "Engine Library" or from
// the unit cache: the copies of each drive of a standalone Engine unit that the StageLinQ
// client keeps in the data folder. Also labels the drives, gathers their play history for the
// host service and hands the history to learning. Run as a command it is the library probe.
//
// Threads: build, signature and history_for run on the thread that builds or switches the
// library; signature also on the StageLinQ client's thread. Each call opens its own
// connections, so they may run at the same time. The unit cache is written by the StageLinQ
// client, which replaces each file whole; this module only reads it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/os.h"
#include "sources/enginedj_adapter.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::sources::enginedj_bridge {

namespace fs = std::filesystem;
using enginedj_adapter::EngineHistoryEntry;
using enginedj_adapter::EngineRawTrack;
using enginedj_adapter::NotFoundError;
using enginedj_adapter::OpenError;

// The bridged Engine DJ track is the common track record.
using EngineDJTrack = trackmodel::EngineTrack;

// A history entry with a known end that lasted less than this is not uploaded as a drive play.
inline constexpr int64_t MIN_PLAYED_S = 45;

// The unit cache: "engine/unit" in the data folder, one sub-folder per drive of the unit.
fs::path unit_cache();

// The sub-folders of the cache (the unit cache by default) that hold a file "m.db", sorted.
std::vector<fs::path> unit_sources(const std::optional<fs::path>& cache = std::nullopt);

// What one unit source looks like: equal signatures mean the cache has not changed.
struct SourceSignature {
  std::string folder;
  std::string uuid;               // the library's "Information" uuid, or empty
  int64_t count = 0;              // tracks; -1 when the database cannot be read
  std::optional<int64_t> max_id;  // highest track id; absent for no tracks, -1 when unreadable
  friend bool operator==(const SourceSignature&, const SourceSignature&) = default;
};
using Signature = std::vector<SourceSignature>;
Signature signature(const std::optional<fs::path>& cache = std::nullopt);

// True when the path names the unit cache (links resolved); false when it cannot be resolved.
bool is_unit_cache(const fs::path& path);

// Builds the library. A path naming the unit cache reads every drive copied there (throws
// NotFoundError when none was fetched yet); another path must lead to an "m.db" (throws
// NotFoundError otherwise); no path looks in the music folders and gives an empty library when
// nothing is there. A database that cannot be read throws OpenError naming it; in the unit
// cache that drive is reported and skipped while the other drives still load.
// `connected_only` drops tracks of the computer's library whose drive or file is gone.
std::shared_ptr<trackmodel::BridgedLibrary> build(
    bool connected_only = true, const std::optional<fs::path>& db_path_override = std::nullopt,
    files::Os os = files::kHostOs);

// The label of a drive: the unit source folder's name without a trailing "(USB ...)" or
// "(SD ...)" part ("Engine player" when nothing is left), or "Engine DJ" for the computer.
std::string stick_label(const fs::path& db_path, bool from_unit);

// The drive history for the host service: {"origin": "engine", "lists": [...]}, one list per
// (label, session) in order of first appearance; null when there is no list.
std::shared_ptr<const nlohmann::ordered_json> stick_history(
    const std::vector<std::pair<std::string, EngineHistoryEntry>>& labelled);

// The history learning reads: every unit source's in order for the unit cache, else that of
// the "hm.db" beside the found "m.db" (empty when none is found).
std::vector<EngineHistoryEntry> history_for(const std::optional<fs::path>& path = std::nullopt,
                                            files::Os os = files::kHostOs);

// The bridge run as a command: the library report, then every crate with its category, size
// and trust. Returns the exit status.
int probe(const std::optional<fs::path>& path);

namespace detail {
// The bridged track of a raw row under its library id "{n}:{id}".
EngineDJTrack to_engine_track(const std::string& id, const EngineRawTrack& raw);
}  // namespace detail

}  // namespace tulvex::sources::enginedj_bridge
