// The `tulvex` commands run as child processes on files that are not the library they expect:
// each must end with status 1 and a line saying what failed, never with an abort.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/rekordbox_pdb.h"
#include "support/djay_fixture.h"
#include "support/enginedj_fixture.h"
#include "support/rekordbox_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tulvex::testing::TempDir;

namespace {

struct Outcome {
  int status = -1;     // the exit status, or -1 when the child did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs tulvex with `args` in `home` (also its working folder) and waits up to `seconds`.
Outcome run_tulvex(const std::vector<std::string>& args, const fs::path& home,
                   double seconds = 120) {
  Outcome outcome;
  int out[2];
  if (::pipe(out) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  // A sanitizer's finding must not pass for our status 1.
                                  "ASAN_OPTIONS=exitcode=86", "UBSAN_OPTIONS=exitcode=87"};
  std::vector<char*> argv = {const_cast<char*>(TULVEX_BINARY)};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const bool started =
      posix_spawn(&pid, TULVEX_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    return outcome;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      outcome.output += "\n[killed: still running after the deadline]";
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The lines that report a failure, as the commands word them: the command's own "FAILED: "
// line, the Serato reports' "ERROR: " line, and the sources' not-found and open errors.
bool failure_line(const std::string& line) {
  const std::string text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
  for (const char* start :
       {"FAILED: ", "ERROR: ", "Could not open ", "Could not read ",
        "No Engine DJ library found at ", "no Engine DJ library found", "Not found. Is Serato DJ",
        "rekordbox library ", "the rekordbox library isn't there",
        "the Rekordbox library file you picked", "djay library ", "no djay Pro library found",
        "the djay library file you picked", "No VirtualDJ database found",
        "the VirtualDJ database ", "Mixxx library ", "No Mixxx library"})
    if (starts_with(text, start)) return true;
  return false;
}

// Each fixture is made in its own folder and named "m.db", the name Engine DJ's database has,
// so that both the Serato and the Engine DJ commands take it as the database they were given.
struct Fixture {
  const char* name;  // for the test's name
  const char* what;
  std::function<void(const fs::path& db)> make;
};

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

void exec_sql(const fs::path& db, const char* sql) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  conn.exec(sql);
}

const Fixture kFixtures[] = {
    {"OtherProgramsDatabase", "another program's database",
     [](const fs::path& db) {
       exec_sql(db,
                "CREATE TABLE songs (id INTEGER PRIMARY KEY, title TEXT);"
                "INSERT INTO songs (title) VALUES ('x');");
     }},
    {"SomeHistoryTablesOnly", "a database with only some of Serato's history tables",
     [](const fs::path& db) {
       exec_sql(db,
                "CREATE TABLE history_session (id INTEGER PRIMARY KEY, start_time INTEGER,"
                " end_time INTEGER, name TEXT);"
                "INSERT INTO history_session VALUES (1, 1700000000, 1700003600, 'Friday');");
     }},
    {"EmptyFile", "an empty file", [](const fs::path& db) { write_text(db, ""); }},
    {"TextFile", "a text file",
     [](const fs::path& db) { write_text(db, "not a database, just some text\n"); }},
    {"Folder", "a folder", [](const fs::path& db) { fs::create_directories(db / "inside"); }},
};

// Every command that reads a library or a database, with "{db}" for the fixture's path.
const std::vector<std::vector<std::string>> kCommands = {
    {"probe", "serato", "--db", "{db}"},
    {"probe", "serato", "house", "--db", "{db}"},
    {"probe", "engine", "{db}"},
    {"scan", "engine", "{db}"},
    {"probe", "rekordbox", "--db", "{db}"},
    {"scan", "rekordbox", "{db}"},
    {"probe", "djay", "--db", "{db}"},
    {"scan", "djay", "{db}"},
    {"probe", "virtualdj", "--db", "{db}"},
    {"scan", "virtualdj", "{db}"},
    {"probe", "mixxx", "--db", "{db}"},
    {"scan", "mixxx", "{db}"},
    {"history", "--db", "{db}"},
    {"serato-report", "--db", "{db}"},
    {"serato-report", "--db", "{db}", "--breakdown"},
    {"serato-report", "--db", "{db}", "--locations"},
    {"serato-report", "--db", "{db}", "--history"},
    {"serato-report", "--db", "{db}", "--json", "out.json"},
    {"serato-report", "--db", "{db}", "--export", "out.json", "--connected"},
};

}  // namespace

// One fixture per test, so that CTest can run them side by side.
class CommandsOn : public ::testing::TestWithParam<size_t> {};

TEST_P(CommandsOn, EveryLibraryCommandFailsCleanly) {
  const Fixture& fixture = kFixtures[GetParam()];
  TempDir home;
  const fs::path db = home.path() / "lib" / "m.db";
  fs::create_directories(db.parent_path());
  fixture.make(db);
  for (const auto& command : kCommands) {
    std::vector<std::string> args;
    std::string shown = "tulvex";
    for (const auto& a : command) {
      args.push_back(a == "{db}" ? db.string() : a);
      shown += " " + a;
    }
    SCOPED_TRACE(shown + " on " + fixture.what);
    const Outcome got = run_tulvex(args, home.path());
    EXPECT_EQ(got.status, 1) << got.output;
    for (const char* crash : {"terminate called", "AddressSanitizer",
                              "runtime error:", "LeakSanitizer", "Aborted", "[killed"})
      EXPECT_EQ(got.output.find(crash), std::string::npos) << got.output;
    // One line names the failure, and it is the last thing printed.
    const auto lines = lines_of(got.output);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), failure_line), 1) << got.output;
    EXPECT_TRUE(!lines.empty() &&
                (failure_line(lines.back()) ||
                 // The history check's open errors go on with the hint its Part gives.
                 starts_with(lines.back(), "Pass the path explicitly") ||
                 starts_with(lines.back(), "Immutable mode is deliberately not used")))
        << got.output;
    // Nothing is written for a library that could not be read.
    EXPECT_FALSE(fs::exists(home.path() / "out.json")) << got.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CommandsOn, ::testing::Range<size_t>(0, std::size(kFixtures)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kFixtures[info.param].name);
                         });

