// The demo DJ's past: thirty-six nights played from the demo recordings (the tempo climbing
// through each night, transitions kept and pulled), and the crates their library grew.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "demo/demo_content_internal.h"
#include "platform/numtext.h"

namespace tulvex::demo::demo_content::internal {

namespace {

// --- past sets ---

struct Style {
  // Each pair is a genre and its weight in choose; the weights multiply into candidate weights, so
  // they need not sum to one.
  std::vector<std::pair<int, double>> genres;
  // The target tempo runs linearly from from_bpm at the first track to to_bpm at the last, and
  // only a from_bpm above 110 allows a planned problem track.
  double from_bpm, to_bpm;
  // Genres handed to rng_.pick for a wild pick, which pulled then drops with chance 0.6.
  std::vector<int> wild;  // where the DJ strays, and usually regrets it
};

// Used on three of every five nights, when k % 5 is 0, 1 or 2 in play_past_sets.
const Style kHouseNight{
    {{kDeepHouse, .2}, {kHouse, .35}, {kTechHouse, .25}, {kAfroHouse, .1}, {kNuDisco, .1}},
    117,
    128,
    {kHipHop, kHipHop, kHipHop, kRnb}};
// Used when k % 5 is 3, and every such night also becomes a gig crate.
const Style kTechnoNight{{{kMelodicTechno, .25}, {kTechno, .45}, {kTechHouse, .2}, {kTrance, .1}},
                         122,
                         136,
                         {kDrumBass, kDrumBass, kDubstep}};
// Used when k % 5 is 4; starting at 92 BPM, it never gets a planned problem track.
const Style kOpenFormat{{{kHipHop, .3},
                         {kRnb, .15},
                         {kReggaeton, .15},
                         {kFunk, .1},
                         {kDisco, .15},
                         {kSoul, .05},
                         {kHouse, .1}},
                        92,
                        124,
                        {kTechno}};

// "same", "relative", "+1", "-1", "+7", "2-step" or "clash", as learning names key moves.
std::string key_move(const Recording& a, const Recording& b) {
  // A missing key gives "?", which key_fit weights at 0.8, between a clash and a good move.
  if (!a.has_key || !b.has_key) return "?";
  // The step is b's distance from a on the twelve-place wheel; e.g. a at 3 and b at 10 gives 7
  // ("+7"), and b at 1 gives 10, read as two places below ("2-step").
  const int step = static_cast<int>(platform::floor_mod(int64_t{b.wheel - a.wheel}, int64_t{12}));
  if (step == 0) return a.minor == b.minor ? "same" : "relative";
  // Across modes only the same wheel place passes (as "relative"); any other step is a clash.
  if (a.minor != b.minor) return "clash";
  if (step == 1) return "+1";
  if (step == 11) return "-1";
  if (step == 7) return "+7";
  if (step == 2 || step == 10) return "2-step";
  return "clash";
}

// Turns the move into a choice weight, so a compatible follow-up (3.0) is twelve times likelier
// than a clashing one (0.25) of equal genre and love.
double key_fit(const Recording& a, const Recording& b) {
  const std::string m = key_move(a, b);
  if (m == "same" || m == "relative" || m == "+1" || m == "-1") return 3.0;
  if (m == "+7" || m == "2-step") return 1.0;
  if (m == "clash") return 0.25;
  return 0.8;
}

// E.g. target 124 and share 0.03 accept 120.28 to 127.72 BPM, by either the main or the
// alternative tempo.
bool near_tempo(const Recording& r, double target, double share) {
  const auto close = [&](const std::optional<double>& b) {
    return b && std::fabs(*b - target) <= target * share;
  };
  return close(r.bpm) || close(r.bpm_alt);
}

class SetWriter {
 public:
  // The genre index and the problem list are built once and reused for every night; each
  // recording's genre must be below kGenreCount to index by_genre_.
  SetWriter(Rng& rng, const std::vector<Recording>& recs, Content& out)
      : rng_(rng), recs_(recs), out_(out) {
    for (size_t i = 0; i < recs_.size(); ++i)
      by_genre_[static_cast<size_t>(recs_[i].genre)].push_back(i);
    for (size_t i = 0; i < recs_.size(); ++i)
      if (recs_[i].problem) problems_.push_back(i);
  }

