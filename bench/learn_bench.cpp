// Learning runs at every library load over the whole play history (heavy users have
// 100,000+ rows): mining 200,000 entries and storing the models.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <unordered_map>

#include "engine/learn.h"
#include "engine/learn_store.h"

using namespace tulvex;

namespace {

// Deterministic history from seed 9: each 25 entries open a new session a day later, and starts
// advance 150 to 269 s apart. One entry in ten lasts 0 to 39 s (the rest 180), one in twenty is
// unplayed, and tempos fall between 118 and 133.
std::vector<engine::HistoryEntry> history(size_t n) {
  std::mt19937_64 rng(9);
  const char* genres[] = {"House", "Techno", "Deep House", "Disco", "Hip-Hop", "", "Trance"};
  std::vector<engine::HistoryEntry> out;
  out.reserve(n);
  double t = 1.6e9;
  int64_t session = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 25 == 0) {
      ++session;
      t += 86400;
    }
    engine::HistoryEntry e;
    e.session_id = session;
    e.start_time = (t += 150 + static_cast<double>(rng() % 120));
    e.duration = rng() % 10 == 0 ? static_cast<int64_t>(rng() % 40) : 180;
    e.played = rng() % 20 != 0;
    e.bpm = 118 + static_cast<double>(rng() % 1500) / 100.0;
    e.genre = genres[rng() % 7];
    e.camelot = std::to_string(1 + rng() % 12) + (rng() % 2 ? "A" : "B");
    // With ids from 1 to 20,000, 200,000 entries repeat each track about ten times.
    e.track_id = std::to_string(1 + rng() % 20000);
    e.artist = "Artist";
    e.title = e.track_id;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_Refresh200k(benchmark::State& state) {
  // History and store are prepared outside the timed loop, so only refresh is measured.
  const auto entries = history(200000);
  const auto path =
      std::filesystem::temp_directory_path() / ("tulvex-bench-" + std::to_string(getpid()) + ".db");
  engine::Store store(path, "serato");
  // Maps each entry to its numeric track id.
  const engine::Resolver resolve = [](const engine::HistoryEntry& e) {
    return std::optional<trackmodel::LocalId>(
        trackmodel::LocalId(static_cast<int64_t>(std::stoll(e.track_id))));
  };
  engine::RefreshSummary summary;
  for (auto _ : state)
    summary = engine::refresh(store, entries, resolve);
  // The counters hold the last iteration's summary.
  state.counters["samples"] = static_cast<double>(summary.risk_samples);
  state.counters["tracked"] = static_cast<double>(summary.tracked_tracks);
  store.close();
  // The empty suffix removes the database file itself; the other two remove SQLite's write-ahead
  // log files.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix);
}
BENCHMARK(BM_Refresh200k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