// The rekordbox commands on an encrypted library: the report, the playlist categories, the
// play counts and five suggestions; the scan's counts and first tracks.
TEST(RekordboxCommands, ProbeAndScanAnEncryptedLibrary) {
  TempDir home;
  tulvex::testing::RekordboxFixture f(home.path() / "plain.db");
  const char* keys[] = {"8A", "9A", "8B", "Am"};
  for (int i = 1; i <= 12; ++i)
    f.add_track({.id = std::to_string(i),
                 .title = "Title " + std::to_string(i),
                 .artist = (i == 3 ? "House Master" : "Artist " + std::to_string(i)),
                 .genre = "House",
                 .key = keys[i % 4],
                 .bpm = 12200 + 50 * i,
                 .length = 300,
                 .path = "/nowhere/" + std::to_string(i) + ".mp3"});
  f.add_playlist("100", "Warm Up");
  for (int i = 1; i <= 6; ++i)
    f.add_to_playlist("100", std::to_string(i), i);
  f.add_history("h", "1", tulvex::testing::rekordbox_time(0));
  f.add_history("h", "2", tulvex::testing::rekordbox_time(300));
  const fs::path db = home.path() / "master.db";
  f.encrypt_to(db);

  // The scan reads the rows as they are, files or not.
  const Outcome scan = run_tulvex({"scan", "rekordbox", db.string()}, home.path());
  EXPECT_EQ(scan.status, 0) << scan.output;
  EXPECT_NE(scan.output.find("12 tracks -- 12 with bpm, 12 with camelot_key, 12 with genre, 0 "
                             "with a file that actually exists\n\n  Artist 1 - Title 1  "
                             "[House]  bpm=122.5  key=9A  duration=300.0s  plays=0\n"),
            std::string::npos)
      << scan.output;

  // The library keeps only tracks whose file is there: with the files in place, the probe
  // prints the whole report and five suggestions.
  for (int i = 1; i <= 12; ++i) {
    const fs::path file = home.path() / "music" / (std::to_string(i) + ".mp3");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    f.exec("UPDATE djmdContent SET FolderPath = '" + file.string() + "' WHERE ID = '" +
           std::to_string(i) + "'");
  }
  f.rewrite(db);
  const Outcome probe =
      run_tulvex({"probe", "rekordbox", "house", "master", "--db", db.string()}, home.path());
  EXPECT_EQ(probe.status, 0) << probe.output;
  for (const char* expected :
       {"12 tracks, 10 never played (83%), 1 crates", "\n--- crates ---\n",
        "\n--- play counts ---\n  from observed history: 2 tracks with 1+ plays\n  never "
        "played         : 10\n",
        "\n--- engine ---\n", "\n  from: House Master - Title 3  (123.5 BPM, 8A)\n", "5. Artist "})
    EXPECT_NE(probe.output.find(expected), std::string::npos) << expected << "\n" << probe.output;
}

