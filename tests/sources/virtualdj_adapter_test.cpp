/*
 * Tests the VirtualDJ adapter from path handling through to live polling. It covers path kinds and
 * ids, finding the home folder, settings and databases, reading audio tags through FileCache,
 * building tracks from database.xml, reading playlists, grouping history files into sessions, and
 * NowPlaying. Most tests build their input inside a TempDir, and many point the home folder there
 * with ScopedHome, so nothing outside the temp folders is read. The helpers at the top write
 * database XML and #EXTVDJ history lines, set file times, and spell paths the way the running
 * system stores them.
 */
#include "sources/virtualdj_adapter.h"
#include "platform/filetimes.h"
#include "platform/text_path.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "support/audio_fixture.h"
#include "support/enginedj_fixture.h"
#include "support/portable.h"
#include "support/temp_dir.h"

namespace tulvex::sources::virtualdj_adapter {
namespace {

using files::Os;
using testing::ScopedHome;
using testing::TempDir;

// A music file as VirtualDJ on this system names it in its files, for the tests that need its
// name alone: "m/1.mp3" is "/m/1.mp3", on Windows "C:\m\1.mp3".
std::string stored(std::string relative) {
#if defined(_WIN32)
  std::replace(relative.begin(), relative.end(), '/', '\\');
  return "C:\\" + relative;
#else
  return "/" + relative;
#endif
}

// Sets a file's modification time (seconds since the epoch).
void set_mtime(const fs::path& p, double t) {
  // The seconds are truncated to whole nanoseconds in an int64. The result is then converted from
  // the system clock to the file clock that last_write_time expects.
  const std::chrono::sys_time<std::chrono::nanoseconds> at{
      std::chrono::nanoseconds(static_cast<int64_t>(t * 1e9))};
  fs::last_write_time(p, std::chrono::file_clock::from_sys(at));
}

// Passing an empty string gives a well-formed database with no songs, as the finding tests use.
std::string db_xml(const std::string& songs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualDJ_Database Version=\"8.5\">\n" +
         songs + "</VirtualDJ_Database>\n";
}

std::string extvdj(const std::string& artist, const std::string& title, double lastplay,
                   double length) {
  // lastplay is cut to whole seconds. length is written by std::to_string with six decimals, so
  // 200 becomes "200.000000".
  return "#EXTVDJ:<lastplaytime>" + std::to_string(static_cast<int64_t>(lastplay)) +
         "</lastplaytime><artist>" + artist + "</artist><title>" + title + "</title><songlength>" +
         std::to_string(length) + "</songlength>\n";
}

// --- paths and ids ---

TEST(VirtualDJPaths, FilePathsAreDrivesRootsAndShares) {
  // A path counts as a file when it starts with a drive letter plus either separator, a root
  // slash, or a double-backslash share. A bare drive, a URL scheme, a relative path and a digit
  // before the colon do not count.
  struct Case {
    const char* path;
    bool file;
  } cases[] = {
      {"D:\\Music\\a.mp3", true},
      {"d:/Music/a.mp3", true},
      {"/Users/dj/a.mp3", true},
      {"\\\\nas\\music\\a.mp3", true},
      {"", false},
      {"D:", false},
      {"https://www.tidal.com/x", false},
      {"netsearch://dz123", false},
      {"Music\\a.mp3", false},
      {"1:\\a.mp3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_file_path(c.path), c.file) << c.path;
}

TEST(VirtualDJPaths, LocalIdsIgnoreDriveMountAndCase) {
  // Local ids ignore the drive letter or the /Volumes/<name> mount, letter case (Á against á too),
  // separator style and a trailing slash. A path under /Users keeps all its folders, so it differs
  // from the same file name on a drive.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"D:\\Music\\A.mp3", "/Volumes/USB/music/a.mp3", true},
      {"E:/Music/A.mp3", "D:\\music\\a.MP3", true},
      {"/Volumes/USB/Music/a.mp3", "/Volumes/Other/Music/a.mp3", true},
      {"/Users/dj/Music/a.mp3", "/users/DJ/music/a.mp3/", true},
      {"/Users/dj/Music/a.mp3", "D:\\Music\\a.mp3", false},
      {"/Volumes/USB/Á.mp3", "/Volumes/X/á.mp3", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_id(c.a) == local_id(c.b), c.same) << c.a << " / " << c.b;
  // path_key drops the drive letter, lowercases, and turns backslashes into slashes, so
  // "D:\Music\A.mp3" gives "music/a.mp3". A path that is only /Volumes/USB keeps both parts.
  EXPECT_EQ(path_key("D:\\Music\\A.mp3"), "music/a.mp3");
  EXPECT_EQ(path_key("/Volumes/USB"), "volumes/usb");
  // A local id is 16 lowercase hexadecimal characters.
  EXPECT_EQ(local_id("D:\\Music\\A.mp3").size(), 16u);
  EXPECT_EQ(local_id("D:\\Music\\A.mp3").find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Where the local id ignores the drive, the place id keeps it: two sticks' files at the same
// path below the drive are told apart, the same file named in another case or with other
// separators is not.
TEST(VirtualDJPaths, PlaceIdsKeepTheDrive) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"D:\\Music\\A.mp3", "E:\\Music\\A.mp3", false},
      {"/Volumes/USB/Music/a.mp3", "/Volumes/Other/Music/a.mp3", false},
      {"D:\\Music\\A.mp3", "d:/music/a.MP3", true},
      {"/Volumes/USB/Music/a.mp3", "/volumes/usb/music/a.mp3/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(place_id(c.a) == place_id(c.b), c.same) << c.a << " / " << c.b;
  // A place id is 20 characters long and does not begin with the same file's local id.
  EXPECT_EQ(place_id("D:\\Music\\A.mp3").size(), 20u);
  EXPECT_NE(place_id("D:\\Music\\A.mp3").substr(0, 16), local_id("D:\\Music\\A.mp3"));
}

TEST(VirtualDJPaths, DrivesAndTheirPathMapping) {
  TempDir tmp;
  const std::string usb = platform::path_text(tmp.path() / "USB");
  fs::create_directories(tmp.path() / "USB" / "VirtualDJ");
  const Drives drives = std::vector<std::string>{usb};
  // A database counts as on a drive only when it sits in a VirtualDJ folder directly under the
  // drive. On Linux that drive must be listed and the folder's case may differ. On Mac the drive
  // is /Volumes/<name>, and on Windows it is the drive root. One folder deeper, or a home folder,
  // gives no drive.
  struct Case {
    std::string database;
    Os os;
    std::optional<std::string> drive;
  } cases[] = {
      {usb + "/VirtualDJ/database.xml", Os::kLinux, usb},
      {usb + "/virtualdj/database.xml", Os::kLinux, usb},
      {usb + "/Other/database.xml", Os::kLinux, std::nullopt},
      {"/Volumes/Stick/VirtualDJ/database.xml", Os::kMac, "/Volumes/Stick"},
      {"/Volumes/Stick/Deep/VirtualDJ/database.xml", Os::kMac, std::nullopt},
      {"/home/dj/VirtualDJ/database.xml", Os::kLinux, std::nullopt},
      {"E:/VirtualDJ/database.xml", Os::kWindows, "E:/"},
      {"E:/Music/VirtualDJ/database.xml", Os::kWindows, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = drive_of(fs::path(c.database), c.os, drives);
    EXPECT_EQ(d ? std::optional<std::string>(d->string()) : std::nullopt, c.drive) << c.database;
  }
  // No database path gives no drive.
  EXPECT_FALSE(drive_of(std::nullopt, Os::kLinux, drives));

  // For a database on the stick, a Windows path is rebased onto the stick. The drive letter is
  // dropped, and the doubled backslash and mixed separators collapse into one native path. Unix
  // paths and URLs come back unchanged.
  const PathMapper on_stick =
      path_mapper(fs::path(usb) / "VirtualDJ" / "database.xml", Os::kLinux, drives);
  EXPECT_EQ(on_stick("E:\\Music\\\\Sub/a.mp3"),
            testing::native(tmp.path() / "USB/Music/Sub/a.mp3"));
  EXPECT_EQ(on_stick("/Users/dj/a.mp3"), "/Users/dj/a.mp3");
  EXPECT_EQ(on_stick("https://x/y"), "https://x/y");
  // A database outside every drive gets a mapper that leaves Windows paths exactly as written.
  const PathMapper at_home = path_mapper(tmp.path() / "home" / "database.xml", Os::kLinux, drives);
  EXPECT_EQ(at_home("E:\\Music\\a.mp3"), "E:\\Music\\a.mp3");
}

// --- finding ---

TEST(VirtualDJFinding, HomeIsTheFirstCandidateWithSettingsOrDatabase) {
  // Each case uses a fresh home holding one file. home_folder must return the first candidate for
  // that system that holds settings.xml or database.xml.
  struct Case {
    Os os;
    std::string with_file;
    std::string expected;
  } cases[] = {
      {Os::kMac, "Documents/VirtualDJ/settings.xml", "Documents/VirtualDJ"},
      {Os::kMac, "Library/Application Support/VirtualDJ/database.xml",
       "Library/Application Support/VirtualDJ"},
      {Os::kLinux, "Documents/VirtualDJ/database.xml", "Documents/VirtualDJ"},
      {Os::kLinux, "VirtualDJ/settings.xml", "VirtualDJ"},
      {Os::kWindows, "AppData/Local/VirtualDJ/settings.xml", "AppData/Local/VirtualDJ"},
      {Os::kWindows, "Documents/VirtualDJ/database.xml", "Documents/VirtualDJ"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedHome home(tmp.path());
    tmp.write(c.with_file, "<settings/>");
    const auto found = home_folder(c.os);
    ASSERT_TRUE(found) << c.with_file;
    EXPECT_EQ(*found, tmp.path() / c.expected) << c.with_file;
  }
  // A folder without either file is not VirtualDJ's home.
  TempDir empty;
  ScopedHome bare(empty.path());
  fs::create_directories(empty.path() / "VirtualDJ");
  EXPECT_FALSE(home_folder(Os::kLinux));
}

TEST(VirtualDJFinding, WindowsLooksInLocalAppDataFirst) {
  TempDir tmp;
  ScopedHome home(tmp.path());
  // LOCALAPPDATA points somewhere other than <home>/AppData/Local, so the two candidates can be
  // told apart. The variable's folder comes first, Documents second, and the home-relative AppData
  // folder last.
  testing::ScopedEnv local_env("LOCALAPPDATA", platform::path_text(tmp.path() / "Local"));
  const auto candidates = home_candidates(Os::kWindows);
  // The ASSERT stops the indexed checks below from reading past a list that is too short.
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates.front(), tmp.path() / "Local" / "VirtualDJ");
  EXPECT_EQ(candidates[1], tmp.path() / "Documents" / "VirtualDJ");
  EXPECT_EQ(candidates.back(), tmp.path() / "AppData" / "Local" / "VirtualDJ");
}

TEST(VirtualDJFinding, HistoryDelayFromSettings) {
  // Only the first historyDelay element counts, and only when it is all digits and fits. A leading
  // space, a sign, an overflowing number, an unclosed element, no element, no file or no home all
  // give no delay. Zero is kept as a real value.
  struct Case {
    std::optional<std::string> settings;
    std::optional<int64_t> delay;
  } cases[] = {
      {"<settings><historyDelay>30</historyDelay></settings>", 30},
      {"<settings><historyDelay>0</historyDelay></settings>", 0},
      {"<historyDelay>12</historyDelay><historyDelay>99</historyDelay>", 12},
      {"<settings><historyDelay> 30</historyDelay></settings>", std::nullopt},
      {"<settings><historyDelay>-5</historyDelay></settings>", std::nullopt},
      {"<settings><historyDelay>99999999999999999999</historyDelay></settings>", std::nullopt},
      {"<settings><historyDelay>30", std::nullopt},
      {"<settings/>", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir home;
    if (c.settings) home.write("settings.xml", *c.settings);
    EXPECT_EQ(history_delay_s(home.path()), c.delay) << c.settings.value_or("(no file)");
  }
  EXPECT_EQ(history_delay_s(std::nullopt), std::nullopt);
}

TEST(VirtualDJFinding, DatabasesOfHomeAndDrivesEachOnce) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  tmp.write("home/database.xml", db_xml(""));
  tmp.write("USB/VirtualDJ/database.xml", db_xml(""));
  fs::create_directories(tmp.path() / "Empty");
  // A drive that is the home folder's own disk seen again through another name.
  fs::create_directories(tmp.path() / "Alias");
#if defined(_WIN32)
  // Wine makes no symbolic links: the same file under a second name instead.
  fs::create_directories(tmp.path() / "Alias" / "VirtualDJ");
  fs::create_hard_link(home / "database.xml", tmp.path() / "Alias" / "VirtualDJ" / "database.xml");
#else
  fs::create_directory_symlink(home, tmp.path() / "Alias" / "VirtualDJ");
#endif
  // The drive list holds an alias of the home folder, an empty drive, a drive with a database, and
  // a path that does not exist.
  const Drives drives = std::vector<std::string>{
      platform::path_text(tmp.path() / "Alias"), platform::path_text(tmp.path() / "Empty"),
      platform::path_text(tmp.path() / "USB"), "/nonexistent"};
  // The home database comes first, then each drive's. The alias resolves to the home database and
  // is not listed twice, and the empty and missing drives add nothing.
  EXPECT_EQ(database_files(home, drives),
            (std::vector<fs::path>{home / "database.xml",
                                   tmp.path() / "USB" / "VirtualDJ" / "database.xml"}));

  // Given a folder, discover treats it as the home and gathers its database plus the drives'
  // databases. Given a database file, it returns just that file. A missing path gives neither a
  // home nor any databases.
  const Discovery folder = discover(platform::path_text(home), Os::kLinux, drives);
  EXPECT_EQ(folder.home, home);
  EXPECT_EQ(folder.databases.size(), 2u);
  const Discovery file =
      discover(platform::path_text(tmp.path() / "USB/VirtualDJ/database.xml"), Os::kLinux, drives);
  EXPECT_EQ(file.databases, (std::vector<fs::path>{tmp.path() / "USB/VirtualDJ/database.xml"}));
  const Discovery nothing = discover(platform::path_text(tmp.path() / "gone"), Os::kLinux, drives);
  EXPECT_FALSE(nothing.home);
  EXPECT_TRUE(nothing.databases.empty());
}

// --- tags and the file cache ---

TEST(VirtualDJTags, PropertiesFirstNonEmptyNameWins) {
  using Props = std::map<std::string, std::vector<std::string>>;
  // Each case holds tag values by name and an optional length in milliseconds. The first non-empty
  // value wins, trimmed, so " A " gives "A". INITIALKEY is taken before KEY. Tempos are rounded to
  // two decimals, so 127.996 gives 128.0. Text and nan tempos are dropped. Lengths become whole
  // seconds, so 250400 ms gives 250 and 2500 ms gives 2, while 0 and 400 ms give none.
  struct Case {
    Props props;
    std::optional<int> ms;
    FileInfo expected;
  } cases[] = {
      {{{"ARTIST", {" A ", "B"}}, {"TITLE", {"T"}}, {"GENRE", {}}, {"BPM", {"127.996"}}},
       250400,
       {.artist = "A", .title = "T", .bpm = 128.0, .length = 250}},
      {{{"ARTIST", {""}}, {"INITIALKEY", {"8A"}}, {"KEY", {"9A"}}, {"BPM", {"fast"}}},
       0,
       {.key = "8A"}},
      {{{"KEY", {"9A"}}, {"BPM", {"nan"}}}, 400, {.key = "9A"}},
      {{{"TITLE", {"\xff bad"}}, {"BPM", {"0.5"}}},
       2500,
       {.title = "\xEF\xBF\xBD bad", .bpm = 0.5, .length = 2}},
      {{{"TITLE", {"x"}}}, std::nullopt, {.title = "x"}},
  };
  // In the fourth case, a byte that is not valid UTF-8 becomes the replacement character. Its tag
  // tempo of 0.5 stays 0.5, unlike a database tempo of 0.5.
  for (const auto& c : cases)
    EXPECT_EQ(detail::info_from_properties(c.props, c.ms), c.expected);
}

TEST(VirtualDJTags, ReadsRealAudioFiles) {
  TempDir tmp;
  // A 12-second tagged MP3. The length read back may differ by up to one second.
  testing::write_mp3(tmp.path() / "a.mp3", 12,
                     {{"ARTIST", "Ärtist"},
                      {"TITLE", "Song"},
                      {"GENRE", "House"},
                      {"BPM", "124"},
                      {"INITIALKEY", "Am"}});
  testing::write_wav(tmp.path() / "b.wav", 300, {{"TITLE", "Long One"}});
  // 5000 bytes of text under an .mp3 name. The reader may return nothing, or a record with no
  // title and no length.
  tmp.write("c.mp3", std::string(5000, 'x'));
  const auto mp3 = read_file_info(tmp.path() / "a.mp3");
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->artist, "Ärtist");
  EXPECT_EQ(mp3->title, "Song");
  EXPECT_EQ(mp3->genre, "House");
  EXPECT_EQ(mp3->key, "Am");
  EXPECT_EQ(mp3->bpm, 124.0);
  ASSERT_TRUE(mp3->length);
  EXPECT_NEAR(static_cast<double>(*mp3->length), 12, 1);
  const auto wav = read_file_info(tmp.path() / "b.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->title, "Long One");
  EXPECT_EQ(wav->length, 300);
  const auto junk = read_file_info(tmp.path() / "c.mp3");
  EXPECT_TRUE(!junk || (junk->title.empty() && !junk->length));
  // A file with an unknown extension is not read at all, and a missing file gives nothing.
  tmp.write("d.xyz", std::string(5000, 'x'));
  EXPECT_FALSE(read_file_info(tmp.path() / "d.xyz"));
  EXPECT_FALSE(read_file_info(tmp.path() / "missing.mp3"));
}

// A cache whose files are read by the stand-in reader in `dir`, with one reader at a time.
platform::audio::Options fake_reader(const fs::path& dir, double file_timeout_s = 600) {
  // With one reader at a time, the recorded requests follow the order of reading.
  return {
      .readers = 1, .file_timeout_s = file_timeout_s, .program = testing::fake_audio_reader(dir)};
}

TEST(VirtualDJFileCache, PrefetchReadsEachNewFileOnceWithinTheBudget) {
  TempDir tmp;
  // The second argument is the prefetch time budget in seconds. The hang.mp3 request holds its
  // reader until that budget has passed.
  FileCache cache(tmp.path() / "files.json", 2.0, fake_reader(tmp.path()));
  // The repeated entry for m/1.mp3 is read only once.
  cache.prefetch(
      {{stored("m/1.mp3"), "10"}, {stored("m/1.mp3"), "10"}, {stored("m/hang.mp3"), ""}});
  ASSERT_TRUE(cache.find(stored("m/1.mp3"), "10"));
  EXPECT_EQ(cache.find(stored("m/1.mp3"), "10")->title, "T 1.mp3");
  // The file that held its reader up to the deadline is not held against it.
  EXPECT_FALSE(cache.find(stored("m/hang.mp3"), ""));
  EXPECT_FALSE(cache.unreadable(stored("m/hang.mp3"), ""));
  // The deadline was set by the first call: nothing starts after it.
  cache.prefetch({{stored("m/1.mp3"), "10"}, {stored("m/2.mp3"), "5"}});
  EXPECT_FALSE(cache.find(stored("m/2.mp3"), "5"));
  // Over both calls only two requests were made, m/1.mp3 and then hang.mp3. m/2.mp3 was never
  // requested.
  EXPECT_EQ(testing::fake_audio_requests(tmp.path()),
            (std::vector<std::string>{"t - " + stored("m/1.mp3"), "t - " + stored("m/hang.mp3")}));
  // A changed size is another key.
  EXPECT_FALSE(cache.find(stored("m/1.mp3"), "11"));
}

TEST(VirtualDJFileCache, SavedWholeAndLoadedBack) {
  TempDir tmp;
  const fs::path file = tmp.path() / "cache" / "virtualdj" / "files.json";
  {
    FileCache cache(file, std::nullopt, fake_reader(tmp.path() / "first"));
    cache.save();
    EXPECT_FALSE(fs::exists(file)) << "an unchanged cache is not written";
    // Tests how keys are joined, using a path that contains '|' and an entry whose size is empty.
    cache.prefetch({{stored("m/a|b.mp3"), "123"}, {stored("m/x.mp3"), ""}});
    cache.save();
  }
  // No files.new may remain beside the saved cache file.
  EXPECT_FALSE(fs::exists(file.parent_path() / "files.new"));
  const auto doc = nlohmann::json::parse(std::ifstream(file));
  // A key joins path and size with '|', whatever the path contains. Each value keeps all six
  // fields, with an absent tempo stored as null.
  EXPECT_EQ(
      doc[stored("m/a|b.mp3") + "|123"],
      nlohmann::json::parse(
          R"({"artist":"","title":"T a|b.mp3","genre":"","key":"","bpm":null,"length":200})"));
  ASSERT_TRUE(doc.contains(stored("m/x.mp3") + "|"));
  // A cache loaded from the saved file answers both items without sending its reader a single
  // request.
  FileCache loaded(file, std::nullopt, fake_reader(tmp.path() / "again"));
  loaded.prefetch({{stored("m/a|b.mp3"), "123"}, {stored("m/x.mp3"), ""}});
  EXPECT_TRUE(testing::fake_audio_requests(tmp.path() / "again").empty());
  EXPECT_EQ(loaded.find(stored("m/x.mp3"), "")->title, "T x.mp3");

  // A cache file that can't be written loses the cache for this run, nothing more.
  TempDir other;
  // A regular file where the cache's folder should be makes the write fail. save must still not
  // throw.
  other.write("blocker", "a file where the folder should be");
  FileCache blocked(other.path() / "blocker" / "files.json", std::nullopt,
                    fake_reader(tmp.path() / "blocked"));
  blocked.prefetch({{stored("m/y.mp3"), ""}});
  EXPECT_NO_THROW(blocked.save());
}

TEST(VirtualDJFileCache, AFileThatStoppedTheReaderIsSkippedUntilItChanges) {
  TempDir tmp;
  const fs::path good = tmp.path() / "good.mp3";
  testing::write_mp3(good, 3, {{"TITLE", "Good"}});
  // An m4a of 100000 nested atoms, which the tag reader fails on.
  const fs::path bad = tmp.write("bad.m4a", testing::nested_atoms_m4a(100000));
  const fs::path file = tmp.path() / "files.json";
  const std::vector<std::pair<std::string, std::string>> items = {{bad.string(), "1"},
                                                                  {good.string(), "2"}};
  {
    FileCache cache(file);
    cache.prefetch(items);
    ASSERT_TRUE(cache.find(good.string(), "2"));
    EXPECT_EQ(cache.find(good.string(), "2")->title, "Good");
    EXPECT_FALSE(cache.find(bad.string(), "1"));
    // A failed read is recorded as unreadable, along with the file's size at that moment.
    const auto stamp = cache.unreadable(bad.string(), "1");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, fs::file_size(bad));
    cache.save();
  }
  {
    // Next start: the reader only looks the file up and finds it unchanged.
    FileCache cache(file);
    cache.prefetch(items);
    // Since the file's size is unchanged, it is not retried and nothing new is stored, so
    // changed() stays false.
    EXPECT_FALSE(cache.changed());
    EXPECT_TRUE(cache.unreadable(bad.string(), "1"));
  }
  // Changed, it is tried again (and still fails, at its new size).
  std::ofstream(bad, std::ios::app) << "more";
  FileCache cache(file);
  cache.prefetch(items);
  // Appending four bytes changes the size, so the file is retried and fails again. The record now
  // holds the new size, which marks the cache as changed.
  EXPECT_TRUE(cache.changed());
  ASSERT_TRUE(cache.unreadable(bad.string(), "1"));
  EXPECT_EQ(cache.unreadable(bad.string(), "1")->size, fs::file_size(bad));
}

TEST(VirtualDJFileCache, DamagedCacheFilesStartEmpty) {
  // Covers empty, truncated, wrong top-level type, 100000 open brackets, entries of the wrong
  // value types, and unreadable records of the wrong shape.
  const std::string damaged[] = {
      "",
      "{",
      "[1,2]",
      "null",
      std::string(100000, '['),
      R"({"/a|1": "not an object", "/b|2": {"title": 5, "bpm": "x", "length": 1e300}})",
      R"({"/c|3": {"unreadable": {"size": -1, "mtime_ns": 2}}, "/d|4": {"unreadable": 5}})",
  };
  for (const std::string& text : damaged) {
    TempDir tmp;
    tmp.write("files.json", text);
    FileCache cache(tmp.path() / "files.json");
    // Any entry that survives loading must carry no title, tempo or length taken from the damaged
    // text.
    for (const auto& [k, v] : cache.data()) {
      EXPECT_TRUE(v.title.empty()) << k;
      EXPECT_FALSE(v.bpm) << k;
      EXPECT_FALSE(v.length) << k;
    }
  }
}

// --- the songs of a database ---

TEST(VirtualDJTracks, SongsFromTagsScanAndInfos) {
  TempDir tmp;
  // Scan fills tempo and key where Tags has none, and Tags wins where it has them. Infos gives the
  // length. A song nested inside folders is still found. Songs without a title are dropped, local
  // or streamed, while titled streamed and pathless songs are kept.
  const fs::path db = tmp.write("database.xml", db_xml(R"(
<Song FilePath="/m/scan.mp3" FileSize="100"><Tags Author="A" Title="Scan Half" /><Scan Bpm="0.5" Key="Am" /><Infos SongLength="300.4" /></Song>
<Song FilePath="/m/both.mp3" FileSize="100"><Tags Author="B" Title="Tags Win" Bpm="128" Key="8A" /><Scan Bpm="0.4" Key="9A" /><Infos SongLength="200.5" /></Song>
<Song FilePath="/m/zero.mp3" FileSize="100"><Tags Author="C" Title="Zero Tags" Bpm="0" /><Scan Bpm="126.126" /><Infos SongLength="0" /></Song>
<Song FilePath="/m/junk.mp3" FileSize="100"><Tags Title="Junk" Bpm="fast" Key="H#" /><Infos SongLength="abc" /></Song>
<Folder><Deeper><Song FilePath="/m/deep.mp3"><Tags Author="D" Title="Deep" /></Song></Deeper></Folder>
<Song FilePath="https://tidal.com/track/1"><Tags Author="S" Title="Streamed" /></Song>
<Song FilePath="netsearch://dz1" FileSize="5"><Tags Author="S" /></Song>
<Song FilePath="/m/untitled-nosize.mp3"><Tags Author="U" /></Song>
<Song FilePath="/m/untitled.mp3" FileSize="7"><Tags Author="U" /></Song>
<Song><Tags Title="No Path" /></Song>
)"));
  // No cache is passed, so only the XML is used.
  const auto tracks = iter_tracks(db);
  std::vector<std::string> titles;
  for (const auto& t : tracks)
    titles.push_back(t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Scan Half", "Tags Win", "Zero Tags", "Junk", "Deep",
                                              "Streamed", "No Path"}));
  // The Scan tempo 0.5 comes back as 120.0 (60 / 0.5), and its key Am as 8A. 300.4 seconds becomes
  // 300.
  EXPECT_EQ(tracks[0].bpm, 120.0);
  EXPECT_EQ(tracks[0].camelot, "8A");
  EXPECT_EQ(tracks[0].duration_s, 300);
  EXPECT_EQ(tracks[1].bpm, 128.0);
  EXPECT_EQ(tracks[1].camelot, "8A");
  EXPECT_EQ(tracks[1].duration_s, 200);  // ties to even
  // A Tags Bpm of 0 gives way to Scan's 126.126, rounded to 126.13. A length of 0 counts as
  // absent.
  EXPECT_EQ(tracks[2].bpm, 126.13);
  EXPECT_FALSE(tracks[2].duration_s);
  // A text tempo, the key H# and a text length all end up empty or absent.
  EXPECT_FALSE(tracks[3].bpm);
  EXPECT_EQ(tracks[3].camelot, "");
  EXPECT_FALSE(tracks[3].duration_s);
  // Both URL schemes mark a track as streaming, and a streamed track's id is the local id of its
  // URL.
  EXPECT_TRUE(tracks[5].is_streaming);
  EXPECT_EQ(tracks[5].file_path, "https://tidal.com/track/1");
  EXPECT_EQ(tracks[5].id, local_id("https://tidal.com/track/1"));
  EXPECT_TRUE(tracks[6].is_streaming);
  EXPECT_EQ(tracks[0].id, local_id("/m/scan.mp3"));
  // The track id is built from artist, title and the whole-second length.
  EXPECT_EQ(tracks[0].track_id(), trackmodel::make_track_id("A", "Scan Half", 300));
}

TEST(VirtualDJTracks, UntitledOrUnmeasuredSongsAreFilledFromTheirFiles) {
  TempDir tmp;
  ScopedHome home(tmp.path());
  const fs::path music = tmp.path() / "music";
  testing::write_mp3(music / "tagged.mp3", 5,
                     {{"ARTIST", "File Artist"},
                      {"TITLE", "From Tags"},
                      {"GENRE", "Disco"},
                      {"BPM", "121.5"},
                      {"INITIALKEY", "C"}});
  testing::write_wav(music / "measured.wav", 240,
                     {{"TITLE", "Ignored Title"}, {"GENRE", "Ignored"}});
  testing::write_wav(music / "untagged.wav", 10);
  const std::string m = music.string();
  // tagged.mp3 has an empty artist and no title, and measured.wav has a title but no length.
  // untagged.wav has no tags at all, and gone.mp3 does not exist.
  const fs::path db =
      tmp.write("database.xml", db_xml("<Song FilePath=\"" + m +
                                       "/tagged.mp3\" FileSize=\"1\"><Tags Author=\"\" /></Song>\n"
                                       "<Song FilePath=\"" +
                                       m +
                                       "/measured.wav\" FileSize=\"2\"><Tags Author=\"X\" "
                                       "Title=\"Xml Title\" Genre=\"Xml\" /></Song>\n"
                                       "<Song FilePath=\"" +
                                       m +
                                       "/untagged.wav\" FileSize=\"3\" />\n"
                                       "<Song FilePath=\"" +
                                       m + "/gone.mp3\" FileSize=\"4\" />\n"));
  FileCache cache(tmp.path() / "files.json");
  // With a cache, missing fields come from each file's tags. tagged.mp3 takes artist, title,
  // genre, tempo and key (C becomes 8B). measured.wav keeps its XML title and genre and takes only
  // its 240 s length. untagged.wav yields no title and gone.mp3 has no file, so both are dropped.
  const auto tracks = iter_tracks(db, &cache);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].artist, "File Artist");
  EXPECT_EQ(tracks[0].title, "From Tags");
  EXPECT_EQ(tracks[0].genre, "Disco");
  EXPECT_EQ(tracks[0].bpm, 121.5);
  EXPECT_EQ(tracks[0].camelot, "8B");
  EXPECT_EQ(tracks[1].title, "Xml Title");
  EXPECT_EQ(tracks[1].genre, "Xml");
  EXPECT_EQ(tracks[1].duration_s, 240);
  // Without a cache, the same database gives only what the XML holds.
  const auto bare = iter_tracks(db);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_FALSE(bare[0].duration_s);
}

TEST(VirtualDJTracks, PlayedFilesAreReadFirst) {
  TempDir tmp;
  std::string songs;
  for (int i = 0; i < 5; ++i)
    songs +=
        "<Song FilePath=\"" + stored("m/" + std::to_string(i) + ".mp3") + "\" FileSize=\"1\" />\n";
  const fs::path db = tmp.write("database.xml", db_xml(songs));
  FileCache cache(tmp.path() / "files.json", std::nullopt, fake_reader(tmp.path()));
  // The played paths are given as path keys in another case and order. The reader is asked for
  // 1.mp3 and 3.mp3 first, then 0, 2 and 4.
  const auto tracks =
      iter_tracks(db, &cache, {path_key(stored("M/3.MP3")), path_key(stored("m/1.mp3"))});
  std::vector<std::string> expected;
  for (const char* name : {"1.mp3", "3.mp3", "0.mp3", "2.mp3", "4.mp3"})
    expected.push_back("t - " + stored("m/" + std::string(name)));
  EXPECT_EQ(testing::fake_audio_requests(tmp.path()), expected);
  // The reader gives each of the five songs a title, so none is dropped.
  EXPECT_EQ(tracks.size(), 5u);
}

TEST(VirtualDJTracks, HostileAudioFilesLeaveTheGoodTracks) {
  // Files that crash a tag reader, a FIFO named like a song, a folder: none stops the load.
  TempDir tmp;
  const fs::path music = tmp.path() / "music";
  testing::write_mp3(music / "first.mp3", 3, {{"ARTIST", "A"}, {"TITLE", "First"}});
  // An m4a of deeply nested atoms and an mp3 of deeply nested chapters, both of which make the tag
  // reader fail.
  tmp.write("music/atoms.m4a", testing::nested_atoms_m4a(100000));
  tmp.write("music/chapters.mp3", testing::nested_chapters_mp3(30000));
#if defined(_WIN32)
  tmp.write("music/fifo.mp3", "");  // no FIFOs on Windows: an empty file in its place
#else
  // A FIFO opened for reading waits for a writer, so the load must not block on it.
  ASSERT_EQ(::mkfifo((music / "fifo.mp3").c_str(), 0600), 0);
#endif
  // A folder whose name ends in .mp3.
  fs::create_directories(music / "folder.mp3");
  testing::write_mp3(music / "last.mp3", 3, {{"ARTIST", "B"}, {"TITLE", "Last"}});
  std::string songs;
  for (const char* name :
       {"first.mp3", "atoms.m4a", "fifo.mp3", "chapters.mp3", "folder.mp3", "last.mp3"})
    songs += "<Song FilePath=\"" + (music / name).string() + "\" FileSize=\"9\" />\n";
  const fs::path db = tmp.write("database.xml", db_xml(songs));
  FileCache cache(tmp.path() / "files.json");
  const auto tracks = iter_tracks(db, &cache);
  std::vector<std::string> titles;
  for (const auto& t : tracks)
    titles.push_back(t.title);
  // Only the two readable songs get titles, and the rest are dropped.
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Last"}));
  // Both failing files are marked unreadable, but the FIFO is not.
  EXPECT_TRUE(cache.unreadable((music / "atoms.m4a").string(), "9"));
  EXPECT_TRUE(cache.unreadable((music / "chapters.mp3").string(), "9"));
  EXPECT_FALSE(cache.unreadable((music / "fifo.mp3").string(), "9"));
}

TEST(VirtualDJTracks, BrokenDatabasesAreClearErrors) {
  // Every case, including a missing file, must throw OpenError instead of returning a partial
  // list.
  struct Case {
    std::string name;
    std::optional<std::string> text;
  } cases[] = {
      {"truncated", "<VirtualDJ_Database><Song FilePath=\"/a.mp3\"><Tags Title=\"x\""},
      {"not xml", "\x00\x01\x02 binary"},
      {"mismatched", "<a><b></a></b>"},
      {"missing", std::nullopt},
      {"open comment", "<VirtualDJ_Database><!-- <Song FilePath=\"/a.mp3\"/>"},
      {"open quote", "<VirtualDJ_Database><Song FilePath=\"/a.mp3><Tags Title=\"x\"/></Song>"},
      {"broken song", "<VirtualDJ_Database><Song FilePath=/a.mp3></Song></VirtualDJ_Database>"},
      {"no element", "just text"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path db = tmp.path() / "database.xml";
    if (c.text) tmp.write("database.xml", *c.text);
    EXPECT_THROW(iter_tracks(db), OpenError) << c.name;
  }
}

TEST(VirtualDJTracks, SongsAnywhereInTheDocumentWhateverSurroundsThem) {
  TempDir tmp;
  // Songs inside a comment or CDATA are not read, and the DOCTYPE with its entity is passed over.
  // Entities in attributes are decoded, and a '>' inside a quoted attribute does not end the tag.
  // A Song nested in a Song gives two tracks in document order, and a space before the closing '>'
  // is accepted.
  const fs::path db = tmp.write("database.xml", R"(<?xml version="1.0"?>
<!DOCTYPE VirtualDJ_Database [ <!ENTITY x "y"> ]>
<VirtualDJ_Database Version="8">
<!-- <Song FilePath="/m/commented.mp3"><Tags Title="Commented" /></Song> -->
<Song FilePath="/m/a.mp3" Note='a > b'><Tags Author="A &amp; B" Title="First &lt;1&gt;" /></Song>
<Folder name="x"><![CDATA[ <Song FilePath="/m/cdata.mp3"/> ]]>
  <Song FilePath="/m/b.mp3"><Tags Title="Nested"/><Song FilePath="/m/c.mp3"><Tags Title="Inner"/></Song></Song >
</Folder>
<Song FilePath="/m/d.mp3"><Tags Title="Last" /></Song></VirtualDJ_Database>
)");
  std::vector<std::string> titles;
  for (const auto& t : iter_tracks(db))
    titles.push_back(t.artist + "|" + t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"A & B|First <1>", "|Nested", "|Inner", "|Last"}));
}

TEST(VirtualDJTracks, ImpossibleTemposAreAbsent) {
  TempDir tmp;
  std::string songs;
  // This local array hides the stored() helper within this test. Values that overflow, sit near
  // zero, are negative, are nan or are far too large end up absent. 0.5 becomes 120.0 and 125 is
  // kept.
  const char* stored[] = {"1e999", "1e-300", "-128", "nan", "60000", "0.5", "125"};
  for (size_t i = 0; i < std::size(stored); ++i)
    songs += "<Song FilePath=\"/m/" + std::to_string(i) + ".mp3\"><Tags Title=\"T" +
             std::to_string(i) + "\" Bpm=\"" + stored[i] + "\" /></Song>\n";
  const fs::path db = tmp.write("database.xml", db_xml(songs));
  std::vector<std::optional<double>> tempos;
  for (const auto& t : iter_tracks(db))
    tempos.push_back(t.bpm);
  EXPECT_EQ(tempos, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, 120.0, 125.0}));
  // The same from the audio files' tags.
  EXPECT_FALSE(detail::info_from_properties({{"BPM", {"1e999"}}}, std::nullopt).bpm);
  EXPECT_FALSE(detail::info_from_properties({{"BPM", {"1e300"}}}, std::nullopt).bpm);
}

