/*
 * Tests that the VirtualDJ bridge builds one library from a home database and from databases on
 * drive roots. The tests write XML databases, playlists and history files into a temporary home
 * through the helpers `song`, `db_xml` and `line`. They check track merging across drives, crates,
 * play counts, history, the watcher's index, now-playing polling, error reporting and the probe
 * and scan printouts. `TwoDrives` holds the shared layout, and its `build` wraps
 * `virtualdj_bridge::build` with that layout's home and drive roots.
 */
#include "sources/virtualdj_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/text_path.h"
#include "support/audio_fixture.h"
#include "support/enginedj_fixture.h"
#include "support/portable.h"
#include "support/temp_dir.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::virtualdj_bridge {
namespace {

using files::Os;
using testing::ScopedHome;
using testing::TempDir;
using trackmodel::LocalId;
namespace adapter = virtualdj_adapter;

// One `<Song>` element with a fixed FileSize of 1000. `extra` is pasted raw inside the `<Tags>`
// element, so attributes such as Bpm, Key or Genre land on Tags beside Author and Title.
std::string song(const std::string& path, const std::string& artist, const std::string& title,
                 int length, const std::string& extra = "") {
  return "<Song FilePath=\"" + path + "\" FileSize=\"1000\"><Tags Author=\"" + artist +
         "\" Title=\"" + title + "\" " + extra + " /><Infos SongLength=\"" +
         std::to_string(length) + "\" /></Song>\n";
}

// Wraps the concatenated `<Song>` elements in the XML declaration and the database root element.
// An empty string gives a valid database with no songs.
std::string db_xml(const std::string& songs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualDJ_Database Version=\"8.5\">\n" +
         songs + "</VirtualDJ_Database>\n";
}

// One history entry: an `#EXTVDJ` line carrying the play time, then the path on its own line. The
// time is truncated to whole seconds, so 1000.7 is written as `<lastplaytime>1000</lastplaytime>`.
std::string line(const std::string& path, double at) {
  return "#EXTVDJ:<lastplaytime>" + std::to_string(static_cast<int64_t>(at)) + "</lastplaytime>\n" +
         path + "\n";
}

// VirtualDJ on the computer and on a stick: the stick's database was written on Windows and
// names its files by drive letter. "Shared" is on both; one computer file is gone; one song
// streams; one song has no title in the XML and is read from its file.
struct TwoDrives {
  TempDir tmp;
  // Declared after `tmp`, so it is built from the temp path and destroyed before `tmp` removes the
  // folder.
  ScopedHome scoped{tmp.path()};
  fs::path home = tmp.path() / "VirtualDJ";
  fs::path music = tmp.path() / "Music";
  fs::path usb = tmp.path() / "USB";
  // The only drive root is the USB folder, which is where the stick's `E:\` paths resolve; Song
  // D's file path is expected under it.
  adapter::Drives drives = std::vector<std::string>{platform::path_text(usb)};

  // A file of the computer's music folder as VirtualDJ there names it.
  std::string in_music(const std::string& name) const { return testing::native(music / name); }

