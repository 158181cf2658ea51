/*
 * Checks the Engine DJ bridge against libraries written with EngineDbFixture into a temporary
 * home. ScopedHome points the home folder at that directory, so build(), history_for(), probe()
 * and signature() called without a path find the computer library under Music/Engine Library, or
 * the unit cache under unit_cache(). Each fixture lives inside a block, so its lifetime ends
 * before the bridge reads the files. The tests then inspect the BridgedLibrary: tracks keyed by
 * source index and row id, all_crates against the trusted crates, play counts, and the
 * stick_history JSON built from hm.db.
 */
#include "sources/enginedj_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "platform/text_path.h"
#include "support/enginedj_fixture.h"
#include "support/portable.h"
#include "support/temp_dir.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::enginedj_bridge {
namespace {

using testing::EngineDbFixture;
using testing::ScopedHome;
using testing::TempDir;
using trackmodel::BridgedLibrary;
using trackmodel::LocalId;

// Runs the callable while gtest captures stdout and checks its return status, printing the output
// on a mismatch. It returns everything the callable printed, so tests can compare probe's text
// exactly.
std::string captured(const std::function<int()>& run, int expected_status) {
  ::testing::internal::CaptureStdout();
  const int status = run();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, expected_status) << out;
  return out;
}

// Looks a track up by its LocalId and throws when it is absent, so a wrong id fails the test with
// the id in the message. Returns the Engine view of the track.
const trackmodel::EngineTrack& track(const BridgedLibrary& lib, const std::string& id) {
  auto t = lib.tracks.find(LocalId(id));
  if (!t) throw std::runtime_error("no track " + id);
  return *t->engine();
}

// The computer's library, built from one schema: four local tracks (the files exist), one
// streaming track, a gig playlist inside a folder, a genre playlist, a playlist holding only
// the streaming track, and one history list.
struct ComputerLibrary {
  // Path of the main database, kept so tests can reopen it or snapshot its bytes.
  fs::path m;
  // Path of the history database, reopened by tests that rewrite the play log.
  fs::path hm;