TEST(VirtualDJTracks, HostileDatabasesStayWithinBounds) {
  TempDir tmp;
  // Deep nesting (no recursion walks it), bytes that are not UTF-8, huge values.
  std::string deep;
  for (int i = 0; i < 200000; ++i)
    deep += "<f>";
  deep += "<Song FilePath=\"/m/deep.mp3\"><Tags Title=\"Deep\xff\" Author=\"" +
          std::string(100000, 'a') + "\" Bpm=\"1e308\" /><Infos SongLength=\"1e300\" /></Song>";
  for (int i = 0; i < 200000; ++i)
    deep += "</f>";
  const fs::path db = tmp.write("database.xml", db_xml(deep));
  const auto tracks = iter_tracks(db);
  ASSERT_EQ(tracks.size(), 1u);
  // The bad byte becomes the replacement character, and the 100000-character artist is kept whole.
  // The huge tempo and length do not stop the load.
  EXPECT_EQ(tracks[0].title, "Deep\xEF\xBF\xBD");
  EXPECT_EQ(tracks[0].artist.size(), 100000u);
}

// --- playlists ---

TEST(VirtualDJCrates, PlaylistFilesBelowMyListsAndPlaylists) {
  TempDir home;
  // M3U lines are trimmed and blank ones skipped. Only a line that starts with '#' is a comment,
  // so " #not a comment" is kept after trimming.
  home.write("MyLists/Gig.m3u", "#EXTM3U\r\n/m/a.mp3\r\n  /m/b.mp3  \r\n\r\n #not a comment\n");
  // Song paths are also collected from nested groups, and empty paths are skipped.
  home.write(
      "Playlists/Sets/Friday.vdjfolder",
      R"(<?xml version="1.0"?><VirtualFolder><song path="/m/c.mp3" /><group><song path="/m/d.mp3" /></group><song path="" /></VirtualFolder>)");
  // A folder with a filter attribute, broken XML, anything under Tulvex Plans, a .txt file and
  // anything under History are all left out.
  home.write("Playlists/Smart.vdjfolder",
             R"(<VirtualFolder filter="Genre is House"><song path="/m/e.mp3" /></VirtualFolder>)");
  home.write("Playlists/Broken.vdjfolder", "<VirtualFolder><song path=\"/m/f.mp3\">");
  home.write("Playlists/Tulvex Plans/Plan.m3u8", "/m/g.mp3\n");
  // A byte-order mark and an upper-case extension are accepted. The invalid byte in the path
  // becomes the replacement character.
  home.write("Playlists/Bom.M3U8", "\xEF\xBB\xBF#EXTM3U\n/m/h\xff.mp3\n");
  home.write("Playlists/notes.txt", "/m/i.mp3\n");
  home.write("History/2024-01-01.m3u", "/m/j.mp3\n");
  const auto crates = iter_crates(home.path());
  // Expected order is Gig, Bom, Friday. name is the file's stem, and full_name keeps the
  // subfolder, as in "Sets/Friday".
  ASSERT_EQ(crates.size(), 3u);
  EXPECT_EQ(crates[0].name, "Gig");
  EXPECT_EQ(crates[0].full_name, "Gig");
  EXPECT_EQ(crates[0].paths, (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "#not a comment"}));
  EXPECT_EQ(crates[1].name, "Bom");
  EXPECT_EQ(crates[1].paths, (std::vector<std::string>{"/m/h\xEF\xBF\xBD.mp3"}));
  EXPECT_EQ(crates[2].name, "Friday");
  EXPECT_EQ(crates[2].full_name, "Sets/Friday");
  EXPECT_EQ(crates[2].paths, (std::vector<std::string>{"/m/c.mp3", "/m/d.mp3"}));
  // No home gives no crates.
  EXPECT_TRUE(iter_crates(std::nullopt).empty());
}

