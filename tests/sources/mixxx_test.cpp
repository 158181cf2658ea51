// The Mixxx reader: the real library Mixxx made read in place, libraries built with Mixxx's
// schema for the cases it doesn't show, the set-log poller, and damaged files.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/text_path.h"
#include "sources/mixxx_adapter.h"
#include "sources/mixxx_bridge.h"
#include "support/enginedj_fixture.h"
#include "support/mixxx_fixture.h"
#include "support/portable.h"
#include "support/temp_dir.h"
#include "trackmodel/normalize.h"

namespace fs = std::filesystem;
namespace adapter = tulvex::sources::mixxx_adapter;
namespace bridge = tulvex::sources::mixxx_bridge;
using tulvex::testing::MixxxFixture;
using tulvex::testing::MixxxTrackRow;
using tulvex::testing::TempDir;
using tulvex::trackmodel::LocalId;

namespace {

fs::path real_library() {
  return tulvex::testing::testdata_dir() / "mixxx" / "mixxxdb.sqlite";
}

std::vector<std::string> ids_of(const std::vector<LocalId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    out.push_back(id.str());
  return out;
}

}  // namespace

TEST(MixxxKeys, EveryNotationMixxxWritesAndTheChromaticKey) {
  // Mixxx's ChromaticKey order, spelled the traditional way: ids 1..24.
  const char* names[] = {"C",  "Db", "D",   "Eb", "E",   "F",   "F#",  "G",
                         "Ab", "A",  "Bb",  "B",  "Cm",  "C#m", "Dm",  "Ebm",
                         "Em", "Fm", "F#m", "Gm", "G#m", "Am",  "Bbm", "Bm"};
  for (int64_t id = 1; id <= 24; ++id)
    EXPECT_EQ(adapter::camelot_for_key_id(id), tulvex::trackmodel::normalize_key(names[id - 1]))
        << id;
  const struct {
    const char* text;
    std::optional<int64_t> key_id;
    const char* want;
  } cases[] = {
      {"Am", 0, "8A"},   {"C#m", 0, "12A"}, {"Ebm", 0, "2A"},  // traditional
      {"1d", 0, "8B"},   {"6m", 0, "1A"},                      // Open Key
      {"8A", 0, "8A"},   {"12B", 0, "12B"},                    // Lancelot
      {"F♯m", 0, "11A"},                                       // with the sharp sign
      {"", 22, "8A"},    {"???", 13, "5A"}, {"Am", 1, "8A"},   // text first, then the id
      {"", 0, ""},       {"", 25, ""},      {"", -1, ""},     {"", std::nullopt, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adapter::camelot_of(c.text, c.key_id), c.want) << c.text;
}

TEST(MixxxTimes, BothFormsMixxxStores) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"2026-11-14 22:05:00", 1794693900},  // CURRENT_TIMESTAMP: UTC without a zone
      {"2026-12-17T06:27:55.101Z", 1797488875.101},
      {"2026-12-17T07:27:55+01:00", 1797488875},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-13-01 00:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = adapter::parse_time(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-3) << c.text;
    }
  }
}