  // One night: about two hours of loads, the tempo climbing from the style's first tempo to
  // its last. Answers the recordings that were played out (for the gig crate).
  std::vector<size_t> night(const Style& style, int64_t session, int64_t start) {
    // Per-night state is reset here; open_ was already reset at the end of the previous night.
    played_.clear();
    kept_.clear();
    t_ = start;
    deck_ = 1;
    prev_.reset();
    const int tracks = static_cast<int>(rng_.between(20, 30));
    // A problem track is planned with chance 0.8 on nights whose style starts above 110 BPM, at an
    // index drawn between 4 and tracks - 3.
    const int problem_at = rng_.chance(0.8) && style.from_bpm > 110
                               ? static_cast<int>(rng_.between(4, tracks - 3))
                               : -1;
    for (int i = 0; i < tracks; ++i) {
      // E.g. with 21 tracks, i = 10 gives pos 0.5, so a house night aims at 117 + 11 × 0.5 = 122.5
      // BPM, jittered by up to 1.5 either way.
      const double pos = tracks > 1 ? static_cast<double>(i) / (tracks - 1) : 0;
      const double target =
          style.from_bpm + (style.to_bpm - style.from_bpm) * pos + rng_.uniform(-1.5, 1.5);
      // Loaded, listened to in the headphones, never played out.
      if (prev_ && rng_.chance(0.03)) {
        // Seconds of 0 lets load pick a 5 to 25 s preview; the preview is marked not played and
        // counts as tried tonight.
        if (auto r = choose(style, target, start)) load(session, *r, false, 0);
      }
      std::optional<size_t> next;
      bool wild = false;
      if (i == problem_at && !problems_.empty()) {
        // The problem recording comes from the whole library, ignoring style and tempo; one
        // already tried tonight is dropped and an ordinary pick follows.
        next = problems_[static_cast<size_t>(rng_.below(static_cast<int64_t>(problems_.size())))];
        if (played_.count(*next)) next.reset();
      }
      // Wild picks need a track already playing and start from the fourth track, about one slot in
      // ten.
      if (!next && prev_ && i > 2 && rng_.chance(0.10)) {
        next = choose_in(rng_.pick(style.wild), start);
        wild = next.has_value();
      }
      if (!next) next = choose(style, target, start);
      // With nothing near the tempo in any of the style's genres the slot is skipped, so a night
      // can hold fewer plays than `tracks`.
      if (!next) continue;
      // The first track of a night is never pulled, since pulled compares against prev_.
      if (prev_ && pulled(*next, wild)) {
        // Pulled after a few seconds; something safer goes on instead.
        load(session, *next, true, rng_.between(8, 40));
        // choose skips problem recordings and everything tried tonight, the pulled one included,
        // so the replacement is an in-style pick.
        next = choose(style, target, start);
        if (!next) continue;
      } else if (prev_ && rng_.chance(0.02)) {
        // Re-cued: loaded, started, stopped, started again.
        load(session, *next, true, rng_.between(10, 30));
      }
      // After a re-cue, load has marked the recording tried, but play does not check played_, so
      // it is still played out.
      play(session, *next);
    }
    // The last track plays out.
    if (open_ >= 0)
      out_.plays[static_cast<size_t>(open_)].end =
          t_ + static_cast<int64_t>(rng_.between(150, 300));
    // Reset so the next night's first play does not close a row of this night.
    open_ = -1;
    return kept_;
  }

  // Scans every play written so far, not only this night's; it gives this night's end because
  // nights are written in time order.
  int64_t last_end() const {
    int64_t end = 0;
    for (const auto& p : out_.plays)
      if (p.end) end = std::max(end, *p.end);
    return end;
  }