// The djay commands on a library: the scan's counts and first tracks with their file
// locations; the probe's report, playlist categories, play counts and five suggestions.
TEST(DjayCommands, ProbeAndScanALibrary) {
  TempDir home;
  const fs::path db = home.path() / "MediaLibrary.db";
  tulvex::testing::DjayLibraryFixture f(db);
  f.add_genre(tulvex::testing::djay_uuid(100), "House");
  const int16_t keys[] = {1, 15, 0, 9};  // 8A, 9A, 8B, 12A
  for (int i = 1; i <= 12; ++i) {
    const fs::path file = home.path() / "music" / ("Track " + std::to_string(i) + ".mp3");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    f.add_item({.uuid = tulvex::testing::djay_uuid(i),
                .title = "Title " + std::to_string(i),
                .artist = (i == 3 ? "House Master" : "Artist " + std::to_string(i)),
                .duration = 300.25,
                .bpm = 122.0 + 0.5 * i,
                .key_index = keys[i % 4],
                .genre_uuids = {tulvex::testing::djay_uuid(100)},
                .location = "file://" + (home.path() / "music").string() + "/Track%20" +
                            std::to_string(i) + ".mp3"});
  }
  f.add_playlist("PL", "Warm Up");
  for (int i = 1; i <= 6; ++i)
    f.add_playlist_item("PL", tulvex::testing::djay_uuid(i));
  f.add_history("Title 1", "Artist 1", "S", 1.7e9);
  f.add_history("Title 2", "Artist 2", "S", 1.7e9 + 300);

  const Outcome scan = run_tulvex({"scan", "djay", db.string()}, home.path());
  EXPECT_EQ(scan.status, 0) << scan.output;
  for (const std::string& expected : std::vector<std::string>{
           "reading " + db.string() + " (read-only) ...\n",
           "12 tracks -- 12 with bpm, 12 with duration, 12 with camelot_key, 12 with djay's own "
           "key-signature-index, 12 with genre, 12 with resolved file path\n\n  Artist 1 - "
           "Title 1  [House]  bpm=122.5  duration=300.2s  key=9A\n    file://",
           "/music/Track%201.mp3\n"})
    EXPECT_NE(scan.output.find(expected), std::string::npos) << expected << "\n" << scan.output;

  const Outcome probe =
      run_tulvex({"probe", "djay", "house", "master", "--db", db.string()}, home.path());
  EXPECT_EQ(probe.status, 0) << probe.output;
  for (const char* expected :
       {"12 tracks, 10 never played (83%), 1 crates", "\n--- crates ---\n",
        "\n--- play counts ---\n  from observed history: 2 tracks with 1+ plays\n  never "
        "played         : 10\n",
        "\n--- engine ---\n", "\n  from: House Master - Title 3  (123.5 BPM, 12A)\n", "5. Artist "})
    EXPECT_NE(probe.output.find(expected), std::string::npos) << expected << "\n" << probe.output;
}

// `scan prolink` on a real export: the reader's summary lines, and with --json every track and
// playlist of the file, as the reader sees them.
TEST(ProlinkCommands, ScanTheRealDemoExport) {
  const fs::path file =
      tulvex::testing::testdata_dir() / "export-pdb" / "rekordcrate-demo_tracks-export.pdb";
  if (!fs::exists(file)) GTEST_SKIP() << "no shared test data";
  std::ifstream in(file, std::ios::binary);
  const tulvex::sources::rekordbox_pdb::PDB pdb(
      std::string(std::istreambuf_iterator<char>(in), {}));
  const auto tracks = pdb.tracks();
  const auto playlists = pdb.playlists();
  ASSERT_FALSE(tracks.empty());

  TempDir home;
  const Outcome scan = run_tulvex({"scan", "prolink", file.string()}, home.path());
  EXPECT_EQ(scan.status, 0) << scan.output;
  EXPECT_TRUE(starts_with(scan.output, std::to_string(tracks.size()) + " tracks, " +
                                           std::to_string(pdb.artists().size()) + " artists, " +
                                           std::to_string(playlists.size()) + " playlists\n"))
      << scan.output;
  EXPECT_NE(scan.output.find("\n  " + std::to_string(tracks.front().id) + ": "), std::string::npos)
      << scan.output;

  const Outcome json = run_tulvex({"scan", "prolink", file.string(), "--json"}, home.path());
  EXPECT_EQ(json.status, 0) << json.output;
  const auto doc = nlohmann::json::parse(json.output, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.output;
  ASSERT_EQ(doc["tracks"].size(), tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_EQ(doc["tracks"][i]["id"], tracks[i].id);
    EXPECT_EQ(doc["tracks"][i]["title"], tracks[i].title);
  }
  ASSERT_EQ(doc["playlists"].size(), playlists.size());
  for (size_t i = 0; i < playlists.size(); ++i) {
    EXPECT_EQ(doc["playlists"][i]["name"], playlists[i].name);
    EXPECT_EQ(doc["playlists"][i]["track_ids"], nlohmann::json(playlists[i].track_ids));
  }

  // The players' library from the same file: report and suggestions like the other probes.
  const Outcome probe = run_tulvex({"probe", "prolink", "--db", file.string()}, home.path());
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find(" tracks, "), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("\n--- engine ---\n"), std::string::npos) << probe.output;
}

