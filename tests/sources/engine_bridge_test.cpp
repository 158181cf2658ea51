/*
 * Tests the bridge that turns a Serato-style database, written by SeratoFixture, into the library
 * the engine reads. observed_play_counts counts plays from raw history records. build reads the
 * database and keeps only tracks on attached drives, unless no drive can be matched. probe prints
 * a report and suggestions. The shared Fixture creates the database file for drive 1 only, so
 * location 1 counts as attached and location 2 as unattached.
 */
#include "sources/engine_bridge.h"

#include <gtest/gtest.h>

#include "platform/text_path.h"
#include "sources/history_bridge.h"
#include "support/serato_fixture.h"
#include "support/temp_dir.h"

using namespace tulvex::sources;
using engine_bridge::build;
using serato_adapter::HistoryRecord;
using tulvex::testing::SeratoFixture;
using tulvex::testing::TempDir;
using tulvex::trackmodel::LocalId;

namespace {

// Builds one history row; played defaults to true, so only the unplayed case needs to pass it.
HistoryRecord rec(int64_t id, int64_t session, std::string track, double start,
                  std::optional<double> end, bool played = true) {
  HistoryRecord r;
  r.history_id = id;
  r.session_id = session;
  r.track_id = std::move(track);
  r.start_time = start;
  r.end_time = end;
  r.played = played;
  return r;
}

}  // namespace

TEST(EngineBridge, ObservedPlayCounts) {
  // Trace: session 1 gives A once (its repeat follows itself), B is dropped as a 20 s pull, and
  // unplayed C is dropped. Session 2 is ordered by start, giving C at 10 and then A at 50, one
  // play each. Totals are A 2, C 1, and B is absent.
  const std::vector<HistoryRecord> history = {
      rec(1, 1, "A", 100, 400),
      rec(2, 1, "B", 400, 420),  // pulled after 20 s
      rec(3, 1, "A", 420, 800),  // A again right after: still one play
      rec(4, 1, "C", 800, std::nullopt, false),
      rec(6, 2, "A", 50, std::nullopt),  // another night
      rec(5, 2, "C", 10, 300),           // earlier in that session, listed later
  };
  const auto counts = engine_bridge::observed_play_counts(history);
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"A", 2}, {"C", 1}}));
}

namespace {

struct Fixture {
  TempDir dir;
  // Writing this file makes drive 1's database exist, which is what marks location 1 as attached;
  // usb2 is never created.
  std::filesystem::path drive1 = dir.write("usb1/_Serato_/database V2", "x");
  SeratoFixture f{dir.path() / "master.sqlite"};
  Fixture() {
    f.location(1, drive1.string());
    f.location(2, (dir.path() / "usb2/_Serato_/database V2").string());
    f.space(1, "Serato Library");
    // Space 3 marks streaming assets; the asset placed in it below is counted as streaming rather
    // than as a library track.
    f.space(3, "TIDAL");
  }
};

}  // namespace

TEST(EngineBridge, BuildsTheLibraryTheEngineReads) {
  Fixture x;
  auto& f = x.f;
  const auto a = f.asset({.artist = "Nova Drift",
                          .title = "Low Tide",
                          .bpm = 124,
                          .key = "8A",
                          .genre = "Deep House",
                          .location_id = 1,
                          .play_count = 40});
  // Same artist and title as a but on the unattached drive, so it merges into a instead of
  // counting as offline.
  const auto a2 = f.asset({.artist = "Nova Drift", .title = "Low Tide", .location_id = 2});
  const auto b =
      f.asset({.artist = "Kid A", .title = "Opener", .bpm = 128, .key = "9A", .location_id = 1});
  // The only asset left out for sitting on unattached location 2, which gives offline_tracks 1.
  f.asset({.artist = "Far", .title = "Away", .location_id = 2});
  f.asset({.artist = "Stream", .title = "Only", .location_id = 1, .spaces = {3}});
  const auto gig = f.container("[2024-05-17] Warehouse");
  f.member(gig, a2);  // a copy merged into the first track still counts
  f.member(gig, b);
  f.member(gig, a);
  const auto big = f.container("Deep House");
  f.member(big, a);
  const auto s = f.session("Friday", 1000, 5000);
  f.play({.session = s, .artist = "Nova Drift", .title = "Low Tide", .start = 1000, .end = 1300});
  f.play({.session = s, .artist = "Kid A", .title = "Opener", .start = 1300, .end = 1310});

  ::testing::internal::CaptureStdout();
  // With default arguments, play counts come from observed history and only dated-gig crates are
  // trusted.
  auto lib = build(f.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "  (1 streaming tracks: detectable when you play them, never suggested)\n");
  // The library holds only a and b: the streaming asset is kept apart, and Far - Away is left out.
  ASSERT_EQ(lib->all_tracks().size(), 2u);  // "Far - Away" sits on the unattached drive
  EXPECT_EQ(lib->offline_tracks, 1);
  EXPECT_EQ(lib->missing_tracks, 0);
  const auto low = lib->tracks.find(LocalId(a));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->play_count(), 1);  // observed, not Serato's 40
  EXPECT_EQ(low->crates(), (std::vector<std::string>{"[2024-05-17] Warehouse"}));
  EXPECT_EQ(lib->tracks.find(LocalId(b))->play_count(), 0);  // pulled after 10 s
  ASSERT_EQ(lib->crates.size(), 1u);                         // the genre crate is not trusted
  EXPECT_EQ(lib->all_crates.size(), 2u);
  EXPECT_EQ(lib->streaming_tracks().size(), 1u);
  ASSERT_TRUE(lib->location_roots);
  // Drives' roots and databases are held with forward slashes on every system.
  EXPECT_EQ(lib->location_roots->at(1).front(),
            tulvex::platform::generic_path_text(x.dir.path() / "usb1"));
  EXPECT_EQ(lib->location_dbs->at(2),
            tulvex::platform::generic_path_text(x.dir.path() / "usb2/_Serato_/database V2"));
  // b has no observed play, so one of two tracks is never played (50%).
  EXPECT_EQ(lib->report(),
            "2 tracks, 1 never played (50%), 1 crates\n"
            "  (1 more on drives that aren't attached -- plug them in to use those)");

  // With these flags the stored play count (40) and the genre crate are both used.
  auto trusting = build(f.path(), true, true, false);
  EXPECT_EQ(trusting->tracks.find(LocalId(a))->play_count(), 40);
  EXPECT_EQ(trusting->crates.size(), 2u);
}