 private:
  // Chance of pulling: 0.75 for a problem recording, 0.6 for a wild pick, otherwise 0.05 plus 0.10
  // for a key clash plus 0.15 for a tempo jump above 6 %; e.g. 124 to 132 BPM differs by 8 > 7.44,
  // giving 0.20.
  bool pulled(size_t next, bool wild) {
    const Recording& r = recs_[next];
    double p = 0.05;
    if (r.problem) {
      p = 0.75;
    } else if (wild) {
      p = 0.6;
    } else {
      const Recording& a = recs_[*prev_];
      if (key_move(a, r) == "clash") p += 0.10;
      if (a.bpm && r.bpm && std::fabs(*r.bpm - *a.bpm) > *a.bpm * 0.06) p += 0.15;
    }
    return rng_.chance(p);
  }

  // Widens the tempo window from 3 % to 6 % to 12 % and stops at the first width with any
  // candidate; weight is genre weight × love × key fit, e.g. 0.35 × 1 × 3.0 = 1.05 against 0.0875
  // for a clash. Recordings added at or after `before`, the night's start, are left out.
  std::optional<size_t> choose(const Style& style, double target, int64_t before) {
    for (double share : {0.03, 0.06, 0.12}) {
      std::vector<size_t> cands;
      std::vector<double> weights;
      for (const auto& [genre, gw] : style.genres) {
        for (size_t i : by_genre_[static_cast<size_t>(genre)]) {
          const Recording& r = recs_[i];
          if (r.problem || played_.count(i) || r.time_added >= before) continue;
          if (!near_tempo(r, target, share)) continue;
          cands.push_back(i);
          weights.push_back(gw * r.love * (prev_ ? key_fit(recs_[*prev_], r) : 1.0));
        }
      }
      if (!cands.empty()) return cands[rng_.weighted(weights)];
    }
    return std::nullopt;
  }

  // No tempo or problem filter, only the tried-tonight and added-before checks; a main tempo is
  // still required, and love alone weights the draw.
  std::optional<size_t> choose_in(int genre, int64_t before) {
    std::vector<size_t> cands;
    std::vector<double> weights;
    for (size_t i : by_genre_[static_cast<size_t>(genre)]) {
      const Recording& r = recs_[i];
      if (played_.count(i) || r.time_added >= before || !r.bpm) continue;
      cands.push_back(i);
      weights.push_back(r.love);
    }
    if (cands.empty()) return std::nullopt;
    return cands[rng_.weighted(weights)];
  }

  int64_t asset_for(size_t rec) {
    const Recording& r = recs_[rec];
    // Now and then the DJ plays from the stick.
    if (r.usb_asset && rng_.chance(0.3)) return *r.usb_asset;
    return r.asset;
  }

  // A load that ends within `seconds` (pulled, re-cued, or never played out).
  void load(int64_t session, size_t rec, bool played, int64_t seconds) {
    const int64_t asset = asset_for(rec);
    // Seconds of zero or less means a preview lasting 5 to 25 s.
    const int64_t stop = seconds > 0 ? seconds : rng_.between(5, 25);
    played_.insert(rec);  // tried tonight: not tried again
    // The row takes deck_, the deck the next play will use, while open_ is untouched, so the track
    // on the other deck keeps running.
    out_.plays.push_back(Play{.session = session,
                              .asset = asset,
                              .deck = std::to_string(deck_),
                              .start = t_,
                              .end = t_ + stop,
                              .played = played});
    // The clock moves past this load plus a 5 to 20 s gap.
    t_ += stop + rng_.between(5, 20);
  }

  // Played out on the other deck; the track before it stops once the mix is done.
  void play(int64_t session, size_t rec) {
    // The running track ends 15 to 60 s after the new one starts, the overlap of the mix.
    if (open_ >= 0) out_.plays[static_cast<size_t>(open_)].end = t_ + rng_.between(15, 60);
    out_.plays.push_back(Play{.session = session,
                              .asset = asset_for(rec),
                              .deck = std::to_string(deck_),
                              .start = t_,
                              .end = std::nullopt,
                              .played = true});
    // An index is kept rather than a reference, since later push_backs may reallocate out_.plays.
    open_ = static_cast<int64_t>(out_.plays.size()) - 1;
    played_.insert(rec);
    kept_.push_back(rec);
    prev_ = rec;
    // Time until the next load is 200 to 380 s, capped by the length less 40 s but never below 120
    // s; e.g. a 150 s track moves the clock 120 s, while a 600 s track leaves the draw as it is.
    const int64_t room = std::max<int64_t>(120, recs_[rec].length - 40);
    t_ += std::min<int64_t>(room, rng_.between(200, 380));
    // Alternates between decks 1 and 2.
    deck_ = 3 - deck_;
  }

