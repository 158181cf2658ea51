// What a DJ feels of the engine: how long a library takes to set up, and how long one
// suggestion takes on a 100,000-track library, with most of it in the tempo window or with
// every track scored. Also the engine's own memory per track, and how far a suggestion is from
// a bare pass over its candidates.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

void run_suggest(benchmark::State& state, int bpm, engine::Controls controls = {}) {
  engine::Engine e(library(), 1);
  e.set_controls(std::move(controls));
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

// With the lift on, every step of the scoring is taken (as with a lean, learning or a set
// curve), not only those of the usual case.
void BM_SuggestWithLift124Bpm(benchmark::State& state) {
  run_suggest(state, 124, engine::Controls{.lift = true});
}
BENCHMARK(BM_SuggestWithLift124Bpm)->Unit(benchmark::kMillisecond);

void BM_SuggestWithoutTempo(benchmark::State& state) {
  run_suggest(state, 0);
}
BENCHMARK(BM_SuggestWithoutTempo)->Unit(benchmark::kMillisecond);

// What scoring cannot go below: one pass over the same candidates that reads each one's tempo
// and key from flat arrays, computes a trivial score and keeps the best five. Printed with
// the median of suggest measured in the same run, and their ratio.
double bare_pass(const std::vector<double>& tempo, const std::vector<uint16_t>& key, double bpm,
                 uint16_t current_key) {
  std::array<double, 5> best;
  best.fill(-1e300);
  for (size_t i = 0; i < tempo.size(); ++i) {
    const double s = (key[i] == current_key ? 1.0 : 0.0) - std::fabs(tempo[i] - bpm);
    if (s <= best[4]) continue;
    size_t j = 4;
    for (; j > 0 && best[j - 1] < s; --j)
      best[j] = best[j - 1];
    best[j] = s;
  }
  return best[0] + best[4];
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1e3;
}

void run_against_bare_pass(benchmark::State& state, int bpm) {
  engine::Engine e(library(), 1);
  const auto current = track_at(bpm);
  const auto& track = *library()->tracks.find(current);
  // The bare pass's arrays, in candidate order.
  std::vector<double> tempo;
  std::vector<uint16_t> key;
  std::map<std::string, uint16_t> key_ids;
  for (const auto* t : e.candidates(track.bpm())) {
    tempo.push_back(t->bpm().value_or(0.0));
    key.push_back(
        key_ids.try_emplace(t->camelot(), static_cast<uint16_t>(key_ids.size())).first->second);
  }
  const uint16_t current_key =
      key_ids.try_emplace(track.camelot(), static_cast<uint16_t>(key_ids.size())).first->second;
  const double cur_bpm = track.bpm().value_or(0.0);
  std::vector<double> suggest_s, bare_s;
  double sink = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    e.reset_session();
    sink += static_cast<double>(e.suggest(current).size());
    const auto t1 = std::chrono::steady_clock::now();
    sink += bare_pass(tempo, key, cur_bpm, current_key);
    const auto t2 = std::chrono::steady_clock::now();
    suggest_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    bare_s.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  benchmark::DoNotOptimize(sink);
  const double suggest_ms = median_ms(suggest_s);
  const double bare_ms = median_ms(bare_s);
  state.counters["candidates"] = static_cast<double>(tempo.size());
  state.counters["suggest_median_ms"] = suggest_ms;
  state.counters["bare_pass_median_ms"] = bare_ms;
  state.counters["ratio"] = suggest_ms / bare_ms;
}

void BM_SuggestAgainstBarePass124Bpm(benchmark::State& state) {
  run_against_bare_pass(state, 124);
}
BENCHMARK(BM_SuggestAgainstBarePass124Bpm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SuggestAgainstBarePassWithoutTempo(benchmark::State& state) {
  run_against_bare_pass(state, 0);
}
BENCHMARK(BM_SuggestAgainstBarePassWithoutTempo)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