// --- history ---

TEST(VirtualDJHistory, RealHistoryFiles) {
  const fs::path dir = testing::testdata_dir() / "virtualdj";
  // The test is skipped, not failed, when the test data folder is absent.
  if (!fs::exists(dir)) GTEST_SKIP() << "no test data at " << dir;
  const auto tagged = parse_history_file(dir / "wnp-testplaylist.m3u");
  ASSERT_EQ(tagged.size(), 3u);  // the first line starts with a byte-order mark
  EXPECT_EQ(tagged[0].artist, "ACTORS");
  EXPECT_EQ(tagged[0].title, "Once More With Feeling");
  EXPECT_EQ(tagged[0].duration_s, 246);
  EXPECT_EQ(tagged[0].file_path, "/SRCROOT/tests/audio/15_Ghosts_II_64kb_orig.m4a");
  EXPECT_EQ(tagged[1].duration_s, 212);
  const auto stamp = tulvex::platform::file_stamp(dir / "wnp-testplaylist.m3u");
  ASSERT_TRUE(stamp);
  // Without a play time, the start time comes from the file's modification time, checked to within
  // one second.
  EXPECT_NEAR(tagged[0].start_time, static_cast<double>(stamp->mtime_ns) / 1e9, 1.0);
  const auto videos = parse_history_file(dir / "wnp-videos.m3u");
  ASSERT_EQ(videos.size(), 3u);
  EXPECT_EQ(videos[2].title, "My Culture (feat. Robbie Williams & Maxi Jazz)");

  // Lines without tags give no artist and no length, and the whole file name becomes the title.
  const auto plain = parse_history_file(dir / "wnp-plain-2021-01-09.m3u");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[0].artist, "");
  EXPECT_EQ(plain[0].title, "5-01 Lily");
  EXPECT_FALSE(plain[0].duration_s);
}

