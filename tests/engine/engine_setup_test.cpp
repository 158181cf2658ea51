/*
 * Tests the engine's setup from a built library. It covers crate weighting by size, the automatic
 * trust rules, which crates count as curated and the trust each track gets from them, and crate
 * entries resolved through merged ids. It also covers home crate choice, the crate listing, tempo
 * candidate windows, and running on when the learning store fails to load. Each test builds a
 * library with LibraryBuilder or directly, sometimes edits its crates in place, then constructs an
 * Engine and queries it.
 */
#include <gtest/gtest.h>

#include "engine/suggest.h"
#include "fake_store.h"
#include "support/library_builder.h"

using namespace tulvex::engine;
using namespace tulvex::trackmodel;
using tulvex::testing::FakeStore;
using tulvex::testing::LibraryBuilder;
using tulvex::testing::TrackRow;

namespace {

// Consecutive ids starting at from: ids(8, 1) is {8} and ids(1, 4) is {1, 2, 3, 4}.
std::vector<LocalId> ids(int from, int count) {
  std::vector<LocalId> out;
  for (int i = 0; i < count; ++i)
    out.emplace_back(from + i);
  return out;
}

// A playable track row with a fixed genre; the tempo, key and play count default to 124, 8A and 0.
TrackRow t(int id, double bpm = 124, std::string key = "8A", int64_t plays = 0) {
  return {id,
          "Artist " + std::to_string(id),
          "Title " + std::to_string(id),
          "House",
          bpm,
          std::move(key),
          plays};
}

}  // namespace

