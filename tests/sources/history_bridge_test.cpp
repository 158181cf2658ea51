/*
 * Exercises the Serato history bridge against databases built with SeratoFixture. It covers the
 * timing rules of Entry, opening the database read-only, and the NowPlaying poller. It also covers
 * the queries that list entries, sessions and transitions, and the history_check printout. Tests
 * that read through the bridge end with close_all().
 */
#include "sources/history_bridge.h"

#include <gtest/gtest.h>

#include <map>

#include <thread>

#include "sources/serato_adapter.h"
#include "support/serato_fixture.h"
#include "support/temp_dir.h"

using namespace tulvex::sources::history_bridge;
using tulvex::sources::serato_adapter::NotFoundError;
using tulvex::testing::SeratoFixture;
using tulvex::testing::TempDir;

// Traced from the table: duration is end minus start when the end is later, and 0 for a zero,
// negative, earlier or absent end. A real play needs played set and enough time on, so 200 s
// counts and 30 s does not.
TEST(HistoryEntry, DurationRealPlaysAndLiveness) {
  struct Case {
    int64_t start;
    std::optional<int64_t> end;
    bool played;
    int64_t length;
    int64_t duration;
    bool real;
  } cases[] = {
      {1000, 1200, true, 300, 200, true},      {1000, 1030, true, 300, 30, false},
      {1000, 0, true, 300, 0, false},          {1000, -5, true, 300, 0, false},
      {1000, std::nullopt, true, 0, 0, false}, {1000, 900, true, 300, 0, false},
      {1000, 1200, false, 300, 200, false},
  };
  for (const auto& c : cases) {
    Entry e;
    e.start_time = c.start;
    e.end_time = c.end;
    e.played = c.played;
    e.length_sec = c.length;
    EXPECT_EQ(e.duration(), c.duration);
    EXPECT_EQ(e.was_real(), c.real);
  }
  // For an open entry with no end and no length, is_live holds up to 1200 s after the start. With
  // a length of 300 it holds up to 20 s past that, 1320. Once an end exists it holds until just
  // before 20 s after it, so 1119 is live and 1120 is not.
  Entry open;
  open.start_time = 1000;
  EXPECT_TRUE(open.is_live(1000 + 1200));
  EXPECT_FALSE(open.is_live(1000 + 1201));  // no length, no end: 20 minutes at most
  open.length_sec = 300;
  EXPECT_TRUE(open.is_live(1000 + 320));
  EXPECT_FALSE(open.is_live(1000 + 321));
  open.end_time = 1100;
  EXPECT_TRUE(open.is_live(1119));
  EXPECT_FALSE(open.is_live(1120));
}

// A missing file raises the adapter's NotFoundError with a hint to pass the path. A 4096-byte junk
// file raises an exception naming the read-only failure and explaining that immutable mode is not
// used.
TEST(HistoryBridge, MissingAndUnreadableDatabases) {
  TempDir dir;
  const auto missing = dir.path() / "none.sqlite";
  try {
    open_resilient(missing);
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Serato history database not found at " + missing.string() +
                                         "\nPass the path explicitly if your install differs.");
  }
  const auto junk = dir.write("junk.sqlite", std::string(4096, 'z'));
  try {
    open_resilient(junk);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    const std::string msg = e.what();
    // rfind from position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(msg.rfind("Could not open the Serato history database read-only: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("Immutable mode is deliberately not used"), std::string::npos);
  }
}

// The fixture writes in WAL mode. The first poll primes on the row already present and reports
// nothing. A new row is reported once, and ending it later changes ended() and fresh() without a
// new report.
TEST(HistoryBridge, PollerReportsEachNewTrackOnce) {
  TempDir dir;
  SeratoFixture f(dir.path() / "master.sqlite", {.wal = true});
  const auto s = f.session("Live", 1000, std::nullopt);
  f.play({.session = s, .artist = "Already", .title = "Loaded", .start = 1000});
  NowPlaying np(f.path());
  EXPECT_FALSE(np.poll());  // primes on the track that was already loaded
  EXPECT_FALSE(np.poll());  // nothing changed
  // Gives file times a chance to move between the writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto next = f.play({.session = s, .artist = "New", .title = "One", .start = 1300});
  auto got = np.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, next);
  EXPECT_EQ(got->display(), "New - One");
  EXPECT_FALSE(np.poll());
  EXPECT_FALSE(np.ended(*got));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.end_play(next, 1600);
  EXPECT_FALSE(np.poll());  // the same newest row: not reported again
  EXPECT_TRUE(np.ended(*got));
  // fresh rereads the entry, picking up the end written after it was reported.
  EXPECT_EQ(np.fresh(*got).end_time, 1600);
  close_all();
}

