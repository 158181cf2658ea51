#include "engine/suggest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <thread>

#include "fake_store.h"
#include "support/library_builder.h"

using namespace tulvex::engine;
using namespace tulvex::trackmodel;
using tulvex::testing::FakeStore;
using tulvex::testing::LibraryBuilder;
using tulvex::testing::TrackRow;

namespace {

constexpr double kNow = 1.8e9;
constexpr double kDay = 86400;
constexpr double kJitter = 0.004;

// The base of a score from its parts, with no lean.
double base_of(const Parts& p) {
  return W_NOVELTY * p.novelty + W_HARMONIC * p.harmonic + W_TEMPO * p.tempo + W_GENRE * p.genre +
         W_TRUST * p.trust + W_FRESH * p.fresh;
}

// Score minus its base: what the set shape, controls and learning added (plus jitter).
double extra_of(const Suggestion& s) {
  return s.score - base_of(*s.parts);
}

struct Fixture {
  double now = kNow;
  std::shared_ptr<BridgedLibrary> lib;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::unique_ptr<Engine> engine;

  explicit Fixture(const LibraryBuilder& b, bool with_store = false, uint64_t seed = 7) {
    lib = b.build();
    engine =
        std::make_unique<Engine>(lib, seed, with_store ? store : nullptr, [this] { return now; });
  }
  const LibraryTrack& track(LocalId id) const { return *lib->tracks.find(id); }
  Suggestion score(LocalId cur, LocalId cand) {
    auto s = engine->score(track(cur), track(cand));
    EXPECT_TRUE(s) << cand.str();
    return s ? *s : Suggestion{};
  }
};

std::vector<LocalId> ids_of(const std::vector<Suggestion>& list) {
  std::vector<LocalId> out;
  for (const auto& s : list)
    out.push_back(s.track->id());
  return out;
}

}  // namespace

TEST(Score, WorkedExample) {
  LibraryBuilder b;
  b.track({1, "Kid A", "Opener", "tech house", 128, "8A", 4});
  b.track({2, "Nova Drift", "Low Tide", "deep house", 130, "9A", 0});
  std::vector<LocalId> warmup{2};
  for (int i = 0; i < 39; ++i)
    warmup.emplace_back(1000 + i);  // 40 entries in all
  b.crate("Friday Warmup", warmup);
  Fixture f(b);
  const Suggestion s = f.score(1, 2);
  EXPECT_GE(s.score, 0.8684 - 1e-12);
  EXPECT_LE(s.score, 0.8684 + kJitter + 1e-12);
  EXPECT_EQ(s.reason,
            "never played \u00B7 +1 on the wheel \u00B7 130 BPM \u00B7 Deep House "
            "\u00B7 from Friday Warmup");
  EXPECT_EQ(s.key_why, "+1 on the wheel");
  EXPECT_EQ(s.crate_why, "Friday Warmup");
  EXPECT_EQ(s.move_why, "");
  ASSERT_TRUE(s.parts);
  EXPECT_EQ(s.parts->novelty, 1.0);
  EXPECT_EQ(s.parts->harmonic, 0.92);
  EXPECT_EQ(s.parts->tempo, 1.0);
  EXPECT_EQ(s.parts->genre, 0.72);
  EXPECT_EQ(s.parts->trust, 1.0);
  EXPECT_EQ(s.parts->fresh, 0.0);
  EXPECT_EQ(s.track->id(), LocalId(2));
}