TEST(VirtualDJHistory, LinesTagsAndNames) {
  TempDir tmp;
  // The first #EXTVDJ line is replaced by the next one before any path line takes it. Entities are
  // decoded once, so "&amp;lt;" becomes "&lt;". With two titles the last wins, and 299.5 s rounds
  // to 300.
  const fs::path f =
      tmp.write("History/a.m3u",
                "#EXTVDJ:<artist>Old</artist><title>Stale</title>\n"
                "#EXTVDJ:<lastplaytime>1700000000</lastplaytime><artist>A &amp;lt; "
                "B</artist><title>T1</title><title>T2</title><songlength>299.5</songlength>\n"
                "\n"
                "   C:\\Music\\one.mp3   \n"
                "D:\\Music\\Artist X - Song Y - Remix.flac\n"
                "#EXTVDJ:<lastplaytime>0</lastplaytime><songlength>n/a</"
                "songlength><title>&quot;Q&apos;s&quot; &lt;3&gt;</title>\n"
                "/m/q.mp3\n"
                "#EXTVDJ:<artist>x</artist><title></title>\n"
                "/m/.hidden\n"
                "#EXTINF:100,ignored\n"
                "/m/Only Title.mp3\n");
  set_mtime(f, 1600000000);
  const auto e = parse_history_file(f);
  // The blank line and the #EXTINF line add no entries, so there are five.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].artist, "A &lt; B");
  EXPECT_EQ(e[0].title, "T2");
  EXPECT_EQ(e[0].start_time, 1700000000);
  EXPECT_EQ(e[0].duration_s, 300);
  EXPECT_EQ(e[0].file_path, "C:\\Music\\one.mp3");
  // An untagged line's file name is split at its first " - ", giving artist "Artist X" and title
  // "Song Y - Remix". With no play time, the file's time 1600000000 is used.
  EXPECT_EQ(e[1].artist, "Artist X");
  EXPECT_EQ(e[1].title, "Song Y - Remix");
  EXPECT_EQ(e[1].start_time, 1600000000);
  EXPECT_FALSE(e[1].duration_s);
  // A play time of 0 counts as none and falls back to the file's time. "n/a" gives no length.
  EXPECT_EQ(e[2].title, "\"Q's\" <3>");
  EXPECT_EQ(e[2].artist, "");
  EXPECT_EQ(e[2].start_time, 1600000000);
  // With an empty title tag, the entry takes the file name ".hidden" and drops the tag's artist
  // "x".
  EXPECT_EQ(e[3].title, ".hidden");
  EXPECT_EQ(e[3].artist, "");
  EXPECT_EQ(e[4].title, "Only Title");
  // A missing file gives no entries.
  EXPECT_TRUE(parse_history_file(tmp.path() / "missing.m3u").empty());
}