  Rng& rng_;
  const std::vector<Recording>& recs_;
  Content& out_;
  // Indices into recs_, per genre, in library order.
  std::array<std::vector<size_t>, kGenreCount> by_genre_;
  std::vector<size_t> problems_;
  // Recordings tried tonight (previewed, pulled, re-cued or played), kept out of later picks this
  // night.
  std::set<size_t> played_;
  // Only played-out recordings, in play order, answered by night as the gig's list.
  std::vector<size_t> kept_;
  std::optional<size_t> prev_;
  int64_t t_ = 0;
  int deck_ = 1;
  int64_t open_ = -1;  // the play whose deck is still running
};

// --- crates ---

class CrateWriter {
 public:
  // Ids are each crate's 1-based position in out_.crates, so they stay matched only while every
  // crate goes through add.
  explicit CrateWriter(Content& out) : out_(out) {}
  // A folder is a crate without assets that others name as their parent.
  int64_t folder(const std::string& name, std::optional<int64_t> parent = std::nullopt) {
    return add(name, parent, {});
  }
  int64_t add(const std::string& name, std::optional<int64_t> parent, std::vector<int64_t> ids) {
    const int64_t id = static_cast<int64_t>(out_.crates.size()) + 1;
    out_.crates.push_back(
        Crate{.id = id, .name = name, .parent = parent, .assets = std::move(ids)});
    return id;
  }