  // Every song in the computer's database gets a file except gone.mp3, which is what makes
  // "Missing File" offline.
  TwoDrives() {
    for (const char* name : {"shared.mp3", "a.mp3", "b.mp3", "c.mp3"})
      tmp.write("Music/" + std::string(name), "x");
    // A real tagged MP3, because its `<Song>` below has no Tags or Infos, so its artist and title
    // must come from the file itself.
    testing::write_mp3(music / "untitled.mp3", 3, {{"ARTIST", "Tagged"}, {"TITLE", "From File"}});
    // The 30-second delay reappears in the scan output checked by the probe test.
    tmp.write("VirtualDJ/settings.xml", "<settings><historyDelay>30</historyDelay></settings>");
    // Seven songs: four plain files, one absent file, one untitled entry with FileSize 77, and one
    // stream URL.
    tmp.write(
        "VirtualDJ/database.xml",
        db_xml(song(in_music("shared.mp3"), "Both", "Shared", 300, "Bpm=\"124\" Key=\"8A\"") +
               song(in_music("a.mp3"), "Artist A", "Song A", 240, "Genre=\"House\" Key=\"9A\"") +
               song(in_music("b.mp3"), "Artist B", "Song B", 250, "Genre=\"House\"") +
               song(in_music("c.mp3"), "Artist C", "Song C", 260) +
               song(in_music("gone.mp3"), "Gone", "Missing File", 200) + "<Song FilePath=\"" +
               in_music("untitled.mp3") + "\" FileSize=\"77\" />\n" +
               song("https://stream.example/1", "Cloud", "Streamed", 180)));
    // The stick's "Shared" has length 301 against the computer's 300. The history test relies on
    // that difference to tell which copy a line resolved to.
    tmp.write("USB/VirtualDJ/database.xml",
              db_xml(song("E:\\Tracks\\Shared.mp3", "Both", "Shared", 301) +
                     song("E:\\Tracks\\d.mp3", "Artist D", "Song D", 270)));
    tmp.write("USB/Tracks/Shared.mp3", "x");
    tmp.write("USB/Tracks/d.mp3", "x");
    // This mixes both copies of Shared, an offline file and an unknown path; the crate test
    // expects only Shared and Song A to remain, in that order.
    tmp.write("VirtualDJ/Playlists/Warm Up.m3u",
              "E:\\Tracks\\Shared.mp3\n" + in_music("shared.mp3") + "\n" + in_music("a.mp3") +
                  "\n" + in_music("gone.mp3") + "\n/elsewhere/unknown.mp3\n");
    // No path in this playlist is known, so it must yield no crate.
    tmp.write("VirtualDJ/Playlists/Nothing Known.m3u", "/elsewhere/x.mp3\n");
    // A playlist under "Tulvex Plans", which the crate test expects to be left out.
    tmp.write("VirtualDJ/Playlists/Tulvex Plans/Plan.m3u8", in_music("a.mp3") + "\n");
    // Six plays 300 s apart; the stick line for Shared sits directly between two plays of the same
    // recording by its other path.
    tmp.write("VirtualDJ/History/2024-05-01.m3u",
              line(in_music("a.mp3"), 1000) + line(in_music("a.mp3"), 1300) +
                  line("E:\\Tracks\\Shared.mp3", 1600) + line(in_music("shared.mp3"), 1900) +
                  line(in_music("a.mp3"), 2200) + line(in_music("untitled.mp3"), 2500));
  }
  // `connected_only` defaults to true, which drops tracks whose files are absent.
  std::shared_ptr<trackmodel::BridgedLibrary> build(bool connected_only = true) {
    return virtualdj_bridge::build(connected_only, platform::path_text(home), Os::kLinux, drives);
  }
};

// Searches streaming tracks too and throws `std::runtime_error` when nothing matches, so tests use
// it with EXPECT_THROW and EXPECT_NO_THROW.
const trackmodel::LibraryTrack& by_title(const trackmodel::BridgedLibrary& lib,
                                         const std::string& title) {
  for (const auto& t : lib.all_tracks_including_streaming())
    if (t->title() == title) return *t;
  throw std::runtime_error("no track " + title);
}

TEST(VirtualDJBridge, OneTrackPerRecordingWhicheverDriveFindsIt) {
  TwoDrives f;
  const auto lib = f.build();
  std::vector<std::string> titles;
  for (const auto& t : lib->all_tracks())
    titles.push_back(t->title());
  // The computer's songs come in database order, then the stick's new ones. "Shared" appears once,
  // while "Missing File" and the stream are absent.
  EXPECT_EQ(titles, (std::vector<std::string>{"Shared", "Song A", "Song B", "Song C", "From File",
                                              "Song D"}));
  EXPECT_EQ(lib->offline_tracks, 1);
  EXPECT_EQ(lib->missing_tracks, 1);
  ASSERT_EQ(lib->streaming_tracks().size(), 1u);
  EXPECT_EQ(lib->streaming_tracks()[0]->title(), "Streamed");

  // The stick's copy of "Shared" is an alias of the computer's: either path finds the track.
  const LocalId home_id(adapter::local_id(f.in_music("shared.mp3")));
  const LocalId stick_id(adapter::local_id("E:\\Tracks\\Shared.mp3"));
  ASSERT_TRUE(lib->tracks.find(home_id));
  EXPECT_EQ(lib->tracks.find(stick_id), lib->tracks.find(home_id));
  // The tempo comes from the computer's copy; the stick's copy carries no Bpm.
  EXPECT_EQ(by_title(*lib, "Shared").bpm(), 124.0);
  EXPECT_EQ(by_title(*lib, "Song D").engine()->file_path, testing::native(f.usb / "Tracks/d.mp3"));
  EXPECT_EQ(by_title(*lib, "From File").artist(), "Tagged");

  // The songs read from their files are cached for the next run.
  const auto cache = nlohmann::json::parse(std::ifstream(adapter::file_cache_path()));
  // The cache key joins the path and the FileSize from the XML (77), not the real size of the file
  // on disk.
  EXPECT_TRUE(cache.contains(f.in_music("untitled.mp3") + "|77")) << cache.dump();
}

TEST(VirtualDJBridge, PlaylistsAndPlayCountsFollowAliases) {
  TwoDrives f;
  const auto lib = f.build();
  ASSERT_EQ(lib->all_crates.size(), 1u) << "empty playlists and our own plans are no crates";
  const auto& warm = *lib->all_crates[0];
  EXPECT_EQ(warm.name, "Warm Up");
  EXPECT_EQ(warm.track_ids,
            (std::vector<LocalId>{LocalId(adapter::local_id(f.in_music("shared.mp3"))),
                                  LocalId(adapter::local_id(f.in_music("a.mp3")))}));
  // Plays: a, a (one play: the same track again), Shared, Shared via the other copy (again
  // one), a, the untitled file.
  EXPECT_EQ(by_title(*lib, "Song A").play_count(), 2);
  EXPECT_EQ(by_title(*lib, "Shared").play_count(), 1);
  EXPECT_EQ(by_title(*lib, "From File").play_count(), 1);
  EXPECT_EQ(by_title(*lib, "Song B").play_count(), 0);

  // History is read separately from the library build, with the same home, OS and drives.
  const auto history = history_for(platform::path_text(f.home), Os::kLinux, f.drives);
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[2].title, "Shared");
  // Index 2 is the third play, the `E:\` line, which resolves to the stick's song with length 301.
  EXPECT_EQ(history[2].duration_s, 301) << "the stick's line takes the stick's song";
  EXPECT_EQ(history[5].title, "From File");
  EXPECT_EQ(history[0].session_id, "vdj-0");