  ComputerLibrary(TempDir& home, const std::string& schema) {
    const fs::path lib = home.path() / "Music/Engine Library";
    m = lib / "Database2/m.db";
    hm = lib / "Database2/hm.db";
    // The audio files must exist: build() with its default drive check leaves out tracks whose
    // file is gone, as a later test shows by deleting d.mp3.
    for (const char* f : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
      home.write(std::string("Music/Tracks/") + f, "audio");
    // The same five rows go into both databases, so the track ids the history log names (1 to 5)
    // match the main database.
    auto fill_tracks = [](EngineDbFixture& f) {
      // Track 1 is the one the release test inspects most. Key 0 must come out as 8B, and the
      // duration and tempo, not set here, as 300 s and 124. Paths are relative to the Engine
      // Library folder, so ../Tracks/a.mp3 resolves to Music/Tracks/a.mp3.
      f.add_track({.artist = "Ana", .title = "A", .key = 0, .path = "../Tracks/a.mp3"});
      f.add_track({.artist = "Ben", .title = "B", .key = 3, .path = "../Tracks/b.mp3"});
      f.add_track({.artist = "Cy", .title = "C", .path = "../Tracks/c.mp3"});
      f.add_track({.artist = "Di", .title = "D", .path = "../Tracks/d.mp3"});
      // Row 5 has a streaming source and no path, so it is listed among streaming_tracks and not
      // all_tracks.
      f.add_track({.artist = "Ed", .title = "E", .streaming_source = "beatport"});
    };
    {
      // The block ends this fixture's lifetime before hm.db is made.
      EngineDbFixture f(m, schema);
      fill_tracks(f);
      const auto gigs = f.add_playlist("Gigs");
      // A child of the Gigs folder. Its crate's full_name joins both titles with a slash, while
      // name keeps only its own title; the empty Gigs folder itself yields no crate.
      const auto night = f.add_playlist("[2024-05-17] Club Night", gigs);
      for (int64_t t : {1, 2, 3})
        f.add_to_playlist(night, t);
      // Holds tracks 1, 2 and 4. It is classed as a genre crate and is not trusted unless the DJ
      // says so.
      const auto deep = f.add_playlist("Deep House");
      for (int64_t t : {1, 2, 4})
        f.add_to_playlist(deep, t);
      // A playlist holding only the streaming track, which yields no crate.
      f.add_to_playlist(f.add_playlist("Streams"), 5);
    }
    EngineDbFixture h(hm, schema + testing::engine_history_tables());
    fill_tracks(h);
    // With an empty timezone and label, the list's stick history entry gets the label Engine DJ,
    // an empty tz, and the list id as its name.
    const auto list = h.add_history_list("", "");
    // A play runs until the next one starts, so the play at 1100 lasts 30 s. Plays at 1000, 1100,
    // 1130 and 1300 give track 1 two plays, tracks 2 and 3 one each, and track 4 none.
    h.add_play(list, 1, 1000);
    h.add_play(list, 2, 1100);  // on for 30 seconds only
    h.add_play(list, 1, 1130);
    h.add_play(list, 3, 1300);
  }
};

// Every Engine DJ release's schema, desktop and unit firmware, loads into the same library.
TEST(EngineDjBridge, ReadsALibraryOfEveryRelease) {
  // One SQL dump per Engine DJ release under the test data folder. An empty list means the data is
  // missing, not that the bridge passed.
  const auto dumps = testing::engine_schema_dumps();
  ASSERT_FALSE(dumps.empty()) << "no schema dumps under " << testing::testdata_dir();
  for (const auto& dump : dumps) {
    // Names the dump in any failure, since every dump runs the same checks.
    SCOPED_TRACE(dump.filename().string());
    TempDir home;
    ScopedHome scoped(home.path());
    ComputerLibrary made(home, testing::read_text(dump));
    const auto lib = build();

    // Worked out: 4 tracks, and only track 4 has no play, so 1 of 4 is 25%. "1 crates" counts the
    // trusted crates, not the two in all_crates.
    EXPECT_EQ(lib->report(), "4 tracks, 1 never played (25%), 1 crates");
    ASSERT_EQ(lib->all_tracks().size(), 4u);
    // An id is the source index, a colon, and the row id; the computer library is source 0.
    EXPECT_EQ(lib->all_tracks()[0]->id(), LocalId("0:1"));
    const auto& a = track(*lib, "0:1");
    EXPECT_EQ(a.camelot, "8B");
    EXPECT_EQ(a.duration_s, 300);
    EXPECT_EQ(a.bpm, 124.0);
    EXPECT_EQ(a.file_path, testing::native(home.path() / "Music/Tracks/a.mp3"));
    EXPECT_EQ(a.play_count, 2);
    // A track's crates list only trusted crates: track 1 also sits in Deep House, which is not
    // trusted by default.
    EXPECT_EQ(a.crates, std::vector<std::string>{"Gigs/[2024-05-17] Club Night"});
    EXPECT_EQ(track(*lib, "0:2").play_count, 1);
    EXPECT_EQ(track(*lib, "0:4").play_count, 0);
    EXPECT_TRUE(track(*lib, "0:4").crates.empty());
    ASSERT_EQ(lib->streaming_tracks().size(), 1u);
    EXPECT_EQ(lib->streaming_tracks()[0]->id(), LocalId("0:5"));

    // The empty folder and the playlist of streaming tracks only are no crates.
    ASSERT_EQ(lib->all_crates.size(), 2u);
    EXPECT_EQ(lib->all_crates[0]->full_name, "Gigs/[2024-05-17] Club Night");
    EXPECT_EQ(lib->all_crates[0]->name, "[2024-05-17] Club Night");
    EXPECT_EQ(lib->all_crates[0]->track_ids, (std::vector<LocalId>{"0:1", "0:2", "0:3"}));
    EXPECT_EQ(lib->all_crates[1]->category(), "genre");
    // Only the dated gig playlist is trusted by default, and crates holds the same object as
    // all_crates.
    ASSERT_EQ(lib->crates.size(), 1u);
    EXPECT_EQ(lib->crates[0], lib->all_crates[0]);

    // The 30-second play still counts, but is not a drive play.
    ASSERT_TRUE(lib->stick_history);
    const auto& sh = *lib->stick_history;
    EXPECT_EQ(sh["origin"], "engine");
    ASSERT_EQ(sh["lists"].size(), 1u);
    EXPECT_EQ(sh["lists"][0]["label"], "Engine DJ");
    EXPECT_EQ(sh["lists"][0]["name"], "1");
    EXPECT_EQ(sh["lists"][0]["tz"], "");
    // Four plays are logged and the 30-second one is left out, so index 1 is track 1's second
    // play, at 1130.
    ASSERT_EQ(sh["lists"][0]["plays"].size(), 3u);
    // Stick-history plays carry a track_id from make_track_id over artist, title and duration,
    // here 300 s.
    EXPECT_EQ(sh["lists"][0]["plays"][1],
              (nlohmann::ordered_json{{"track_id", trackmodel::make_track_id("Ana", "A", 300)},
                                      {"at", 1130},
                                      {"artist", "Ana"},
                                      {"title", "A"}}));
    // history_for returns all four plays, the short one included, whether it finds the library
    // itself or is given m.db.
    EXPECT_EQ(history_for().size(), 4u);
    EXPECT_EQ(history_for(made.m).size(), 4u);
  }
}

TEST(EngineDjBridge, AnEmptyMachineGivesAnEmptyLibrary) {
  TempDir home;
  ScopedHome scoped(home.path());
  const auto lib = build();
  EXPECT_EQ(lib->report(), "0 tracks, 0 never played (0%), 0 crates");
  EXPECT_TRUE(lib->all_crates.empty());
  EXPECT_EQ(lib->stick_history, nullptr);
  EXPECT_TRUE(history_for().empty());
  EXPECT_TRUE(unit_sources().empty());
  EXPECT_TRUE(signature().empty());
  // probe prints the report and the elapsed time in seconds, and returns 0 even for an empty
  // library.
  EXPECT_EQ(captured([] { return probe(std::nullopt); }, 0),
            "0 tracks, 0 never played (0%), 0 crates  (0.0s)\n");
}

// Naming a place explicitly turns absence into a NotFoundError: the unit cache before any drive
// was fetched, and a folder without a library. probe prints the same message and returns 1, while
// history_for just returns nothing.
TEST(EngineDjBridge, NamedPlacesWithoutALibraryAreErrors) {
  TempDir home;
  ScopedHome scoped(home.path());
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {unit_cache(), "no library has been fetched from an Engine unit yet"},
      {home.path() / "Music", "No Engine DJ library found at " + (home.path() / "Music").string()},
  };
  for (const auto& c : cases) {
    try {
      build(true, c.path);
      // Reached only if build did not throw.
      ADD_FAILURE() << c.path;
    } catch (const NotFoundError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(captured([&c] { return probe(c.path); }, 1), c.message + "\n");
    EXPECT_TRUE(history_for(c.path).empty());
  }
}

// A 2048-byte file that is not SQLite must not load, nor a database lacking the playlist tables.
// build is given the folder, and the OpenError must name m.db as platform::path_text writes it.
TEST(EngineDjBridge, ADamagedComputerLibraryFailsNamingTheFile) {
  TempDir home;
  ScopedHome scoped(home.path());
  // Named as the system writes paths, as a DJ would type them.
  const auto junk = testing::native_path(home.write("lib/Database2/m.db", std::string(2048, 'x')));
  const auto no_playlists = testing::native_path(home.path() / "other/m.db");
  { EngineDbFixture f(no_playlists, "CREATE TABLE Track (id INTEGER, title TEXT);"); }
  for (const auto& m : {junk, no_playlists}) {
    try {
      build(true, m.parent_path());
      ADD_FAILURE() << m;
    } catch (const OpenError& e) {
      EXPECT_NE(std::string(e.what()).find(platform::path_text(m)), std::string::npos) << e.what();
    }
  }
}

// Deleting d.mp3 counts track 4 as both offline and missing and adds a line to the report. It also
// takes the track out of the Deep House crate; build(false) skips the drive check and keeps all
// four.
TEST(EngineDjBridge, TracksWhoseFileIsGoneAreLeftOutOnRequest) {
  TempDir home;
  ScopedHome scoped(home.path());
  ComputerLibrary made(home, testing::small_engine_schema());
  fs::remove(home.path() / "Music/Tracks/d.mp3");
  const auto lib = build();
  EXPECT_EQ(lib->all_tracks().size(), 3u);
  EXPECT_EQ(lib->offline_tracks, 1);
  EXPECT_EQ(lib->missing_tracks, 1);
  EXPECT_NE(lib->report().find("1 listed by your DJ software but not on the drive any more"),
            std::string::npos);
  // The genre playlist keeps only its members that are still there.
  EXPECT_EQ(lib->all_crates[1]->track_ids, (std::vector<LocalId>{"0:1", "0:2"}));
  EXPECT_EQ(build(false)->all_tracks().size(), 4u);
}

TEST(EngineDjBridge, TheDjsTrustChoicesOverrideTheGuess) {
  TempDir home;
  ScopedHome scoped(home.path());
  ComputerLibrary made(home, testing::small_engine_schema());
  // Choices are made per source and keyed by full crate name: true trusts Deep House, false
  // distrusts the gig playlist.
  trackmodel::set_crate_choices(
      "engine", nlohmann::json{{"Deep House", true}, {"Gigs/[2024-05-17] Club Night", false}});
  const auto lib = build();
  // The choices outlive this test unless cleared. Clearing comes before the first assertion, which
  // could end the test early.
  trackmodel::clear_crate_choices();
  ASSERT_EQ(lib->crates.size(), 1u);
  EXPECT_EQ(lib->crates[0]->full_name, "Deep House");
  EXPECT_EQ(track(*lib, "0:4").crates, std::vector<std::string>{"Deep House"});
  // Track 3 was only in the gig playlist, which is no longer trusted.
  EXPECT_EQ(track(*lib, "0:3").crates, std::vector<std::string>{});
}

// Consecutive plays of one track add one to its play count but stay separate in the stick history.
TEST(EngineDjBridge, PlaysInARowOfTheSameTrackCountOnce) {
  TempDir home;
  ScopedHome scoped(home.path());
  ComputerLibrary made(home, testing::small_engine_schema());
  {
    // List 3 of the edge case: A at 100, A at 200, B at 300.
    EngineDbFixture h(made.hm, "");
    // With every play deleted, list 1 contributes nothing; list 3 is added with a UTC timezone.
    h.exec("DELETE FROM HistorylistEntity");
    h.exec("INSERT INTO Historylist (id, timezone) VALUES (3, 'UTC')");
    // Track 1's two back-to-back plays count once, and track 2 counts once, yet all three plays
    // stay in the list.
    h.add_play(3, 1, 100);
    h.add_play(3, 1, 200);
    h.add_play(3, 2, 300);
  }
  const auto lib = build();
  EXPECT_EQ(track(*lib, "0:1").play_count, 1);
  EXPECT_EQ(track(*lib, "0:2").play_count, 1);
  const auto& lists = (*lib->stick_history)["lists"];
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["name"], "3");
  EXPECT_EQ(lists[0]["tz"], "UTC");
  EXPECT_EQ(lists[0]["plays"].size(), 3u);
}