TEST(Score, GenreScoresAndClash) {
  LibraryBuilder b;
  b.track({1, "A", "a", "Deep House", 124, "8A"});
  struct Case {
    std::string genre;
    double score;
    std::string reason;  // the genre phrase
  } cases[] = {
      {" deep house ", 1.0, "Deep House"},       {"Tech House", 0.72, "Tech House"},
      {"deep  house", 0.72, "Deep  House"},      {"", 0.4, ""},
      {"hip-hop", 0.15, "Hip-Hop (genre jump)"}, {"r&b", 0.15, "R&B (genre jump)"},
  };
  int id = 10;
  for (const auto& c : cases)
    b.track({id++, "B", "b", c.genre, 124, "8A"});
  Fixture f(b);
  id = 10;
  for (const auto& c : cases) {
    const Suggestion s = f.score(1, id++);
    EXPECT_EQ(s.parts->genre, c.score) << c.genre;
    const std::string want = "never played \u00B7 same key \u00B7 124 BPM" +
                             (c.reason.empty() ? "" : " \u00B7 " + c.reason);
    EXPECT_EQ(s.reason, want);
    const double clash = c.score <= 0.2 ? -GENRE_CLASH_PENALTY : 0.0;
    EXPECT_NEAR(extra_of(s), clash + kJitter / 2, kJitter / 2 + 1e-12) << c.genre;
  }
  // The plain genre fields equal ignoring case, with a finer genre in front of them.
  LibraryBuilder d;
  d.track({1, "A", "a", "House", 124, "8A"});
  d.track({2, "B", "b", "house", 124, "8A"});
  Fixture g(d);
  std::get<EngineTrack>(g.lib->tracks.find(1)->record()).genre_detail = "Afro";
  std::get<EngineTrack>(g.lib->tracks.find(2)->record()).genre_detail = "Melodic";
  Engine fresh_engine(g.lib, 1);
  EXPECT_EQ(fresh_engine.score(g.track(1), g.track(2))->parts->genre, 0.55);
  // A lane makes its genres one.
  fresh_engine.set_controls({.lane = std::vector<std::string>{" AFRO", "melodic "}});
  EXPECT_EQ(fresh_engine.score(g.track(1), g.track(2))->parts->genre, 1.0);
}

TEST(Score, LeanLiftVerdictsAndShape) {
  LibraryBuilder b;
  b.track({1, "A", "cur", "House", 124, "8A", 5});
  b.track({2, "B", "up one", "House", 124, "9A", 0});
  b.track({3, "C", "faster", "House", 126, "8A", 2});
  b.track({4, "D", "slower", "House", 122, "7A", 0});
  Fixture f(b, true);
  f.store->verdicts = {{"2", "yes"}, {"4", "maybe"}};
  f.engine = std::make_unique<Engine>(f.lib, 1, f.store, [&f] { return f.now; });

  // Verdicts: yes adds 0.12 and says so; maybe adds 0.03.
  Suggestion yes = f.score(1, 2);
  EXPECT_NEAR(extra_of(yes), 0.12 + kJitter / 2, kJitter / 2 + 1e-12);
  EXPECT_EQ(yes.reason.rfind("you asked for it more often \u00B7 never played", 0), 0u);
  EXPECT_NEAR(extra_of(f.score(1, 4)), 0.03 + kJitter / 2, kJitter / 2 + 1e-12);

  // Lift: +1 on the wheel and a touch faster gain, a step down and slower lose.
  f.engine->set_controls({.lift = true});
  Suggestion up = f.score(1, 2);
  EXPECT_NEAR(extra_of(up), 0.12 + LIFT_KEY_UP + kJitter / 2, kJitter / 2 + 1e-12);
  EXPECT_EQ(up.reason.rfind("lifts the energy \u00B7 you asked for it more often", 0), 0u);
  Suggestion faster = f.score(1, 3);
  EXPECT_NEAR(extra_of(faster), LIFT_BPM_UP + kJitter / 2, kJitter / 2 + 1e-12);
  EXPECT_EQ(faster.reason.rfind("a touch faster \u00B7 played 2x", 0), 0u);
  EXPECT_NEAR(extra_of(f.score(1, 4)), 0.03 - LIFT_KEY_DOWN - LIFT_BPM_DOWN + kJitter / 2,
              kJitter / 2 + 1e-12);

  // Lean: +2 weighs novelty by the key fit and trusts crates less; -2 favours familiar tracks.
  struct LeanCase {
    int lean;
    LocalId cand;
  } leans[] = {{2, 2}, {1, 3}, {-1, 3}, {-2, 2}};
  for (const auto& c : leans) {
    f.engine->set_controls({.lean = c.lean});
    const Suggestion s = f.score(1, c.cand);
    const Parts& p = *s.parts;
    const double L = c.lean;
    double expect = W_NOVELTY * p.novelty + W_HARMONIC * p.harmonic + W_TEMPO * p.tempo +
                    W_GENRE * p.genre + W_TRUST * (1 - LEAN_TRUST * L) * p.trust +
                    W_FRESH * p.fresh;
    const double E = W_NOVELTY * LEAN_NOVELTY * L * p.novelty;
    expect += L > 0 ? E * p.harmonic : E;
    if (L < 0) expect += LEAN_FAMILIAR * (-L) * (1 - p.novelty);
    if (c.cand == LocalId(2)) expect += 0.12;
    EXPECT_NEAR(s.score, expect + kJitter / 2, kJitter / 2 + 1e-12) << "lean " << c.lean;
  }
}