  // The watcher's view of the library: every id, aliases included.
  const auto index = index_of(*lib);
  // The index is queried by the stick's id but returns the merged track, whose length is the
  // computer's 300.
  const auto* shared = index.find(adapter::local_id("E:\\Tracks\\Shared.mp3"));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->title, "Shared");
  EXPECT_EQ(shared->duration_s, 300);
}

// Two sticks, each with its own VirtualDJ database, hold different songs at the same path
// below the drive ("Music\Intro.mp3"): two tracks, each found by its own path in playlists,
// history lines and the watcher's lookups. A recording on both sticks at the same path stays
// one track.
TEST(VirtualDJBridge, SongsAtTheSamePathOnTwoSticksStayApart) {
  TempDir tmp;
  ScopedHome scoped(tmp.path());
  const fs::path home = tmp.path() / "VirtualDJ";
  const fs::path d = tmp.path() / "D";
  const fs::path e = tmp.path() / "E";
  // Two drive roots; the same path below each one is meant to stay two tracks.
  const adapter::Drives drives =
      std::vector<std::string>{platform::path_text(d), platform::path_text(e)};
  tmp.write("VirtualDJ/settings.xml", "<settings />");
  // An empty home database, so every track comes from the sticks.
  tmp.write("VirtualDJ/database.xml", db_xml(""));
  tmp.write("D/VirtualDJ/database.xml",
            db_xml(song("D:\\Music\\Intro.mp3", "Artist D", "Intro D", 200) +
                   song("D:\\Music\\Same.mp3", "Both", "Same Song", 300)));
  tmp.write("E/VirtualDJ/database.xml",
            db_xml(song("E:\\Music\\Intro.mp3", "Artist E", "Intro E", 210) +
                   song("E:\\Music\\Same.mp3", "Both", "Same Song", 300)));
  for (const char* f :
       {"D/Music/Intro.mp3", "D/Music/Same.mp3", "E/Music/Intro.mp3", "E/Music/Same.mp3"})
    tmp.write(f, "x");
  // Where the files are on this computer now: the sticks' letters map to their mounts.
  const std::string d_intro = testing::native(d / "Music" / "Intro.mp3");
  const std::string e_intro = testing::native(e / "Music" / "Intro.mp3");
  const std::string e_same = testing::native(e / "Music" / "Same.mp3");
  tmp.write("VirtualDJ/Playlists/Openers.m3u", e_intro + "\n" + d_intro + "\n" + e_same + "\n");
  tmp.write("VirtualDJ/History/2024-05-01.m3u",
            line(e_intro, 1000) + line(e_intro, 1300) + line(d_intro, 1600));

  const auto lib = build(true, platform::path_text(home), Os::kLinux, drives);
  std::vector<std::string> titles;
  for (const auto& t : lib->all_tracks())
    titles.push_back(t->title());
  // D's database is read first, and E's "Same Song" merges into D's, leaving three tracks.
  EXPECT_EQ(titles, (std::vector<std::string>{"Intro D", "Same Song", "Intro E"}));
  const auto& intro_d = by_title(*lib, "Intro D");
  const auto& intro_e = by_title(*lib, "Intro E");
  EXPECT_NE(intro_d.id(), intro_e.id());
  EXPECT_EQ(intro_e.engine()->file_path, e_intro);

  // Playlists and play counts: each path finds its own stick's song.
  ASSERT_EQ(lib->all_crates.size(), 1u);
  // The crate keeps the playlist's order; E's Same.mp3 maps to the merged track's id.
  EXPECT_EQ(lib->all_crates[0]->track_ids,
            (std::vector<LocalId>{intro_e.id(), intro_d.id(), by_title(*lib, "Same Song").id()}));
  // E's intro is played twice in a row, which counts as one play.
  EXPECT_EQ(intro_e.play_count(), 1);
  EXPECT_EQ(intro_d.play_count(), 1);
  const auto history = history_for(platform::path_text(home), Os::kLinux, drives);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].title, "Intro E");
  EXPECT_EQ(history[2].title, "Intro D");

  // The watcher's view: the poller fills each line from the song at its place.
  const auto index = index_of(*lib);
  const auto* found_e = index.find_path(e_intro);
  ASSERT_NE(found_e, nullptr);
  EXPECT_EQ(found_e->title, "Intro E");
  const auto* found_d = index.find_path(d_intro);
  ASSERT_NE(found_d, nullptr);
  EXPECT_EQ(found_d->title, "Intro D");
  // The clock is fixed at 2000, so every play time written is judged against that value.
  adapter::NowPlaying np(home, index, [] { return 2000.0; });
  EXPECT_EQ(np.poll(), std::nullopt) << "the last line is old";
  // A new history file with a later play time; the next poll must pick it up.
  tmp.write("VirtualDJ/History/2024-05-02.m3u", line(e_intro, 5000));
  const auto playing = np.poll();
  ASSERT_TRUE(playing);
  EXPECT_EQ(playing->title, "Intro E");
  // The length 210 is E's, showing the path resolved to E's song and not D's.
  EXPECT_EQ(playing->duration_s, 210);
}

