// Loading a big rekordbox library: 100,000 tracks, 300 playlists and 30,000 history rows,
// built once in a temporary folder as a plain SQLite database and as the same database
// encrypted the way rekordbox stores it. Prints the library build's CPU time on each and
// their ratio (the price of decryption and the page checks), best of three runs each.
// The drive check is off (connected_only false) so both builds do the same file-free work.
#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "platform/numtext.h"
#include "sources/rekordbox_bridge.h"
#include "support/rekordbox_fixture.h"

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

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("tulvex-rekordbox-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "plain.db";
  const fs::path encrypted = dir / "master.db";
  {
    testing::RekordboxFixture f(plain);
    f.exec("BEGIN");
    std::mt19937_64 rng(7);
    const char* keys[] = {"Am", "8A", "C", "F#m", "12B", "Ebm", "G", "5A"};
    const char* genres[] = {"House", "Deep House", "Techno", "Disco", "Hip-Hop", "Afro House"};
    for (int i = 1; i <= 100000; ++i)
      f.add_track({.id = std::to_string(100000000 + i),
                   .title = "Title " + std::to_string(i),
                   .artist = "Artist " + std::to_string(i % 20000),
                   .genre = genres[rng() % 6],
                   .key = keys[rng() % 8],
                   .bpm = 8000 + static_cast<int64_t>(rng() % 9000),
                   .length = 120 + static_cast<int64_t>(rng() % 400),
                   .path = "/Volumes/USB/Music/" + std::to_string(i) + ".mp3",
                   .ext_info = i % 50 == 0 ? R"({"StreamingInfo":{}})" : ""});
    for (int p = 0; p < 300; ++p) {
      const std::string id = std::to_string(5000 + p);
      f.add_playlist(id, "Playlist " + std::to_string(p));
      for (int k = 0; k < 100; ++k)
        f.add_to_playlist(id, std::to_string(100000001 + (rng() % 100000)), k);
    }
    for (int h = 0; h < 30000; ++h)
      f.add_history("h" + std::to_string(h / 25), std::to_string(100000001 + (rng() % 100000)),
                    testing::rekordbox_time(h * 240));
    f.exec("COMMIT");
    f.encrypt_to(encrypted);
  }

  size_t tracks = 0;
  const double plain_s = best_of_three([&] {
    SQLite::Database db(plain.string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA cache_size = -65536");  // as the reader sets it on encrypted libraries
    tracks = sources::rekordbox_bridge::detail::build_from(db, false)->all_tracks().size();
  });
  sources::rekordbox_bridge::build(false,
                                   encrypted);  // keys derived once, as a running service has them
  const double encrypted_s =
      best_of_three([&] { sources::rekordbox_bridge::build(false, encrypted); });

  std::printf("rekordbox library build, %zu tracks, 30,000 history rows (CPU, best of 3)\n",
              tracks);
  std::printf("  plain SQLite:         %s s\n", platform::format_fixed(plain_s, 3).c_str());
  std::printf("  encrypted (master.db): %s s\n", platform::format_fixed(encrypted_s, 3).c_str());
  std::printf("  ratio encrypted/plain: %s (goal: at most 1.5)\n",
              platform::format_fixed(encrypted_s / plain_s, 2).c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