TEST(Score, MonotonyAndMomentumAfterAStreak) {
  LibraryBuilder b;
  b.track({1, "A", "seven", "House", 124, "7A"});
  b.track({2, "B", "eight", "House", 124, "8A"});
  b.track({3, "C", "eight too", "House", 124, "8A"});
  b.track({4, "D", "eight again", "House", 124, "8A"});
  b.track({5, "E", "nine", "House", 124, "9A"});
  b.track({6, "F", "eight more", "House", 124, "8A"});
  b.track({7, "G", "no key", "House", 124, ""});
  Fixture f(b);
  for (int id : {1, 2, 3, 4})
    f.engine->mark_played(id);
  EXPECT_EQ(f.engine->streak(), 3);
  EXPECT_EQ(f.engine->drift(), 1);

  const Suggestion nine = f.score(4, 5);
  EXPECT_NEAR(extra_of(nine), MONOTONY_PENALTY / 2 + MOMENTUM_BONUS + kJitter / 2,
              kJitter / 2 + 1e-12);
  EXPECT_EQ(nine.reason.rfind("moves the set on (3 in 8A) \u00B7 never played", 0), 0u);
  EXPECT_EQ(nine.move_why, "moves the set on");
  EXPECT_NEAR(extra_of(f.score(4, 6)), -MONOTONY_PENALTY + kJitter / 2, kJitter / 2 + 1e-12);
  EXPECT_NEAR(extra_of(f.score(4, 7)), -MONOTONY_PENALTY + kJitter / 2, kJitter / 2 + 1e-12);
}

TEST(Score, LearnedRiskBoostAndCurve) {
  LibraryBuilder b;
  b.track({1, "A", "cur", "House", 124, "8A", 3});
  b.track({2, "B", "techno", "Techno", 124, "8A", 3});
  b.track({3, "C", "on the curve", "House", 125, "8A", 3});
  b.track({4, "D", "far off", "House", 112, "8A", 3});
  b.track({5, "E", "kept", "Deep House", 125, "8A", 3});
  Fixture f(b, true);
  f.store->risk.samples = 50;
  f.store->risk.base = 0.2;
  f.store->risk.by_genre_pair = {{"house>techno", 0.5}, {"house>deep house", 0.05}};
  for (int i = 0; i < 10; ++i)
    f.store->curve.points.push_back(125.0);
  f.store->curve.sessions = 6;
  f.engine = std::make_unique<Engine>(f.lib, 1, f.store, [&f] { return f.now; });
  f.engine->mark_played(1);

  const Suggestion techno = f.score(1, 2);
  // Full risk costs 0.14 on top of the genre clash; 124 BPM is 0.8 % off the curve's 125:
  // a fit of 0.92 gains 0.042.
  const double curve_gain = W_CURVE * (std::max(0.0, 1 - (1.0 / 125) / 0.1) - 0.5);
  EXPECT_NEAR(extra_of(techno), -W_RISK - GENRE_CLASH_PENALTY + curve_gain + kJitter / 2,
              kJitter / 2 + 1e-12);
  EXPECT_NE(techno.reason.find("right for this point in the set \u00B7 this genre jump usually "
                               "gets pulled"),
            std::string::npos)
      << techno.reason;
  EXPECT_NEAR(extra_of(f.score(1, 3)), W_CURVE * 0.5 + kJitter / 2, kJitter / 2 + 1e-12);
  EXPECT_NEAR(extra_of(f.score(1, 4)), -W_CURVE * 0.5 + kJitter / 2, kJitter / 2 + 1e-12);
  // A jump pulled far less often than usual gains: (0.2 - 0.05) / 0.2 of the full boost.
  const Suggestion kept = f.score(1, 5);
  EXPECT_NEAR(extra_of(kept), W_BOOST * 0.75 + W_CURVE * 0.5 + kJitter / 2, kJitter / 2 + 1e-12);
  EXPECT_NE(kept.reason.find("right for this point in the set \u00B7 this genre jump usually "
                             "gets kept"),
            std::string::npos)
      << kept.reason;
}

