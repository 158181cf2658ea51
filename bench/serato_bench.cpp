// Loading a big Serato library the way the service does: 100,000 assets and 30,000 history
// rows, written once into a temporary folder. The floor to compare with is the sqlite3
// command-line tool reading the same asset rows.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "sources/engine_bridge.h"
#include "support/serato_fixture.h"

using namespace tulvex;

namespace {

const std::filesystem::path& database() {
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tulvex-serato-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "usb");
    std::ofstream(dir / "usb" / "database V2") << "x";
    testing::SeratoFixture f(dir / "master.sqlite");
    f.db().exec("BEGIN");
    f.location(1, (dir / "usb" / "database V2").string());
    f.location(2, (dir / "gone" / "database V2").string());
    f.space(1, "Serato Library");
    std::mt19937_64 rng(5);
    const char* keys[] = {"8A", "Am", "5B", "Fm", "12A", "C#m", "Bb", "10B"};
    const char* genres[] = {"House", "Deep House", "Techno", "Disco", "Hip-Hop", "Afro House"};
    std::vector<int64_t> crate_members;
    for (int i = 0; i < 100000; ++i) {
      // One in ten recordings has a second copy on the other drive.
      const int recording = i % 10 == 9 ? i - 1 : i;
      f.asset({.artist = "Artist " + std::to_string(recording % 20000),
               .title = "Title " + std::to_string(recording),
               .bpm = 80.0 + static_cast<double>(rng() % 9000) / 100.0,
               .key = keys[rng() % 8],
               .genre = genres[rng() % 6],
               .length_sec = 120 + static_cast<int64_t>(rng() % 400),
               .location_id = i % 10 == 9 ? 2 : 1,
               .spaces = {1}});
    }
    for (int c = 0; c < 400; ++c) {
      const auto id = f.container("Crate " + std::to_string(c));
      for (int k = 0; k < 50; ++k)
        f.member(id, 1 + static_cast<int64_t>(rng() % 100000), k);
    }
    double t = 1.6e9;
    int64_t session = 0;
    for (int i = 0; i < 30000; ++i) {
      if (i % 30 == 0) {
        t += 86400;
        session = f.session("Set", t, t + 7200);
      }
      const int n = static_cast<int>(rng() % 100000);
      t += 200;
      f.play({.session = session,
              .artist = "Artist " + std::to_string(n % 20000),
              .title = "Title " + std::to_string(n),
              .start = t,
              .end = t + 180});
    }
    f.db().exec("COMMIT");
    return dir / "master.sqlite";
  }();
  return path;
}

void BM_SeratoBuild(benchmark::State& state) {
  const auto& path = database();
  size_t tracks = 0;
  for (auto _ : state)
    tracks = sources::engine_bridge::build(path)->all_tracks().size();
  state.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(BM_SeratoBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sqlite3 tool reading the asset rows the reader reads: close to the floor.
void BM_Sqlite3ToolReadsAssets(benchmark::State& state) {
  const auto& path = database();
  const std::string cmd =
      "sqlite3 -readonly -list '" + path.string() +
      "' \"SELECT id, portable_id, location_id, file_size, artist, name, album, genre, label, "
      "key, bpm, length_sec, length_ms, dj_play_count, time_added, group_concat(sa.space_id) "
      "FROM asset LEFT JOIN space_asset sa ON sa.asset_id = asset.id "
      "WHERE type = 'audio' AND is_missing = 0 GROUP BY asset.id ORDER BY asset.id\" > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the sqlite3 tool is not available");
  }
}
BENCHMARK(BM_Sqlite3ToolReadsAssets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("TULVEX_BENCH_KEEP")) std::filesystem::remove_all(database().parent_path());
  return 0;
}