TEST(MixxxLibrary, FindsTheDatabaseInMixxxsSettingsFolders) {
  TempDir dir;
  std::optional<tulvex::testing::ScopedEnv> home_env(
      std::in_place, tulvex::testing::home_variable(), tulvex::platform::path_text(dir.path()));
  const auto restore = [&] { home_env.reset(); };
  EXPECT_FALSE(adapter::discover_db_path(std::nullopt, tulvex::files::Os::kLinux));
  const fs::path linux_db = dir.write(".mixxx/mixxxdb.sqlite", "x");
  const fs::path mac_db = dir.write("Library/Application Support/Mixxx/mixxxdb.sqlite", "x");
  EXPECT_EQ(adapter::discover_db_path(std::nullopt, tulvex::files::Os::kLinux), linux_db);
  EXPECT_EQ(adapter::discover_db_path(std::nullopt, tulvex::files::Os::kMac), mac_db);
  // The sandboxed build's container comes first.
  const fs::path sandboxed = dir.write(
      "Library/Containers/org.mixxx.mixxx/Data/Library/Application Support/Mixxx/mixxxdb.sqlite",
      "x");
  EXPECT_EQ(adapter::discover_db_path(std::nullopt, tulvex::files::Os::kMac), sandboxed);
  // A picked file, or the folder that holds it; nothing else.
  EXPECT_EQ(adapter::discover_db_path(linux_db), linux_db);
  EXPECT_EQ(adapter::discover_db_path(linux_db.parent_path()), linux_db);
  EXPECT_FALSE(adapter::discover_db_path(dir.path() / "nothing-here"));
  EXPECT_FALSE(adapter::discover_db_path(dir.path()));
  restore();
}

TEST(MixxxLibrary, ReadsTheRealLibraryMixxxMade) {
  if (!fs::exists(real_library())) GTEST_SKIP() << "no shared test data";
  auto db = adapter::open_db(real_library());
  const auto tracks = adapter::iter_tracks(*db);
  ASSERT_EQ(tracks.size(), 29u);  // the 30th was removed from the library
  EXPECT_TRUE(std::none_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.id == 30; }));
  const auto& first = tracks.front();
  EXPECT_EQ(first.display(), "Dubrovnik Set - Tidal Drive");
  EXPECT_EQ(first.genre, "Techno");
  EXPECT_NEAR(*first.bpm, 114.273956, 1e-6);
  EXPECT_EQ(first.key, "Cm");
  EXPECT_EQ(first.camelot, "5A");
  EXPECT_EQ(first.duration, 108.0);
  EXPECT_NEAR(*first.added_at, 1797488875.101, 1e-3);
  EXPECT_EQ(first.file_path, "/home/dj/Music/Techno/Dubrovnik Set - Tidal Drive 019.wav");
  // Not analysed: tempo 0 and no key.
  EXPECT_EQ(tracks[2].id, 3);
  EXPECT_FALSE(tracks[2].bpm);
  EXPECT_EQ(tracks[2].camelot, "");
  // The file Mixxx found gone.
  EXPECT_TRUE(tracks[28].file_gone);
  EXPECT_EQ(std::count_if(tracks.begin(), tracks.end(), [](const auto& t) { return t.file_gone; }),
            1);

  // Two set logs with plays, in the order they were played; the two of this launch are empty
  // and the DJ's playlist is no set log.
  const auto history = adapter::history_entries(*db);
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front().session_id, 5);
  EXPECT_EQ(history.front().track_id, "5");
  EXPECT_EQ(history.front().display(), "Saffi Row - Night Bloom");
  EXPECT_EQ(history.front().key, "7A");
  EXPECT_EQ(history.front().start_time, 1794693900);
  EXPECT_EQ(history.front().duration(), 243);
  EXPECT_FALSE(history[9].end_time);  // the set log's last play
  EXPECT_EQ(history[10].session_id, 6);
  EXPECT_EQ(history.back().track_id, "8");
  const auto entry = history.front().to_history_entry();
  EXPECT_EQ(entry.session_id, LocalId(int64_t{5}));
  EXPECT_EQ(entry.duration, 243);
  EXPECT_EQ(entry.match_key, tulvex::trackmodel::make_match_key("Saffi Row", "Night Bloom"));

  // Built: every track but the gone file (which counts as missing) stays, since none of the
  // files is on this machine; crates and the playlist are crates; plays come from the logs.
  const auto lib = bridge::detail::build_from(*db, true);
  EXPECT_EQ(lib->all_tracks().size(), 28u);
  EXPECT_EQ(lib->offline_tracks, 1);
  EXPECT_EQ(lib->missing_tracks, 1);
  std::vector<std::string> names;
  for (const auto& c : lib->all_crates)
    names.push_back(c->full_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Friday Warmup", "2024-06-14 Harbor Club", "Techno",
                                             "Peak Time"}));
  // The removed track and the gone file are not members.
  EXPECT_EQ(ids_of(lib->all_crates[0]->track_ids),
            (std::vector<std::string>{"6", "22", "13", "4", "1", "7"}));
  EXPECT_EQ(ids_of(lib->all_crates[3]->track_ids),
            (std::vector<std::string>{"10", "23", "4", "2", "3", "22", "28", "17"}));
  // Track 11 was played twice on each of two nights, the same as Mixxx's own counter.
  EXPECT_EQ(lib->tracks.find(LocalId("11"))->play_count(), 4);
  EXPECT_EQ(lib->tracks.find(LocalId("4"))->play_count(), 2);
  EXPECT_EQ(lib->tracks.find(LocalId("1"))->play_count(), 0);
  EXPECT_NEAR(*lib->tracks.find(LocalId("1"))->added_at(), 1797488875.101, 1e-3);
}

