// A synthetic DJ library for benchmarks: tempos 70-180 BPM clustered around 120-130, all 24
// keys, a few hundred genre names, 2,000 crates of 3 to 3,000 tracks, play counts and added
// dates spread out. The same seed gives the same library.
#pragma once

#include <cstdint>
#include <memory>

#include "trackmodel/bridge_common.h"

namespace tulvex::bench {

std::shared_ptr<trackmodel::BridgedLibrary> synthetic_library(size_t tracks = 100000,
                                                              size_t crates = 2000,
                                                              uint64_t seed = 42);

}  // namespace tulvex::bench
