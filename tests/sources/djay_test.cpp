/*
 * Tests the adapter that reads the DJ app's SQLite media library and the bridge that turns it into
 * the library the engine reads. The adapter tests cover key numbers to Camelot keys, file URIs to
 * paths, finding and opening the database, reading tracks and history out of blob rows, polling
 * for new plays, reading keys from audio file tags and the scan summary. The bridge tests cover
 * play counts, playlist paths, crates and the full build. Most tests share the Library fixture, a
 * temporary database whose items are complete in different ways, and capture stdout where the code
 * prints notes or summaries.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sources/djay_adapter.h"
#include "sources/djay_engine_bridge.h"
#include "support/djay_fixture.h"
#include "support/enginedj_fixture.h"
#include "support/temp_dir.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources {
namespace {

namespace adapter = djay_adapter;
namespace bridge = djay_engine_bridge;
using testing::djay_dashed_uuid;
using testing::djay_uuid;
using testing::DjayBlob;
using testing::DjayItem;
using testing::DjayLibraryFixture;
using testing::ScopedHome;
using testing::TempDir;

// Only the prefix is added, with no encoding, so a path that already contains %20 stays encoded in
// the URI.
std::string uri_of(const std::filesystem::path& p) {
  return "file://" + p.string();
}

TEST(DjayAdapter, KeyNumbersMapToTheWheel) {
  // Indexes 24, 25 and 47 repeat 0, 1 and 23, and 32767 = 24 × 1365 + 7 gives index 7's 5A, so
  // higher values wrap with a period of 24.
  const std::pair<int64_t, const char*> table[] = {
      {0, "8B"},
      {1, "8A"},
      {2, "3B"},
      {3, "3A"},
      {4, "10B"},
      {5, "10A"},
      {6, "5B"},
      {7, "5A"},
      {8, "12B"},
      {9, "12A"},
      {10, "7B"},
      {11, "7A"},
      {12, "2B"},
      {13, "2A"},
      {14, "9B"},
      {15, "9A"},
      {16, "4B"},
      {17, "4A"},
      {18, "11B"},
      {19, "11A"},
      {20, "6B"},
      {21, "6A"},
      {22, "1B"},
      {23, "1A"},
      // Above 23 the same formula wraps round.
      {24, "8B"},
      {25, "8A"},
      {47, "1A"},
      {32767, "5A"},
  };
  for (const auto& [k, want] : table)
    EXPECT_EQ(adapter::key_signature_index_to_camelot(k), want) << k;
  EXPECT_EQ(adapter::key_signature_index_to_camelot(-1), std::nullopt);
  // The lowest 16-bit value is negative too and gives nullopt, like -1, rather than wrapping
  // round.
  EXPECT_EQ(adapter::key_signature_index_to_camelot(-32768), std::nullopt);
  EXPECT_EQ(adapter::key_signature_index_to_camelot(std::nullopt), std::nullopt);
}

TEST(DjayAdapter, FileUrisBecomePaths) {
  // Percent escapes are decoded, including %5C to a backslash and %23 to '#'; a drive letter after
  // the third slash drops the leading slash, but a bare "C:" with nothing after it keeps it; an
  // undecodable byte becomes U+FFFD.
  const std::pair<const char*, const char*> table[] = {
      {"file:///Users/dj/a%20b.mp3", "/Users/dj/a b.mp3"},
      {"file:///C:/Music/x.mp3", "C:/Music/x.mp3"},
      {"file:///C:/Music/x%23y.mp3", "C:/Music/x#y.mp3"},
      {"file:///D:%5CMusic%5Cx.mp3", "D:\\Music\\x.mp3"},
      {"file:///Users/dj/Caf%C3%A9.mp3", "/Users/dj/Caf\xc3\xa9.mp3"},
      {"file:///Users/dj/bad%FF.mp3", "/Users/dj/bad\xef\xbf\xbd.mp3"},
      {"file:///C:", "/C:"},
  };
  for (const auto& [uri, want] : table)
    EXPECT_EQ(adapter::file_uri_to_path(uri), want) << uri;
}

TEST(DjayAdapter, FindsTheDatabaseByPickOrInTheMusicFolder) {
  TempDir home;
  // ScopedHome points the home folder at the temporary directory, so discovery sees only the files
  // written here.
  ScopedHome scoped(home.path());
  const auto djay = home.path() / "Music" / "djay";
  // With no library under home, discovery returns nullopt rather than throwing.
  EXPECT_EQ(adapter::discover_db_path(), std::nullopt);
  // A wildcard match, the plain folder, then the bundle: the earlier pattern wins.
  const auto other = home.write("Music/djay/djay Media Library 2/MediaLibrary.db");
  // Each newly written file becomes the result, so the bundle outranks the plain folder, which
  // outranks the numbered folder.
  EXPECT_EQ(adapter::discover_db_path(std::nullopt, files::Os::kMac), other);
  const auto plain = home.write("Music/djay/djay Media Library/MediaLibrary.db");
  EXPECT_EQ(adapter::discover_db_path(std::nullopt, files::Os::kMac), plain);
  const auto bundle = home.write("Music/djay/djay Media Library.djayMediaLibrary/MediaLibrary.db");
  EXPECT_EQ(adapter::discover_db_path(std::nullopt, files::Os::kMac), bundle);
  // The pick is taken as it is, or not at all.
  EXPECT_EQ(adapter::discover_db_path(other), other);
  // An explicit pick skips the search: an existing file comes back unchanged, and a missing path
  // or a folder gives nullopt even though libraries exist under home.
  EXPECT_EQ(adapter::discover_db_path(home.path() / "gone.db"), std::nullopt);
  EXPECT_EQ(adapter::discover_db_path(djay), std::nullopt);  // a folder is no file
}

TEST(DjayAdapter, DamagedFilesFailWithTheirName) {
  TempDir dir;
  const auto junk = dir.write("MediaLibrary.db", std::string(4096, 'x'));
  // 4096 'x' bytes are not an SQLite database, so open_db throws OpenError, and its message must
  // contain the file's path.
  try {
    adapter::open_db(junk);
    FAIL() << "opened junk";
  } catch (const adapter::OpenError& e) {
    EXPECT_NE(std::string(e.what()).find(junk.string()), std::string::npos);
  }
  // A database without djay's table: reading it is a clear error, not a crash.
  {
    SQLite::Database other((dir.path() / "other.db").string(),
                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    other.exec("CREATE TABLE t (x)");
  }
  // A valid SQLite file without the app's table still opens; the error appears only when
  // iter_tracks, history_entries or build query it, each as OpenError.
  auto db = adapter::open_db(dir.path() / "other.db");
  EXPECT_THROW(adapter::iter_tracks(*db), adapter::OpenError);
  EXPECT_THROW(adapter::history_entries(*db), adapter::OpenError);
  EXPECT_THROW(bridge::build(true, dir.path() / "other.db"), adapter::OpenError);
}

// A small library: every way a media item can be complete or not.
struct Library {
  // Declared before f, so the directory exists before the fixture writes into it and outlives it
  // on destruction.
  TempDir dir;
  std::unique_ptr<DjayLibraryFixture> f;
  std::string a = djay_uuid(1), b = djay_uuid(2), c = djay_uuid(3), d = djay_uuid(4);
  std::string house = djay_uuid(100), techno = djay_uuid(101);

  Library() {
    f = std::make_unique<DjayLibraryFixture>(dir.path() / "MediaLibrary.db");
    dir.write("music/Alpha One.mp3");  // the location is percent-encoded
    f->add_genre(house, "House");
    f->add_genre(techno, "Techno");
    f->add_item({.uuid = a,
                 .title = "Alpha",
                 .artist = "Ann",
                 .duration = 245.9,
                 .bpm = 124.0,
                 .key_index = 1,
                 .genre_uuids = {house},
                 .location = uri_of(dir.path() / "music/Alpha%20One.mp3")});
    // Two genres: the one right before the name counts.
    f->add_item({.uuid = b,
                 .title = "Beta",
                 .artist = "Bob",
                 .duration = 0.0,
                 .key_index = 23,
                 .genre_uuids = {house, techno},
                 .location = uri_of(dir.write("music/b.mp3"))});
    // This item has no artist and iter_tracks leaves it out, which is why five items give four
    // tracks.
    f->add_item({.uuid = djay_uuid(9), .title = "No Artist"});
    // Key index -1 keeps its raw index but maps to no Camelot key.
    f->add_item({.uuid = c, .title = "Gamma", .artist = "Cy", .key_index = -1});
    // A genre UUID with no genre row, so the track reads with no genre.
    f->add_item({.uuid = d, .title = "Delta", .artist = "Di", .genre_uuids = {djay_uuid(555)}});
    // Streaming titles: one that is also a media item is none.
    f->add_title(djay_uuid(50), "Cloud Song", "Stream Star", 0.0);
    f->add_title(a, "Alpha", "Ann", 245.9);
    f->add_title(djay_uuid(51), "", "No Title", 100.0);
    f->add_title(djay_uuid(52), "Second Cloud", "Stream Star", 187.4);
  }
  std::unique_ptr<SQLite::Database> open() { return adapter::open_db(f->path()); }
};

TEST(DjayAdapter, ReadsTracksWithTheirValues) {
  Library lib;
  auto db = lib.open();
  ::testing::internal::CaptureStdout();
  const auto tracks = adapter::iter_tracks(*db);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The four items with an artist, in the order they were added.
  ASSERT_EQ(tracks.size(), 4u);
  const auto& t = tracks[0];
  EXPECT_EQ(t.uuid, lib.a);
  EXPECT_EQ(t.title, "Alpha");
  EXPECT_EQ(t.artist, "Ann");
  EXPECT_EQ(t.bpm, 124.0);
  EXPECT_EQ(t.duration, 245.9);
  EXPECT_EQ(t.key_signature_index, 1);
  EXPECT_EQ(t.camelot_key, "8A");
  EXPECT_EQ(t.genre, "House");
  // file_path keeps the stored URI, still encoded; conversion to a path happens elsewhere.
  EXPECT_EQ(t.file_path, uri_of(lib.dir.path() / "music/Alpha%20One.mp3"));
  EXPECT_FALSE(t.is_streaming);

  const auto& b = tracks[1];
  // A stored duration of 0.0 reads as no duration.
  EXPECT_EQ(b.duration, std::nullopt);  // stored as 0.0
  EXPECT_EQ(b.bpm, std::nullopt);       // no tempo index row
  EXPECT_EQ(b.camelot_key, "1A");
  // Beta lists House then Techno; the genre nearest the name counts, which is the last one.
  EXPECT_EQ(b.genre, "Techno");
  EXPECT_NE(out.find("  (note: a track has 2 genres, only using one -- multi-genre isn't fully "
                     "handled, see djay_adapter)\n"),
            std::string::npos)
      << out;

  EXPECT_EQ(tracks[2].title, "Gamma");
  EXPECT_EQ(tracks[2].key_signature_index, -1);
  EXPECT_EQ(tracks[2].camelot_key, std::nullopt);
  EXPECT_EQ(tracks[2].genre, std::nullopt);
  EXPECT_EQ(tracks[2].file_path, std::nullopt);
  EXPECT_EQ(tracks[3].genre, std::nullopt);  // its genre row is missing

  ::testing::internal::CaptureStdout();
  // Passing true appends the streaming titles after the media items, giving six.
  const auto all = adapter::iter_tracks(*db, true);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4].uuid, djay_uuid(50));
  EXPECT_TRUE(all[4].is_streaming);
  // Cloud Song's 0.0 duration reads as none, by the same rule as media items.
  EXPECT_EQ(all[4].duration, std::nullopt);
  EXPECT_EQ(all[4].genre, std::nullopt);
  EXPECT_EQ(all[5].title, "Second Cloud");
  EXPECT_EQ(all[5].duration, 187.4);
}

TEST(DjayAdapter, DamagedRowsLoseValuesNotTheLibrary) {
  Library lib;
  // Every third prefix of this blob is stored as its own item, so some cuts keep title and artist
  // but lose the duration, while shorter ones lose the artist and are skipped.
  const std::string good =
      DjayBlob().text("title", "Whole").text("artist", "Ok").real("duration", 200.0).bytes();
  // Every cut of a media item's blob: a track when title and artist survive, never a crash.
  for (size_t n = 0; n < good.size(); n += 3)
    lib.f->put("mediaItems", "cut-" + std::to_string(n), good.substr(0, n));
  // An empty blob, a text value and an integer in the data column must not stop the read: Alpha is
  // still found afterwards.
  lib.f->put("mediaItems", "null-data", "");
  lib.f->exec(
      "INSERT INTO database2 (collection, key, data) VALUES ('mediaItems', 'text', "
      "'not a blob')");
  lib.f->exec("INSERT INTO database2 (collection, key, data) VALUES ('mediaItems', 'num', 42)");
  // A duration with a wrong tag, a non-finite duration, a broken tempo.
  lib.f->put("mediaItems", "tag",
             DjayBlob().text("title", "T").text("artist", "A").real("duration", 99.0, 21).bytes());
  lib.f->put("mediaItems", "nan",
             DjayBlob().text("title", "N").text("artist", "A").real("duration", NAN).bytes());
  auto db = lib.open();
  ::testing::internal::CaptureStdout();
  const auto tracks = adapter::iter_tracks(*db);
  ::testing::internal::GetCapturedStdout();
  int whole = 0;
  for (const auto& t : tracks) {
    if (t.title == "Whole") {
      ++whole;
      // Several cuts may keep title and artist, so more than one Whole can appear; any duration
      // they keep must be the full 200.0, never a partial read.
      EXPECT_TRUE(!t.duration || *t.duration == 200.0);
    }
    if (t.title == "T" || t.title == "N") {
      // A wrong tag and a NaN both give no duration, so a non-finite double is not passed on.
      EXPECT_EQ(t.duration, std::nullopt) << t.title;
    }
  }
  EXPECT_GE(whole, 1);
  EXPECT_TRUE(
      std::any_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.title == "Alpha"; }));
}

TEST(DjayAdapter, HistoryIsMatchedSortedAndEndedBySession) {
  Library lib;
  const std::string s1 = "SESSION-1", s2 = "SESSION-2";
  lib.f->add_history("Beta", "Bob", s1, 2000.0);
  lib.f->add_history("alpha", "ANN", s1, 1000.0);  // matched without case
  // Unknown - Nobody matches no item and is left out of the entries.
  lib.f->add_history("Unknown", "Nobody", s1, 1500.0);
  lib.f->add_history("Gamma", "Cy", s2, 500.0);
  lib.f->add_history("Alpha", "Ann", s1, 3000.0);
  lib.f->put(
      "historySessionItems", "no-time",
      DjayBlob().text("title", "Alpha").text("artist", "Ann").text("sessionUUID", s1).bytes());
  // This row and the one above lack a start time or a session; with the unmatched row, three of
  // the seven are dropped, leaving four.
  lib.f->put("historySessionItems", "no-session",
             DjayBlob().text("title", "Alpha").text("artist", "Ann").start_time(10).bytes());
  auto db = lib.open();
  ::testing::internal::CaptureStdout();
  const auto entries = adapter::history_entries(*db);
  ::testing::internal::GetCapturedStdout();
  // Entries are grouped by session, SESSION-1 first, then ordered by start; each ends when the
  // next one in its session starts, and the last of a session has no end.
  ASSERT_EQ(entries.size(), 4u);
  const struct {
    std::string title;
    std::string session;
    double start;
    std::optional<double> end;
  } want[] = {
      {"alpha", s1, 1000.0, 2000.0},
      {"Beta", s1, 2000.0, 3000.0},
      {"Alpha", s1, 3000.0, std::nullopt},
      {"Gamma", s2, 500.0, std::nullopt},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].title, want[i].title) << i;
    EXPECT_EQ(entries[i].session_id, want[i].session) << i;
    EXPECT_EQ(entries[i].start_time, want[i].start) << i;
    EXPECT_EQ(entries[i].end_time, want[i].end) << i;
  }
  const auto& first = entries[0];
  EXPECT_EQ(first.track_id, lib.a);
  EXPECT_EQ(first.artist, "ANN");
  // The match key is built from the history row's own spelling, ANN and alpha, not from the
  // library item's.
  EXPECT_EQ(first.match_key, trackmodel::make_match_key("ANN", "alpha"));
  // Genre, key and BPM come from the matched library item, since add_history gives the row none of
  // them.
  EXPECT_EQ(first.genre, "House");
  EXPECT_EQ(first.key, "8A");
  EXPECT_EQ(first.bpm, 124.0);
  EXPECT_EQ(first.deck, "");
  // duration() is end minus start: 2000 - 1000 = 1000 seconds.
  EXPECT_EQ(first.duration(), 1000);
  const auto h = first.to_history_entry();
  EXPECT_EQ(h.session_id, trackmodel::LocalId(s1));
  EXPECT_EQ(h.duration, 1000);
  EXPECT_EQ(h.camelot, "8A");
  // Gamma matched item c, which has no key and no genre, so both read as empty strings rather than
  // nullopt.
  EXPECT_EQ(entries[3].key, "");  // Gamma has no key
  EXPECT_EQ(entries[3].genre, "");
}

TEST(DjayAdapter, PollerReportsEachNewHistoryRowOnceAfterItsBaseline) {
  Library lib;
  lib.f->add_history("Alpha", "Ann", "S", 1.0, djay_dashed_uuid(1));
  // latest() reads the newest history row without moving the poll baseline.
  adapter::NowPlaying np(lib.f->path());
  const auto latest = np.latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->uuid, djay_dashed_uuid(1));
  EXPECT_EQ(latest->display(), "Ann - Alpha");
  // The first poll only records the newest row, so a play already there when watching began is
  // never reported.
  EXPECT_EQ(np.poll(), std::nullopt);  // the baseline
  EXPECT_EQ(np.poll(), std::nullopt);
  lib.f->add_history("Beta", "Bob", "S", 2.0);
  auto e = np.poll();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Beta");
  // This row was added without a UUID, so uuid is the empty string.
  EXPECT_EQ(e->uuid, "");
  EXPECT_EQ(np.poll(), std::nullopt);
  // The same track again is a new play.
  lib.f->add_history("Beta", "Bob", "S", 3.0);
  e = np.poll();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Beta");
  // A newest row without an artist is nothing, and does not move the baseline.
  lib.f->put("historySessionItems", "bare", DjayBlob().text("title", "Only").bytes());
  EXPECT_EQ(np.poll(), std::nullopt);
  // Gamma, added after the artistless row, is still reported by the next poll.
  lib.f->add_history("Gamma", "Cy", "S", 4.0);
  ASSERT_TRUE(np.poll());

  TempDir empty;
  ScopedHome scoped(empty.path());
  try {
    // With home pointing at an empty directory, the default constructor's search fails and throws
    // NotFoundError with a fixed message.
    adapter::NowPlaying none;
    FAIL();
  } catch (const adapter::NotFoundError& e) {
    EXPECT_STREQ(e.what(), "no djay Pro library found under ~/Music/djay");
  }
}

// The first track after an empty history is a play like any other: whether the history was
// empty when the poller started, was cleared while it followed (SQLite then gives the new
// row the rowid of the last one deleted), or was cleared and played into between two polls.
TEST(DjayAdapter, PollerFollowsTheFirstPlayOfAnEmptyOrClearedHistory) {
  // Removes every history row with plain SQL and leaves the other collections in place.
  const auto clear = [](DjayLibraryFixture& f) {
    f.exec("DELETE FROM database2 WHERE collection = 'historySessionItems'");
  };
  struct Case {
    const char* name;
    bool history_at_start;
    bool poll_between;  // a poll sees the history empty before the first new play
  };
  const Case cases[] = {
      {"empty when the poller started", false, true},
      {"cleared while following", true, true},
      {"cleared and played into between two polls", true, false},
  };
  // Each case builds a fresh Library so every case starts from the same database state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    if (c.history_at_start) lib.f->add_history("Alpha", "Ann", "S1", 1000.0);
    adapter::NowPlaying np(lib.f->path());
    EXPECT_EQ(np.poll(), std::nullopt) << "the baseline";
    if (c.history_at_start) {
      clear(*lib.f);
      if (c.poll_between) {
        EXPECT_EQ(np.poll(), std::nullopt) << "nothing to report";
      }
    } else {
      EXPECT_EQ(np.poll(), std::nullopt) << "still empty";
    }
    // In the cleared cases this row can take the deleted row's rowid, yet it must still be
    // reported as a new play.
    lib.f->add_history("Beta", "Bob", "S2", 2000.0);
    const auto first = np.poll();
    ASSERT_TRUE(first) << "the first play after the empty history";
    EXPECT_EQ(first->title, "Beta");
    // A poll with no new row after it returns nothing, and Gamma afterwards shows the poller keeps
    // following.
    EXPECT_EQ(np.poll(), std::nullopt) << "reported once";
    lib.f->add_history("Gamma", "Cy", "S2", 2300.0);
    const auto second = np.poll();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->title, "Gamma");
  }
}

TEST(DjayBridge, PlayCountsCountRunsOfTheSameTrackOnce) {
  Library lib;
  // Rows matching no pair in the index are ignored before runs are counted, so Beta, Unknown, Beta
  // is one run and counts once, while Alpha counts twice, for the opening pair and the later play.
  const struct {
    const char* title;
    const char* artist;
  } plays[] = {{"Alpha", "Ann"}, {"Alpha", "Ann"}, {"Beta", "Bob"}, {"Unknown", "X"},
               {"Beta", "Bob"},  {"Alpha", "Ann"}, {"Gamma", ""},   {"Alpha", "ann"}};
  for (const auto& p : plays)
    lib.f->add_history(p.title, p.artist, "S", 1.0);
  auto db = lib.open();
  const bridge::PairIndex index = {{{"ann", "alpha"}, lib.a}, {{"bob", "beta"}, lib.b}};
  const auto counts = bridge::observed_play_counts(*db, index);
  EXPECT_EQ(counts.at(lib.a), 2);
  EXPECT_EQ(counts.at(lib.b), 1);
  // Only matched tracks get an entry; Unknown and Gamma add no key.
  EXPECT_EQ(counts.size(), 2u);
}

TEST(DjayBridge, PlaylistPathsStopAtTheRootARepeatOrAMissingParent) {
  // Each key maps to a name and a parent key; mediaItemPlaylist-root marks the top, gone names no
  // playlist, and x and y point at each other.
  const bridge::PlaylistMap playlists = {
      {"top", {"Gigs", "mediaItemPlaylist-root"}},
      {"mid", {"2024", "top"}},
      {"leaf", {"Warm Up", "mid"}},
      {"loose", {"Orphan", "gone"}},
      {"bare", {"No Parent", std::nullopt}},
      {"x", {"X", "y"}},
      {"y", {"Y", "x"}},
  };
  // Ancestors come first, joined by " > "; a missing parent ends the chain at the playlist itself,
  // the x/y loop stops at the first repeat, and an unknown key gives an empty string.
  const std::pair<const char*, const char*> table[] = {
      {"top", "Gigs"},     {"leaf", "Gigs > 2024 > Warm Up"},
      {"loose", "Orphan"}, {"bare", "No Parent"},
      {"x", "Y > X"},      {"nothing", ""},
  };
  for (const auto& [key, want] : table)
    EXPECT_EQ(bridge::playlist_full_path(key, playlists), want) << key;
  // A chain deeper than the limit keeps the lowest levels.
  bridge::PlaylistMap deep;
  // Forty nested levels with p39 deepest: the path starts at L8, so it holds L8 to L39, 32 levels,
  // and the eight highest are dropped.
  for (int i = 0; i < 40; ++i)
    deep.push_back({"p" + std::to_string(i),
                    {"L" + std::to_string(i), i == 0 ? std::string("mediaItemPlaylist-root")
                                                     : "p" + std::to_string(i - 1)}});
  const std::string path = bridge::playlist_full_path("p39", deep);
  EXPECT_EQ(path.rfind("L8 > ", 0), 0u) << path;
}

TEST(DjayBridge, CratesHoldPlayableMembersInRowOrder) {
  Library lib;
  lib.f->add_playlist("P1", "Gigs");
  lib.f->add_playlist("P2", "Warm Up", "P1");
  lib.f->put("mediaItemPlaylists", "P3", DjayBlob().text("parentUUID", "P1").bytes());  // no name
  for (const auto& item : {lib.b, lib.a, djay_uuid(9), lib.b})
    lib.f->add_playlist_item("P2", item);
  // A playlist item row without a media item UUID adds no member.
  lib.f->put("mediaItemPlaylistItems", "odd", DjayBlob().text("playlistUUID", "P2").bytes());
  auto db = lib.open();
  // Only UUIDs in the given set are kept, so the No Artist item is dropped while b's repeat stays,
  // giving b, a, b; the unnamed P3 makes no crate.
  const auto crates = bridge::build_crates(*db, {lib.a, lib.b});
  ASSERT_EQ(crates.size(), 2u);
  EXPECT_EQ(crates[0]->name, "Gigs");
  EXPECT_EQ(crates[0]->full_name, "Gigs");
  // A parent playlist with no items of its own is still returned, with size 0.
  EXPECT_EQ(crates[0]->size(), 0u);
  EXPECT_EQ(crates[1]->full_name, "Gigs > Warm Up");
  EXPECT_EQ(crates[1]->kind, "crate");
  const std::vector<trackmodel::LocalId> members = {
      trackmodel::LocalId(lib.b), trackmodel::LocalId(lib.a), trackmodel::LocalId(lib.b)};
  EXPECT_EQ(crates[1]->track_ids, members);
}

TEST(DjayBridge, BuildsTheLibraryTheEngineReads) {
  Library lib;
  lib.f->add_playlist("P1", "Warm Up");
  lib.f->add_playlist_item("P1", lib.a);
  lib.f->add_playlist_item("P1", lib.b);
  lib.f->add_playlist_item("P1", lib.c);  // three or more: a set the DJ curated
  lib.f->add_history("Alpha", "Ann", "S", 1.0);
  lib.f->add_history("Beta", "Bob", "S", 2.0);
  lib.f->add_history("Alpha", "Ann", "S", 3.0);
  // A track whose file is gone on a drive that is there is left out.
  lib.f->add_item({.uuid = djay_uuid(7),
                   .title = "Moved",
                   .artist = "Mo",
                   .location = uri_of(lib.dir.path() / "music" / "moved.mp3")});
  ::testing::internal::CaptureStdout();
  // Moved's file is absent from a folder that exists, so it is counted in missing_tracks and not
  // kept.
  const auto built = bridge::build(true, lib.f->path());
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(built->all_tracks().size(), 4u);
  EXPECT_EQ(built->missing_tracks, 1);
  EXPECT_EQ(built->offline_tracks, 1);
  const auto alpha = built->tracks.find(trackmodel::LocalId(lib.a));
  ASSERT_TRUE(alpha);
  const auto* e = alpha->engine();
  ASSERT_TRUE(e);
  // 245.9 seconds becomes 245, so the duration is truncated rather than rounded.
  EXPECT_EQ(e->duration_s, 245);
  EXPECT_EQ(e->camelot, "8A");
  EXPECT_EQ(e->genre, "House");
  EXPECT_EQ(e->file_path, uri_of(lib.dir.path() / "music/Alpha%20One.mp3"));
  // Two Alpha history rows, separated by a Beta row, count as two plays.
  EXPECT_EQ(e->play_count, 2);
  EXPECT_EQ(built->tracks.find(trackmodel::LocalId(lib.b))->engine()->play_count, 1);
  // Beta's stored 0.0 stays absent in the engine view.
  EXPECT_EQ(built->tracks.find(trackmodel::LocalId(lib.b))->engine()->duration_s, std::nullopt);
  EXPECT_EQ(built->tracks.find(trackmodel::LocalId(lib.c))->engine()->play_count, 0);
  ASSERT_EQ(built->streaming_tracks().size(), 2u);
  EXPECT_EQ(built->streaming_tracks()[0]->title(), "Cloud Song");
  ASSERT_EQ(built->all_crates.size(), 1u);
  ASSERT_EQ(built->crates.size(), 1u);
  EXPECT_EQ(alpha->crates(), std::vector<std::string>{"Warm Up"});

  try {
    // A picked path that no longer exists throws NotFoundError with a message naming that path.
    bridge::build(true, lib.dir.path() / "elsewhere.db");
    FAIL();
  } catch (const bridge::NotFoundError& err) {
    EXPECT_EQ(std::string(err.what()), "the djay library file you picked isn't there any more: " +
                                           (lib.dir.path() / "elsewhere.db").string());
  }
}

// Hand-made audio files holding only the tags: an ID3v2.3 tag with one text frame, the same
// tag in a WAVE file's "id3 " chunk, and a FLAC stream with a Vorbis comment.
std::string be32(uint32_t v) {
  // Most significant byte first; each char keeps only the low eight bits of its shift.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// Least significant byte first, as RIFF chunk sizes and Vorbis comment lengths are stored.
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string id3_tag(const std::string& frame, const std::string& value) {
  // A frame: four-character ID, big-endian size covering the encoding byte and the value, two flag
  // bytes, an encoding byte of zero for ISO-8859-1, the value, then 64 zero bytes of padding.
  const std::string body = frame + be32(static_cast<uint32_t>(value.size() + 1)) +
                           std::string(2, '\0') + std::string(1, '\0') + value +
                           std::string(64, '\0');  // padding
  const auto n = static_cast<uint32_t>(body.size());
  // The tag size is synchsafe, seven bits per byte, most significant first; for TKEY "Am" the body
  // is 4 + 4 + 2 + 1 + 2 + 64 = 77 bytes, written as 0, 0, 0, 77.
  const std::string size = {static_cast<char>((n >> 21) & 0x7f),
                            static_cast<char>((n >> 14) & 0x7f), static_cast<char>((n >> 7) & 0x7f),
                            static_cast<char>(n & 0x7f)};
  // "ID3", version 3.0, no flags, then the synchsafe size.
  return std::string("ID3\x03\x00\x00", 6) + size + body;
}
std::string mp3_with(const std::string& frame, const std::string& value) {
  // An MPEG-1 layer III frame header after the tag, then silence.
  std::string frame_bytes = std::string("\xff\xfb\x90\x64", 4) + std::string(413, '\0');
  return id3_tag(frame, value) + frame_bytes + frame_bytes;
}
std::string wav_with(const std::string& value) {
  const std::string fmt_chunk = std::string("fmt ") + le32(16) +
                                std::string(
                                    "\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1\x02\x00"
                                    "\x04\x00\x10\x00",
                                    16);
  const std::string data_chunk = std::string("data") + le32(4) + std::string(4, '\0');
  std::string tag = id3_tag("TKEY", value);
  // RIFF chunks must end on an even offset, so an odd-sized tag gets one zero byte before its size
  // is taken.
  if (tag.size() % 2) tag.push_back('\0');
  const std::string id3_chunk = std::string("id3 ") + le32(static_cast<uint32_t>(tag.size())) + tag;
  const std::string body = "WAVE" + fmt_chunk + data_chunk + id3_chunk;
  // The RIFF size counts everything after it, starting with "WAVE".
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}
std::string flac_with(const std::string& field) {
  std::string streaminfo = std::string("\x10\x00\x10\x00", 4) + std::string(6, '\0') +
                           std::string("\x0a\xc4\x42\xf0", 4) + std::string(4, '\0') +
                           std::string(16, '\0');
  const std::string vendor = "test";
  // A Vorbis comment: vendor length and string, a count of one comment, then that comment's length
  // and text, all lengths little-endian.
  const std::string comment = le32(static_cast<uint32_t>(vendor.size())) + vendor + le32(1) +
                              le32(static_cast<uint32_t>(field.size())) + field;
  // A metadata block header: the top bit marks the last block, the low bits the type (0 for
  // STREAMINFO, 4 for a Vorbis comment), then a 24-bit big-endian length.
  auto header = [](bool last, int type, size_t len) {
    return std::string{static_cast<char>((last ? 0x80 : 0) | type), static_cast<char>(len >> 16),
                       static_cast<char>(len >> 8), static_cast<char>(len)};
  };
  return "fLaC" + header(false, 0, streaminfo.size()) + streaminfo +
         header(true, 4, comment.size()) + comment + std::string(64, '\0');
}

TEST(DjayAdapter, KeyFromAFilesTags) {
  TempDir dir;
  // Key text is converted to Camelot, so Am gives 8A, F#m gives 11A and C gives 8B; a value
  // already in Camelot form such as 11B passes through, and text that is no key gives nullopt.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"a.mp3", mp3_with("TKEY", "Am"), "8A"},
      {"B.MP3", mp3_with("TKEY", "11B"), "11B"},
      {"c.mp3", mp3_with("TIT2", "Am"), std::nullopt},  // no key frame
      {"d.mp3", mp3_with("TKEY", "not a key"), std::nullopt},
      {"e.wav", wav_with("F#m"), "11A"},
      {"f.flac", flac_with("initialkey=C"), "8B"},
      {"g.flac", flac_with("title=C"), std::nullopt},
      {"h.ogg", mp3_with("TKEY", "Am"), std::nullopt},  // another kind of file
      {"i.mp3", std::string(100, '\xff'), std::nullopt},
      {"j.m4a", "not an mp4 file", std::nullopt},
      {"k.flac", "fLaC", std::nullopt},
      {"l.wav", "RIFF\xff\xff\xff\x7fWAVE", std::nullopt},
  };
  // The extension picks the reader: the upper-case .MP3 is still read, MP3 bytes named .ogg give
  // nullopt, and broken or truncated files give nullopt rather than throwing.
  for (const auto& c : cases) {
    const auto file = dir.write(c.name, c.bytes);
    EXPECT_EQ(adapter::read_camelot_key_from_file(file), c.want) << c.name;
  }
  // A missing file gives nullopt, not an exception.
  EXPECT_EQ(adapter::read_camelot_key_from_file(dir.path() / "gone.mp3"), std::nullopt);
}

TEST(DjayAdapter, ScanCountsWhatTheTracksHold) {
  Library lib;
  ::testing::internal::CaptureStdout();
  // Returns 0 when a library is found; Gamma's key index of -1 counts as the app's own index but
  // yields no Camelot key, so those counts are 3 and 2.
  EXPECT_EQ(adapter::scan(lib.f->path()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("4 tracks -- 1 with bpm, 1 with duration, 2 with camelot_key, 3 with djay's "
                     "own key-signature-index, 2 with genre, 2 with resolved file path\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Ann - Alpha  [House]  bpm=124.0  duration=245.9s  key=8A\n    file://"),
            std::string::npos)
      << out;
  TempDir empty;
  ScopedHome scoped(empty.path());
  ::testing::internal::CaptureStdout();
  // Without a library under home, scan prints the not-found message and returns 1 instead of
  // throwing.
  EXPECT_EQ(adapter::scan(std::nullopt), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "no djay Pro library found under ~/Music/djay\n");
}

}  // namespace
}  // namespace tulvex::sources