namespace {

// A deep library around 124 BPM: `count` tracks, all fitting the current one, each played
// once or twice (so none is go-to material).
LibraryBuilder deep_library(int count, std::string genre = "House") {
  LibraryBuilder b;
  b.track({1, "Current", "Now", genre, 124, "8A", 10});
  const char* keys[] = {"8A", "9A", "7A", "8B"};
  for (int i = 0; i < count; ++i) {
    const int id = 100 + i;
    b.track({id, "Artist " + std::to_string(id), "Title", genre, 124.0 + (i % 5) * 0.5, keys[i % 4],
             1 + i % 2});
  }
  return b;
}

}  // namespace

TEST(Suggest, UnknownCurrentTrackChangesNothing) {
  Fixture f(deep_library(10));
  EXPECT_TRUE(f.engine->suggest(424242).empty());
  EXPECT_TRUE(f.engine->played_tonight().empty());
}

TEST(Suggest, NeverSuggestsWhatWasPlayedTonightOrAnotherCopy) {
  LibraryBuilder b = deep_library(6);
  b.track({50, "Artist 101", "Title", "House", 124.5, "9A", 1});  // a second copy of 101
  b.track({51, "Other", "Copy", "House", 124, "8A", 0, std::nullopt, 303});
  b.track({52, "other", "COPY", "House", 124, "8A", 0, std::nullopt, 301});  // same bucket
  Fixture f(b);
  f.engine->mark_played(101);
  f.engine->mark_played(51);
  const auto list = f.engine->suggest(1, 20);
  const auto got = ids_of(list);
  for (LocalId blocked : {LocalId(1), LocalId(101), LocalId(50), LocalId(51), LocalId(52)})
    EXPECT_EQ(std::count(got.begin(), got.end(), blocked), 0) << blocked.str();
  f.engine->mark_played(101);
  EXPECT_EQ(f.engine->played_tonight(), (std::vector<LocalId>{101, 51, 1}));
}

TEST(Suggest, TracksSharingAnIdAreTreatedAlike) {
  // A library may hold two different tracks under one id: both take the trust, home crate and
  // verdict of that id, and once it is played neither is suggested.
  LibraryBuilder b;
  b.track({1, "Current", "Now", "House", 124, "8A", 10});
  b.track({5, "Early", "First Of Two", "House", 124, "9A"});
  b.track({2, "Other", "Track", "House", 124, "7A"});
  b.track({5, "Late", "Second Of Two", "House", 124, "9A"});
  b.crate("Set", {5, 2});
  Fixture f(b);
  EXPECT_EQ(f.engine->describe(),
            "4 playable tracks \u00B7 3 never played (75%) \u00B7 1 curated crates covering 2 "
            "tracks (2 at full trust)");
  const auto sharing = [&f] {
    f.engine->reset_session();
    std::vector<Suggestion> out;
    for (auto& s : f.engine->suggest(1, 10, false))
      if (s.track->id() == LocalId(5)) out.push_back(std::move(s));
    return out;
  };
  const auto both = sharing();
  ASSERT_EQ(both.size(), 2u);
  for (const auto& s : both) {
    EXPECT_EQ(s.parts->trust, 1.0) << s.track->artist();
    EXPECT_EQ(s.crate_why, "Set") << s.track->artist();
  }
  f.engine->set_rating("5", "yes");
  for (const auto& s : sharing())
    EXPECT_EQ(s.reason.rfind("you asked for it more often", 0), 0u) << s.track->artist();
  f.engine->set_rating("5", "no");
  EXPECT_TRUE(sharing().empty());
  f.engine->set_rating("5", "");
  EXPECT_EQ(sharing().size(), 2u);
  f.engine->reset_session();
  f.engine->mark_played(5);
  for (const auto& s : f.engine->suggest(1, 10, false))
    EXPECT_NE(s.track->id(), LocalId(5)) << s.track->artist();
}

