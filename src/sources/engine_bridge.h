// Builds the Serato library the engine reads: tracks on attached drives, crate trust, the
// DJ's crate names on tracks, and play counts as observed in the history rather than
// Serato's own counters. Run as a command it is the library probe.
// Functions here may be called from any thread; each opens its own reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/serato_adapter.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::sources::engine_bridge {

namespace fs = std::filesystem;

// Track id -> plays observed: pulled plays, unplayed loads and re-cues of the same track
// (even with a pulled track between) do not count.
std::map<std::string, int64_t> observed_play_counts(
    const std::vector<serato_adapter::HistoryRecord>& history);

std::shared_ptr<trackmodel::BridgedLibrary> build(
    const std::optional<fs::path>& path = std::nullopt, bool connected_only = true,
    bool trust_serato_play_counts = false, bool curated_crates_only = true);

// The library probe: what was found, crate categories, trusted crates, play counts, the
// engine's view and five suggestions for the search words. Returns the exit status.
int probe(const std::vector<std::string>& words,
          const std::optional<fs::path>& path = std::nullopt);

}  // namespace tulvex::sources::engine_bridge