 private:
  Content& out_;
};

// Up to `n` of the recordings that pass `keep`, drawn without repeats (by love), in draw
// order; the USB copy when `usb` and there is one.
template <class Keep>
std::vector<int64_t> sample(Rng& rng, const std::vector<Recording>& recs, size_t n, Keep keep,
                            bool usb = false) {
  std::vector<size_t> cands;
  std::vector<double> weights;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!keep(recs[i])) continue;
    cands.push_back(i);
    weights.push_back(recs[i].love);
  }
  std::vector<int64_t> out;
  // The drawn candidate and its weight are erased together to keep the vectors parallel; a pool
  // smaller than n yields all of it, an empty pool nothing.
  while (out.size() < n && !cands.empty()) {
    const size_t k = rng.weighted(weights);
    const Recording& r = recs[cands[k]];
    out.push_back(usb && r.usb_asset ? *r.usb_asset : r.asset);
    cands.erase(cands.begin() + static_cast<std::ptrdiff_t>(k));
    weights.erase(weights.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return out;
}

template <class Keep>
std::vector<int64_t> every(const std::vector<Recording>& recs, Keep keep) {
  std::vector<int64_t> out;
  for (const auto& r : recs)
    if (keep(r)) out.push_back(r.asset);
  return out;
}

int64_t year_of(int64_t t) {
  return civil_from_days(platform::floor_div(t, kDay)).y;
}

// Bounds are inclusive and only the main tempo counts; a recording without one never matches.
bool tempo_in(const Recording& r, double lo, double hi) {
  return r.bpm && *r.bpm >= lo && *r.bpm <= hi;
}

}  // namespace

std::vector<Gig> play_past_sets(Rng& rng, const std::vector<Recording>& recs, Content& out) {
  // Thirty-six nights from September to May, every week or so on a Friday or a Saturday; one
  // of them New Year's Eve.
  const int64_t first = days_from_civil(2024, 9, 6);
  std::vector<int64_t> days;
  // (15 × k) / 2 in integer arithmetic steps 0, 7, 15, 22 and so on, alternating 7 and 8 days, so
  // nights stay on two neighbouring weekdays.
  for (int k = 0; k < 36; ++k)
    days.push_back(first + (15 * k) / 2);
  for (const int64_t special : {days_from_civil(2024, 12, 31), days_from_civil(2025, 5, 17)}) {
    // Each special day replaces the nearest planned night; on a tie the earlier one is kept, since
    // only a strictly closer night moves best.
    size_t best = 0;
    for (size_t i = 1; i < days.size(); ++i)
      if (std::llabs(days[i] - special) < std::llabs(days[best] - special)) best = i;
    days[best] = special;
  }

  const std::vector<std::string> venues = {"Harbour Club", "Warehouse", "Lantern Bar",
                                           "Foundry",      "Rooftop",   "Basement"};
  std::vector<Gig> gigs;
  SetWriter writer(rng, recs, out);
  for (size_t k = 0; k < days.size(); ++k) {
    // Session ids are 1-based, and night() writes its plays under this id.
    const int64_t id = static_cast<int64_t>(k) + 1;
    // Midnight of the day plus 21 hours plus 0 to 90 whole minutes, in seconds.
    const int64_t start = days[k] * kDay + 21 * 3600 + rng.between(0, 90) * 60;
    const Style& style = k % 5 == 3 ? kTechnoNight : k % 5 == 4 ? kOpenFormat : kHouseNight;
    auto played = writer.night(style, id, start);
    out.sessions.push_back(
        Session{.id = id, .name = iso_date(days[k]), .start = start, .end = writer.last_end()});
    // Some nights were gigs the DJ kept a crate of, named the ways DJs name them.
    const Civil c = civil_from_days(days[k]);
    std::string name;
    if (c.m == 12 && c.d == 31) {
      name = "12-31";
    } else if (c.m == 5 && c.d == 17) {
      name = "5/17";
    } else if (k % 5 == 3 || k % 6 == 1) {
      // Venues rotate by the number of gigs named so far, not by night.
      const std::string& venue = venues[gigs.size() % venues.size()];
      // Every third gig from the second on gets the spelled-out month form; the others get the
      // bracketed ISO date.
      if (gigs.size() % 3 == 1)
        name = std::to_string(c.y) + " " + kMonths[c.m - 1] + " " + two(c.d) + " " + venue;
      else
        name = "[" + iso_date(days[k]) + "] " + venue;
    }
    // A night left without a name yields no gig, and its played list is dropped.
    if (!name.empty()) gigs.push_back(Gig{name, std::move(played)});
  }

  // Serato's own play counter: every row played out.
  std::map<int64_t, int64_t> counts;
  // Previews have played false and are not counted; pulled and re-cued loads are.
  for (const auto& p : out.plays)
    if (p.played) ++counts[p.asset];
  // An asset never played gets 0, since the map inserts a zero on lookup.
  for (auto& a : out.assets)
    a.play_count = counts[a.id];
  return gigs;
}

void make_crates(Rng& rng, const std::vector<Recording>& recs, const std::vector<Gig>& gigs,
                 Content& out) {
  // Crates are created in a fixed order that sets their ids and the order in which sample draws
  // from rng, so reordering changes both.
  CrateWriter c(out);
  const auto genre_is = [](std::initializer_list<int> gs) {
    return
        [gs](const Recording& r) { return std::find(gs.begin(), gs.end(), r.genre) != gs.end(); };
  };
  // Gig crates list each recording's main asset even where the night played its USB copy.
  const auto assets_of = [&](const std::vector<size_t>& idx) {
    std::vector<int64_t> ids;
    for (size_t i : idx)
      ids.push_back(recs[i].asset);
    return ids;
  };

  // Dated gigs: what was played, kept as a crate named after the night.
  const int64_t gigs_folder = c.folder("Gigs");
  for (const auto& gig : gigs) {
    // Only short names without a bracket, the two special-day names, sit at the top level; all
    // others go inside Gigs.
    const bool top = gig.name.find('[') == std::string::npos && gig.name.size() <= 5;
    c.add(gig.name, top ? std::nullopt : std::optional<int64_t>(gigs_folder),
          assets_of(gig.played));
  }

  // Genre buckets.
  c.add("Deep House", std::nullopt, every(recs, genre_is({kDeepHouse})));
  c.add("Tech House (2023)", std::nullopt, every(recs, [](const Recording& r) {
          return r.genre == kTechHouse && year_of(r.time_added) == 2023;
        }));
  c.add("Hip-Hop / R&B", std::nullopt, every(recs, genre_is({kHipHop, kRnb})));
  c.add("Drum & Bass", std::nullopt, every(recs, genre_is({kDrumBass})));
  c.add("Afro House", std::nullopt, every(recs, genre_is({kAfroHouse})));
  c.add("Techno", std::nullopt, every(recs, genre_is({kTechno, kMelodicTechno})));
  c.add("Nu Disco & Disco", std::nullopt, every(recs, genre_is({kNuDisco, kDisco})));
  c.add("Amapiano", std::nullopt, every(recs, genre_is({kAmapiano})));

  // Record-pool and store downloads.
  c.add("DJ City 2024", std::nullopt, every(recs, [](const Recording& r) {
          return r.source == kPool && year_of(r.time_added) == 2024;
        }));
  c.add("Beatport Top 100", std::nullopt, sample(rng, recs, 100, [](const Recording& r) {
          return r.source == kPurchased && (r.genre == kHouse || r.genre == kTechHouse ||
                                            r.genre == kTechno || r.genre == kAfroHouse);
        }));
  c.add("BPM Supreme Latin", std::nullopt, every(recs, genre_is({kReggaeton})));
  c.add("Record Pool Hits", std::nullopt,
        sample(rng, recs, 150, [](const Recording& r) { return r.source == kPool; }));

  // Tempo ranges.
  c.add("120-125", std::nullopt,
        every(recs, [](const Recording& r) { return tempo_in(r, 120, 125); }));
  c.add("90 - 100", std::nullopt,
        every(recs, [](const Recording& r) { return tempo_in(r, 90, 100); }));
  c.add("170-175", std::nullopt,
        every(recs, [](const Recording& r) { return tempo_in(r, 170, 175); }));

  // A crate that mirrors a folder on disk.
  c.add("Vinyl Rips", std::nullopt,
        every(recs, [](const Recording& r) { return r.source == kVinyl && !r.usb_only; }));

  // Hand-made sets, one of them in a folder and played from the stick.
  c.add("Warm Up Tools", std::nullopt, sample(rng, recs, 40, [](const Recording& r) {
          return (r.genre == kDeepHouse || r.genre == kNuDisco || r.genre == kAfroHouse) &&
                 tempo_in(r, 112, 120);
        }));
  c.add("Peak Time Weapons", std::nullopt, sample(rng, recs, 35, [](const Recording& r) {
          return (r.genre == kTechHouse || r.genre == kTechno) && tempo_in(r, 126, 132) &&
                 !r.problem;
        }));
  c.add("Sunrise Set", std::nullopt, sample(rng, recs, 25, genre_is({kMelodicTechno, kDeepHouse})));
  c.add("Wedding Floorfillers", std::nullopt,
        sample(rng, recs, 60, genre_is({kDisco, kFunk, kSoul, kHipHop, kRnb})));
  c.add("Closing Tracks", std::nullopt, sample(rng, recs, 20, [](const Recording& r) {
          return r.love > 1 && r.genre != kDrumBass;
        }));
  const int64_t sets = c.folder("Sets");
  c.add("Rooftop Sundowner", sets,
        sample(rng, recs, 30, genre_is({kAfroHouse, kAmapiano, kDeepHouse}), true));

  // Huge dumps.
  c.add("All Downloads", std::nullopt, every(recs, [](const Recording& r) {
          return r.source == kPool || r.source == kPromo || r.source == kDownloads;
        }));
  c.add("Laptop Backup", std::nullopt, every(recs, [](const Recording& r) {
          // Days times kDay gives seconds, the unit time_added is compared in.
          return r.time_added < days_from_civil(2023, 1, 1) * kDay;
        }));

  // Leftovers.
  c.add("Maybe", std::nullopt, sample(rng, recs, 2, [](const Recording&) { return true; }));
  c.add("To Sort", std::nullopt, every(recs, [](const Recording& r) {
          return r.source == kPromo || r.source == kDownloads;
        }));
}

}  // namespace tulvex::demo::demo_content::internal