TEST(VirtualDJHistory, TagPairs) {
  // The last duplicate wins. A close tag with another name is skipped and scanning continues, and
  // inner tags stay as raw text. An unclosed tag gives nothing, and names with a space or hyphen
  // are not tags. In "<<a>>v</a>" the extra '<' is lost and the extra '>' becomes part of the
  // value.
  struct Case {
    const char* line;
    std::map<std::string, std::string> pairs;
  } cases[] = {
      {"#EXTVDJ:<a>1</a><b>2</b>", {{"a", "1"}, {"b", "2"}}},
      {"#EXTVDJ:<a>1</a><a>2</a>", {{"a", "2"}}},
      {"#EXTVDJ:<a>x</b><b>y</b>", {{"b", "y"}}},
      {"#EXTVDJ:<a><b>in</b></a>", {{"a", "<b>in</b>"}}},
      {"#EXTVDJ:<a>open", {}},
      {"#EXTVDJ:<a b>x</a b><c->y</c->", {}},
      {"#EXTVDJ:<<a>>v</a>", {{"a", ">v"}}},
      {"#EXTVDJ:<snake_1>v</snake_1>", {{"snake_1", "v"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::tag_pairs(c.line), c.pairs) << c.line;
}

TEST(VirtualDJHistory, ALineOfUnclosedTagsTakesOnePass) {
  // 300 KB of tags that never close, under one name and under many: a scan of the rest of the
  // line for each tag's end would take minutes.
  for (const bool many_names : {false, true}) {
    TempDir tmp;
    std::string line = "#EXTVDJ:";
    // Either <a> repeated, or a new name each time, until the line reaches 300000 characters. The
    // real title comes last.
    for (int i = 0; line.size() < 300'000; ++i)
      line += many_names ? "<t" + std::to_string(i) + ">" : std::string("<a>");
    line += "<title>Found</title>";
    const fs::path file = tmp.write("History/h.m3u", line + "\n/m/x.mp3\n");
    const auto started = std::chrono::steady_clock::now();
    const auto entries = parse_history_file(file);
    // 20 seconds is a generous bound for one pass over 300 KB.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Found");
  }
}

TEST(VirtualDJHistory, SessionsEndTimesAndEnrichment) {
  TempDir home;
  // b.m3u, in a subfolder, holds plays at 1500 and 6000, and a.m3u holds one at 1000. Entries come
  // out sorted by start time, whichever file holds them.
  home.write("History/2024/b.m3u", extvdj("B", "Second", 1500, 200) + "/m/b.mp3\n" +
                                       extvdj("C", "Third", 6000, 200) + "/m/c.mp3\n");
  home.write("History/a.m3u", extvdj("A", "First", 1000, 200) + "/m/a.mp3\n");
  home.write("History/notes.txt", "/m/x.mp3\n");
  // The id comes from the same path in upper case, so the play of /m/b.mp3 matches this library
  // entry.
  TrackIndex index;
  index.add(VDJRawTrack{.id = local_id("/M/B.MP3"),
                        .artist = "Lib B",
                        .title = "Lib Second",
                        .genre = "House",
                        .bpm = 124.0,
                        .camelot = "8A",
                        .duration_s = 321});
  const auto entries = history_entries(home.path(), &index);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].title, "First");
  // The 500 s gap from 1000 to 1500 stays within one session, and the 4500 s gap to 6000 starts
  // vdj-1.
  EXPECT_EQ(entries[0].session_id, "vdj-0");
  EXPECT_EQ(entries[1].session_id, "vdj-0");
  EXPECT_EQ(entries[2].session_id, "vdj-1");
  // A play ends when the next play of its session starts, so 1500 − 1000 gives a duration of 500.
  // The last play of each session has no end.
  EXPECT_EQ(entries[0].end_time, 1500);
  EXPECT_FALSE(entries[1].end_time);
  EXPECT_FALSE(entries[2].end_time);
  EXPECT_EQ(entries[0].duration(), 500);
  // The matched play takes title, key and length from the library, and its track id is built from
  // those values.
  EXPECT_EQ(entries[1].title, "Lib Second");
  EXPECT_EQ(entries[1].key, "8A");
  EXPECT_EQ(entries[1].duration_s, 321);
  EXPECT_EQ(entries[1].to_history_entry().track_id,
            trackmodel::make_track_id("Lib B", "Lib Second", 321));
  // .m3u files are found at any depth below History, and notes.txt is ignored. The subfolder's
  // file is listed first.
  EXPECT_EQ(history_files(home.path()), (std::vector<fs::path>{home.path() / "History/2024/b.m3u",
                                                               home.path() / "History/a.m3u"}));
}

// --- now playing ---

struct LiveHome {
  TempDir dir;
  double now = 1'700'000'000;
  // Writes settings.xml with the given historyDelay, or an empty settings element when no delay is
  // given.
  explicit LiveHome(std::optional<int> delay = std::nullopt) {
    dir.write("settings.xml", delay ? "<settings><historyDelay>" + std::to_string(*delay) +
                                          "</historyDelay></settings>"
                                    : std::string("<settings/>"));
  }
  // Appends one play and its path line, then sets the file's time, which the tests vary to choose
  // the newest file.
  void append(const std::string& file, const std::string& title, double start, double length,
              double mtime) {
    std::ofstream(dir.path() / "History" / file, std::ios::app)
        << extvdj("Artist", title, start, length) << "/m/" << title << ".mp3\n";
    set_mtime(dir.path() / "History" / file, mtime);
  }
  NowPlaying poller() {
    // The clock lambda reads this->now, so the LiveHome must outlive the poller and must not be
    // moved.
    return NowPlaying(dir.path(), {}, [this] { return now; });
  }
};

TEST(VirtualDJNowPlaying, FirstPollReportsOnlyATrackStillPlaying) {
  // With historyDelay 45 and a 300 s song, a play that started 254 s ago counts as still running
  // (254 < 300 − 45 = 255). One that started 255 s ago does not.
  struct Case {
    double started_ago;
    bool reported;
  } cases[] = {{100, true}, {254, true}, {255, false}, {3600, false}};
  for (const auto& c : cases) {
    LiveHome home(45);
    fs::create_directories(home.dir.path() / "History");
    home.append("h.m3u", "Old", home.now - c.started_ago, 300, home.now - 1);
    NowPlaying np = home.poller();
    EXPECT_EQ(np.poll().has_value(), c.reported) << c.started_ago;
    EXPECT_FALSE(np.poll()) << "the same line is reported once";
    // A new line is reported whether or not the first one was.
    home.append("h.m3u", "New", home.now - c.started_ago + 10, 300, home.now);
    const auto next = np.poll();
    ASSERT_TRUE(next) << c.started_ago;
    EXPECT_EQ(next->title, "New");
  }
}

TEST(VirtualDJNowPlaying, DelayFromSettingsZeroStaysZero) {
  // With no setting the delay is 45. A setting of 0 stays 0 and is not replaced by the default.
  struct Case {
    std::optional<int> setting;
    int64_t delay;
  } cases[] = {{std::nullopt, 45}, {0, 0}, {10, 10}};
  for (const auto& c : cases) {
    LiveHome home(c.setting);
    NowPlaying np = home.poller();
    EXPECT_EQ(np.delay_s(), c.delay);
    VDJHistoryEntry e;
    e.start_time = home.now - 280;
    e.duration_s = 300;
    // At 280 s into a 300 s song, the play counts as still running for delays 0 and 10 (280 < 290)
    // but not for 45 (280 < 255 is false). Without a length it never counts.
    EXPECT_EQ(np.still_playing(e), 280 < 300 - c.delay) << c.delay;
    e.duration_s.reset();
    EXPECT_FALSE(np.still_playing(e));
  }
}

TEST(VirtualDJNowPlaying, AHistoryStartedLaterIsReportedAndTheNewestFileWins) {
  LiveHome home;
  NowPlaying np = home.poller();
  EXPECT_FALSE(np.poll()) << "no history yet";
  fs::create_directories(home.dir.path() / "History");
  // A poller that began with no history reports this line even though it is 86400 s old.
  home.append("2024-01-01.m3u", "Ancient", home.now - 86400, 300, home.now - 86400);
  const auto first = np.poll();
  ASSERT_TRUE(first) << "a poller that started with nothing reports the first line";
  EXPECT_EQ(first->title, "Ancient");
  // A newer file; on equal times the greater name counts.
  home.append("2024-01-02.m3u", "Tonight A", home.now - 10, 300, home.now);
  // Both files get the same time, so the second file's greater name wins and Tonight A is never
  // reported.
  home.append("2024-01-03.m3u", "Tonight B", home.now - 5, 300, home.now);
  const auto next = np.poll();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->title, "Tonight B");
  EXPECT_FALSE(np.poll());
}

TEST(VirtualDJNowPlaying, EntriesAreFilledFromTheLibraryOrTheFile) {
  LiveHome home;
  fs::create_directories(home.dir.path() / "History");
  const fs::path audio = home.dir.path() / "music" / "Raw Name.mp3";
  testing::write_mp3(
      audio, 3,
      {{"ARTIST", "Tag Artist"}, {"TITLE", "Tag Title"}, {"INITIALKEY", "Am"}, {"BPM", "99"}});
  TrackIndex index;
  index.add(VDJRawTrack{
      .id = local_id("/m/Known.mp3"), .artist = "Lib", .title = "Known Song", .camelot = "5A"});
  NowPlaying np(home.dir.path(), index, [&home] { return home.now; });
  np.set_file_timeout(60);  // a loaded machine may be slow to start the reader
  EXPECT_FALSE(np.poll());
  // The library knows /m/Known.mp3, so its title and key win. The length 300 comes from the
  // history line, because the library entry has none.
  home.append("h.m3u", "Known", home.now, 300, home.now);
  auto known = np.poll();
  ASSERT_TRUE(known);
  EXPECT_EQ(known->title, "Known Song");
  EXPECT_EQ(known->key, "5A");
  EXPECT_EQ(known->duration_s, 300);
  // A line with only a play time, followed by a real file's path. The fields come from the file's
  // own tags, with Am turned into 8A.
  std::ofstream(home.dir.path() / "History" / "h.m3u", std::ios::app)
      << "#EXTVDJ:<lastplaytime>" << static_cast<int64_t>(home.now + 5) << "</lastplaytime>\n"
      << audio.string() << "\n";
  const auto from_file = np.poll();
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->artist, "Tag Artist");
  EXPECT_EQ(from_file->title, "Tag Title");
  EXPECT_EQ(from_file->key, "8A");
  EXPECT_EQ(from_file->bpm, 99.0);
  EXPECT_TRUE(from_file->duration_s);
  // to_now_playing keeps the file path and joins artist and title with " - " for display.
  const auto np_entry = from_file->to_now_playing();
  EXPECT_EQ(np_entry.file_path, audio.string());
  EXPECT_EQ(np_entry.display, "Tag Artist - Tag Title");
}