// Two drives of a unit, both holding a track with id 7; the first from a genuine unit schema.
class EngineDjUnitCache : public ::testing::Test {
 protected:
  // Writes two drives into the unit cache, each holding a track with id 7: USB from a real
  // firmware schema and SD from the small schema. It also adds an empty folder that must not count
  // as a drive.
  void SetUp() override {
    usb_ = unit_cache() / "Crate Box (USB 1)";
    sd_ = unit_cache() / "SD";
    const auto firmware = testing::testdata_dir() / "engine-schemas/firmware-4.3.4-m.db.sql";
    const std::string schema = testing::read_text(firmware);
    {
      EngineDbFixture f(usb_ / "m.db", schema);
      // Fixed id 7 on both drives; the next USB track gets 8, the max_id later seen in the
      // signature.
      f.add_track({.id = 7, .artist = "Ana", .title = "Shared", .path = "../Music/s.mp3"});
      f.add_track({.artist = "Ben", .title = "Only USB", .path = "../Music/u.mp3"});
      f.add_to_playlist(f.add_playlist("Warm-up"), 7);
    }
    {
      // The drive's history has two lists. One has no label and is shown under the drive's own
      // label; the other is labelled Backup Stick.
      EngineDbFixture h(usb_ / "hm.db", schema + testing::engine_history_tables());
      h.add_track({.id = 7, .artist = "Ana", .title = "Shared", .path = "../Music/s.mp3"});
      const auto own = h.add_history_list("Europe/Berlin", "");
      h.add_play(own, 7, 5000);
      const auto other = h.add_history_list("Europe/Berlin", "Backup Stick");
      h.add_play(other, 7, 9000);
    }
    {
      EngineDbFixture f(sd_ / "m.db", testing::small_engine_schema());
      f.add_track({.id = 7, .artist = "Cy", .title = "Other", .path = "../Music/o.mp3"});
      f.add_to_playlist(f.add_playlist("Sunday"), 7);
    }
    std::ofstream(sd_ / "source.txt") << "SD";
    fs::create_directories(unit_cache() / "empty folder");
  }