TEST(MixxxLibrary, SetLogsAndPlayCounts) {
  TempDir dir;
  MixxxFixture f(dir.path() / "mixxxdb.sqlite");
  std::vector<int64_t> ids;
  for (int i = 1; i <= 4; ++i) {
    const std::string file = dir.write("music/" + std::to_string(i) + ".mp3", "x").string();
    ids.push_back(f.add_track({.artist = "Artist " + std::to_string(i),
                               .title = "Title " + std::to_string(i),
                               .path = file}));
  }
  f.add_playlist("2026-12-16", 2);  // a launch without plays
  const int64_t night = f.add_playlist("2026-12-17", 2);
  const double t0 = 1797537600;  // 2026-12-17 20:00:00 UTC
  f.log_play(night, ids[0], t0);
  f.log_play(night, ids[1], t0 + 200);
  f.log_play(night, ids[1], t0 + 260);  // left on across two rows: one play
  f.log_play(night, ids[2], t0 + 500);
  f.log_play(night, 999, t0 + 700);  // a row whose track is gone from the library
  f.log_play(night, ids[1], t0 + 800);
  f.exec(
      "INSERT INTO PlaylistTracks (playlist_id, track_id, position, pl_datetime_added) "
      "VALUES (" +
      std::to_string(night) + ", " + std::to_string(ids[3]) + ", 7, 'garbage')");
  // A time no clock gives, as a number: the play before it lasts a day at the most.
  f.exec(
      "INSERT INTO PlaylistTracks (playlist_id, track_id, position, pl_datetime_added) "
      "VALUES (" +
      std::to_string(night) + ", " + std::to_string(ids[3]) + ", 8, 1e300)");
  f.add_playlist("Auto DJ", 1, {ids[3], ids[3]});

  auto db = adapter::open_db(f.path);
  const auto history = adapter::history_entries(*db);
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[0].duration(), 200);
  EXPECT_EQ(history[3].track_id, std::to_string(ids[2]));
  EXPECT_EQ(history[3].end_time, t0 + 800);  // the next play the file names
  EXPECT_EQ(history[4].to_history_entry().duration, 24 * 3600);
  const auto lib = bridge::detail::build_from(*db, true);
  EXPECT_EQ(lib->all_tracks().size(), 4u);
  const int64_t want[] = {1, 2, 1, 1};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(lib->tracks.find(LocalId(std::to_string(ids[i])))->play_count(), want[i]) << i;
  // The Auto DJ queue is no crate.
  EXPECT_TRUE(lib->all_crates.empty());
}