TEST(VirtualDJNowPlaying, AFileThatHangsItsReaderNeverHoldsUpThePoll) {
  LiveHome home;
  fs::create_directories(home.dir.path() / "History");
  // TULVEX_AUDIO_READER selects the reader program. The optional lets the variable be reset as
  // soon as the poll has finished.
  std::optional<testing::ScopedEnv> reader_env(
      std::in_place, "TULVEX_AUDIO_READER",
      platform::path_text(testing::fake_audio_reader(home.dir.path())));
  NowPlaying np(home.dir.path(), {}, [&home] { return home.now; });
  EXPECT_FALSE(np.poll());
  // The title must come from the file name, "hang". The reader's request records the name with
  // spaces written as %20.
  std::ofstream(home.dir.path() / "History" / "h.m3u", std::ios::app)
      << "#EXTVDJ:<lastplaytime>" << static_cast<int64_t>(home.now) << "</lastplaytime>\n"
      << stored("music/DJ - hang.mp3") << "\n";
  const auto started = std::chrono::steady_clock::now();
  const auto entry = np.poll();
  const auto waited = std::chrono::steady_clock::now() - started;
  reader_env.reset();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->title, "hang");  // from the file's name
  EXPECT_EQ(testing::fake_audio_requests(home.dir.path()),
            std::vector<std::string>{"t - " + stored("music/DJ%20-%20hang.mp3")});
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the reader hangs for ten minutes";
}

TEST(VirtualDJNowPlaying, NoHomeIsNotFound) {
  TempDir tmp;
  ScopedHome home(tmp.path());
  try {
    // NowPlaying built with no arguments searches for the home folder and throws when no candidate
    // holds VirtualDJ's files.
    NowPlaying np;
    FAIL() << "expected NotFoundError";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "VirtualDJ has never run on this machine");
  }
}

}  // namespace
}  // namespace tulvex::sources::virtualdj_adapter