TEST(Suggest, TempoWindowsDecideWhoIsScored) {
  LibraryBuilder b;
  b.track({1, "A", "cur", "House", 128, "8A"});
  b.track({2, "B", "too fast", "House", 150, "8A"});
  b.track({3, "C", "no tempo", "House", std::nullopt, "8A"});
  b.track({4, "D", "fits", "House", 129, "8A"});
  b.track({5, "E", "no tempo now", "House", std::nullopt, "9A"});
  Fixture f(b);
  EXPECT_EQ(ids_of(f.engine->suggest(1, 5)), (std::vector<LocalId>{4}));
  // Against a track without a tempo every playable track is scored, at tempo 0.35.
  const auto all = f.engine->suggest(5, 5, false);
  EXPECT_EQ(all.size(), 3u);  // 1 was played tonight
  for (const auto& s : all)
    EXPECT_EQ(s.parts->tempo, 0.35);
}

TEST(Suggest, CapsArtistsAndHomeCrate) {
  LibraryBuilder b;
  b.track({1, "Current", "Now", "House", 124, "8A"});
  // Six strong tracks in one crate and one key, two by the same artist; weaker ones elsewhere.
  for (int i = 0; i < 6; ++i)
    b.track({10 + i, i < 2 ? "Twin" : "Solo " + std::to_string(i), "t", "House", 124, "8A"});
  for (int i = 0; i < 6; ++i)
    b.track({20 + i, "Other " + std::to_string(i), "t", "Techno", 124, "2B", 6});
  b.crate("Home", {1, 10, 11, 12, 13, 14, 15});
  Fixture f(b);
  const auto list = f.engine->suggest(1, 5, false);
  ASSERT_EQ(list.size(), 5u);
  // The home-crate pick comes first; then the caps allow two per crate and per key in the
  // first pass, and the second pass fills with what is left.
  EXPECT_EQ(list[0].crate_why, "Home");
  std::map<std::string, int> artists;
  for (const auto& s : list)
    ++artists[s.track->artist()];
  for (const auto& [artist, n] : artists)
    EXPECT_EQ(n, 1) << artist;
  int home = 0;
  for (size_t i = 0; i < 4; ++i)
    home += list[i].crate_why == "Home";
  EXPECT_EQ(home, 2);

  // With only crate tracks left, the second pass fills past the caps.
  LibraryBuilder small;
  small.track({1, "Current", "Now", "House", 124, "8A"});
  for (int i = 0; i < 4; ++i)
    small.track({10 + i, "S" + std::to_string(i), "t", "House", 124, "8A"});
  small.crate("Home", {1, 10, 11, 12, 13});
  Fixture g(small);
  EXPECT_EQ(g.engine->suggest(1, 4, false).size(), 4u);
}

// One artist holds the first 1,500 places of the ranking: the picks for the other artists
// come from far below the few hundred places a suggestion ranks up front.
TEST(Suggest, PicksFromDeepInTheRanking) {
  LibraryBuilder b;
  b.track({1, "Current", "Now", "House", 128, "8A"});
  for (int i = 0; i < 1500; ++i)
    b.track({100 + i, "Crowd", "c" + std::to_string(i), "House", 128, "8A"});
  // Below every Crowd track (a key step costs 0.026), and apart from each other by their plays.
  const std::pair<int, int64_t> others[] = {{10, 0}, {11, 1}, {12, 3}, {13, 6}};
  for (const auto& [id, plays] : others)
    b.track({id, "Other " + std::to_string(id), "t", "House", 128, "9A", plays});
  Fixture f(b);
  const auto list = f.engine->suggest(1);
  // One Crowd track; the best two in 9A (the key cap); the third 9A track when the second
  // pass fills the last regular place; the most played one as the go-to.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].track->artist(), "Crowd");
  EXPECT_EQ(ids_of(list), (std::vector<LocalId>{list[0].track->id(), 10, 11, 12, 13}));
  EXPECT_TRUE(list[4].goto_);
  for (size_t i = 0; i + 2 < list.size(); ++i)
    EXPECT_GT(list[i].score, list[i + 1].score) << i;
}