  // Declared before scoped_ so the temporary home exists when ScopedHome takes its path. Members
  // are destroyed in reverse, so the home is restored before the folder is removed.
  TempDir home_;
  ScopedHome scoped_{home_.path()};
  fs::path usb_;
  fs::path sd_;
};

TEST_F(EngineDjUnitCache, BuildsOneLibraryWithPerDriveIds) {
  // Only folders holding m.db count as drives.
  EXPECT_EQ(unit_sources(), (std::vector<fs::path>{usb_, sd_}));
  EXPECT_TRUE(is_unit_cache(unit_cache()));
  // The cache is still recognised through .. and a trailing slash; a drive folder inside it is not
  // a cache.
  EXPECT_TRUE(is_unit_cache(home_.path() / ".tulvex/engine/../engine/unit/"));
  EXPECT_FALSE(is_unit_cache(usb_));

  // Each drive gets its own index prefix, so both rows with id 7 survive as 0:7 and 1:7. Only 0:7
  // has plays, so 2 of 3 tracks are never played, rounded to 67%.
  const auto lib = build(true, unit_cache());
  // Paths of copied drives name no file here; nothing is filtered.
  EXPECT_EQ(lib->report(), "3 tracks, 2 never played (67%), 0 crates");
  EXPECT_EQ(track(*lib, "0:7").title, "Shared");
  EXPECT_EQ(track(*lib, "0:7").play_count, 1);
  EXPECT_EQ(track(*lib, "1:7").title, "Other");
  ASSERT_EQ(lib->all_crates.size(), 2u);
  EXPECT_EQ(lib->all_crates[0]->track_ids, std::vector<LocalId>{"0:7"});
  EXPECT_EQ(lib->all_crates[1]->track_ids, std::vector<LocalId>{"1:7"});

  const auto& lists = (*lib->stick_history)["lists"];
  ASSERT_EQ(lists.size(), 2u);
  // The unlabelled list takes the label derived from the drive's folder name.
  EXPECT_EQ(lists[0]["label"], "Crate Box");
  EXPECT_EQ(lists[0]["tz"], "Europe/Berlin");
  EXPECT_EQ(lists[1]["label"], "Backup Stick");
  EXPECT_EQ(lists[1]["plays"][0]["at"], 9000);

  EXPECT_EQ(history_for(unit_cache()).size(), 2u);
}

