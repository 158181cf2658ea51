/*
 * Tests BridgedLibrary's track map and lists, its summary report, HistoryEntry's key fallback,
 * drive_root's reading of Windows, UNC and Unix mount paths, and the live-drive split that drops
 * tracks whose drive is unattached or whose file is gone. Tracks come from one helper with a fixed
 * artist. The live-drive tests put real files in a TempDir so that an attached root exists on
 * disk, and one of them injects a clock to run out the time budget.
 */
#include "trackmodel/bridge_common.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace tulvex::trackmodel;
using tulvex::testing::TempDir;

namespace {

// Only the id, title and play count vary between tests. The play count feeds report's never-played
// figure.
TrackPtr track(LocalId id, std::string title, int64_t play_count = 0) {
  EngineTrack e{.id = id, .artist = "A", .title = std::move(title)};
  e.play_count = play_count;
  return make_track(std::move(e));
}

}  // namespace

TEST(BridgedLibrary, TrackMapAndLists) {
  auto a1 = track(1, "first");
  auto a2 = track(1, "second");
  auto b = track(2, "b");
  auto s_new = track("s:1", "stream");
  auto s_dup = track(2, "stream with a playable id");
  // s_dup shares id 2 with the playable track b, so the map must keep b while the streaming list
  // still holds s_dup: 3 playable plus 2 streaming makes the 5 of all_tracks_including_streaming.
  BridgedLibrary lib({a1, b, a2}, {make_crate("Set", {1, 2, 2})}, std::nullopt, 0,
                     std::vector<TrackPtr>{s_new, s_dup});

  EXPECT_EQ(lib.all_tracks().size(), 3u);  // both copies stay in the playable list
  // The keys are 1, 2 and s:1. a1 and a2 collapse into one entry, and s_dup's id 2 is already
  // taken.
  EXPECT_EQ(lib.tracks.size(), 3u);
  EXPECT_EQ(lib.tracks.find(1)->title(), "second");  // the later one wins
  EXPECT_EQ(lib.tracks.find(2)->title(), "b");       // streaming does not replace
  EXPECT_EQ(lib.tracks.find("s:1")->title(), "stream");
  EXPECT_EQ(lib.all_tracks_including_streaming().size(), 5u);
  EXPECT_EQ(lib.streaming_tracks().size(), 2u);
  ASSERT_EQ(lib.all_crates.size(), 1u);         // all crates default to the trusted ones
  EXPECT_EQ(lib.all_crates[0], lib.crates[0]);  // the same crate, shared
  EXPECT_EQ(lib.stick_history, nullptr);
  EXPECT_FALSE(lib.location_roots);

  // The third argument is the full crate list. When it is given, it is kept as passed, and the
  // trusted crate list stays as passed too, here empty.
  BridgedLibrary with_all({a1}, {}, CrateList{make_crate("X", {1})});
  EXPECT_TRUE(with_all.crates.empty());
  EXPECT_EQ(with_all.all_crates.size(), 1u);

  // A streaming track added after construction reaches both the map and the streaming list.
  lib.add_streaming_track(track("s:2", "live"));
  EXPECT_EQ(lib.tracks.find("s:2")->title(), "live");
  EXPECT_EQ(lib.all_tracks().size(), 3u);  // the playable list never changes
  EXPECT_EQ(lib.streaming_tracks().size(), 3u);
}

TEST(BridgedLibrary, ReportText) {
  EXPECT_EQ(BridgedLibrary({}, {}).report(), "0 tracks, 0 never played (0%), 0 crates");

  std::vector<TrackPtr> tracks;
  // Tracks 0 to 8019 are unplayed: 8020 of 12345 is 64.97%, shown as 65%, with thousands
  // separators on every count.
  for (int i = 0; i < 12345; ++i)
    tracks.push_back(track(i, "t", i < 8020 ? 0 : 3));
  CrateList crates(37, make_crate("c", {1, 2, 3}));
  // The fourth argument counts all offline tracks, including the 250 missing ones given last, so
  // the unattached line reads 1500 - 250 = 1,250.
  BridgedLibrary big(tracks, crates, std::nullopt, 1500, std::nullopt, 250);
  EXPECT_EQ(big.report(),
            "12,345 tracks, 8,020 never played (65%), 37 crates\n"
            "  (1,250 more on drives that aren't attached -- plug them in to use those)\n"
            "  (250 listed by your DJ software but not on the drive any more -- moved or "
            "deleted since)");

  // 1 of 8 never played is 12.5 %, which rounds to even.
  std::vector<TrackPtr> eight;
  for (int i = 0; i < 8; ++i)
    eight.push_back(track(i, "t", i == 0 ? 0 : 1));
  // Offline and missing are both 4, so there are no unattached tracks and only the missing line
  // follows.
  EXPECT_EQ(BridgedLibrary(eight, {}, std::nullopt, 4, std::nullopt, 4).report(),
            "8 tracks, 1 never played (12%), 0 crates\n"
            "  (4 listed by your DJ software but not on the drive any more -- moved or deleted "
            "since)");
}

TEST(HistoryEntry, CamelotFallsBackToTheStoredKey) {
  HistoryEntry h;
  h.artist = "A";
  h.title = "T";
  EXPECT_EQ(h.display(), "A - T");
  EXPECT_EQ(h.camelot_or_key(), "");
  h.key = "Am";
  EXPECT_EQ(h.camelot_or_key(), "8A");
  h.key = "8A";
  EXPECT_EQ(h.camelot_or_key(), "8A");
  h.camelot = "3B";
  EXPECT_EQ(h.camelot_or_key(), "3B");
}

