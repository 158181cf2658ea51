// The parts of the library probes that every library kind prints the same way: the crate
// categories, the engine's description and five suggestions for the search words. Printed
// with print_line; called from the command's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "trackmodel/bridge_common.h"

namespace tulvex::sources::probe_report {

// "--- crates ---" and one row per category among the non-empty crates, biggest first (equal
// totals in order of first appearance), trusted categories marked.
void print_crate_categories(const trackmodel::BridgedLibrary& lib);

// "--- engine ---" with the engine's description and, when words are given, the first track
// whose "artist title" holds them (lower case) with its five suggestions.
void print_engine_and_suggestions(const std::shared_ptr<trackmodel::BridgedLibrary>& lib,
                                  const std::vector<std::string>& words);

}  // namespace tulvex::sources::probe_report
