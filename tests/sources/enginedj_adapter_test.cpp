/*
 * Tests the Engine DJ adapter against SQLite databases written by EngineDbFixture, with ScopedHome
 * pointing the home folder at a temporary one. The tests cover the key number to Camelot mapping,
 * finding m.db from a given path or the Music folders, and open_db failures. They also cover how
 * iter_tracks copes with missing Track columns and turns rows into records, how iter_crates builds
 * playlist names, and how history_entries derives play ends from hm.db. The scan tests check the
 * printed summary and exit status.
 */
#include "sources/enginedj_adapter.h"
#include "platform/text_path.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/enginedj_fixture.h"
#include "support/portable.h"
#include "support/temp_dir.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::enginedj_adapter {
namespace {

using testing::EngineDbFixture;
using testing::EngineTrackColumns;
using testing::ScopedHome;
using testing::TempDir;

// Even numbers are B and odd numbers are A, and the wheel number is 8 plus n/2 mod 12. For
// example, 9 gives 8+4=12, odd, so 12A, and 10 gives 13 wrapping to 1, even, so 1B. Only 0 to 23
// are valid.
TEST(EngineDjAdapter, KeyNumbersGoRoundTheWheelFromEightB) {
  EXPECT_EQ(camelot_for(0), "8B");
  EXPECT_EQ(camelot_for(1), "8A");
  EXPECT_EQ(camelot_for(9), "12A");
  EXPECT_EQ(camelot_for(10), "1B");
  EXPECT_EQ(camelot_for(23), "7A");
  EXPECT_EQ(camelot_for(int64_t{22}), "7B");
  // A double is truncated, so 3.9 acts as 3 (9A); text is trimmed, but text with a fraction such
  // as "1.5" is rejected.
  EXPECT_EQ(camelot_for(3.9), "9A");
  EXPECT_EQ(camelot_for(" 5 "), "10A");
  for (const char* bad : {"24", "-1", "abc", "", "1.5"})
    EXPECT_EQ(camelot_for(std::string_view(bad)), "") << bad;
  EXPECT_EQ(camelot_for(24), "");
  EXPECT_EQ(camelot_for(-1), "");
  EXPECT_EQ(camelot_for(std::nullopt), "");
  EXPECT_EQ(camelot_for(std::nan("")), "");
  EXPECT_EQ(camelot_for(INFINITY), "");
}

TEST(EngineDjAdapter, FindsTheDatabaseFromAPathOrTheMusicFolders) {
  TempDir home;
  ScopedHome scoped(home.path());
  EXPECT_EQ(discover_db_path(), std::nullopt);  // an empty machine

  const auto db = home.write("Music/Engine Library/Database2/m.db", "x");
  const auto other = home.write("elsewhere/other.db", "x");
  struct Case {
    std::optional<fs::path> given;
    std::optional<fs::path> found;
  };
  // The file itself, Database2, Engine Library and Music all resolve to the same m.db. Any other
  // .db file, or a folder without that layout, gives nothing.
  const Case cases[] = {
      {std::nullopt, db},
      {db, db},
      {db.parent_path(), db},
      {home.path() / "Music/Engine Library", db},
      {home.path() / "Music", db},
      {other, std::nullopt},
      {home.path() / "elsewhere", std::nullopt},
      {home.path() / "nowhere", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(discover_db_path(c.given), c.found) << (c.given ? c.given->string() : "none");
  // The library folder is the one holding Database2, two levels above m.db.
  EXPECT_EQ(library_dir(db), home.path() / "Music/Engine Library");

  // A folder named m.db is not the database.
  TempDir d;
  fs::create_directories(d.path() / "m.db");
  EXPECT_EQ(discover_db_path(d.path()), std::nullopt);
}

TEST(EngineDjAdapter, WindowsAlsoLooksInOneDriveMusic) {
  TempDir home;
  ScopedHome scoped(home.path());
  TempDir cloud;
  // The OneDrive variable names a second root whose Music folder is searched only on Windows.
  testing::ScopedEnv cloud_env("OneDrive", platform::path_text(cloud.path()));
  const auto db = cloud.write("Music/Engine Library/Database2/m.db", "x");
  EXPECT_EQ(discover_db_path(std::nullopt, files::Os::kWindows), db);
  EXPECT_EQ(discover_db_path(std::nullopt, files::Os::kMac), std::nullopt);
}

TEST(EngineDjAdapter, OpeningSomethingThatIsNotADatabaseNamesTheFile) {
  TempDir d;
  // 4096 bytes of junk fill a SQLite page size, so the failure comes from reading the file rather
  // than from it being empty.
  const auto junk = d.write("Database2/m.db", std::string(4096, 'j'));
  try {
    open_db(junk);
    ADD_FAILURE() << "a file of junk opened";
  } catch (const OpenError& e) {
    EXPECT_NE(std::string(e.what()).find(junk.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(open_db(d.path() / "missing/m.db"), OpenError);
}

// Older releases lack some "Track" columns; the query falls back for each.
TEST(EngineDjAdapter, TrackColumnVariants) {
  struct Case {
    const char* name;
    // The three flags say whether bpmAnalyzed, streamingSource and uri exist, in that order.
    EngineTrackColumns columns;
    std::optional<double> bpm_of_analyzed_row;  // stored bpm 120, analysed 123.5
    bool uri_row_streams;
    bool source_row_streams;
  };
  // BPM prefers bpmAnalyzed when that column exists. A row streams when a present uri or
  // streamingSource column holds a non-empty value, so blank strings never stream.
  const Case cases[] = {
      {"all", {true, true, true}, 123.5, true, true},
      {"no bpmAnalyzed", {false, true, true}, 120.0, true, true},
      {"no streamingSource", {true, false, true}, 123.5, true, false},
      {"no uri", {true, true, false}, 123.5, false, true},
      {"none", {false, false, false}, 120.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const auto path = d.path() / "Engine Library/Database2/m.db";
    EngineDbFixture f(path, testing::small_engine_schema(c.columns));
    f.add_track({.title = "Analysed", .bpm = 120, .bpm_analyzed = 123.5});
    f.add_track({.title = "Stored only", .bpm = 126, .bpm_analyzed = std::nullopt});
    f.add_track({.title = "Uri", .uri = "https://stream.example/t/1"});
    f.add_track({.title = "Source", .streaming_source = "tidal"});
    f.add_track({.title = "Blank source", .streaming_source = "", .uri = ""});
    f.close();
    auto db = open_db(path);
    EXPECT_EQ(detail::cols(*db, "Track").count("uri"), c.columns.uri ? 1u : 0u);
    const auto all = iter_tracks(*db);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].bpm, c.bpm_of_analyzed_row);
    EXPECT_EQ(all[1].bpm, 126.0);
    EXPECT_EQ(all[2].is_streaming, c.uri_row_streams);
    EXPECT_EQ(all[3].is_streaming, c.source_row_streams);
    EXPECT_FALSE(all[4].is_streaming);
    // Passing false as the third argument drops streaming rows, so the count falls by one for each
    // column that marks its row as streaming.
    const auto local = iter_tracks(*db, std::nullopt, false);
    EXPECT_EQ(local.size(), 5u - (c.uri_row_streams ? 1 : 0) - (c.source_row_streams ? 1 : 0));
  }
}

TEST(EngineDjAdapter, TrackRowsBecomeRecords) {
  TempDir d;
  const auto lib = d.path() / "Music/Engine Library";
  const auto path = lib / "Database2/m.db";
  EngineDbFixture f(path, testing::small_engine_schema());
  f.add_track({.id = 3,
               .artist = "Nova Drift",
               .title = "Low Tide",
               .bpm = 0,
               .key = 23,
               .length = 320.5,
               .path = "../Tracks/./low tide.mp3"});
  // A row with an empty title is skipped, which is why five inserts yield four records.
  f.add_track({.title = "", .path = "../Tracks/untitled.mp3"});  // skipped
  f.add_track({.title = "No values", .bpm = std::nullopt, .key = 24, .length = 0});
  f.add_track({.title = "Odd", .key = std::nullopt, .length = 321.5, .uri = "x"});
  // Key and length stored as text are still parsed: key '4' gives 8+2=10, even, so 10B, and length
  // '200' gives 200 s.
  f.exec("INSERT INTO Track (title, key, length) VALUES ('Text key', '4', '200')");
  f.close();
  auto db = open_db(path);

  const auto without_path = iter_tracks(*db);
  ASSERT_EQ(without_path.size(), 4u);
  EXPECT_EQ(without_path[0].file_path, std::nullopt);

  // With the database path given, relative paths resolve against the Engine Library folder.
  // "../Tracks/./low tide.mp3" becomes Music/Tracks/low tide.mp3 with the "." removed.
  const auto rows = iter_tracks(*db, path);
  ASSERT_EQ(rows.size(), 4u);
  const auto& t = rows[0];
  EXPECT_EQ(t.id, 3);
  EXPECT_EQ(t.artist, "Nova Drift");
  EXPECT_EQ(t.bpm, std::nullopt);  // 0 is no tempo
  EXPECT_EQ(t.camelot, "7A");
  // Lengths round half to even, so 320.5 gives 320 while 321.5 below gives 322; a zero length
  // gives no duration.
  EXPECT_EQ(t.duration_s, 320);  // half to even
  EXPECT_EQ(t.file_path, testing::native(d.path() / "Music/Tracks/low tide.mp3"));
  // The track id is built from artist, title and the rounded duration.
  EXPECT_EQ(t.track_id(), trackmodel::make_track_id("Nova Drift", "Low Tide", 320));
  EXPECT_EQ(rows[1].title, "No values");
  EXPECT_EQ(rows[1].bpm, std::nullopt);
  EXPECT_EQ(rows[1].camelot, "");
  EXPECT_EQ(rows[1].duration_s, std::nullopt);
  EXPECT_EQ(rows[1].file_path, std::nullopt);  // no path stored
  EXPECT_EQ(rows[2].duration_s, 322);
  EXPECT_EQ(rows[2].file_path, std::nullopt);  // streaming
  EXPECT_EQ(rows[3].camelot, "10B");
  EXPECT_EQ(rows[3].duration_s, 200);
}

// Folder and file names outside ASCII: the library is found and opened where it is, and each
// track's file comes back as the UTF-8 text that names it.
TEST(EngineDjAdapter, LibrariesInFoldersOfAnyNameGiveTheirTracksFilesAsUtf8) {
  TempDir d;
  // The canonical base makes the expected path match the one derived from the database location,
  // even if the temporary folder sits behind a link.
  const fs::path base = fs::canonical(d.path());
  for (const std::string name : {"Música ♫ DJ", "日本語", "plain"}) {
    SCOPED_TRACE(name);
    const fs::path folder = base / platform::u8path(name);
    const std::string file_name = name + " – Été.mp3";
    const fs::path file = folder / "Tracks" / platform::u8path(file_name);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "x";
    {
      EngineDbFixture f(folder / "Engine Library" / "Database2" / "m.db",
                        testing::small_engine_schema());
      f.add_track({.title = "Far", .path = "../Tracks/" + file_name});
    }

    const auto found = discover_db_path(folder / "Engine Library");
    ASSERT_TRUE(found.has_value());
    auto db = open_db(*found);
    const auto rows = iter_tracks(*db, found);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].file_path.has_value());
    // The stored path is compared as UTF-8 text and then converted back to check that it names the
    // real file.
    EXPECT_EQ(*rows[0].file_path, platform::path_text(file));
    EXPECT_TRUE(fs::is_regular_file(platform::u8path(*rows[0].file_path)));
  }
}

TEST(EngineDjAdapter, PlaylistsGetSlashJoinedFullNames) {
  TempDir d;
  const auto path = d.path() / "m.db";
  EngineDbFixture f(path, testing::small_engine_schema());
  for (int i = 0; i < 3; ++i)
    f.add_track({.title = "T" + std::to_string(i)});
  const auto gigs = f.add_playlist("Gigs");
  const auto y2024 = f.add_playlist("2024", gigs);
  const auto club = f.add_playlist("Club Night", y2024);
  f.add_to_playlist(club, 3);
  f.add_to_playlist(club, 1);
  f.add_to_playlist(gigs, 2);
  // Orphan's parent 99 doesn't exist; row 11 has no title; 20 and 21 are each other's parent,
  // forming a loop.
  f.exec(
      "INSERT INTO Playlist (id, title, parentListId) VALUES (10, 'Orphan', 99), "
      "(11, NULL, 0), (12, 'Under untitled', 11), (20, 'Loop', 21), (21, 'Back', 20)");
  f.close();
  auto db = open_db(path);
  const auto crates = iter_crates(*db);
  // Eight crates come back in id order, each with its track ids in the order they were added.
  ASSERT_EQ(crates.size(), 8u);
  EXPECT_EQ(crates[0].full_name, "Gigs");
  EXPECT_EQ(crates[0].track_ids, std::vector<int64_t>{2});
  EXPECT_EQ(crates[1].full_name, "Gigs/2024");
  EXPECT_EQ(crates[2].name, "Club Night");
  EXPECT_EQ(crates[2].full_name, "Gigs/2024/Club Night");
  EXPECT_EQ(crates[2].track_ids, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(crates[3].full_name, "Orphan");  // the parent is gone
  EXPECT_EQ(crates[4].full_name, "");
  // An untitled parent contributes nothing, not even a leading slash.
  EXPECT_EQ(crates[5].full_name, "Under untitled");
  // A loop in the parent links stops at the depth limit: 33 titles.
  const std::string& loop = crates[6].full_name;
  EXPECT_EQ(std::count(loop.begin(), loop.end(), '/'), 32);
  EXPECT_TRUE(loop.ends_with("Back/Loop"));
}

// History list 3: A at 100, A at 200, B at 300 (stored out of order).
TEST(EngineDjAdapter, HistoryEntriesEndAtTheNextPlayOfTheirList) {
  TempDir d;
  const auto hm = d.path() / "Database2/hm.db";
  // A missing history file yields an empty list rather than an error.
  EXPECT_TRUE(history_entries(hm).empty());  // no file, no history
  EngineDbFixture f(hm, testing::small_engine_schema() + testing::engine_history_tables());
  const auto a = f.add_track({.artist = "Nova Drift", .title = "A", .key = 1, .length = 300});
  const auto b = f.add_track({.artist = "", .title = "B", .bpm = 128, .key = std::nullopt});
  const auto untitled = f.add_track({.title = ""});
  f.exec(
      "INSERT INTO Historylist (id, timezone, originDriveName) VALUES (3, 'Europe/Berlin', "
      "'Crate Box')");
  // Plays are inserted in reverse order; history_entries sorts them by start within each list.
  f.add_play(3, b, 300);
  f.add_play(3, a, 200);
  f.add_play(3, a, 100);
  f.add_play(4, a, 1000);
  f.add_play(4, untitled, 1030);
  f.add_play(4, b, 1060);
  f.add_play(5, a, 2000);
  f.add_play(5, b, 0);
  f.close();

  const auto h = history_entries(hm);
  // Seven entries: three from list 3 and two each from lists 4 and 5, the untitled play being
  // dropped.
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[0].session_id, "3");
  EXPECT_EQ(h[0].start_time, 100);
  // Each play ends at the start of the next play in its list: 100 ends at 200, so its duration is
  // 100.
  EXPECT_EQ(h[0].end_time, 200.0);
  EXPECT_EQ(h[0].duration(), 100);
  // Key 1 maps to 8A; timezone and drive come from the matching Historylist row.
  EXPECT_EQ(h[0].key, "8A");
  EXPECT_EQ(h[0].track_id, trackmodel::make_track_id("Nova Drift", "A", 300));
  EXPECT_EQ(h[0].match_key, trackmodel::make_match_key("Nova Drift", "A"));
  EXPECT_EQ(h[0].timezone, "Europe/Berlin");
  EXPECT_EQ(h[0].drive, "Crate Box");
  EXPECT_EQ(h[1].end_time, 300.0);
  EXPECT_EQ(h[2].title, "B");
  EXPECT_EQ(h[2].end_time, std::nullopt);
  EXPECT_EQ(h[2].duration(), 0);
  EXPECT_EQ(h[2].bpm, 128.0);
  // With an empty artist, display shows only the title.
  EXPECT_EQ(h[2].display(), "B");
  // An untitled row is skipped but still ends the play before it.
  EXPECT_EQ(h[3].session_id, "4");
  EXPECT_EQ(h[3].end_time, 1030.0);
  EXPECT_EQ(h[3].timezone, "");  // no list row
  EXPECT_EQ(h[4].title, "B");
  // List 5 sorts the unknown (zero) start first; the last play of a list has no end.
  EXPECT_EQ(h[5].start_time, 0);
  EXPECT_EQ(h[5].end_time, 2000.0);
  EXPECT_EQ(h[6].end_time, std::nullopt);
  // The converted entry keeps the list id as its session, plus the duration and Camelot key.
  const auto learn = h[0].to_history_entry();
  EXPECT_EQ(learn.session_id, trackmodel::LocalId("3"));
  EXPECT_EQ(learn.duration, 100);
  EXPECT_EQ(learn.camelot, "8A");
}

class EngineDjScan : public ::testing::Test {
 protected:
  // Captures everything scan prints, checks its exit status and returns the text for comparison.
  std::string run(const std::optional<fs::path>& path, int expected_status) {
    ::testing::internal::CaptureStdout();
    const int status = scan(path);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, expected_status) << out;
    return out;
  }
  // Declared before scoped_, so the temporary home exists before ScopedHome is built from its
  // path.
  TempDir home_;
  ScopedHome scoped_{home_.path()};
};

TEST_F(EngineDjScan, ReportsNothingFound) {
  EXPECT_EQ(run(std::nullopt, 1), "no Engine DJ library found\n");
  // A path that doesn't exist gives the same message and status 1 as finding nothing.
  EXPECT_EQ(run(home_.path() / "other.db", 1), "no Engine DJ library found\n");
}

TEST_F(EngineDjScan, SummarisesTracksPlaylistsAndTheLastFivePlays) {
  const auto m = home_.path() / "Music/Engine Library/Database2/m.db";
  {
    EngineDbFixture f(m, testing::small_engine_schema());
    // One transaction around 1200 inserts avoids a separate commit for each row.
    f.exec("BEGIN");
    // Odd i get key 2, so 600 tracks have a key, and the first three get a uri, so 3 stream.
    for (int i = 0; i < 1200; ++i)
      f.add_track({.artist = "DJ",
                   .title = "T" + std::to_string(i),
                   .key = i % 2 ? std::optional<int64_t>(2) : std::nullopt,
                   .uri = i < 3 ? std::optional<std::string>("s") : std::nullopt});
    f.exec("COMMIT");
    f.add_playlist("Warm-up");
    f.add_playlist("Peak");
  }
  {
    // hm.db sits next to m.db in Database2, where scan finds the history without being told.
    EngineDbFixture f(m.parent_path() / "hm.db",
                      testing::small_engine_schema() + testing::engine_history_tables());
    for (int i = 0; i < 7; ++i)
      f.add_track({.artist = "Artist",
                   .title = "Play " + std::to_string(i),
                   .key = i == 6 ? std::nullopt : std::optional<int64_t>(i)});
    // Seven plays 60 s apart in one list, keyed 0 to 5 and then none.
    for (int i = 0; i < 7; ++i)
      f.add_play(1, i + 1, 1700000000 + 60 * i);
  }
  // The count prints with a thousands separator. Only the last five plays are listed, oldest
  // first, and a missing key shows as "()".
  const std::string expected = testing::native(m) +
                               "\n"
                               "  1,200 tracks, 600 with a key, 3 streaming\n"
                               "  2 playlists\n"
                               "  7 history entries\n"
                               "    1700000120  Artist - Play 2  (9B)\n"
                               "    1700000180  Artist - Play 3  (9A)\n"
                               "    1700000240  Artist - Play 4  (10B)\n"
                               "    1700000300  Artist - Play 5  (10A)\n"
                               "    1700000360  Artist - Play 6  ()\n";
  EXPECT_EQ(run(std::nullopt, 0), expected);
}

TEST_F(EngineDjScan, ADatabaseWithoutItsTablesFailsNamingTheFile) {
  const auto m = home_.path() / "lib/m.db";
  { EngineDbFixture f(m, "CREATE TABLE Unrelated (id INTEGER);"); }
  const std::string out = run(m, 1);
  EXPECT_NE(out.find("Could not read " + m.string()), std::string::npos) << out;
}

}  // namespace
}  // namespace tulvex::sources::enginedj_adapter