// Each drive's signature entry records its folder, a 36-character uuid, its track count and its
// highest id, so adding a track changes it.
TEST_F(EngineDjUnitCache, SignatureChangesWithTheDrives) {
  const auto before = signature();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].folder, "Crate Box (USB 1)");
  EXPECT_EQ(before[0].uuid.size(), 36u);
  EXPECT_EQ(before[0].count, 2);
  EXPECT_EQ(before[0].max_id, 8);
  EXPECT_EQ(before[1].uuid, "5a1d7c4e-0000-4000-8000-000000000001");
  // Passing the cache path explicitly gives the same result as the default.
  EXPECT_EQ(signature(unit_cache()), before);
  {
    EngineDbFixture f(sd_ / "m.db", "");
    f.add_track({.title = "New"});
  }
  EXPECT_NE(signature(), before);
  // An unreadable drive still gets an entry, with an empty uuid and -1 for count and max_id.
  home_.write(".tulvex/engine/unit/Zulu (USB 2)/m.db", "not a database");
  const auto after = signature();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2], (SourceSignature{"Zulu (USB 2)", "", -1, -1}));
}

// Drives that fail to open are reported on stdout with their path and skipped, and the rest still
// load. Once no drive is readable, build throws OpenError instead.
TEST_F(EngineDjUnitCache, ADamagedDriveIsReportedAndTheOthersLoad) {
  const auto junk = home_.write(".tulvex/engine/unit/Zulu (USB 2)/m.db", "not a database");
  // A database with a Playlist table but no Track table.
  const auto no_track = unit_cache() / "Yankee (SD)/m.db";
  { EngineDbFixture f(no_track, "CREATE TABLE Playlist (id INTEGER, title TEXT);"); }
  ::testing::internal::CaptureStdout();
  const auto lib = build(true, unit_cache());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lib->all_tracks().size(), 3u);
  EXPECT_EQ(track(*lib, "1:7").title, "Other");
  EXPECT_NE(out.find(testing::native(junk)), std::string::npos) << out;
  EXPECT_NE(out.find(testing::native(no_track)), std::string::npos) << out;

  // With no readable drive at all, the error reaches the caller.
  fs::remove_all(usb_);
  fs::remove_all(sd_);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(build(true, unit_cache()), OpenError);
  ::testing::internal::GetCapturedStdout();
}

