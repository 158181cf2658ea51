/*
 * Runs the rekordbox source end to end. It starts with the adapter's row filter and playlist path
 * builder on hand-made rows. It then builds whole libraries in a plain fixture, encrypts them into
 * master.db, and reads them back through rekordbox_bridge::build, adapter::open and the NowPlaying
 * poller. Each test makes its own temporary folder, and the global crate choices are set and
 * cleared inside the one test that uses them. The later tests cover several cases: a second load
 * after rekordbox disturbed the first, finding the database from the agent's settings or each
 * system's default place, and bad files, which must raise errors and leave the file and its folder
 * as they were.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "sources/rekordbox_adapter.h"
#include "sources/rekordbox_bridge.h"
#include "support/enginedj_fixture.h"
#include "support/portable.h"
#include "support/rekordbox_fixture.h"
#include "support/temp_dir.h"
#include "trackmodel/crate.h"

using namespace tulvex::sources;
using tulvex::testing::rekordbox_time;
using tulvex::testing::RekordboxFixture;
using tulvex::testing::RekordboxRow;
using tulvex::testing::ScopedHome;
using tulvex::testing::TempDir;
using tulvex::trackmodel::LocalId;
namespace fs = std::filesystem;
namespace adapter = rekordbox_adapter;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is truncated, so a shorter byte string fully replaces the old contents; the damaged
// copies and the restored good bytes rely on that.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An encrypted library in a temporary folder, built from a plain fixture.
struct Library {
  // The folder is declared first so that it already exists when f and db are initialised from its
  // path; members are set up in declaration order.
  TempDir dir;
  RekordboxFixture f{dir.path() / "plain.db"};
  // Only this encrypted copy is read by the code under test, so every row has to be added before
  // encrypt() runs.
  fs::path db = dir.path() / "master.db";

  void encrypt() { f.encrypt_to(db); }
};

// Returns a pointer into the list, or nullptr, so ASSERT_TRUE can check presence; the caller
// dereferences twice to reach the crate.
const tulvex::trackmodel::CratePtr* find_crate(const tulvex::trackmodel::CrateList& crates,
                                               const std::string& full_name) {
  for (const auto& c : crates)
    if (c->full_name == full_name) return &c;
  return nullptr;
}

}  // namespace

// Each row of the table is one reason a content row is kept or dropped. Lengths of 59 and 60 show
// that 60 seconds is the inclusive minimum. A missing length, title or file path drops the row.
// ExtInfo holding StreamingInfo keeps the row only when streaming is asked for, while the JSON
// null is treated as local.
TEST(RekordboxAdapter, RowFilter) {
  struct Case {
    const char* name;
    std::string title;
    std::optional<int64_t> length;
    std::string path;
    std::string ext_info;
    bool include_streaming;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a track", "T", 300, "/m/a.mp3", "", false, true},
      {"59 seconds is a sample", "T", 59, "/m/a.mp3", "", false, false},
      {"60 seconds is a track", "T", 60, "/m/a.mp3", "", false, true},
      {"no length", "T", std::nullopt, "/m/a.mp3", "", false, false},
      {"no title", "", 300, "/m/a.mp3", "", false, false},
      {"no file path", "T", 300, "", "", false, false},
      {"streaming left out", "T", 300, "/m/a", R"({"StreamingInfo":{}})", false, false},
      {"streaming asked for", "T", 300, "/m/a", R"({"StreamingInfo":{}})", true, true},
      {"other ExtInfo is local", "T", 300, "/m/a.mp3", "null", false, true},
  };
  for (const auto& c : cases) {
    adapter::detail::ContentRow row;
    // Every row shares the same id; only the fields taken from the table vary between cases.
    row.id = "7";
    row.title = c.title;
    row.length = c.length;
    row.folder_path = c.path;
    row.ext_info = c.ext_info;
    const auto t = adapter::detail::track_from_row(row, c.include_streaming);
    EXPECT_EQ(t.has_value(), c.kept) << c.name;
  }
}

// Node is built as name, parent id and a flag. A parent of "root", no parent, or a parent id that
// isn't in the list ends the chain, and names are joined root-first with " > ". In the cycle 3 ->
// 4 -> 3, the walk from 3 stops when it meets 3 again, which gives "Loop B > Loop A".
TEST(RekordboxAdapter, PlaylistPaths) {
  using Node = adapter::detail::PlaylistNode;
  const std::vector<std::pair<std::string, Node>> nodes = {
      {"1", Node{"Gigs", "root", true}},
      {"2", Node{"2024", "1", false}},
      {"3", Node{"Loop A", "4", false}},  // 3 -> 4 -> 3
      {"4", Node{"Loop B", "3", false}},
      {"5", Node{"Orphan", "99", false}},  // parent missing
      {"6", Node{"Top", std::nullopt, false}},
  };
  EXPECT_EQ(adapter::detail::playlist_full_path("2", nodes), "Gigs > 2024");
  EXPECT_EQ(adapter::detail::playlist_full_path("1", nodes), "Gigs");
  EXPECT_EQ(adapter::detail::playlist_full_path("3", nodes), "Loop B > Loop A");
  EXPECT_EQ(adapter::detail::playlist_full_path("5", nodes), "Orphan");
  EXPECT_EQ(adapter::detail::playlist_full_path("6", nodes), "Top");

  // A chain deeper than 32 levels is cut at 32 names.
  std::vector<std::pair<std::string, Node>> deep;
  // There are 40 nodes n0..n39, and each one's parent is the one before it. Walking up from n39
  // keeps 32 names, n8 to n39, which are joined by 31 separators; so the path starts at n8.
  for (int i = 0; i < 40; ++i)
    deep.emplace_back(std::to_string(i), Node{"n" + std::to_string(i),
                                              i == 0 ? "root" : std::to_string(i - 1), false});
  const std::string path = adapter::detail::playlist_full_path("39", deep);
  EXPECT_EQ(std::count(path.begin(), path.end(), '>'), 31);
  EXPECT_TRUE(path.starts_with("n8 > ")) << path;
}

// Five tracks go in. Track 3 is deleted and track 5 lasts 8 seconds, so both are dropped. Track 4
// has StreamingInfo and lands among the streaming tracks. Only tracks 1 and 2 remain as local
// tracks.
TEST(RekordboxLibrary, TracksCratesAndPlayCounts) {
  Library lib;
  auto& f = lib.f;
  // The stored bpm of 12400 comes back as 124.0, and the key "Am" comes back as camelot "8A".
  f.add_track({.id = "1",
               .title = "Alpha",
               .artist = "A",
               .genre = "House",
               .key = "Am",
               .bpm = 12400,
               .length = 300,
               .path = "/music/a.mp3"});
  f.add_track(
      {.id = "2", .title = "Beta", .artist = "B", .bpm = 0, .length = 240, .path = "/music/b.mp3"});
  f.add_track({.id = "3",
               .title = "Gamma",
               .artist = "C",
               .length = 200,
               .path = "/music/c.mp3",
               .deleted = true});
  f.add_track({.id = "4",
               .title = "Stream",
               .artist = "S",
               .length = 200,
               .path = "tidal:1",
               .ext_info = R"({"StreamingInfo":{"id":1}})"});
  f.add_track({.id = "5", .title = "Jingle", .artist = "J", .length = 8, .path = "/music/j.wav"});
  // Playlist 10 is checked below as a folder crate and playlist 12 as a list that isn't curated;
  // 11 sits under 10, so its full name becomes "Gigs > 2024".
  f.add_playlist("10", "Gigs", "root", 1);
  f.add_playlist("11", "2024", "10");
  f.add_playlist("12", "Warmup SmartList", "root", 4);
  f.add_playlist("13", "", "root");  // nameless: left out
  for (const auto& list : {"11", "12"}) {
    f.add_to_playlist(list, "2", 2);
    f.add_to_playlist(list, "1", 1);
    f.add_to_playlist(list, "3", 3);  // deleted: not playable
    f.add_to_playlist(list, "1", 4);  // duplicates stay
  }
  // Plays in time order: A, A, B, X (not in the library), A -> A 2, B 1.
  f.add_history("h1", "1", rekordbox_time(0));
  f.add_history("h1", "1", rekordbox_time(100));
  f.add_history("h1", "2", rekordbox_time(200));
  // Track 5 is the jingle, which is left out of the library, so its play is credited to no track.
  f.add_history("h1", "5", rekordbox_time(300));
  // A second history list, h2, begins here; its row has no end, so later duration checks treat it
  // as the last of its list.
  f.add_history("h2", "1", rekordbox_time(400));
  lib.encrypt();

  // Clearing the choices first means a choice left behind elsewhere can't make the SmartList
  // curated.
  tulvex::trackmodel::clear_crate_choices();
  const auto built = rekordbox_bridge::build(false, lib.db);
  ASSERT_EQ(built->all_tracks().size(), 2u);
  const auto& alpha = built->all_tracks()[0];
  EXPECT_EQ(alpha->id(), LocalId(std::string("1")));
  EXPECT_EQ(alpha->genre(), "House");
  EXPECT_EQ(alpha->camelot(), "8A");
  EXPECT_EQ(alpha->bpm(), 124.0);
  EXPECT_EQ(alpha->duration_s(), 300);
  EXPECT_EQ(alpha->play_count(), 2);
  EXPECT_FALSE(built->all_tracks()[1]->bpm().has_value());
  EXPECT_EQ(built->all_tracks()[1]->play_count(), 1);
  ASSERT_EQ(built->streaming_tracks().size(), 1u);
  EXPECT_EQ(built->streaming_tracks()[0]->id(), LocalId(std::string("4")));

  // Three crates come from four playlists, because playlist 13 has no name.
  ASSERT_EQ(built->all_crates.size(), 3u);
  const auto* folder = find_crate(built->all_crates, "Gigs");
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)->kind, "folder");
  const auto* list = find_crate(built->all_crates, "Gigs > 2024");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->track_ids,
            (std::vector<LocalId>{LocalId(std::string("1")), LocalId(std::string("2")),
                                  LocalId(std::string("1"))}));
  EXPECT_TRUE((*list)->is_curated());
  const auto* smart = find_crate(built->all_crates, "Warmup SmartList");
  ASSERT_TRUE(smart);
  EXPECT_FALSE((*smart)->is_curated()) << "a SmartList is never trusted by guess";

  // The DJ's own choice still trusts it.
  tulvex::trackmodel::set_crate_choices("rekordbox", {{"Warmup SmartList", true}});
  const auto chosen = rekordbox_bridge::build(false, lib.db);
  tulvex::trackmodel::clear_crate_choices();
  const auto* smart2 = find_crate(chosen->all_crates, "Warmup SmartList");
  ASSERT_TRUE(smart2);
  EXPECT_TRUE((*smart2)->is_curated());
  // Track 1 belongs to playlist 12, so once the SmartList is chosen its name shows up among track
  // 1's crate names in the EngineTrack record.
  const auto& names =
      std::get<tulvex::trackmodel::EngineTrack>(chosen->all_tracks()[0]->record()).crates;
  EXPECT_NE(std::find(names.begin(), names.end(), "Warmup SmartList"), names.end());

  // Single-track lookups and history use the raw connection and don't go through the bridge's
  // build.
  auto db = adapter::open(lib.db);
  // track_by_id does return a streaming track, marked is_streaming.
  const auto streamed = adapter::track_by_id(*db, "4");
  ASSERT_TRUE(streamed);
  EXPECT_TRUE(streamed->is_streaming);
  EXPECT_FALSE(adapter::track_by_id(*db, "not a number"));
  EXPECT_FALSE(adapter::track_by_id(*db, "3")) << "deleted locally";
  // An id with spaces around it still finds track 1, but a non-numeric id and a deleted track find
  // nothing.
  EXPECT_TRUE(adapter::track_by_id(*db, " 1 "));

  // History: list by list, the last of a list without an end.
  const auto history = adapter::history_entries(*db);
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[0].session_id, "h1");
  EXPECT_EQ(history[0].duration(), 100);
  EXPECT_EQ(history[0].key, "8A");
  EXPECT_EQ(history[3].title, "Jingle") << "the history applies no length filter";
  EXPECT_FALSE(history[3].end_time) << "last of its list";
  EXPECT_EQ(history[3].duration(), 0);
  EXPECT_EQ(history[4].session_id, "h2");
}

// The test runs every journal mode, both with and without a history row present when polling
// starts. A change must be reported exactly once, after the baseline and never before it.
TEST(RekordboxLibrary, NowPlayingReportsOnlyWhatComesAfterItStarted) {
  enum class Journal { kRollback, kLogWithRekordboxRunning, kLogRekordboxStartsLater };
  for (const Journal journal :
       {Journal::kRollback, Journal::kLogWithRekordboxRunning, Journal::kLogRekordboxStartsLater}) {
    for (const bool history_at_start : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "journal " << static_cast<int>(journal)
                   << (history_at_start ? ", history at start" : ", empty history at start"));
      TempDir dir;
      // The second argument turns on the write-ahead log for both log cases.
      RekordboxFixture f(dir.path() / "plain.db", journal != Journal::kRollback);
      const fs::path db = dir.path() / "master.db";
      for (int i = 1; i <= 3; ++i)
        f.add_track({.id = std::to_string(i), .title = "T" + std::to_string(i), .artist = "A"});
      if (history_at_start) f.add_history("h", "1", rekordbox_time(0));
      f.encrypt_to(db);
      // A running rekordbox keeps the log's index beside the library (an empty one counts as
      // none to SQLite and is set up by the first reader).
      if (journal == Journal::kLogWithRekordboxRunning)
        write_bytes(db.string() + "-shm", std::string(32768, '\0'));

      // The poller is created on the finished file. Its first poll reports nothing, because rows
      // that exist at that point are the baseline.
      adapter::NowPlaying np(db);
      EXPECT_FALSE(np.poll());
      // Here the log index only appears after the poller has opened the file, as it does when
      // rekordbox starts later.
      if (journal == Journal::kLogRekordboxStartsLater)
        write_bytes(db.string() + "-shm", std::string(32768, '\0'));
      if (!history_at_start) {
        f.add_history("h", "1", rekordbox_time(0));
        // With no history at start, the first row to appear becomes the baseline instead of being
        // reported.
        f.rewrite(db);
        EXPECT_FALSE(np.poll()) << "the first row found is the baseline";
      }
      // A row for track 2 at time 60 is newer than the baseline, so the next poll must report it
      // with the display text "artist - title".
      f.add_history("h", "2", rekordbox_time(60));
      f.rewrite(db);
      const auto e = np.poll();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->track_id, "2");
      EXPECT_EQ(e->display(), "A - T2");
      EXPECT_FALSE(np.poll()) << "reported once";
      f.add_history("h", "2", rekordbox_time(120));  // loaded again: a new row counts
      f.rewrite(db);
      EXPECT_TRUE(np.poll());
    }
  }
}

// A restored backup renamed over master.db is another file under the same name: the kept
// connection would read the old one for ever. The poller opens the new file and follows it
// from the newest time it reported; a database that is gone is NotFoundError.
TEST(RekordboxLibrary, NowPlayingFollowsADatabaseReplacedUnderItsName) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows refuses to replace or remove a file that a reader holds open";
#endif
  TempDir dir;
  const fs::path db = dir.path() / "master.db";
  RekordboxFixture f(dir.path() / "plain.db");
  for (int i = 1; i <= 3; ++i)
    f.add_track({.id = std::to_string(i), .title = "T" + std::to_string(i), .artist = "A"});
  f.add_history("h", "1", rekordbox_time(0));
  f.add_history("h", "2", rekordbox_time(60));
  f.encrypt_to(db);
  adapter::NowPlaying np(db);
  // The baseline here is the row at time 60, the newest one in the file.
  EXPECT_FALSE(np.poll()) << "the baseline";

  // The backup: the same tracks, an older history.
  RekordboxFixture backup(dir.path() / "backup-plain.db");
  for (int i = 1; i <= 3; ++i)
    backup.add_track({.id = std::to_string(i), .title = "T" + std::to_string(i), .artist = "A"});
  backup.add_history("h", "1", rekordbox_time(0));
  backup.encrypt_to(dir.path() / "restored.db");
  // The rename puts a different file under the same path, just as a restored backup does.
  fs::rename(dir.path() / "restored.db", db);
  // The restored file's newest row is at time 0, older than the 60 already reported, so nothing is
  // reported.
  EXPECT_FALSE(np.poll()) << "nothing newer than what was reported";

  // The DJ plays on: rekordbox writes into the restored file.
  backup.add_history("h", "3", rekordbox_time(120));
  backup.rewrite(db);
  const auto e = np.poll();
  ASSERT_TRUE(e) << "the poller still reads the file that was replaced";
  EXPECT_EQ(e->track_id, "3");
  EXPECT_FALSE(np.poll()) << "reported once";
  // Track 2 again, at time 180, is a new row with a newer time, so it is reported too.
  backup.add_history("h", "2", rekordbox_time(180));
  backup.rewrite(db);
  const auto next = np.poll();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->track_id, "2");

  // Once the file is gone, the next poll throws NotFoundError instead of returning nothing.
  fs::remove(db);
  EXPECT_THROW(np.poll(), adapter::NotFoundError);
}

// rekordbox starting while the library loads gets in the way of the load's reads: the build
// is made once more on a new connection before it fails. A file that stays damaged fails at
// once.
TEST(RekordboxLibrary, ALoadThatRekordboxGotInTheWayOfIsTriedOnceMore) {
  using Hook = std::function<void(const fs::path& db, int attempt)>;
  const Hook nothing = [](const fs::path&, int) {};
  std::string good;  // the library's bytes as encrypted
  struct Case {
    const char* name;
    bool write_ahead_log;
    bool damaged_before;  // the file is damaged before the first attempt
    Hook before_open;     // what happens to the files before attempt n opens the database
    Hook after_open;      // ... and right after it opened it
    int attempts;
    bool loads;
  };
  // In the first case, the index file appears right after attempt 1 opens. The second case damages
  // the file after attempt 1 opens and restores it before attempt 2. The third is damaged before
  // any attempt and must fail after one.
  const std::vector<Case> cases = {
      {"rekordbox opens the library just after the load did", true, false, nothing,
       [](const fs::path& db, int n) {
         // Its log index appears: the load's private index can't follow the log any more.
         if (n == 1) write_bytes(db.string() + "-shm", std::string(32768, '\0'));
       },
       2, true},
      {"rekordbox writes the library while the load reads it", false, false,
       [&good](const fs::path& db, int n) {
         if (n == 2) write_bytes(db, good);  // the write is done
       },
       [&good](const fs::path& db, int n) {
         if (n != 1) return;
         // Pages in the middle of being written, and one more on the way.
         std::string bytes = good;
         // Starting at the third 4096-byte page, this flips byte 100 of every full page, then
         // appends one page of 'w' bytes as a page that is still on the way.
         for (size_t at = 2 * 4096; at + 4096 <= bytes.size(); at += 4096)
           bytes[at + 100] ^= 0x01;
         write_bytes(db, bytes + std::string(4096, 'w'));
       },
       2, true},
      {"a damaged file that stays so", false, true, nothing, nothing, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RekordboxFixture f(dir.path() / "plain.db", c.write_ahead_log);
    // 300 tracks with 200-character titles fill many pages, so the track reads come after the open
    // and meet whatever the hooks did.
    for (int i = 1; i <= 300; ++i)  // pages enough that the tracks are read after the open
      f.add_track({.id = std::to_string(i), .title = std::string(200, 'x'), .artist = "A"});
    const fs::path db = dir.path() / "master.db";
    f.encrypt_to(db);
    good = read_bytes(db);
    if (c.damaged_before) {
      std::string bytes = good;
      // This flips byte 100 of the last full page. For a 40960-byte file, 40960 / 4096 = 10, so
      // the flipped byte sits at 9 * 4096 + 100 = 36964.
      bytes[(bytes.size() / 4096 - 1) * 4096 + 100] ^= 0x01;
      write_bytes(db, bytes);
    }
    int attempts = 0;
    // before_open sees the number of the attempt about to open; after_open sees it once that open
    // has succeeded. attempts only grows when an open succeeds.
    const rekordbox_bridge::detail::Opener open = [&] {
      c.before_open(db, attempts + 1);
      auto conn = adapter::open(db);
      c.after_open(db, ++attempts);
      return conn;
    };
    // A case that loads must give all 300 tracks, and a case that fails must throw OpenError.
    // Either way the attempt count is compared with the case.
    try {
      const auto lib = rekordbox_bridge::detail::build_retrying(db, open, false);
      EXPECT_TRUE(c.loads);
      EXPECT_EQ(lib->all_tracks().size(), 300u);
    } catch (const adapter::OpenError& e) {
      EXPECT_FALSE(c.loads) << e.what();
    }
    EXPECT_EQ(attempts, c.attempts);
  }

  // rekordbox holding the file locked for both attempts: the second failure is the error.
  int attempts = 0;
  // The opener always throws InterruptedError. build_retrying calls it exactly twice and lets the
  // second error through.
  EXPECT_THROW(rekordbox_bridge::detail::build_retrying(
                   "/nowhere/master.db",
                   [&]() -> std::unique_ptr<SQLite::Database> {
                     ++attempts;
                     throw adapter::InterruptedError("rekordbox library is locked");
                   },
                   false),
               adapter::InterruptedError);
  EXPECT_EQ(attempts, 2);
}

TEST(RekordboxLibrary, FindsTheDatabaseFromRekordboxSettings) {
  // Home and APPDATA both point inside the temporary folder, so every place that discovery looks
  // stays inside it.
  TempDir home;
  ScopedHome scoped(home.path());
  // Pioneer's settings: in the roaming application data on Windows, under the home's
  // "Library/Application Support" elsewhere; the database by default in
  // "%APPDATA%\Pioneer\rekordbox" on Windows, "Library/Pioneer/rekordbox" elsewhere.
  tulvex::testing::ScopedEnv appdata("APPDATA",
                                     tulvex::testing::native(home.path() / "AppData/Roaming"));
  const bool windows = tulvex::files::kHostOs == tulvex::files::Os::kWindows;
  const std::string app =
      windows ? "AppData/Roaming/Pioneer" : "Library/Application Support/Pioneer";
  const std::string db_dir =
      windows ? "AppData/Roaming/Pioneer/rekordbox" : "Library/Pioneer/rekordbox";
  const fs::path pioneer = tulvex::testing::native_path(home.path() / app);
  // Nothing exists yet, so discovery finds nothing.
  EXPECT_FALSE(adapter::discover_db_path()) << "no Pioneer folder";

  // No agent settings: the default place.
  const fs::path fallback = tulvex::testing::native_path(home.write(db_dir + "/master.db", "x"));
  EXPECT_EQ(adapter::discover_db_path(), fallback);

  // The agent's "db-path" option wins.
  const fs::path elsewhere = tulvex::testing::native_path(home.write("elsewhere/master.db", "x"));
  // options.json holds "options" as an array of [name, value] pairs, and its "db-path" entry is
  // taken in place of the default.
  home.write(app + "/rekordboxAgent/storage/options.json",
             nlohmann::json{
                 {"options",
                  nlohmann::json::array(
                      {nlohmann::json::array({"languages", "en"}),
                       nlohmann::json::array({"db-path", tulvex::testing::native(elsewhere)})})}}
                 .dump());
  EXPECT_EQ(adapter::discover_db_path(), elsewhere);

  // Damaged settings: the default place again.
  home.write(app + "/rekordboxAgent/storage/options.json", "{[");
  EXPECT_EQ(adapter::discover_db_path(), fallback);

  // A pick is taken when it is a file, and nothing else is tried.
  EXPECT_EQ(adapter::discover_db_path(fallback), fallback);
  EXPECT_FALSE(adapter::discover_db_path(home.path() / "gone.db"));
  EXPECT_FALSE(adapter::discover_db_path(pioneer));

  // pioneer_app_dir takes the system as an argument, so both layouts are checked whatever the host
  // is.
  EXPECT_EQ(adapter::pioneer_app_dir(tulvex::files::Os::kMac),
            home.path() / "Library" / "Application Support" / "Pioneer");
  EXPECT_EQ(adapter::pioneer_app_dir(tulvex::files::Os::kWindows),
            home.path() / "AppData" / "Roaming" / "Pioneer");
}

// rekordbox on macOS keeps master.db in ~/Library/Pioneer/rekordbox, not beside its settings
// under Application Support; on Windows both are in %APPDATA%\Pioneer. That place is taken
// when the agent's settings name no "db-path", and when they can't be read.
TEST(RekordboxLibrary, DefaultDatabasePlaceOfEachSystem) {
  using tulvex::files::Os;
  struct Case {
    const char* name;
    Os os;
    const char* settings;  // the agent's options.json, or null for none
    const char* db;        // where master.db is, under the home
    bool found;
  };
  // These settings parse but name no db-path, so the default place is used.
  const char* no_db_path = R"({"options":[["languages","en"]]})";
  const Case cases[] = {
      {"macOS, no db-path", Os::kMac, no_db_path, "Library/Pioneer/rekordbox/master.db", true},
      {"macOS, no settings", Os::kMac, nullptr, "Library/Pioneer/rekordbox/master.db", true},
      {"macOS, damaged settings", Os::kMac, "{[", "Library/Pioneer/rekordbox/master.db", true},
      {"macOS, not beside the settings", Os::kMac, no_db_path,
       "Library/Application Support/Pioneer/rekordbox/master.db", false},
      {"Windows, no db-path", Os::kWindows, no_db_path,
       "AppData/Roaming/Pioneer/rekordbox/master.db", true},
      {"Windows, damaged settings", Os::kWindows, "{[",
       "AppData/Roaming/Pioneer/rekordbox/master.db", true},
      {"Windows, not in the home's Library", Os::kWindows, no_db_path,
       "Library/Pioneer/rekordbox/master.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedHome scoped(home.path());
    tulvex::testing::ScopedEnv appdata("APPDATA",
                                       tulvex::testing::native(home.path() / "AppData/Roaming"));
    // Because the system comes from the case, the Windows layout is tested on every host, and so
    // is the macOS one.
    const fs::path pioneer = adapter::pioneer_app_dir(c.os);
    fs::create_directories(pioneer);
    if (c.settings) {
      fs::create_directories(pioneer / "rekordboxAgent" / "storage");
      write_bytes(pioneer / "rekordboxAgent" / "storage" / "options.json", c.settings);
    }
    const fs::path db = tulvex::testing::native_path(home.write(c.db, "x"));
    const fs::path expected = tulvex::testing::native_path(
        home.path() / (c.os == Os::kMac ? "Library/Pioneer/rekordbox/master.db"
                                        : "AppData/Roaming/Pioneer/rekordbox/master.db"));
    // default_db_path and config_db_path("rekordbox7") both give each system's default place,
    // wherever the case put the file.
    EXPECT_EQ(tulvex::testing::native_path(adapter::default_db_path(c.os)), expected);
    EXPECT_EQ(tulvex::testing::native_path(*adapter::config_db_path("rekordbox7", c.os)), expected);
    const auto found = adapter::discover_db_path(std::nullopt, c.os);
    if (c.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(tulvex::testing::native_path(*found), db);
    } else {
      // The message is only evaluated when the expectation fails, and at that point found holds a
      // path.
      EXPECT_FALSE(found) << *found;
    }
  }
}

TEST(RekordboxLibrary, BadFilesGiveClearErrorsAndStayUntouched) {
  Library lib;
  lib.f.add_track({.id = "1", .title = "Alpha", .artist = "A"});
  for (int i = 0; i < 200; ++i)  // a few pages
    lib.f.add_track({.id = std::to_string(100 + i), .title = std::string(300, 'x'), .artist = "A"});
  lib.encrypt();
  const std::string good = read_bytes(lib.db);
  ASSERT_GT(good.size(), 4096u * 4);

  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // The tracks fill the last pages: flip a byte inside the last one.
  const size_t last_page = good.size() / 4096;
  std::string flipped = good;
  flipped[(last_page - 1) * 4096 + 100] ^= 0x01;
  const std::string last_page_text = "(page " + std::to_string(last_page) + ")";
  // The same data encrypted under another key must fail as soon as page 1 is read.
  std::string wrong_key_file;
  {
    TempDir other;
    RekordboxFixture f(other.path() / "plain.db");
    f.add_track({.id = "1", .title = "Alpha", .artist = "A"});
    f.encrypt_to(other.path() / "enc.db", "not rekordbox's key");
    wrong_key_file = read_bytes(other.path() / "enc.db");
  }
  // Each case pairs some file bytes with text that the OpenError message must contain; every
  // message must also name the file's path.
  const std::vector<Case> cases = {
      {"wrong key", wrong_key_file, "(page 1)"},
      {"flipped byte", flipped, last_page_text.c_str()},
      {"truncated", good.substr(0, good.size() - 1000), "damaged"},
      {"cut at a page boundary", good.substr(0, 2 * 4096), "database disk image is malformed"},
      {"plain SQLite", read_bytes(lib.f.plain_path()), "not encrypted"},
      {"not a database", std::string(8192, 'z'), "rekordbox library"},
      {"empty", "", "empty"},
  };
  for (const auto& c : cases) {
    // One bad folder is reused for every case, and the truncating write replaces the previous
    // case's bytes.
    const fs::path file = lib.dir.path() / "bad" / "master.db";
    fs::create_directories(file.parent_path());
    write_bytes(file, c.bytes);
    try {
      rekordbox_bridge::build(false, file);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const adapter::OpenError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << c.name;
    }
    // A failed open must not write the file, and must not leave any other file beside it in the
    // folder.
    EXPECT_EQ(read_bytes(file), c.bytes) << c.name << ": the file was written";
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}),
              1)
        << c.name << ": a file appeared beside it";
  }

  try {
    rekordbox_bridge::build(false, lib.dir.path() / "gone.db");
    ADD_FAILURE() << "no error for a picked file that is gone";
  } catch (const adapter::NotFoundError& e) {
    // A picked path that doesn't exist throws NotFoundError, and this exact message ends with the
    // path.
    EXPECT_EQ(std::string(e.what()),
              "the Rekordbox library file you picked isn't there any more: " +
                  (lib.dir.path() / "gone.db").string());
  }
  // None of the failed opens touched the good library.
  EXPECT_EQ(read_bytes(lib.db), good);
}

TEST(RekordboxLibrary, RealLockedDatabaseReadsLikeItsUnlockedTwin) {
  const fs::path dir = tulvex::testing::testdata_dir() / "rekordbox-masterdb";
  const fs::path locked = dir / "pyrekordbox-rb6-master_locked.db";
  const fs::path unlocked = dir / "pyrekordbox-rb6-master_unlocked.db";
  // The shared test data is optional, so the test skips when it is missing.
  if (!fs::exists(locked) || !fs::exists(unlocked)) GTEST_SKIP() << "no shared test data";

  // What the rows say, read with plain SQLite from the unlocked copy.
  SQLite::Database plain(unlocked.string(), SQLite::OPEN_READONLY);
  // The query uses the same filter the adapter's tracks must pass: a length of at least 60 and a
  // non-empty path and title, in rowid order.
  SQLite::Statement q(plain,
                      "SELECT ID, Title FROM djmdContent WHERE Length >= 60 AND "
                      "FolderPath <> '' AND Title <> '' ORDER BY rowid");
  std::vector<std::pair<std::string, std::string>> expected;
  while (q.executeStep())
    expected.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  ASSERT_FALSE(expected.empty());

  auto db = adapter::open(locked);
  std::vector<std::pair<std::string, std::string>> got;
  // Passing true includes streaming rows, so the full list can be compared with the plain query.
  for (const auto& t : adapter::iter_tracks(*db, true))
    got.emplace_back(t.id, t.title);
  EXPECT_EQ(got, expected);

  const auto built = rekordbox_bridge::build(false, locked);
  // build splits the same rows between local and streaming tracks, so the two counts together must
  // equal the query's count.
  EXPECT_EQ(built->all_tracks().size() + built->streaming_tracks().size(), expected.size());
  EXPECT_FALSE(built->all_crates.empty());
}
