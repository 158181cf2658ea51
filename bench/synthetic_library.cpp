/*
 * Builds a fake DJ library from a seed: tracks with tempo, key, genre, play count and added date,
 * then crates drawn over those tracks. Every value comes from one generator in a fixed order, so
 * reordering any draw changes the library a seed yields. The result holds the crates whose
 * is_curated() is true beside the full crate list.
 */
#include "synthetic_library.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "trackmodel/normalize.h"

namespace tulvex::bench {

using namespace trackmodel;

std::shared_ptr<BridgedLibrary> synthetic_library(size_t n, size_t crate_count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const char* styles[] = {
      "House",  "Deep House",        "Tech House", "Techno",  "Melodic Techno", "Afro House",
      "Disco",  "Nu Disco",          "Hip-Hop",    "R&B",     "Drum & Bass",    "Dubstep",
      "Trance", "Progressive House", "Garage",     "Amapiano"};
  // Each of the 16 styles gives itself plus 19 numbered variants, so there are 320 genre names.
  std::vector<std::string> genres;
  for (const char* s : styles) {
    genres.emplace_back(s);
    for (int v = 1; v < 20; ++v)
      genres.push_back(std::string(s) + " " + std::to_string(v));
  }
  const char* letters[] = {"A", "B"};
  std::normal_distribution<double> club(125.0, 3.0);
  std::uniform_real_distribution<double> wide(70.0, 180.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::geometric_distribution<int> plays(0.35);
  const double now = 1.8e9;

  std::vector<TrackPtr> tracks;
  tracks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // About 35% of tempos come from a normal around 125 and the rest are uniform over 70 to 180;
    // the clamp keeps every raw value in that range before genre-aware normalising.
    const double raw = unit(rng) < 0.35 ? club(rng) : wide(rng);
    const std::string& genre = genres[rng() % genres.size()];
    const auto tempo = normalize_bpm(std::clamp(raw, 70.0, 180.0), genre, 240);
    // Ids run 1..n, matching the crate ids below; the artist pool has n/4+1 names, so each artist
    // has about four tracks.
    EngineTrack e{.id = static_cast<int64_t>(i + 1),
                  .artist = "Artist " + std::to_string(rng() % (n / 4 + 1)),
                  .title = "Track " + std::to_string(i),
                  .genre = genre,
                  .bpm = unit(rng) < 0.97 ? tempo.bpm : std::nullopt,
                  .camelot = unit(rng) < 0.95 ? std::to_string(1 + rng() % 12) + letters[rng() % 2]
                                              : std::string(),
                  .duration_s = 120 + static_cast<int64_t>(rng() % 400)};
    e.bpm_alt = tempo.bpm_alt;
    e.bpm_ambiguous = tempo.ambiguous;
    // 60% of tracks have no plays and the rest draw a geometric count, which can also be 0.
    e.play_count = unit(rng) < 0.6 ? 0 : plays(rng);
    if (unit(rng) < 0.9) e.added_at = now - unit(rng) * 3 * 365 * 86400;
    tracks.push_back(make_track(std::move(e)));
  }

  CrateList crates;
  // Crate sizes are log-uniform: the exp of a uniform draw between ln 3 and ln 3000, truncated, so
  // small crates are as common per decade as large ones.
  std::uniform_real_distribution<double> log_size(std::log(3.0), std::log(3000.0));
  for (size_t c = 0; c < crate_count; ++c) {
    const auto size = static_cast<size_t>(std::exp(log_size(rng)));
    std::vector<LocalId> ids;
    ids.reserve(size);
    const size_t start = rng() % n;
    // Members step by 7 from a random start and wrap; with n = 100 and start 98 this gives 99,
    // then 6.
    for (size_t k = 0; k < size; ++k)
      ids.emplace_back(static_cast<int64_t>((start + k * 7) % n + 1));
    // For c = 10 this gives "[2024-02-10] Gig 10"; c % 5 == 1 reuses a genre name, and the rest
    // are "Set c".
    std::string name = c % 5 == 0 ? "[2024-0" + std::to_string(1 + c % 9) + "-1" +
                                        std::to_string(c % 10) + "] Gig " + std::to_string(c)
                       : c % 5 == 1 ? genres[c % genres.size()]
                                    : "Set " + std::to_string(c);
    crates.push_back(make_crate(std::move(name), std::move(ids)));
  }
  CrateList trusted;
  for (const auto& c : crates)
    if (c->is_curated()) trusted.push_back(c);
  return std::make_shared<BridgedLibrary>(std::move(tracks), std::move(trusted), std::move(crates));
}

}  // namespace tulvex::bench
