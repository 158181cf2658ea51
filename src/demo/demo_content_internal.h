// The parts of the demo content generator that its two halves share: the seeded draws, the
// genres, the recordings before they become assets, and a UTC calendar. demo_content.cpp
// makes the recordings and their assets; demo_sets.cpp plays the past sets and fills the
// crates. Not for use outside the generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "demo/demo_content.h"

namespace tulvex::demo::demo_content::internal {

// A seeded generator whose every draw is defined here (the standard distributions may differ
// between library versions; mt19937_64's output does not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  double unit() { return static_cast<double>(g_() >> 11) * 0x1.0p-53; }
  int64_t below(int64_t n) { return static_cast<int64_t>(g_() % static_cast<uint64_t>(n)); }
  int64_t between(int64_t lo, int64_t hi) { return lo + below(hi - lo + 1); }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(below(static_cast<int64_t>(v.size())))];
  }
  // An index drawn with the given weights (all >= 0, at least one > 0).
  size_t weighted(const std::vector<double>& weights) {
    double total = 0;
    for (double w : weights)
      total += w;
    double x = unit() * total;
    for (size_t i = 0; i < weights.size(); ++i) {
      if (x < weights[i]) return i;
      x -= weights[i];
    }
    return weights.size() - 1;
  }

 private:
  std::mt19937_64 g_;
};

// --- genres ---

enum GenreIndex : int {
  kHouse,
  kDeepHouse,
  kTechHouse,
  kTechno,
  kMelodicTechno,
  kAfroHouse,
  kNuDisco,
  kDisco,
  kDrumBass,
  kDubstep,
  kHipHop,
  kRnb,
  kReggaeton,
  kAmapiano,
  kDowntempo,
  kGarage,
  kTrance,
  kSoul,
  kFunk,
  kGenreCount
};

struct Genre {
  const char* name;
  double share;  // of the recordings
  double bpm_lo, bpm_hi;
  int len_lo, len_hi;  // seconds
  bool club;           // extended mixes and dubs rather than clean and intro edits
};

inline constexpr std::array<Genre, kGenreCount> kGenres = {{
    {"House", .16, 120, 126, 300, 480, true},
    {"Deep House", .10, 116, 122, 330, 480, true},
    {"Tech House", .11, 123, 128, 300, 420, true},
    {"Techno", .08, 128, 136, 330, 480, true},
    {"Melodic Techno", .04, 120, 124, 360, 480, true},
    {"Afro House", .05, 118, 123, 330, 450, true},
    {"Nu Disco", .05, 112, 120, 280, 400, true},
    {"Disco", .04, 110, 124, 200, 420, false},
    {"Drum & Bass", .05, 170, 176, 240, 360, true},
    {"Dubstep", .03, 138, 142, 200, 300, true},
    {"Hip-Hop", .08, 85, 98, 150, 260, false},
    {"R&B", .04, 68, 96, 170, 260, false},
    {"Reggaeton", .03, 88, 98, 160, 240, false},
    {"Amapiano", .03, 110, 114, 300, 420, true},
    {"Downtempo", .02, 85, 105, 200, 330, false},
    {"UK Garage", .03, 129, 134, 220, 330, true},
    {"Trance", .02, 134, 140, 360, 480, true},
    {"Soul", .02, 92, 112, 170, 280, false},
    {"Funk", .02, 98, 116, 180, 320, false},
}};

// --- calendar (UTC, no time zone: the content is the same everywhere) ---

inline constexpr int64_t kDay = 86400;
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);
struct Civil {
  int64_t y, m, d;
};
Civil civil_from_days(int64_t z);
// "07"
std::string two(int64_t n);
// "2024-09-06"
std::string iso_date(int64_t day);
extern const char* const kMonths[12];

// --- recordings ---

enum Source { kPool, kPurchased, kPromo, kVinyl, kDownloads };

struct Recording {
  int genre = 0;
  std::string artist, title, album, label;
  bool has_key = true;
  int wheel = 8;
  bool minor = true;
  std::optional<double> stored_bpm;
  std::optional<double> bpm;  // as the reader will normalise it
  std::optional<double> bpm_alt;
  int64_t length = 0;
  bool ms_only = false;  // length written only in milliseconds
  int64_t ms_extra = 0;
  Source source = kPurchased;
  int64_t time_added = 0;
  std::string ext;
  double love = 1;  // how readily the DJ reaches for it
  bool problem = false;
  bool usb_only = false;
  bool usb_copy = false;
  int64_t asset = 0;  // the computer's copy (the USB copy for USB-only recordings)
  std::optional<int64_t> usb_asset;
};

// A night the DJ kept a crate of: its name and the recordings played out, in order.
struct Gig {
  std::string name;
  std::vector<size_t> played;
};

// Thirty-six past nights into `out` (sessions and plays; the assets' play counts); answers the
// nights kept as gig crates. The recordings' asset ids must be set.
std::vector<Gig> play_past_sets(Rng& rng, const std::vector<Recording>& recs, Content& out);
// Every crate.
void make_crates(Rng& rng, const std::vector<Recording>& recs, const std::vector<Gig>& gigs,
                 Content& out);

}  // namespace tulvex::demo::demo_content::internal
