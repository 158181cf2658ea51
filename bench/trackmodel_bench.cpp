// What a library load costs per track in the track model: every track's key and tempo are
// normalised and its two identities hashed, and every crate is classified.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "trackmodel/crate.h"
#include "trackmodel/normalize.h"

using namespace tulvex::trackmodel;

namespace {

// Ten spellings cycled in order, so successive iterations do not repeat one input.
const std::vector<std::string> kKeys = {"8A", "Am",   "A minor",      "G\u266Dm", "12d",
                                        "F#", "Cmaj", "\uFF18\uFF21", "",         "Bm7"};
// Artists with stray spaces, non-ASCII letters and joined credits.
const std::vector<std::string> kArtists = {"Nova Drift", "  Beyonc\u00E9 ", "Stra\u00DFe Kids",
                                           "DJ Koze feat. Someone", "Ame & Dixon"};

void BM_NormalizeKey(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(normalize_key(kKeys[i++ % kKeys.size()]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NormalizeKey);

void BM_NormalizeBpm(benchmark::State& state) {
  double bpm = 60.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalize_bpm(bpm, "Hip-Hop", 240));
    // The tempo sweeps up from 60 in steps of 0.37 and wraps to 60 once past 250.
    bpm = bpm > 250 ? 60.0 : bpm + 0.37;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NormalizeBpm);

// Each iteration computes both identities, so one item is one pair.
void BM_TrackIdentity(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const auto& artist = kArtists[i++ % kArtists.size()];
    benchmark::DoNotOptimize(make_track_id(artist, "Low Tide (Extended Mix)", 320));
    benchmark::DoNotOptimize(make_match_key(artist, "Low Tide (Extended Mix)"));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TrackIdentity);

// Each name is classified as a crate of 50 tracks.
void BM_ClassifyCrate(benchmark::State& state) {
  const std::vector<std::string> names = {"Beatport Top 100", "[2024-05-17] Club Night", "120-125",
                                          "Tech House (2023)", "Warm Up Friday"};
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(classify_crate(names[i++ % names.size()], 50));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ClassifyCrate);

}  // namespace

BENCHMARK_MAIN();