TEST(VirtualDJBridge, KeepsOfflineTracksWhenAsked) {
  TwoDrives f;
  // With `connected_only` false the absent file stays as a track, so nothing is counted offline.
  const auto lib = f.build(false);
  EXPECT_EQ(lib->offline_tracks, 0);
  EXPECT_NO_THROW(by_title(*lib, "Missing File"));
}

TEST(VirtualDJBridge, NoDatabaseIsNotFound) {
  TempDir tmp;
  ScopedHome home(tmp.path());
  struct Case {
    std::optional<std::string> path;
    std::string message;
  } cases[] = {
      {std::nullopt, "No VirtualDJ database found on this machine"},
      {(tmp.path() / "nowhere").string(),
       "No VirtualDJ database found at " + (tmp.path() / "nowhere").string()},
      {tmp.path().string(), "No VirtualDJ database found at " + tmp.path().string()},
  };
  // Three cases: no path (default lookup under the scoped home), a path that does not exist, and
  // an existing folder with no database. The last two name the path in the message.
  for (const auto& c : cases) {
    try {
      build(true, c.path, Os::kLinux, std::vector<std::string>{});
      ADD_FAILURE() << "expected NotFoundError";
    } catch (const NotFoundError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(VirtualDJBridge, ABrokenDriveDatabaseLeavesTheRest) {
  TwoDrives f;
  // A truncated stick database: its songs disappear while the home database still loads.
  f.tmp.write("USB/VirtualDJ/database.xml", "<VirtualDJ_Database><Song");
  const auto lib = f.build();
  EXPECT_NO_THROW(by_title(*lib, "Song A"));
  EXPECT_THROW(by_title(*lib, "Song D"), std::runtime_error);
  // When every database is broken the build fails with the reason.
  f.tmp.write("VirtualDJ/database.xml", "not xml");
  // With both databases unreadable, the build throws `OpenError` instead of returning an empty
  // library.
  EXPECT_THROW(f.build(), OpenError);
}

TEST(VirtualDJBridge, ProbePrintsTheLibraryAndCrates) {
  TwoDrives f;
  ::testing::internal::CaptureStdout();
  // An empty argument list plus a home path is expected to succeed with status 0 and print crate
  // names.
  const int status = probe({}, platform::path_text(f.home));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Warm Up"), std::string::npos) << out;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(adapter::scan(platform::path_text(f.home)), 0);
  const std::string scanned = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(scanned.find("home: " + platform::path_text(f.home) + " | history delay: 30 s"),
            std::string::npos)
      << scanned;
  // The key count of 2 matches the two songs given a Key attribute, Shared and Song A.
  EXPECT_NE(scanned.find(platform::path_text(f.home / "database.xml") +
                         ": 6 tracks, 6 with length, 2 with key, 4 files found"),
            std::string::npos)
      << scanned;
}

}  // namespace
}  // namespace tulvex::sources::virtualdj_bridge