TEST(MixxxLibrary, FilesThatAreGoneCountAsOffline) {
  TempDir dir;
  MixxxFixture f(dir.path() / "mixxxdb.sqlite");
  const std::string here = dir.write("music/here.mp3", "x").string();
  f.add_track({.artist = "A", .title = "Here", .path = here});
  f.add_track(
      {.artist = "A", .title = "Deleted since", .path = (dir.path() / "music/x.mp3").string()});
  f.add_track({.artist = "A", .title = "Mixxx knows", .path = here + ".old", .file_gone = true});
  f.add_track({.artist = "A", .title = "Removed", .path = here + ".2", .deleted = true});
  auto db = adapter::open_db(f.path);
  const auto lib = bridge::detail::build_from(*db, true);
  ASSERT_EQ(lib->all_tracks().size(), 1u);
  EXPECT_EQ(lib->all_tracks()[0]->title(), "Here");
  EXPECT_EQ(lib->offline_tracks, 2);
  EXPECT_EQ(lib->missing_tracks, 2);
  // Without the drive check only the file Mixxx found gone is left out.
  EXPECT_EQ(bridge::detail::build_from(*db, false)->all_tracks().size(), 2u);
}

TEST(MixxxNowPlaying, ReportsOnlyRowsLoggedAfterItStarted) {
  TempDir dir;
  MixxxFixture f(dir.path() / "mixxxdb.sqlite");
  std::vector<int64_t> ids;
  for (int i = 1; i <= 4; ++i)
    ids.push_back(f.add_track(
        {.artist = "Artist " + std::to_string(i), .title = "Title " + std::to_string(i)}));
  const int64_t first = f.add_playlist("2026-12-17", 2);
  f.log_play(first, ids[0], 1797537600);

  adapter::NowPlaying np(f.path);
  EXPECT_FALSE(np.poll());  // what played before is not news
  EXPECT_FALSE(np.poll());
  f.log_play(first, ids[1], 1797537800);
  auto got = np.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Title 2");
  EXPECT_FALSE(np.poll());
  // Mixxx started again: a new set log, empty, then its first play.
  const int64_t second = f.add_playlist("2026-12-17 (2)", 2);
  EXPECT_FALSE(np.poll());
  const int64_t row = f.log_play(second, ids[2], 1797538000);
  got = np.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Title 3");
  // The DJ removes that row: the older one is newest again, and is no news; the next play
  // takes the removed row's id and is.
  f.exec("DELETE FROM PlaylistTracks WHERE id = " + std::to_string(row));
  EXPECT_FALSE(np.poll());
  EXPECT_EQ(f.log_play(second, ids[3], 1797538200), row);
  got = np.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Title 4");
  // A playlist of the DJ's is not a set log.
  f.add_playlist("Peak Time", 0, {ids[0]});
  EXPECT_FALSE(np.poll());
}

TEST(MixxxNowPlaying, FirstPlayEverIsNewsAndAGoneFileIsNotFound) {
  TempDir dir;
  auto f = std::make_unique<MixxxFixture>(dir.path() / "mixxxdb.sqlite");
  const int64_t id = f->add_track({.artist = "A", .title = "First"});
  const int64_t log = f->add_playlist("2026-12-17", 2);
  std::optional<adapter::NowPlaying> np(std::in_place, f->path);
  EXPECT_FALSE(np->poll());
  f->log_play(log, id, 1797537600);
  ASSERT_TRUE(np->poll());
  f.reset();
#if defined(_WIN32)
  // The poller keeps its connection between polls, and Windows deletes no file that is open
  // (SQLite lets others read and write it, not delete it): the library can only go once the
  // poller has let it go.
  np.reset();
#endif
  fs::remove(dir.path() / "mixxxdb.sqlite");
  if (np) {
    EXPECT_THROW(np->poll(), adapter::NotFoundError);
  }
  EXPECT_THROW(adapter::NowPlaying(dir.path() / "mixxxdb.sqlite"), adapter::NotFoundError);
}

