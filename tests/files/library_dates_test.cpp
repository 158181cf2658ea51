/*
 * Checks how a track gets the date its file was added. detail::added_time picks a date from a
 * FileTimes record for a given system, and file_added reads real file times for a path.
 * fill_added_dates walks each track's candidate paths through a DateOf lookup, keeps the first
 * date found, and counts dated and recent tracks. The lookup here is a map-backed lambda that
 * records every path asked for, so the tests fix both the dates and the order of lookups; the last
 * test reads real files in a temporary folder.
 */
#include "files/library_dates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tulvex::files;
using tulvex::testing::TempDir;
using tulvex::trackmodel::EngineTrack;
using tulvex::trackmodel::make_track;
using tulvex::trackmodel::Track;
using tulvex::trackmodel::TrackPtr;

namespace {

// Seconds in a day; the recency cases step by whole days back or forward from kNow.
constexpr double kDay = 86400;
// A fixed clock handed to detail::fill_added_dates, so "recent" does not depend on when the test
// runs.
constexpr double kNow = 1'700'000'000;

// An EngineTrack with id 1 and an optional file path; added_at presets an earlier date, to show
// whether filling clears or keeps it.
TrackPtr file_track(std::optional<std::string> path, std::optional<double> added_at = {}) {
  EngineTrack e{.id = 1, .artist = "A", .title = "T", .file_path = std::move(path)};
  e.added_at = added_at;
  return make_track(std::move(e));
}

// A Track found only through its portable path and location id, so its candidates come from the
// roots and volumes passed in.
TrackPtr serato_track(std::string portable_id, int64_t location_id) {
  Track t;
  t.portable_id = std::move(portable_id);
  t.location_id = location_id;
  return make_track(std::move(t));
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(FileAdded, DateFromTheFileTimesOfEachSystem) {
  using detail::FileTimes;
  // FileTimes is brace-built as {regular, birth, change}. Birth wins on every system, and change
  // is used only on Windows when birth is missing. An exact 0 counts as no time, on either field,
  // while -5 (before 1970) is kept. A non-regular file has no date even with times.
  const struct {
    const char* what;
    FileTimes times;
    Os os;
    std::optional<double> expected;
  } cases[] = {
      {"birth time", {true, 100.5, 200}, Os::kLinux, 100.5},
      {"birth time on macOS", {true, 100.5, 200}, Os::kMac, 100.5},
      {"birth time on Windows", {true, 100.5, 200}, Os::kWindows, 100.5},
      {"no birth time", {true, std::nullopt, 200}, Os::kLinux, std::nullopt},
      {"no birth time on macOS", {true, std::nullopt, 200}, Os::kMac, std::nullopt},
      {"status change stands in on Windows", {true, std::nullopt, 200}, Os::kWindows, 200.0},
      {"time 0", {true, 0.0, 200}, Os::kLinux, std::nullopt},
      {"time 0 on Windows", {true, 0.0, 200}, Os::kWindows, std::nullopt},
      {"status change 0 on Windows", {true, std::nullopt, 0.0}, Os::kWindows, std::nullopt},
      {"before 1970", {true, -5.0, 200}, Os::kLinux, -5.0},
      {"not a regular file", {false, 100.5, 200}, Os::kWindows, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::added_time(c.times, c.os), c.expected) << c.what;
}

TEST(FileAdded, OnlyExistingRegularFilesHaveADate) {
  TempDir tmp;
  const double before = now_seconds();
  const std::string file = tmp.write("a.mp3", "x").string();
  const double after = now_seconds();
#if !defined(_WIN32)  // Wine can't make symbolic links
  fs::create_directory_symlink(tmp.path(), tmp.path() / "folder-link");
#endif

  // The NUL case names an existing file up to the NUL, so only refusing the whole string gives no
  // date.
  for (Os os : {Os::kLinux, Os::kWindows}) {
    EXPECT_EQ(file_added(tmp.path().string(), os), std::nullopt);
#if !defined(_WIN32)
    EXPECT_EQ(file_added((tmp.path() / "folder-link").string(), os), std::nullopt);
#endif
    EXPECT_EQ(file_added((tmp.path() / "missing.mp3").string(), os), std::nullopt);
    EXPECT_EQ(file_added("", os), std::nullopt);
    EXPECT_EQ(file_added(file + std::string("\0x", 2), os), std::nullopt);
  }
  // A file system without birth times gives none; with them, the file's creation.
  if (const auto born = file_added(file, Os::kLinux)) {
    // The one-second slack each way allows for file times rounded more coarsely than the clock
    // read here.
    EXPECT_GE(*born, before - 1);
    EXPECT_LE(*born, after + 1);
  }
  // Windows always has a date: the status-change time stands in.
  const auto on_windows = file_added(file, Os::kWindows);
  ASSERT_TRUE(on_windows);
  EXPECT_GE(*on_windows, before - 1);
  EXPECT_LE(*on_windows, after + 1);
}

// Trace with kNow fixed: recent, old, edge, future and on_volume get dates (dated 5). Of these, 29
// days ago, 5 days ahead and on_volume's 2 days count as recent (3), while 30 and 31 days do not.
// So recent means strictly under 30 days ago, future dates included.
TEST(FillAddedDates, FirstCandidateWithADateCountsAndRecentMeansUnderThirtyDays) {
  const std::map<std::string, double> dates = {
      {"/m/29d.mp3", kNow - 29 * kDay},
      {"/m/31d.mp3", kNow - 31 * kDay},
      {"/m/30d.mp3", kNow - 30 * kDay},
      {"/m/future.mp3", kNow + 5 * kDay},
      {"/Volumes/USB/Music/a.mp3", kNow - 2 * kDay},
      {"/Volumes/B/Music/a.mp3", 1.0},
  };
  std::vector<std::string> looked_up;
  // Records every path asked for, so the test can check that lookups stop at the first date.
  const detail::DateOf date_of = [&](const std::string& path) -> std::optional<double> {
    looked_up.push_back(path);
    const auto it = dates.find(path);
    return it == dates.end() ? std::nullopt : std::optional<double>(it->second);
  };

  const TrackPtr recent = file_track("/m/29d.mp3");
  // The file URL is turned into a path before the lookup, as /m/31d.mp3 in looked_up shows.
  const TrackPtr old = file_track("file:///m/31d.mp3");
  const TrackPtr edge = file_track("/m/30d.mp3");
  const TrackPtr future = file_track("/m/future.mp3");
  const TrackPtr gone = file_track("/m/gone.mp3", kNow);  // an earlier date is cleared
  const TrackPtr on_volume = serato_track("Music/a.mp3", 4);
  // The nullptr entry is skipped without a lookup and is not counted.
  const std::vector<TrackPtr> tracks = {recent, old, nullptr, edge, future, gone, on_volume};
  // Location 4's roots list a missing volume, then "/". Neither has the file, so the volumes
  // passed next are tried.
  const LocationRoots roots = {{4, {"/Volumes/Gone", "/"}}};

  // /Volumes/B holds an old date (1.0) but comes after /Volumes/USB, so it is never looked up.
  const AddedDates got =
      detail::fill_added_dates(tracks, roots, {"/Volumes/USB", "/Volumes/B"}, kNow, date_of);

  EXPECT_EQ(got, (AddedDates{.dated = 5, .recent = 3}));
  EXPECT_EQ(recent->added_at(), kNow - 29 * kDay);
  EXPECT_EQ(old->added_at(), kNow - 31 * kDay);
  EXPECT_EQ(edge->added_at(), kNow - 30 * kDay);
  EXPECT_EQ(future->added_at(), kNow + 5 * kDay);
  EXPECT_EQ(gone->added_at(), std::nullopt);
  EXPECT_EQ(on_volume->added_at(), kNow - 2 * kDay);  // the copy on the attached volume
  // One look per candidate, stopping at the first date.
  EXPECT_EQ(looked_up,
            (std::vector<std::string>{"/m/29d.mp3", "/m/31d.mp3", "/m/30d.mp3", "/m/future.mp3",
                                      "/m/gone.mp3", "/Volumes/Gone/Music/a.mp3", "/Music/a.mp3",
                                      "/Volumes/USB/Music/a.mp3"}));
  // added_dates_json writes the two counts under "dated" and "recent", in that order.
  EXPECT_EQ(added_dates_json(got).dump(), R"({"dated":5,"recent":3})");
}

// With no roots map, the portable-path track yields no candidates even though a volume is given,
// and the track without a file path yields none. DateOf is never called, and both counts stay
// zero.
TEST(FillAddedDates, WithoutRootsOnlyTheTracksOwnFilesAreRead) {
  std::vector<std::string> looked_up;
  const detail::DateOf date_of = [&](const std::string& path) -> std::optional<double> {
    looked_up.push_back(path);
    return std::nullopt;
  };
  const AddedDates got =
      detail::fill_added_dates({serato_track("Music/a.mp3", 1), file_track(std::nullopt)},
                               std::nullopt, {"/Volumes/USB"}, kNow, date_of);
  EXPECT_EQ(got, AddedDates{});
  EXPECT_TRUE(looked_up.empty());
}

TEST(FillAddedDates, ReadsTheFilesOnDisk) {
  TempDir tmp;
  const std::string file = tmp.write("Music/a.mp3", "x").string();
  const TrackPtr track = file_track(file);
  const TrackPtr missing = file_track((tmp.path() / "Music/gone.mp3").string(), kNow);
  // The DJ software's own date stands in for a file that tells none, and only then.
  EngineTrack known{
      .id = 2, .artist = "A", .title = "K", .file_path = (tmp.path() / "Music/gone.mp3").string()};
  // source_added_at is a fallback: it is used for the missing file and ignored while the file
  // gives a date.
  known.source_added_at = kNow - 40 * kDay;
  const TrackPtr sourced = make_track(std::move(known));
  EngineTrack both{.id = 3, .artist = "A", .title = "B", .file_path = file};
  both.source_added_at = kNow - 40 * kDay;
  const TrackPtr file_wins = make_track(std::move(both));

  // The two-argument fill_added_dates reads the real files and the real clock.
  const AddedDates got = fill_added_dates({track, missing, sourced, file_wins}, std::nullopt);

  const auto expected = file_added(file);
  EXPECT_EQ(track->added_at(), expected);
  EXPECT_EQ(missing->added_at(), std::nullopt);
  EXPECT_EQ(sourced->added_at(), kNow - 40 * kDay);
  EXPECT_EQ(file_wins->added_at(), expected ? expected : kNow - 40 * kDay);
  // The two tracks of the file are recent when the file system keeps birth times; the
  // DJ software's dates are old.
  const int64_t from_files = expected ? 2 : 0;
  EXPECT_EQ(got, (AddedDates{.dated = expected ? 3 : 2, .recent = from_files}));
}
