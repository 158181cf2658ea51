// Loading a big Serato library the way the service does: 100,000 assets and 30,000 history
// rows, written once into a temporary folder. The floor to compare with is the sqlite3
// command-line tool running the reader's asset query on the same database (its own process,
// so its CPU time is read from the finished child); a bare in-process scan of the same query
// is printed beside it. The ratios use CPU time, which a busy machine disturbs less than the
// wall clock.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

// The reader's asset query: what the sqlite3 tool and the bare scan run.
constexpr const char* kAssetQuery =
    "SELECT a.id, a.portable_id, a.location_id, a.file_size, a.artist, a.name, a.album, "
    "a.genre, a.label, a.key, a.bpm, a.length_sec, a.length_ms, a.dj_play_count, "
    "a.time_added, group_concat(sa.space_id) AS spaces FROM asset a "
    "LEFT JOIN space_asset sa ON sa.asset_id = a.id WHERE a.type = 'audio' "
    "AND a.is_missing = 0 GROUP BY a.id ORDER BY a.id";

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  const auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// One run of each contender, in CPU seconds.
double time_build(size_t* tracks = nullptr) {
  const double cpu = process_cpu_s();
  const size_t n = sources::engine_bridge::build(database())->all_tracks().size();
  const double spent = process_cpu_s() - cpu;
  if (tracks) *tracks = n;
  return spent;
}

// The sqlite3 tool printing the asset rows the reader reads: close to the floor. Negative
// when the tool is not there.
double time_tool() {
  const std::string cmd =
      "sqlite3 -readonly -list '" + database().string() + "' \"" + kAssetQuery + "\" > /dev/null";
  const double cpu = children_cpu_s();
  if (std::system(cmd.c_str()) != 0) return -1;
  return children_cpu_s() - cpu;
}

// The same query stepped through in this process, every column read as text.
double time_scan() {
  const double cpu = process_cpu_s();
  SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, kAssetQuery);
  size_t bytes = 0;
  while (q.executeStep())
    for (int i = 0; i < q.getColumnCount(); ++i)
      bytes += q.getColumn(i).getString().size();
  benchmark::DoNotOptimize(bytes);
  return process_cpu_s() - cpu;
}

void BM_SeratoBuild(benchmark::State& state) {
  database();
  size_t tracks = 0;
  for (auto _ : state)
    time_build(&tracks);
  state.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(BM_SeratoBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sqlite3ToolReadsAssets(benchmark::State& state) {
  database();
  for (auto _ : state) {
    if (time_tool() < 0) {
      state.SkipWithError("the sqlite3 tool is not available");
      return;
    }
  }
}
BENCHMARK(BM_Sqlite3ToolReadsAssets)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareScanReadsAssets(benchmark::State& state) {
  database();
  for (auto _ : state)
    time_scan();
}
BENCHMARK(BM_BareScanReadsAssets)->Unit(benchmark::kMillisecond)->Iterations(3);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of build, tool and scan back to back, so that a busy moment of the machine slows
// all three alike; the median of the rounds' ratios, and the median times.
void print_ratios(int rounds) {
  std::vector<double> build, tool, scan, to_tool, to_scan;
  for (int i = 0; i < rounds; ++i) {
    build.push_back(time_build());
    tool.push_back(time_tool());
    scan.push_back(time_scan());
    to_tool.push_back(build.back() / tool.back());
    to_scan.push_back(build.back() / scan.back());
  }
  std::printf("Serato build, CPU time, median of %d rounds: %.0f ms\n", rounds,
              median(build) * 1000);
  if (*std::min_element(tool.begin(), tool.end()) > 0) {
    std::printf("  sqlite3 tool, same asset query: %.0f ms; build / tool = %.2fx\n",
                median(tool) * 1000, median(to_tool));
  } else {
    std::printf("  (no sqlite3 tool to compare with)\n");
  }
  std::printf("  bare in-process scan, same query: %.0f ms; build / scan = %.2fx\n",
              median(scan) * 1000, median(to_scan));
}

}  // namespace

int main(int argc, char** argv) {
  // A chosen benchmark (as when profiling one) skips the comparison rounds.
  bool filtered = false;
  for (int i = 1; i < argc; ++i)
    filtered = filtered || std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!filtered) print_ratios(7);
  if (!std::getenv("TULVEX_BENCH_KEEP")) std::filesystem::remove_all(database().parent_path());
  return 0;
}
