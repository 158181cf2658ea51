// A big Mixxx library: 50,000 tracks, 100 crates of 100 and 800 nights of set logs (20,000
// plays), built once in a temporary folder with Mixxx's schema. Prints the CPU time of the
// library build, of the history read that learning takes, and the wall time of one live poll
// of the set logs (the service polls every 2 s while Mixxx writes the same file), each beside
// its goal. The drive check is off (connected_only false): the files are not there.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "platform/numtext.h"
#include "sources/mixxx_adapter.h"
#include "sources/mixxx_bridge.h"
#include "support/mixxx_fixture.h"

using namespace tulvex;
namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class F>
double best_of_three(F&& f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double start = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

void line(const char* what, double seconds, const char* goal) {
  std::printf("  %-34s %s s (goal: %s)\n", what, platform::format_fixed(seconds, 6).c_str(), goal);
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("tulvex-mixxx-bench-" + std::to_string(getpid()));
  const fs::path file = dir / "mixxxdb.sqlite";
  constexpr int kTracks = 50000;
  constexpr int kNights = 800;
  constexpr int kPlaysPerNight = 25;
  {
    testing::MixxxFixture f(file);
    f.exec("BEGIN");
    std::mt19937_64 rng(11);
    const char* keys[] = {"Am", "C#m", "Ebm", "1d", "8A", "F", "G", ""};
    const char* genres[] = {"House", "Deep House", "Techno", "Disco", "Hip-Hop", "Afro House"};
    for (int i = 1; i <= kTracks; ++i)
      f.add_track({.artist = "Artist " + std::to_string(i % 9000),
                   .title = "Title " + std::to_string(i),
                   .genre = genres[rng() % 6],
                   .bpm = 90 + static_cast<double>(rng() % 8000) / 100,
                   .key = keys[rng() % 8],
                   .key_id = static_cast<int64_t>(rng() % 25),
                   .duration = 120 + static_cast<double>(rng() % 400),
                   .path = "/home/dj/Music/" + std::to_string(i) + ".flac"});
    for (int c = 0; c < 100; ++c) {
      std::vector<int64_t> members;
      for (int k = 0; k < 100; ++k)
        members.push_back(1 + static_cast<int64_t>(rng() % kTracks));
      std::sort(members.begin(), members.end());
      members.erase(std::unique(members.begin(), members.end()), members.end());
      f.add_crate("Crate " + std::to_string(c), members);
    }
    double t = 1700000000;
    for (int n = 0; n < kNights; ++n) {
      const int64_t log = f.add_playlist("night " + std::to_string(n), 2);
      for (int p = 0; p < kPlaysPerNight; ++p)
        f.log_play(log, 1 + static_cast<int64_t>(rng() % kTracks), t += 240);
      t += 86400;
    }
    f.add_playlist("today", 2);  // this launch's set log, still empty
    f.exec("COMMIT");
  }

  size_t tracks = 0;
  const double build_s = best_of_three(
      [&] { tracks = sources::mixxx_bridge::build(false, file)->all_tracks().size(); });
  size_t plays = 0;
  const double history_s =
      best_of_three([&] { plays = sources::mixxx_bridge::history_for(file).size(); });
  // Polls while nothing changes, then polls that each find the play Mixxx just logged.
  sources::mixxx_adapter::NowPlaying np(file);
  np.poll();
  constexpr int kPolls = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPolls; ++i)
    np.poll();
  const double idle_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPolls;
  testing::MixxxFixture writer(file, testing::MixxxFixture::kOpen);
  const int64_t tonight = writer.add_playlist("tonight", 2);
  np.poll();
  double news_s = 0;
  for (int i = 0; i < kPolls; ++i) {
    writer.log_play(tonight, 1 + i, 1800000000.0 + 240 * i);
    start = std::chrono::steady_clock::now();
    if (!np.poll()) std::printf("  (a logged play was not found)\n");
    news_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  news_s /= kPolls;

  std::printf("Mixxx library of %zu tracks, %zu plays in %d set logs\n", tracks, plays, kNights);
  line("library build (CPU, best of 3)", build_s, "at most 2 s");
  line("history for learning (CPU, best of 3)", history_s, "at most 0.5 s");
  line("live poll, nothing new (wall)", idle_s, "at most 0.001 s");
  line("live poll finding a new play (wall)", news_s, "at most 0.02 s");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