// stick_label drops a trailing drive suffix such as (USB 1) or (SD), also after extra spaces, and
// falls back to Engine player when nothing is left. Other parentheses, or a suffix not at the end,
// stay. For the computer library (false) the label is Engine DJ.
TEST(EngineDjBridge, DriveLabels) {
  struct Case {
    const char* folder;
    const char* label;
  };
  const Case cases[] = {
      {"Crate Box (USB 1)", "Crate Box"},
      {"Crate Box  (SD)", "Crate Box"},
      {"USB 1", "USB 1"},
      {"(SD)", "Engine player"},
      {"Tapes (2019)", "Tapes (2019)"},
      {"Mix (USB 1) old", "Mix (USB 1) old"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stick_label(fs::path("/cache") / c.folder / "m.db", true), c.label) << c.folder;
  EXPECT_EQ(stick_label("/home/dj/Music/Engine Library/Database2/m.db", false), "Engine DJ");
}

// stick_history groups label and entry pairs into lists by label and session, in the order first
// seen, and drops short plays but keeps open ones. Traced: Stick/1 keeps the plays at 130 and 400,
// and Other/1 keeps its open play. Stick/2 loses its 44.5 s play, yet the list remains with no
// plays.
TEST(EngineDjBridge, DriveHistoryGroupsByDriveAndListAndDropsShortPlays) {
  auto entry = [](std::string session, double start, std::optional<double> end) {
    return EngineHistoryEntry{.track_id = "t" + std::to_string(static_cast<int>(start)),
                              .artist = "Ana",
                              .title = "A",
                              .session_id = std::move(session),
                              .start_time = start,
                              .end_time = end,
                              .timezone = "UTC"};
  };
  // No entries give no stick history at all, not an empty one.
  EXPECT_EQ(stick_history({}), nullptr);
  const auto sh = stick_history({{"Stick", entry("1", 100, 130)},
                                 {"Stick", entry("1", 130, 175)},
                                 {"Other", entry("1", 200, std::nullopt)},
                                 {"Stick", entry("2", 300, 344.5)},
                                 {"Stick", entry("1", 400, std::nullopt)}});
  ASSERT_TRUE(sh);
  const auto& lists = (*sh)["lists"];
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0]["label"], "Stick");
  ASSERT_EQ(lists[0]["plays"].size(), 2u);  // 30 s left out, exactly 45 s kept
  EXPECT_EQ(lists[0]["plays"][0]["at"], 130);
  EXPECT_EQ(lists[0]["plays"][1]["at"], 400);
  EXPECT_EQ(lists[1]["label"], "Other");
  EXPECT_EQ(lists[2]["name"], "2");
  EXPECT_TRUE(lists[2]["plays"].empty());
}