TEST(MixxxLibrary, OlderSchemasAndDamagedValues) {
  TempDir dir;
  // An older library: no key_id, no play counter, no removal flag, set logs without times.
  {
    SQLite::Database db((dir.path() / "old.sqlite").string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE library (id INTEGER PRIMARY KEY, artist TEXT, title TEXT, bpm FLOAT, "
        "key TEXT, duration FLOAT, location INTEGER);"
        "CREATE TABLE track_locations (id INTEGER PRIMARY KEY, location TEXT);"
        "CREATE TABLE Playlists (id INTEGER PRIMARY KEY, name TEXT, hidden INTEGER);"
        "CREATE TABLE PlaylistTracks (id INTEGER PRIMARY KEY, playlist_id INTEGER, "
        "track_id INTEGER, position INTEGER);"
        "INSERT INTO track_locations VALUES (1, '/m/a.mp3');"
        "INSERT INTO library VALUES (1, 'A', 'Old', 126, '8A', 310, 1);"
        "INSERT INTO Playlists VALUES (1, 'x', 2);"
        "INSERT INTO PlaylistTracks VALUES (1, 1, 1, 1);");
  }
  {
    auto db = adapter::open_db(dir.path() / "old.sqlite");
    const auto tracks = adapter::iter_tracks(*db);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].camelot, "8A");
    EXPECT_EQ(tracks[0].file_path, "/m/a.mp3");
    EXPECT_TRUE(adapter::history_entries(*db).empty());
    EXPECT_TRUE(adapter::iter_crates(*db, {"1"}).empty());
  }
  // Values no Mixxx writes: text where numbers go, infinities, bytes that are not UTF-8.
  MixxxFixture f(dir.path() / "mixxxdb.sqlite");
  f.add_track({.artist = "A", .title = "B"});
  f.exec(
      "UPDATE library SET bpm = 'fast', duration = -5, key = 'H', key_id = 99, "
      "datetime_added = 'soon', timesplayed = -3, artist = CAST(X'41FF42' AS TEXT)");
  f.add_track({.artist = "A", .title = "C"});
  f.exec("UPDATE library SET bpm = 1e999, duration = 1e999 WHERE title = 'C'");
  auto db = adapter::open_db(f.path);
  const auto tracks = adapter::iter_tracks(*db);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_FALSE(tracks[0].bpm);
  EXPECT_FALSE(tracks[0].duration);
  EXPECT_EQ(tracks[0].camelot, "");
  EXPECT_FALSE(tracks[0].added_at);
  EXPECT_EQ(tracks[0].times_played, 0);
  EXPECT_EQ(tracks[0].artist,
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_FALSE(tracks[1].bpm);
  EXPECT_FALSE(tracks[1].duration);
}

TEST(MixxxLibrary, FilesThatAreNoMixxxLibrary) {
  TempDir dir;
  const fs::path text = dir.write("text/mixxxdb.sqlite", "not a database\n");
  const fs::path other = dir.path() / "other" / "mixxxdb.sqlite";
  fs::create_directories(other.parent_path());
  SQLite::Database(other.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
      .exec("CREATE TABLE songs (id INTEGER)");
  for (const fs::path& p : {text, other}) {
    try {
      bridge::build(true, p);
      ADD_FAILURE() << p;
    } catch (const adapter::OpenError& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(bridge::build(true, dir.path() / "none"), adapter::NotFoundError);

  // A library cut short: the rows it still has may be read, the damage is an OpenError that
  // names the file, never a crash.
  const fs::path cut = dir.path() / "cut" / "mixxxdb.sqlite";
  {
    MixxxFixture f(cut);
    f.exec("BEGIN");
    for (int i = 0; i < 400; ++i)
      f.add_track({.artist = std::string(200, 'a'), .title = "Track " + std::to_string(i)});
    f.exec("COMMIT");
  }
  fs::resize_file(cut, fs::file_size(cut) / 2);
  try {
    bridge::build(true, cut);
    ADD_FAILURE() << "a cut file built";
  } catch (const adapter::OpenError& e) {
    EXPECT_NE(std::string(e.what()).find(cut.string()), std::string::npos) << e.what();
  }
}
