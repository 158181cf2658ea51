// What a DJ feels of the engine: how long a library takes to set up, and how long one
// suggestion takes on a 100,000-track library, with most of it in the tempo window or with
// every track scored. Also the engine's own memory per track.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>

#include "engine/suggest.h"
#include "synthetic_library.h"

using namespace tulvex;

namespace {

const std::shared_ptr<trackmodel::BridgedLibrary>& library() {
  static const auto lib = bench::synthetic_library();
  return lib;
}

// The first track with this tempo (whole BPM), or without a tempo when bpm is 0.
trackmodel::LocalId track_at(int bpm) {
  for (const auto& t : library()->all_tracks()) {
    const auto b = t->bpm();
    if (bpm == 0 ? !b : (b && static_cast<int>(*b) == bpm)) return t->id();
  }
  return trackmodel::LocalId(1);
}

void BM_EngineConstruction(benchmark::State& state) {
  const auto& lib = library();
  size_t heap = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    engine::Engine e(lib, 1);
    heap = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(e.playable_count());
  }
  state.counters["engine_bytes_per_track"] =
      static_cast<double>(heap) / static_cast<double>(lib->all_tracks().size());
}
BENCHMARK(BM_EngineConstruction)->Unit(benchmark::kMillisecond);

void run_suggest(benchmark::State& state, int bpm) {
  engine::Engine e(library(), 1);
  const auto current = track_at(bpm);
  size_t n = 0;
  for (auto _ : state) {
    e.reset_session();
    n = e.suggest(current).size();
  }
  state.counters["suggestions"] = static_cast<double>(n);
  state.counters["candidates"] =
      static_cast<double>(e.candidates(library()->tracks.find(current)->bpm()).size());
}

void BM_Suggest124Bpm(benchmark::State& state) {
  run_suggest(state, 124);
}
BENCHMARK(BM_Suggest124Bpm)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("median",
                        [](const std::vector<double>& v) {
                          std::vector<double> s = v;
                          std::sort(s.begin(), s.end());
                          return s[s.size() / 2];
                        })
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_SuggestWithoutTempo(benchmark::State& state) {
  run_suggest(state, 0);
}
BENCHMARK(BM_SuggestWithoutTempo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