// File times advance in coarse steps, so a track loaded right after a poll can leave them as
// they were: the poller still sees it.
TEST(HistoryBridge, APlayWrittenWithinTheSameFileTimeIsStillReported) {
  TempDir dir;
  SeratoFixture f(dir.path() / "master.sqlite", {.wal = true});
  const auto s = f.session("Live", 1000, std::nullopt);
  f.play({.session = s, .artist = "Already", .title = "Loaded", .start = 1000});
  NowPlaying np(f.path());
  EXPECT_FALSE(np.poll());
  // Records the write times of the database and its -wal and -shm files, then puts them back after
  // the new play, so only the database contents reveal the change.
  std::map<std::string, std::filesystem::file_time_type> times;
  for (const char* suffix : {"", "-wal", "-shm"})
    times[suffix] = std::filesystem::last_write_time(f.path().string() + suffix);
  const auto next = f.play({.session = s, .artist = "Quick", .title = "Load", .start = 1300});
  for (const auto& [suffix, t] : times)
    std::filesystem::last_write_time(f.path().string() + suffix, t);
  const auto got = np.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, next);
  close_all();
}

TEST(HistoryBridge, TransitionsSessionsAndMissingColumns) {
  TempDir dir;
  // Built without the deck and device columns. Plays: A twice (10 s, then 280 s), B for 300 s, C
  // starting 1000 s after B ended, and D loaded for 10 s but not played.
  SeratoFixture f(dir.path() / "master.sqlite", {.omit_history_columns = {"deck", "device"}});
  const auto s = f.session("One", 1000, 9000);
  f.play({.session = s, .artist = "A", .title = "a", .start = 1000, .end = 1010});
  f.play({.session = s, .artist = "A", .title = "a", .start = 1020, .end = 1300});
  f.play({.session = s, .artist = "B", .title = "b", .start = 1300, .end = 1600});
  f.play({.session = s, .artist = "C", .title = "c", .start = 2600, .end = 2900});  // 16 min on
  f.play({.session = s, .artist = "D", .title = "d", .start = 2950, .end = 2960, .played = false});
  const auto p = f.path();

  // The re-cue keeps the first load (10 s, not a real play); b -> c is 1300 s apart.
  EXPECT_EQ(transitions(p).size(), 0u);
  const auto loose = transitions(p, true, false);
  EXPECT_EQ(loose.size(), 1u);                         // a (10 s) is not a real play
  EXPECT_EQ(transitions(p, false, false).size(), 3u);  // a a, a b, c d (b c too far)
  const auto all = all_entries(p);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].deck, "");  // the column is missing: its default
  const auto summary = sessions(p);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].entries, 5);
  // D was loaded but not played, so 5 entries give 4 played.
  EXPECT_EQ(summary[0].played, 4);
  // recent lists the newest entry first.
  EXPECT_EQ(recent(p, 2).front().artist, "D");
  EXPECT_EQ(entry_by_id(all[2].id, p)->artist, "B");
  // An unknown id gives an empty result.
  EXPECT_FALSE(entry_by_id(999, p));

  // to_history_entry derives the duration from start and end, 300 s for B.
  const auto h = to_history_entry(all[2]);
  EXPECT_EQ(h.duration, 300);
  EXPECT_EQ(h.camelot, "8A");
  EXPECT_EQ(h.session_id, tulvex::trackmodel::LocalId(s));
  close_all();
}

// history_check prints its sections and returns 0; for a missing database it prints FAILED with
// the not-found message and returns 1. The one-hour session shows as 60 min, and B's 10 s play is
// marked skipped.
TEST(HistoryBridge, HistoryCheckPrintsItsSections) {
  TempDir dir;
  SeratoFixture f(dir.path() / "master.sqlite");
  const auto s = f.session("One", 1700000000, 1700003600);
  f.play({.session = s, .artist = "A", .title = "a", .start = 1700000000, .end = 1700000300});
  f.play({.session = s, .artist = "B", .title = "b", .start = 1700000300, .end = 1700000310});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(history_check(f.path()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("=== recent sessions ===\n  session    1  "), std::string::npos) << out;
  EXPECT_NE(out.find("    60 min    2 loaded,   2 played"), std::string::npos) << out;
  EXPECT_NE(out.find("deck 1  B - b" + std::string(41, ' ') + "124.0 8A     10s  (skipped)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("=== 0 real transitions (0 before collapsing re-cues) ==="),
            std::string::npos);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(history_check(dir.path() / "missing.sqlite"), 1);
  const std::string failed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(failed.find("\nFAILED: Serato history database not found at "), std::string::npos)
      << failed;
}