// probe prints the report with its elapsed time, then every crate in all_crates with its category,
// size and full name, marking the trusted ones.
TEST(EngineDjBridge, ProbeListsEveryCrateWithItsTrust) {
  TempDir home;
  ScopedHome scoped(home.path());
  ComputerLibrary made(home, testing::small_engine_schema());
  const std::string out = captured([] { return probe(std::nullopt); }, 0);
  const auto first_break = out.find('\n');
  const std::string head = out.substr(0, first_break);
  EXPECT_TRUE(head.starts_with("4 tracks, 1 never played (25%), 1 crates  (")) << head;
  EXPECT_TRUE(head.ends_with("s)")) << head;
  EXPECT_EQ(out.substr(first_break + 1),
            "  dated_gig           3  Gigs/[2024-05-17] Club Night  <- trusted\n"
            "  genre               3  Deep House\n");
}

// Compares the bytes and write times of m.db and hm.db, and the number of files beside them,
// before and after every reading entry point. A write or a leftover journal file would therefore
// show.
TEST(EngineDjBridge, TheDjsFilesAreOnlyRead) {
  TempDir home;
  ScopedHome scoped(home.path());
  // Uses the last dump the test data lists.
  ComputerLibrary made(home, testing::read_text(testing::engine_schema_dumps().back()));
  auto snapshot = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return std::make_pair(s.str(), fs::last_write_time(p));
  };
  const auto m_before = snapshot(made.m);
  const auto hm_before = snapshot(made.hm);
  const auto folder_before = std::distance(fs::directory_iterator(made.m.parent_path()), {});
  build();
  history_for();
  captured([] { return probe(std::nullopt); }, 0);
  captured([] { return enginedj_adapter::scan(std::nullopt); }, 0);
  EXPECT_EQ(snapshot(made.m), m_before);
  EXPECT_EQ(snapshot(made.hm), hm_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(made.m.parent_path()), {}), folder_before);
}

// to_engine_track copies each field of the raw row and takes its id from the argument; the derived
// track_id agrees with the raw row's.
TEST(EngineDjBridge, BridgedTracksCopyTheRow) {
  const EngineRawTrack raw{.id = 7,
                           .artist = "Ana",
                           .title = "A",
                           .genre = "Techno",
                           .bpm = 131.5,
                           .camelot = "4A",
                           .duration_s = 412,
                           .file_path = "/music/a.mp3"};
  const auto t = detail::to_engine_track("1:7", raw);
  EXPECT_EQ(t.id, LocalId("1:7"));
  EXPECT_EQ(t.track_id(), raw.track_id());
  EXPECT_EQ(t.bpm, 131.5);
  EXPECT_EQ(t.camelot, "4A");
  EXPECT_EQ(t.duration_s, 412);
  EXPECT_EQ(t.file_path, "/music/a.mp3");
  EXPECT_EQ(t.genre, "Techno");
}

}  // namespace
}  // namespace tulvex::sources::enginedj_bridge
