// Reading rekordbox export databases the way the player-stick library does: every table of a
// made-up export of 3,000 tracks (a typical stick) and of 20,000 tracks (a big one), each
// walked whole. Prints the tracks parsed per second and the time to walk every table (genres,
// keys, artists, albums, tracks, playlists, history) of each export; the goal for 3,000
// tracks is under 10 ms in a release build. Then the players' library built from four such
// media (goal: under 100 ms). Medians of repeated runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "live/prolink_bridge.h"
#include "sources/rekordbox_pdb.h"
#include "support/pdb_builder.h"

namespace rb = tulvex::sources::rekordbox_pdb;
namespace pb = tulvex::testing::pdb;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

template <typename Fn>
double time_ms(int repeats, Fn&& fn) {
  std::vector<double> runs;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    fn();
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median_ms(std::move(runs));
}

size_t sink = 0;

// Every table, as a caller takes each map once per file.
size_t walk_everything(const rb::PDB& pdb) {
  size_t n = pdb.genres().size() + pdb.keys().size() + pdb.artists().size() + pdb.albums().size();
  n += pdb.tracks().size();
  for (const auto& p : pdb.playlists())
    n += p.track_ids.size();
  for (const auto& h : pdb.history())
    n += h.second.size();
  return n;
}

void run(const char* label, const pb::Library& library, int repeats) {
  const rb::PDB pdb(pb::synthetic_export(library));
  const size_t tracks = pdb.tracks().size();
  const double tracks_ms = time_ms(repeats, [&] { sink += pdb.tracks().size(); });
  const double walk_ms = time_ms(repeats, [&] { sink += walk_everything(pdb); });
  const double open_walk_ms = time_ms(repeats, [&] {
    const rb::PDB copy(pdb.data());  // the constructor copies the bytes as callers hand them over
    sink += walk_everything(copy);
  });
  std::printf("%s: %zu tracks, %zu pages of %u bytes (%.1f MiB)\n", label, tracks,
              pdb.data().size() / pdb.page_len(), pdb.page_len(),
              static_cast<double>(pdb.data().size()) / (1 << 20));
  std::printf("  tracks(): %.3f ms, %.2f million tracks per second\n", tracks_ms,
              static_cast<double>(tracks) / tracks_ms / 1000.0);
  std::printf("  every table walked: %.3f ms (%.3f ms with the PDB built from the bytes)\n",
              walk_ms, open_walk_ms);
}

}  // namespace

int main() {
  run("3,000-track export", pb::Library{.tracks = 3000}, 200);
  run("20,000-track export",
      pb::Library{.tracks = 20000,
                  .artists = 4000,
                  .albums = 2500,
                  .genres = 120,
                  .playlists = 300,
                  .playlist_entries = 60,
                  .history_playlists = 150},
      40);

  // The players' library over four media of about 3,000 tracks each (the goal: under 100 ms).
  namespace bridge = tulvex::live::prolink_bridge;
  bridge::StickMap sticks;
  for (int player = 1; player <= 4; ++player)
    sticks[bridge::StickKey{player, 3}] =
        pb::synthetic_export(pb::Library{.tracks = 2997 + player});
  size_t kept = 0;
  const double build_ms = time_ms(20, [&] { kept = bridge::build(sticks)->all_tracks().size(); });
  std::printf("players' library from four media of ~3,000 tracks: %.1f ms (%zu tracks kept)\n",
              build_ms, kept);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
