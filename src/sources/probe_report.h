// The parts of the library probes that every library kind prints the same way: the crate
// categories, the engine's description and five suggestions for the search words. Printed
// with print_line; called from the command's thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/numtext.h"
#include "sources/serato_adapter.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::sources::probe_report {

// "--- crates ---" and one row per category among the non-empty crates, biggest first (equal
// totals in order of first appearance), trusted categories marked.
void print_crate_categories(const trackmodel::BridgedLibrary& lib);

// "--- engine ---" with the engine's description and, when words are given, the first track
// whose "artist title" holds them (lower case) with its five suggestions.
void print_engine_and_suggestions(const std::shared_ptr<trackmodel::BridgedLibrary>& lib,
                                  const std::vector<std::string>& words);

// Builds the library with `build`, timing it. A library that isn't there or can't be opened
// prints its error and gives nullptr; otherwise the library's report line is printed with the
// seconds the build took.
template <class Build>
auto build_timed(Build build) -> decltype(build()) {
  const auto started = std::chrono::steady_clock::now();
  decltype(build()) lib;
  try {
    lib = build();
  } catch (const serato_adapter::NotFoundError& e) {
    platform::print_line(e.what());
    return nullptr;
  } catch (const serato_adapter::OpenError& e) {
    platform::print_line(e.what());
    return nullptr;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  platform::print_line(lib->report() + "  (" + platform::format_fixed(seconds, 1) + "s)");
  return lib;
}

// "--- play counts ---": the tracks with plays in the observed history, and those never played.
void print_play_counts(const trackmodel::BridgedLibrary& lib);

// One row per crate, empty ones too: its category, size and name, the trusted ones marked.
void print_crate_rows(const trackmodel::BridgedLibrary& lib);

}  // namespace tulvex::sources::probe_report