TEST(Suggest, SpecialPlaceFollowsTheLean) {
  struct Case {
    int lean;
    bool wildcard;
  } cases[] = {{2, true}, {1, true}, {0, true}, {-1, false}, {-2, false}};
  for (const auto& c : cases) {
    Fixture f(deep_library(300));  // plays 1-3: no go-to material
    f.engine->set_controls({.lean = c.lean});
    const auto list = f.engine->suggest(1);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4].wildcard, c.wildcard) << "lean " << c.lean;
    const std::string tail = " \u00B7 wildcard";
    const bool marked =
        list[4].reason.size() > tail.size() &&
        list[4].reason.compare(list[4].reason.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_EQ(marked, c.wildcard);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_FALSE(list[i].wildcard);
  }
}

TEST(Suggest, GoToPlace) {
  LibraryBuilder b = deep_library(40);
  b.track({60, "Anthem Artist", "Anthem", "House", 124, "8A", 25});
  b.track({61, "Pulled Artist", "Pulled", "House", 124, "8A", 40});
  b.track({62, "Clash Artist", "Clash", "House", 124, "3B", 90});
  Fixture f(b, true);
  f.store->risk.samples = 50;
  f.store->risk.base = 0.2;
  f.store->risk.by_track = {{"61", 0.8}};
  f.engine = std::make_unique<Engine>(f.lib, 3, f.store, [&f] { return f.now; });
  const auto list = f.engine->suggest(1);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(list[4].goto_);
  EXPECT_EQ(list[4].track->id(), LocalId(60));
  EXPECT_EQ(list[4].move_why, "your go-to");
  EXPECT_EQ(list[4].reason.rfind("your go-to \u00B7 played 25x", 0), 0u);
  // Leaning towards new music there is no go-to.
  f.engine->set_controls({.lean = 1});
  const auto leaning = f.engine->suggest(100);
  for (const auto& s : leaning)
    EXPECT_FALSE(s.goto_);
}

TEST(Suggest, FreshPlace) {
  // Ten never-played tracks in trusted crates, in keys close to 8A, outscore the new one...
  LibraryBuilder b;
  b.track({1, "Current", "Now", "House", 124, "8A", 10});
  const char* keys[] = {"8A", "8B", "7A", "9A", "8A"};
  for (int i = 0; i < 10; ++i)
    b.track({100 + i, "Artist " + std::to_string(i), "t", "House", 124, keys[i % 5]});
  for (int i = 0; i < 5; ++i)
    b.crate("Set " + std::to_string(i), {100 + 2 * i, 101 + 2 * i});
  // ...which is never played, added 3 days ago, +1 on the wheel at the same tempo.
  b.track({70, "New Artist", "New", "House", 124, "9A", 0, kNow - 3 * kDay});
  Fixture f(b);
  const auto list = f.engine->suggest(1);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3].track->id(), LocalId(70));
  EXPECT_TRUE(list[3].fresh);
  EXPECT_NE(list[3].reason.find("added 3 days ago"), std::string::npos);

  Fixture familiar(b);
  familiar.engine->set_controls({.lean = -1});
  for (const auto& s : familiar.engine->suggest(1))
    EXPECT_FALSE(s.fresh);
}