TEST(EngineBridge, UnattachedDrivesKeepTheWholeLibrary) {
  TempDir dir;
  SeratoFixture f(dir.path() / "master.sqlite");
  // This path never exists, so no location matches an attached drive and the whole library is
  // kept.
  f.location(1, "/Volumes/Gone/_Serato_/database V2");
  f.asset({.artist = "A", .title = "a"});
  ::testing::internal::CaptureStdout();
  auto lib = build(f.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  (couldn't identify any connected drive -- keeping the whole library rather than "
            "showing you an empty one)\n");
  EXPECT_EQ(lib->all_tracks().size(), 1u);

  // A drive that is attached but holds none of the tracks.
  Fixture x;
  // Drive 1 is attached but the only track is on location 2, so the fallback keeps it and reports
  // no offline tracks.
  x.f.asset({.artist = "A", .title = "a", .location_id = 2});
  ::testing::internal::CaptureStdout();
  lib = build(x.f.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  (the drives holding your music aren't attached -- showing the whole library "
            "rather than nothing; plug them in to see what's actually playable)\n");
  EXPECT_EQ(lib->all_tracks().size(), 1u);
  EXPECT_EQ(lib->offline_tracks, 0);
}

TEST(EngineBridge, ProbePrintsTheReport) {
  Fixture x;
  auto& f = x.f;
  std::vector<int64_t> ids;
  const char* keys[] = {"8A", "9A", "7A", "8B"};
  // Twelve tracks with BPMs 124 to 126 and keys cycling through four values, all in the genre
  // crate and the first six in the dated gig crate.
  for (int i = 0; i < 12; ++i) {
    ids.push_back(f.asset({.artist = "Artist " + std::to_string(i),
                           .title = i == 0 ? "House Anthem" : "Track " + std::to_string(i),
                           .bpm = 124.0 + i % 3,
                           .key = keys[i % 4],
                           .genre = "House",
                           .location_id = 1}));
  }
  const auto gig = f.container("[2024-05-17] Warehouse");
  for (int i = 0; i < 6; ++i)
    f.member(gig, ids[i]);
  const auto genre = f.container("House");
  for (int64_t id : ids)
    f.member(genre, id);
  const auto s = f.session("Friday", 1000, 5000);
  f.play({.session = s, .artist = "Artist 1", .title = "Track 1", .start = 1000, .end = 1300});
  f.play({.session = s, .artist = "Artist 2", .title = "Track 2", .start = 1300, .end = 1600});
  // Track 1 plays twice with Track 2 between, so it counts 2; Track 2 counts 1. That gives 3
  // plays, max 2, and 10 of 12 never played (83%). The top track's 2 of 3 plays give the 66.7%
  // share.
  f.play({.session = s, .artist = "Artist 1", .title = "Track 1", .start = 1600, .end = 1900});

  ::testing::internal::CaptureStdout();
  // The query matches "House Anthem" regardless of case and word order, so Artist 0 is the seed
  // track.
  EXPECT_EQ(engine_bridge::probe({"HOUSE", "anthem"}, f.path()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string want_head =
      "12 tracks, 10 never played (83%), 1 crates\n"
      "\n"
      "--- crates ---\n"
      "  category          crates   tracks\n"
      "  genre                  1       12\n"
      "  dated_gig              1        6  <- trusted\n"
      "\n"
      "  1 crates the engine will trust:\n"
      "          6  [dated_gig] [2024-05-17] Warehouse\n"
      "\n"
      "--- play counts ---\n"
      "  from observed history: 2 tracks with 1+ plays\n"
      "  never played         : 10\n"
      "  total plays          : 3   max 2\n"
      "  top 5% share         : 66.7%   [original tuning measured 18.4%]\n"
      "\n"
      "--- engine ---\n"
      "  12 playable tracks \u00B7 10 never played (83%) \u00B7 1 curated crates covering 6 "
      "tracks (6 at full trust)\n"
      "\n"
      "  from: Artist 0 - House Anthem  (124.0 BPM, 8A)\n";
  EXPECT_EQ(out.substr(0, want_head.size()), want_head) << out;
  // Five suggestions: a numbered line with the score, then the reason.
  const std::string rest = out.substr(want_head.size());
  size_t lines = 0;
  for (char c : rest)
    lines += c == '\n';
  EXPECT_EQ(lines, 10u) << rest;
  EXPECT_EQ(rest.substr(0, 5), "   1.") << rest;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(engine_bridge::probe({"nothing", "here"}, f.path()), 0);
  const std::string none = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(none.find("\n  nothing matching 'nothing here'\n"), std::string::npos);

  ::testing::internal::CaptureStdout();
  // A missing database makes probe return 1; its output is captured only so it stays out of the
  // test log.
  EXPECT_EQ(engine_bridge::probe({}, x.dir.path() / "no.sqlite"), 1);
  ::testing::internal::GetCapturedStdout();
}