// The VirtualDJ commands on a home folder: the scan's counts per database, and the probe's
// report, playlist and suggestions.
TEST(VirtualDJCommands, ScanAndProbeAHomeFolder) {
  TempDir home;
  const fs::path vdj = home.path() / "VirtualDJ";
  const char* keys[] = {"8A", "9A", "8B", "Am"};
  std::string songs;
  std::string list;
  for (int i = 1; i <= 12; ++i) {
    const std::string file = (home.path() / "music" / (std::to_string(i) + ".mp3")).string();
    fs::create_directories(home.path() / "music");
    std::ofstream(file) << "x";
    songs += "<Song FilePath=\"" + file + "\" FileSize=\"10\"><Tags Author=\"" +
             (i == 3 ? std::string("House Master") : "Artist " + std::to_string(i)) +
             "\" Title=\"Title " + std::to_string(i) + "\" Genre=\"House\" Bpm=\"" +
             std::to_string(122 + i) + "\" Key=\"" + keys[i % 4] +
             "\" /><Infos SongLength=\"300\" /></Song>\n";
    if (i <= 6) list += file + "\n";
  }
  fs::create_directories(vdj / "Playlists");
  std::ofstream(vdj / "database.xml") << "<VirtualDJ_Database>\n"
                                      << songs << "</VirtualDJ_Database>\n";
  std::ofstream(vdj / "Playlists" / "Warm Up.m3u") << list;

  const Outcome scan = run_tulvex({"scan", "virtualdj", vdj.string()}, home.path());
  EXPECT_EQ(scan.status, 0) << scan.output;
  EXPECT_NE(scan.output.find("home: " + vdj.string() +
                             " | history delay: 45 s (not set: VirtualDJ's default)\n" +
                             (vdj / "database.xml").string() +
                             ": 12 tracks, 12 with length, 12 with key, 12 files found\n"),
            std::string::npos)
      << scan.output;

  const Outcome probe =
      run_tulvex({"probe", "virtualdj", "house", "master", "--db", vdj.string()}, home.path());
  EXPECT_EQ(probe.status, 0) << probe.output;
  for (const char* expected :
       {"12 tracks, 12 never played (100%), 1 crates", "Warm Up", "\n--- engine ---\n",
        "\n  from: House Master - Title 3  (125.0 BPM, ", "5. Artist "})
    EXPECT_NE(probe.output.find(expected), std::string::npos) << expected << "\n" << probe.output;

  // Without a VirtualDJ on the machine both say so and fail.
  TempDir bare;
  const Outcome none = run_tulvex({"probe", "virtualdj"}, bare.path());
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_NE(none.output.find("No VirtualDJ database found on this machine"), std::string::npos)
      << none.output;
}

// The Mixxx commands on the real library Mixxx made: the scan reads every row that is in the
// library; the probe leaves out the file Mixxx found gone and counts plays from the set logs.
TEST(MixxxCommands, ScanAndProbeTheRealLibrary) {
  const fs::path db = tulvex::testing::testdata_dir() / "mixxx" / "mixxxdb.sqlite";
  if (!fs::exists(db)) GTEST_SKIP() << "no shared test data";
  TempDir home;
  const Outcome scan = run_tulvex({"scan", "mixxx", db.string()}, home.path());
  EXPECT_EQ(scan.status, 0) << scan.output;
  EXPECT_TRUE(starts_with(scan.output,
                          "29 tracks -- 24 with bpm, 24 with key, 29 with genre, 0 "
                          "with a file that actually exists\n"))
      << scan.output;
  EXPECT_NE(scan.output.find("\n  Dubrovnik Set - Tidal Drive  [Techno]  bpm=114.273956  key=5A  "
                             "duration=108.0s  plays=0\n"),
            std::string::npos)
      << scan.output;

  // The settings folder works as well as the file.
  const Outcome probe = run_tulvex(
      {"probe", "mixxx", "kilo", "mesa", "--db", db.parent_path().string()}, home.path());
  EXPECT_EQ(probe.status, 0) << probe.output;
  for (const char* expected : {"28 tracks, 12 never played (43%), ",
                               "(1 listed by your DJ software but not on the drive any more",
                               "\n--- engine ---\n", "\n  from: Kilo Mesa - "})
    EXPECT_NE(probe.output.find(expected), std::string::npos) << expected << "\n" << probe.output;

  // Without Mixxx on the machine both say so and fail.
  const Outcome none = run_tulvex({"scan", "mixxx"}, home.path());
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_NE(none.output.find("No Mixxx library found."), std::string::npos) << none.output;
}