TEST(Suggest, ControlsLimitWhatIsSuggested) {
  Fixture f(deep_library(20));
  f.engine->set_controls({.only_ids = std::unordered_set<LocalId>{}});
  EXPECT_TRUE(f.engine->suggest(1).empty());

  f.engine->set_controls({.only_ids = std::unordered_set<LocalId>{100, 101, 102}});
  auto only = ids_of(f.engine->suggest(1));
  std::sort(only.begin(), only.end());
  EXPECT_EQ(only, (std::vector<LocalId>{100, 101, 102}));

  f.engine->set_controls({.avoid_ids = std::unordered_set<LocalId>{100}});
  for (const auto& s : f.engine->suggest(1, 30))
    EXPECT_NE(s.track->id(), LocalId(100));

  f.engine->set_controls({});
  f.engine->set_rating("101", "no");
  for (const auto& s : f.engine->suggest(1, 30))
    EXPECT_NE(s.track->id(), LocalId(101));
  f.engine->set_rating("101", "");
  EXPECT_EQ(f.engine->ratings().count("101"), 0u);

  EXPECT_EQ(lean_from_json(nlohmann::json(1.9)), 1);
  EXPECT_EQ(lean_from_json(nlohmann::json("-2")), -2);
  EXPECT_EQ(lean_from_json(nlohmann::json(7)), 2);
  EXPECT_EQ(lean_from_json(nlohmann::json("lots")), 0);
  EXPECT_EQ(lean_from_json(nlohmann::json(nullptr)), 0);
  EXPECT_EQ(lean_from_json(nlohmann::json(true)), 1);
}

TEST(Suggest, SessionGaps) {
  Fixture f(deep_library(5));
  f.engine->mark_played(100);
  f.now += 50 * 60;  // a 45-minute break starts a new set, same night
  f.engine->mark_played(101);
  EXPECT_EQ(f.engine->played_tonight(), (std::vector<LocalId>{100, 101}));
  EXPECT_DOUBLE_EQ(f.engine->minutes_in(), 0.0);
  f.now += 30 * 60;
  EXPECT_DOUBLE_EQ(f.engine->minutes_in(), 30.0);
  f.now += 7 * 3600;  // a new night
  f.engine->mark_played(102);
  EXPECT_EQ(f.engine->played_tonight(), (std::vector<LocalId>{102}));
  f.engine->reset_session();
  EXPECT_TRUE(f.engine->played_tonight().empty());
  EXPECT_DOUBLE_EQ(f.engine->minutes_in(), 0.0);
}

TEST(Suggest, OneOfferCountsOneChoice) {
  Fixture f(deep_library(20), true);
  const auto list = f.engine->suggest(1, 5, true, "engine");
  ASSERT_EQ(f.store->offers.size(), 1u);
  EXPECT_EQ(f.store->offers[0].from, LocalId(1));
  EXPECT_EQ(f.store->offers[0].source, "engine");
  EXPECT_EQ(f.store->offers[0].ids, ids_of(list));
  EXPECT_TRUE(f.engine->note_play(list[1].track->id()));
  EXPECT_EQ(f.store->offers[0].chosen, list[1].track->id());
  EXPECT_FALSE(f.engine->note_play(list[2].track->id()));
  EXPECT_FALSE(f.engine->note_play(424242));

  // A store that fails to log never costs a suggestion.
  f.store->fail_log = true;
  EXPECT_EQ(f.engine->suggest(list[1].track->id()).size(), 5u);
  f.engine->note_choice(100);
}

TEST(Suggest, SameSeedSameList) {
  const auto run = [](uint64_t seed) {
    Fixture f(deep_library(400), false, seed);
    std::vector<std::string> out;
    for (const auto& s : f.engine->suggest(1))
      out.push_back(s.track->id().str() + s.reason);
    return out;
  };
  EXPECT_EQ(run(11), run(11));
}

TEST(Suggest, FileDatesArriveWhileSuggesting) {
  // The file-date filler writes dates from its own thread while suggestions are made.
  LibraryBuilder b;
  b.track({1, "Current", "Now", "House", 124, "8A", 10});
  b.track({2, "New", "Arrival", "House", 124, "9A"});
  for (int i = 0; i < 200; ++i)
    b.track({10 + i, "A" + std::to_string(i), "t", "House", 124, "1B"});
  Fixture f(b);
  std::thread filler([&f] {
    for (const auto& t : f.lib->all_tracks())
      t->set_added_at(kNow - 2 * kDay);
    f.lib->added_dates_changed();
  });
  for (int i = 0; i < 20; ++i) {
    f.engine->reset_session();
    f.engine->suggest(1);
  }
  filler.join();
  f.engine->reset_session();
  const auto list = f.engine->suggest(1);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].track->id(), LocalId(2));
  EXPECT_NE(list[0].reason.find("added 2 days ago"), std::string::npos) << list[0].reason;
  EXPECT_TRUE(list[0].fresh);
}
