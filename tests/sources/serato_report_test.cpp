/*
 * Runs the Serato report command against a small library built with SeratoFixture and checks both
 * the files it writes and the text it prints. Library sets up two locations, but only the first
 * has a database file on disk. It adds four assets and one session with two plays. Library::run
 * captures stdout around report_command and passes the fixture's database path. Each test builds
 * its own Library. Tests that change the working folder restore it themselves.
 */
#include "sources/serato_report.h"
#include "platform/text_path.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "support/portable.h"
#include "support/serato_fixture.h"
#include "support/temp_dir.h"

using tulvex::sources::serato_adapter::report_command;
using tulvex::testing::SeratoFixture;
using tulvex::testing::TempDir;

namespace {

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, so the
// parse or comparison that uses it fails.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two drives, one attached; one recording with a copy on each drive.
struct Library {
  TempDir dir;
  // Writing this file creates location 1's folder under usb1. Location 2's folder under usb2 is
  // never created, so only location 1 counts as attached.
  std::filesystem::path drive1 = dir.write("usb1/_Serato_/database V2", "x");
  SeratoFixture f{dir.path() / "master.sqlite"};
  Library() {
    f.location(1, drive1.string());
    f.location(2, (dir.path() / "usb2/_Serato_/database V2").string());
    f.space(1, "Serato Library");
    // The first two assets are the same recording on locations 1 and 2, so merging counts them as
    // one track with two copies. The third asset is only on location 2 and has the key "H", which
    // the audit lists as unparsed.
    f.asset({.artist = "Both", .title = "Drives", .location_id = 1, .spaces = {1}});
    f.asset({.artist = "Both", .title = "Drives", .location_id = 2, .spaces = {1}});
    f.asset({.artist = "Only", .title = "Second", .key = "H", .location_id = 2, .spaces = {1}});
    // This asset has tempo 70 and is in no space. The tests expect the tempo to be flagged as
    // ambiguous, with 140 as the other reading.
    f.asset({.artist = "Half", .title = "Time", .bpm = 70, .genre = "Hip-Hop", .location_id = 1});
    // The session's end is 3600 seconds after its start.
    const auto s = f.session("Friday", 1700000000, 1700003600);
    f.play({.session = s,
            .artist = "Both",
            .title = "Drives",
            .start = 1700000000,
            .end = 1700000300});
    // The second play starts when the first one ends and has no end of its own.
    f.play({.session = s,
            .artist = "Half",
            .title = "Time",
            .start = 1700000300,
            .deck = "2",
            .bpm = 70,
            .genre = "Hip-Hop"});
  }
  struct Run {
    int status;
    std::string out;
  };
  // Capture must start before the command runs. GetCapturedStdout ends the capture and returns
  // what was printed.
  Run run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    const int status = report_command(args, f.path());
    return {status, ::testing::internal::GetCapturedStdout()};
  }
};

}  // namespace