TEST(DriveRoot, Paths) {
  struct Case {
    const char* path;
    const char* root;
  } cases[] = {
      {"D:\\Music\\x.mp3", "D:\\"},
      {"d:/Music/x.mp3", "D:\\"},
      {"\\\\nas\\music\\a.mp3", "\\\\nas\\music\\"},
      {"//nas/music/a.mp3", "\\\\nas\\music\\"},
      {"\\/nas\\music", "\\\\nas\\music\\"},
      {"/Volumes/USB/Music/x.mp3", "/Volumes/USB"},
      {"/Volumes/USB", "/Volumes/USB"},
      {"/Volumes//USB/x.mp3", "/Volumes/USB"},
      {"/media/dj/USB/Music/x.mp3", "/media/dj/USB"},
      {"/run/media/dj/USB/x.mp3", "/run/media/dj/USB"},
      {"/Users/dj/Music/x.mp3", "/"},
      {"/Volumes", "/"},
      {"D:", "/"},
      {"Music/x.mp3", "/"},
      {"", "/"},
  };
  // Drive letters are upper-cased with a backslash root, and UNC shares keep server and share
  // whichever slashes are used. /Volumes takes one more part, while /media and /run/media take
  // two. Anything else, including a bare "D:", falls back to "/".
  for (const auto& c : cases)
    EXPECT_EQ(detail::drive_root(c.path), c.root) << c.path;
}

namespace {

struct Item {
  int id;
  std::optional<std::string> path;
};
// The split functions read each item's path only through this accessor.
std::optional<std::string> path_of(const Item& i) {
  return i.path;
}
std::vector<int> ids(const std::vector<Item>& items) {
  std::vector<int> out;
  for (const auto& i : items)
    out.push_back(i.id);
  return out;
}

}  // namespace

TEST(LiveDriveSplit, DropsUnattachedAndMissingTracks) {
  TempDir dir;
  const std::string present = dir.write("Music/a.mp3").string();
  const std::string gone = (dir.path() / "Music/deleted.mp3").string();
  // Item 1 exists on disk. Items 2 and 6 sit on E:, which is not attached here. Item 3 lies under
  // the attached temporary root but is absent. Items 4 and 5 have no path and are kept.
  std::vector<Item> items = {{1, present}, {2, "E:\\Music\\b.mp3"}, {3, gone}, {4, std::nullopt},
                             {5, ""},      {6, "E:\\Music\\c.mp3"}};

  auto split = split_by_live_drive(items, path_of);
  EXPECT_EQ(ids(split.kept), (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(split.unattached, 2);
  EXPECT_EQ(split.missing, 1);

  auto filtered = filter_by_live_drive(items, path_of);
  EXPECT_EQ(ids(filtered.kept), (std::vector<int>{1, 4, 5}));
  // filter_by_live_drive folds both reasons into one count: 2 unattached + 1 missing = 3.
  EXPECT_EQ(filtered.offline, 3);

  // Not asked to check: everything stays.
  auto unchecked = split_by_live_drive(items, path_of, false);
  EXPECT_EQ(unchecked.kept.size(), items.size());
  EXPECT_EQ(unchecked.unattached + unchecked.missing, 0);
}

TEST(LiveDriveSplit, NoAttachedRootKeepsEverything) {
  std::vector<Item> items = {{1, "E:\\a.mp3"}, {2, "\\\\nas\\share\\b.mp3"}, {3, std::nullopt}};
  // Dropping needs at least one item on an attached root. With none, every item is kept and
  // nothing is counted.
  auto split = split_by_live_drive(items, path_of);
  EXPECT_EQ(ids(split.kept), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(split.unattached, 0);
  EXPECT_EQ(split.missing, 0);
}

TEST(LiveDriveSplit, WouldDropEverythingKeepsEverything) {
  TempDir dir;
  std::vector<Item> items = {{1, (dir.path() / "x.mp3").string()}, {2, "E:\\b.mp3"}};
  ::testing::internal::CaptureStdout();
  // Item 1's root is attached but its file is absent, and item 2's drive is unattached, so
  // checking would keep nothing. The split keeps all items instead and prints the note below to
  // stdout.
  auto split = split_by_live_drive(items, path_of);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ids(split.kept), (std::vector<int>{1, 2}));
  EXPECT_EQ(split.unattached, 0);
  EXPECT_EQ(split.missing, 0);
  EXPECT_EQ(out,
            "  (the attached-drive check would have left no tracks at all - keeping every track "
            "instead)\n");
}

TEST(LiveDriveSplit, BudgetKeepsTheRestUnchecked) {
  TempDir dir;
  const std::string present = dir.write("a.mp3").string();
  std::vector<Item> items = {
      {1, "E:\\1.mp3"}, {2, present}, {3, "E:\\3.mp3"}, {4, "E:\\4.mp3"}, {5, std::nullopt}};
  // The clock reads 0 at the start and for the first two tracks, then 6 seconds later.
  int reads = 0;
  const Clock clock = [&reads] { return reads++ < 3 ? 0.0 : 6.0; };
  // The fourth argument is the budget in seconds. Once the clock passes it, items 3 and 4 on E:
  // are kept without a check, and item 5, with no path, is kept anyway.
  auto split = split_by_live_drive(items, path_of, true, 5.0, clock);
  EXPECT_EQ(ids(split.kept), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(split.unattached, 1);  // only the track checked before the budget ran out
  EXPECT_EQ(split.missing, 0);
}