// The expected weights fit a straight fall from 1.0 at 60 entries to 0.25 at 500, flat beyond
// either end, and 0 for empty or negative sizes; 280 lies halfway and gets 0.625.
TEST(EngineSetup, CrateWeight) {
  struct Case {
    int64_t size;
    double weight;
  } cases[] = {{0, 0.0}, {-3, 0.0}, {1, 1.0}, {60, 1.0}, {280, 0.625}, {500, 0.25}, {2000, 0.25}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(Engine::crate_weight(c.size), c.weight) << c.size;
  EXPECT_GE(Engine::crate_weight(118), 0.9);  // full trust reaches 118 tracks
  EXPECT_LT(Engine::crate_weight(119), 0.9);
}

// Automatic trust needs a name with non-space text that is not one of the refused names, the crate
// kind, and 1 to 999 entries.
TEST(EngineSetup, AutomaticTrustTest) {
  struct Case {
    std::string name;
    size_t size;
    std::string kind;
    bool ok;
  } cases[] = {
      {"Warm Up", 10, "crate", true},       {"Lexicon Imports", 10, "crate", false},
      {"My SmartList", 10, "crate", false}, {"", 10, "crate", false},
      {" \t", 10, "crate", false},          {"Warm Up", 10, "folder", false},
      {"Warm Up", 999, "crate", true},      {"Warm Up", 1000, "crate", false},
      {"Warm Up", 0, "crate", false},
  };
  for (const auto& c : cases) {
    Crate crate = Crate::common(c.name, std::vector<LocalId>(c.size, LocalId(1)), c.kind);
    EXPECT_EQ(Engine::auto_ok(crate), c.ok) << "'" << c.name << "' " << c.size << " " << c.kind;
  }
}

TEST(EngineSetup, CuratedCratesAndTrust) {
  LibraryBuilder b;
  for (int i = 1; i <= 12; ++i)
    b.track(t(i));
  b.crate("Warm Up Copy", {1, 2, 3});
  b.crate("Warm Up", {3, 2, 1, 1});    // the same members: only this one stays (shorter name)
  b.crate("Lexicon Imports", {4, 5});  // never trusted automatically...
  b.crate("Lexicon Chosen", {6});      // ...unless the DJ chose it
  b.crate("Dump", std::vector<LocalId>(1000, LocalId(7)));  // too big to trust by itself
  b.crate("Ghosts", {900, 901});                            // no playable track
  b.crate("Big Set", ids(8, 1) /* plus 279 unknown entries below */);
  auto lib = b.build();
  // crates[3] is the fourth crate added, the chosen one, and crates[6] is the last, which gets 1
  // playable and 279 unknown entries; this relies on crates keeping the order they were added in.
  lib->crates[3]->choice = true;
  lib->crates[6]->track_ids = ids(8, 1);
  for (int i = 0; i < 279; ++i)
    lib->crates[6]->track_ids.emplace_back(1000 + i);

  Engine e(lib, 1);
  std::vector<std::string> names;
  for (const auto& c : e.curated())
    names.push_back(c->name);
  // The expected order follows falling entry counts: 280, 4 and 1.
  EXPECT_EQ(names, (std::vector<std::string>{"Big Set", "Warm Up", "Lexicon Chosen"}));
  EXPECT_DOUBLE_EQ(e.trust_of(1), 1.0);
  EXPECT_DOUBLE_EQ(e.trust_of(6), 1.0);
  EXPECT_DOUBLE_EQ(e.trust_of(8), 0.625);  // 280 entries, playable or not
  EXPECT_DOUBLE_EQ(e.trust_of(4), 0.0);
  EXPECT_DOUBLE_EQ(e.trust_of(7), 0.0);
  // Full trust covers tracks 1, 2 and 3 from the four-entry crate plus 6 from the chosen one,
  // which is four tracks. The curated crates cover those and track 8, which is five.
  EXPECT_EQ(e.full_trust_count(), 4u);
  EXPECT_EQ(e.describe(),
            "12 playable tracks \u00B7 12 never played (100%) \u00B7 3 curated crates covering 5 "
            "tracks (4 at full trust)");
}

TEST(EngineSetup, MergedSeratoCopiesCountInCrates) {
  Track kept;
  kept.serato_asset_id = 10;
  kept.artist = "A";
  kept.title = "T";
  kept.bpm = 124;
  kept.merged_asset_ids = {10, 11};
  Track other;
  other.serato_asset_id = 11;  // listed as a copy of 10 before, but a track of its own
  other.artist = "B";
  other.title = "U";
  other.merged_asset_ids = {11, 12};
  auto lib =
      std::make_shared<BridgedLibrary>(std::vector<TrackPtr>{make_track(kept), make_track(other)},
                                       CrateList{make_crate("Copies", {12, 99})});
  Engine e(lib, 1);
  // Crate entry 12 resolves through the second track's merged ids to 11. Entry 99 matches no track
  // and is dropped, and nothing maps to 10.
  EXPECT_DOUBLE_EQ(e.trust_of(11), 1.0);  // 12 was merged into 11
  EXPECT_DOUBLE_EQ(e.trust_of(10), 0.0);
  EXPECT_EQ(e.crate_members("Copies"), (std::set<LocalId>{11}));
  // An unknown crate name gives nullopt rather than an empty set.
  EXPECT_EQ(e.crate_members("Nope"), std::nullopt);
}

TEST(EngineSetup, HomeCratesAndCratesHolding) {
  LibraryBuilder b;
  for (int i = 1; i <= 4; ++i)
    b.track(t(i));
  b.crate("Longer Name", {1, 2});
  b.crate("Short", {1, 3});
  b.crate("Bigger", ids(1, 4));
  b.add_untrusted("Unsorted", {1});
  b.add_untrusted("Beatport Downloads", {1, 2, 3, 4});
  auto lib = b.build();
  // Pads the third crate with unknown ids, so it counts 104 entries while holding the same four
  // tracks.
  for (int i = 0; i < 100; ++i)
    lib->crates[2]->track_ids.emplace_back(500 + i);  // 104 entries
  Engine e(lib, 1);
  EXPECT_EQ(e.home_crate(*lib->tracks.find(1)), "Short");  // equally tight: shorter full name
  // Both the two-entry crate and the 104-entry one hold track 2, and the smaller crate wins.
  EXPECT_EQ(e.home_crate(*lib->tracks.find(2)), "Longer Name");
  EXPECT_EQ(e.home_crate(*lib->tracks.find(4)), "Bigger");
  // Crates the DJ would trust first (two-track crates are "other"), then by size.
  EXPECT_EQ(e.crates_holding(1), (std::vector<std::string>{"Bigger", "Unsorted", "Longer Name",
                                                           "Short", "Beatport Downloads"}));
  // An unknown track id gives an empty list.
  EXPECT_TRUE(e.crates_holding(77).empty());
}

TEST(EngineSetup, CrateList) {
  LibraryBuilder b;
  for (int i = 1; i <= 3; ++i)
    b.track(t(i));
  // The duplicate 1 counts once, so gamma reports 2 tracks.
  b.crate("gamma", {1, 1, 2});
  b.add_untrusted("Beta", {3});
  b.add_untrusted("alpha", {1, 2, 3});
  b.add_untrusted("Folder", {1}, "folder");
  b.add_untrusted("Empty", {77});
  auto lib = b.build();
  // all_crates[1] is the second crate added, Beta.
  lib->all_crates[1]->choice = false;
  Engine e(lib, 1);
  const auto rows = e.crate_list();
  // The folder and the crate holding only an unknown id are left out; the rest come sorted by
  // name, ignoring case.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "alpha");
  EXPECT_EQ(rows[0].tracks, 3);
  EXPECT_FALSE(rows[0].trusted);
  EXPECT_TRUE(rows[0].guess);
  EXPECT_EQ(rows[1].name, "Beta");
  EXPECT_EQ(rows[1].choice, false);
  EXPECT_FALSE(rows[1].guess);  // a single track is "other"
  EXPECT_EQ(rows[2].name, "gamma");
  EXPECT_EQ(rows[2].tracks, 2);
  EXPECT_TRUE(rows[2].trusted);
}

TEST(EngineSetup, CandidateWindows) {
  LibraryBuilder b;
  int id = 1;
  // Against 128, the same-tempo window keeps 112.0 to 144.9, the double window 240.0 to 272.5 and
  // the half window 60.0 to 68.9. The values just past each edge are left out.
  for (double bpm : {111.9, 112.0, 128.0, 144.9, 145.0, 100.0, 150.0, 239.9, 240.0, 272.5, 273.0,
                     59.9, 60.0, 68.9, 69.0})
    b.track(t(id++, bpm));
  b.track({99, "No", "Tempo", "House", std::nullopt, "8A"});
  Engine e(b.build(), 1);
  std::vector<double> got;
  for (const auto* track : e.candidates(128.0))
    got.push_back(*track->bpm());
  // The same-tempo window first, then double time, then half time; each by whole tempo.
  EXPECT_EQ(got, (std::vector<double>{112.0, 128.0, 144.9, 240.0, 272.5, 60.0, 68.9}));
  // With no tempo every track comes back, the tempo-less one included: 15 plus 1.
  EXPECT_EQ(e.candidates(std::nullopt).size(), 16u);
}

// A failed load prints one line, and the engine carries on without the store, with risk off and no
// ratings. A second engine on the same store, now loading, picks up its verdicts.
TEST(EngineSetup, UnreadableStoreIsReportedOnceAndIgnored) {
  auto store = std::make_shared<FakeStore>();
  store->fail_load = true;
  LibraryBuilder b;
  b.track(t(1));
  ::testing::internal::CaptureStdout();
  Engine e(b.build(), 1, store);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  (learning store didn't load, scoring without it: StoreError: database is "
            "locked)\n");
  EXPECT_FALSE(e.risk());
  EXPECT_TRUE(e.ratings().empty());

  store->fail_load = false;
  store->verdicts = {{"1", "yes"}};
  Engine ok(b.build(), 1, store);
  EXPECT_TRUE(ok.risk());
  EXPECT_EQ(ok.ratings().at("1"), "yes");
}