TEST(SeratoReport, CompactExportWithItsGzipTwin) {
  Library l;
  const auto out = l.dir.path() / "out.json";
  // --connected keeps only attached locations. Of the three merged tracks, only the two with a
  // copy on location 1 remain.
  const auto r = l.run({"--export", out.string(), "--connected"});
  EXPECT_EQ(r.status, 0);
  const std::string raw = slurp(out);
  // The .gz written beside the export must decompress to exactly the uncompressed file's bytes.
  EXPECT_EQ(tulvex::platform::gunzip(slurp(out.string() + ".gz")), raw);
  const auto doc = nlohmann::json::parse(raw);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["source"], "serato");
  // Only the length of the machine id is checked: 16 characters.
  EXPECT_EQ(doc["machine_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(doc["track_count"], 2);  // only the attached drive's tracks
  EXPECT_EQ(doc["sessions"].size(), 1u);
  EXPECT_EQ(doc["history"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["tracks"][0].items())
    keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // Sorting the keys means the check does not depend on the order in which the JSON object lists
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"al", "ar", "b", "ba", "bq", "cp", "d", "ge", "id", "k",
                                            "la", "loc", "mk", "pc", "ph", "sz", "ta", "ti"}));
  const auto& half = doc["tracks"][1];
  // Half Time keeps its stored 70 in b and the doubled reading 140 in ba. Its al field is null.
  EXPECT_EQ(half["b"], 70.0);
  EXPECT_EQ(half["ba"], 140.0);
  EXPECT_EQ(half["bq"], 1);
  EXPECT_TRUE(half["al"].is_null());
  EXPECT_EQ(raw.find(": "), std::string::npos);  // no spaces after separators
  EXPECT_NE(r.out.find("tracks       : 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gzipped      : " + out.string() + ".gz  ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" bytes raw, "), std::string::npos);

  // Without a file name the export goes to "tulvex_sync.json" in the working folder.
  const auto cwd = std::filesystem::current_path();
  // The working folder is process-wide. Only EXPECT checks run before the restore below, so a
  // failing check cannot skip it.
  std::filesystem::current_path(l.dir.path());
  EXPECT_EQ(l.run({"--export", "--connected"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(l.dir.path() / "tulvex_sync.json"));
  EXPECT_TRUE(std::filesystem::exists(l.dir.path() / "tulvex_sync.json.gz"));
  std::filesystem::current_path(cwd);
}

TEST(SeratoReport, JsonDumpAndHistoryListing) {
  Library l;
  const auto file = l.dir.path() / "lib.json";
  // Without --connected all three merged tracks are written. The first one is the recording found
  // on both locations, so it lists two copies.
  const auto r = l.run({"--json", file.string()});
  EXPECT_EQ(r.status, 0);
  const auto doc = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(doc["track_count"], 3);
  EXPECT_EQ(doc["tracks"][0]["copies"], 2);
  EXPECT_EQ(doc["tracks"][0]["locations"], nlohmann::json::array({1, 2}));
  EXPECT_NE(r.out.find("wrote 3 tracks to " + file.string() + " ("), std::string::npos) << r.out;

  const auto h = l.run({"--history"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("2 history records, showing the last 2\n"), std::string::npos) << h.out;
  // Expected row: session 1, deck 2, tempo 70.0 marked '?' as ambiguous, then the artist padded to
  // a fixed width.
  EXPECT_NE(h.out.find("] s1   d2   70.0?  8A  Half                       - Time\n"),
            std::string::npos)
      << h.out;
  EXPECT_NE(h.out.find("\n(? = tempo is ambiguous; bpm_alt holds the other reading)\n"),
            std::string::npos);
}

TEST(SeratoReport, AuditBreakdownAndLocations) {
  Library l;
  // With no options the full audit runs, and every section header must appear in its output.
  const auto audit = l.run({});
  EXPECT_EQ(audit.status, 0);
  for (const char* section :
       {"--- drives ---", "--- spaces ---", "--- reading library ---", "--- key normalization ---",
        "--- bpm normalization ---", "--- merge / duplicates ---", "--- track id integrity ---",
        "--- history ---", "total time: "})
    EXPECT_NE(audit.out.find(section), std::string::npos) << section;
  // Exactly one merge happens: the two Both / Drives assets.
  EXPECT_NE(audit.out.find("  merged tracks     : 1\n"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("    unparsed \"H\" x1\n"), std::string::npos) << audit.out;

  const auto breakdown = l.run({"--breakdown"});
  EXPECT_EQ(breakdown.status, 0);
  EXPECT_NE(breakdown.out.find("--- what the default filter now yields ---"), std::string::npos);
  EXPECT_NE(breakdown.out.find("  tracks            : 3\n"), std::string::npos) << breakdown.out;

  const auto locations = l.run({"--locations"});
  EXPECT_EQ(locations.status, 0);
  EXPECT_NE(locations.out.find("OVERLAP BETWEEN LOCATIONS (shared track_ids)"), std::string::npos);
  // Location 1 holds two tracks, and one of them (Half Time) is on no other location. The union
  // over both locations is three tracks.
  EXPECT_NE(locations.out.find("  loc 1: 2 tracks, 1 found nowhere else\n"), std::string::npos)
      << locations.out;
  EXPECT_NE(locations.out.find("  union across all locations: 3 unique tracks\n"),
            std::string::npos);
}

TEST(SeratoReport, MissingDatabase) {
  // The variable named by home_variable points at an empty folder, so the default database lookup
  // finds nothing.
  TempDir home;
  std::optional<tulvex::testing::ScopedEnv> home_env(
      std::in_place, tulvex::testing::home_variable(), tulvex::platform::path_text(home.path()));
  ::testing::internal::CaptureStdout();
  // Without a database path, report_command searches for the database itself and returns 1 when it
  // is absent. The audit prints a hint, while --history prints a single error line.
  EXPECT_EQ(report_command({}), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n\nNot found. Is Serato DJ 4.x installed for this user?\n"),
            std::string::npos)
      << out;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(report_command({"--history"}), 1);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\nERROR: NotFoundError: Could not locate Serato's master.sqlite. Is Serato DJ 4.x "
            "installed?\n");
  // Puts the variable back before the folder it pointed at is removed.
  home_env.reset();
}

TEST(SeratoReport, OfSeveralReportOptionsTheFirstInTheListDecides) {
  // The list: --json, --history, --breakdown, --locations, --export; where an option stands
  // on the command line does not matter.
  Library l;
  const std::string json = (l.dir.path() / "lib.json").string();
  const std::string sync = (l.dir.path() / "sync.json").string();
  // Each case pairs an argument list with text that only the option expected to win prints.
  const struct {
    std::vector<std::string> args;
    const char* shows;
  } cases[] = {
      {{"--export", sync, "--json", json}, "wrote 3 tracks to "},
      {{"--locations", "--breakdown"}, "tulvex -- asset breakdown"},
      {{"--export", sync, "--history"}, "history records, showing the last"},
      {{"--breakdown", "--history"}, "history records, showing the last"},
      {{"--export", "--locations"}, "tulvex -- location identification"},
      {{"--locations", "--export", sync, "--history", "--json", json}, "wrote 3 tracks to "},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    const auto r = l.run(c.args);
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << shown << "\n" << r.out;
    // In no case should --export win, so its file must never appear.
    EXPECT_FALSE(std::filesystem::exists(sync)) << shown;
  }
  // "--json" followed by another option writes the default file, not one named after it.
  const auto cwd = std::filesystem::current_path();
  // The working folder is restored right after the run, before any check reads the output.
  std::filesystem::current_path(l.dir.path());
  const auto r = l.run({"--json", "--history"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r.status, 0);
  // The option after --json is not taken as the file name. Output goes to library.json in the
  // working folder, and no file named --history is created.
  EXPECT_NE(r.out.find("wrote 3 tracks to library.json ("), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(l.dir.path() / "--history"));
}
