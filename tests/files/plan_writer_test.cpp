/*
 * Checks the export of a plan. The JSON plan's tracks are resolved against the library into found,
 * streamed and missing tracks. An m3u8 playlist is written to an export folder, a copy may go to a
 * given home folder, and crate files listing the found tracks are written into the _Serato_ folder
 * of each track's drive. write returns a JSON report with a fixed key order. The PlanFiles fixture
 * points the home variable at a temporary folder, so default folders land there.
 */
#include "files/plan_writer.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/text_path.h"
#include "platform/unicode.h"
#include "support/portable.h"
#include "support/serato_crate_reader.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace tulvex::files;
using tulvex::testing::CrateColumn;
using tulvex::testing::read_crate;
using tulvex::testing::TempDir;
using tulvex::trackmodel::EngineTrack;
using tulvex::trackmodel::make_track;
using tulvex::trackmodel::Track;
using tulvex::trackmodel::TrackPtr;

namespace {

using Strings = std::vector<std::string>;

using tulvex::testing::ScopedEnv;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ASCII text as UTF-16BE, spelled out independently of the code under test.
std::string be16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

// Big-endian four-byte number, used for every field length in the expected crate bytes.
std::string u32be(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A Serato track with its identity set directly.
TrackPtr serato(std::string id, std::string portable, std::optional<int64_t> location,
                bool streaming = false, std::optional<int64_t> duration = 300) {
  // Sets the identity and flags directly; duration defaults to 300 seconds.
  Track t;
  t.track_id = std::move(id);
  t.portable_id = std::move(portable);
  t.location_id = location;
  t.is_streaming = streaming;
  t.duration_s = duration;
  return make_track(std::move(t));
}

TrackPtr local(std::string artist, std::string title, std::optional<std::string> file,
               std::optional<int64_t> duration = 300) {
  // Engine tracks carry no id string, and track_id() is derived, so tests read it back rather than
  // spell it.
  return make_track(EngineTrack{.id = 1,
                                .artist = std::move(artist),
                                .title = std::move(title),
                                .duration_s = duration,
                                .file_path = std::move(file)});
}

// Builds the plan JSON that write takes: a name, and a tracks array of id, artist and title from
// each track.
json plan_of(const std::vector<TrackPtr>& tracks, const std::string& name = "Friday") {
  json list = json::array();
  for (const TrackPtr& t : tracks)
    list.push_back({{"track_id", t->track_id()}, {"artist", t->artist()}, {"title", t->title()}});
  return {{"name", name}, {"tracks", list}};
}

FoundTrack found(std::string path, std::string artist, std::string title, TrackPtr track) {
  // A FoundTrack whose plan entry has no id; m3u8 names entries from this artist and title, not
  // from the library track.
  return FoundTrack{std::move(path), PlanTrack{"", std::move(artist), std::move(title)},
                    std::move(track)};
}

}  // namespace

// --- the crate file ---

TEST(CrateBytes, OneTrackCrateHasTheExactLayout) {
  // Each field is a four-letter tag, a four-byte big-endian length and the payload. The song
  // column's 30 bytes are 8+8 for the name record plus 8+6 for the width record.
  const std::string column_song =
      "ovct" + u32be(30) + "tvcn" + u32be(8) + be16("song") + "tvcw" + u32be(6) + be16("250");
  // The version text has 28 characters, so 56 bytes in two-byte units.
  std::string expected = "vrsn" + u32be(56) + be16("1.0/Serato ScratchLive Crate") + column_song;
  for (auto [name, width] :
       {std::pair{"artist", "250"}, {"bpm", "30"}, {"key", "30"}, {"length", "60"}}) {
    // Lengths are in bytes, twice the character count of the ASCII names and widths.
    const std::string inner = "tvcn" + u32be(2 * std::string(name).size()) + be16(name) + "tvcw" +
                              u32be(2 * std::string(width).size()) + be16(width);
    expected += "ovct" + u32be(inner.size()) + inner;
  }
  // The input's backslash is written as "/": 11 characters give a 22-byte ptrk payload inside a
  // 30-byte otrk.
  const std::string track = "otrk" + u32be(30) + "ptrk" + u32be(22) + be16("Music/a.mp3");
  expected += track;

  const std::string crate = crate_bytes({"Music\\a.mp3"});
  EXPECT_EQ(crate, expected);
  EXPECT_TRUE(crate.ends_with(track));
  // Field sizes: the version, then the five columns.
  const std::vector<size_t> sizes = {8 + 56, 38, 42, 34, 34, 40};
  auto fields = tulvex::testing::split_crate_fields(crate);
  ASSERT_TRUE(fields);
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(8 + (*fields)[i].payload.size(), sizes[i]) << i;
}

// Needs TULVEX_TESTDATA to point at test data holding a reference crate.
TEST(CrateBytes, HasTheStructureOfACrateWrittenBySerato) {
  const char* root = std::getenv("TULVEX_TESTDATA");
  ASSERT_NE(root, nullptr);
  const std::string real_bytes =
      read_file(fs::path(root) / "serato" / "seratojs-Serato Demo Tracks.crate");
  ASSERT_FALSE(real_bytes.empty());
  std::string why;
  const auto real = read_crate(real_bytes, &why);
  ASSERT_TRUE(real) << why;

  const Strings paths = {"Music/Serato Demo Tracks/01 - House.mp3",
                         "Users/dj/Music/Caf\u00e9 \u266B/\U0001F3B5.mp3"};
  const auto ours = read_crate(crate_bytes(paths), &why);
  ASSERT_TRUE(ours) << why;

  // The same version, first in both.
  EXPECT_EQ(real->fields.front().tag, "vrsn");
  EXPECT_EQ(ours->fields.front().tag, "vrsn");
  // Both crates must read with the same version text.
  EXPECT_EQ(ours->version, real->version);
  EXPECT_EQ(ours->version, "1.0/Serato ScratchLive Crate");

  // Columns are name and width records; ours come in Serato's fixed set.
  EXPECT_GE(real->columns.size(), 5u);
  // In both crates, every column record holds exactly a name record followed by a width record.
  for (const auto* crate : {&*real, &*ours}) {
    for (const auto& f : crate->fields) {
      if (f.tag != "ovct") continue;
      ASSERT_EQ(f.inner.size(), 2u);
      EXPECT_EQ(f.inner[0].tag, "tvcn");
      EXPECT_EQ(f.inner[1].tag, "tvcw");
    }
  }
  EXPECT_EQ(
      ours->columns,
      (std::vector<CrateColumn>{
          {"song", "250"}, {"artist", "250"}, {"bpm", "30"}, {"key", "30"}, {"length", "60"}}));

  // Track records hold one path each, relative to the drive, "/" separated, after every
  // column record.
  ASSERT_FALSE(real->tracks.empty());
  // In both crates, track records come after every other field, each holds only a ptrk, and paths
  // are relative with "/" separators.
  for (const auto* crate : {&*real, &*ours}) {
    bool in_tracks = false;
    for (const auto& f : crate->fields) {
      if (f.tag == "otrk") {
        in_tracks = true;
        ASSERT_EQ(f.inner.size(), 1u);
        EXPECT_EQ(f.inner[0].tag, "ptrk");
      } else {
        EXPECT_FALSE(in_tracks) << "\"" << f.tag << "\" after the track records";
      }
    }
    for (const std::string& path : crate->tracks) {
      EXPECT_FALSE(path.starts_with("/")) << path;
      EXPECT_EQ(path.find('\\'), std::string::npos) << path;
    }
  }
  EXPECT_EQ(real->tracks.front(),
            "Users/bcollazo/Music/_Serato_/Imported/Serato Demo Tracks/01 - House Track Serato "
            "House Starter Pack.mp3");
  EXPECT_EQ(ours->tracks, paths);  // non-ASCII text, a surrogate pair too, reads back
}

TEST(CrateReader, DamagedCratesAreRefusedWithAReason) {
  // A one-track crate whose last field is its track record, so each damaged form below breaks a
  // known field.
  const std::string good = crate_bytes({"a.mp3"});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"header cut", good.substr(0, good.size() - 16) + "otr"},
      {"payload past the end", good.substr(0, good.size() - 1)},
      {"length far past the end", "vrsn" + u32be(0xFFFFFFFF) + "x"},
      {"empty container", good + "otrk" + u32be(0)},
      {"text of odd length", "vrsn" + u32be(3) + "abc"},
      {"track without a path", good + "otrk" + u32be(8) + "xxxx" + u32be(0)},
  };
  // Each damaged crate must be refused with a non-empty reason: a partial header, a field one byte
  // short, a length far past the 13 bytes given, a zero-length container, text of odd byte length,
  // and a track record with no path inside.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(read_crate(c.bytes, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  // Every cut of a good crate is either refused or reads whole records only.
  for (size_t n = 0; n < good.size(); ++n) {
    // The track record is the last field, so any shorter prefix leaves it incomplete; a prefix
    // that still reads must hold no tracks.
    const auto cut = read_crate(std::string_view(good).substr(0, n));
    if (cut) {
      EXPECT_TRUE(cut->tracks.empty()) << n;
    }
  }
}

// --- names ---

TEST(SafeFilename, NamesAreSafeOnEveryFileSystem) {
  const std::string e_acute = "\u00e9";
  const std::string smile = "\U0001F600";
  std::string hundred_e, eighty_e, fifty_smiles, hundred_smiles;
  for (int i = 0; i < 100; ++i) {
    hundred_e += e_acute;
    hundred_smiles += smile;
  }
  for (int i = 0; i < 80; ++i)
    eighty_e += e_acute;
  for (int i = 0; i < 50; ++i)  // 200 bytes
    fifty_smiles += smile;
  // Limits traced: 100 x give 80, the cap in code points, and 100 é (2 bytes each) give 80 é. 80
  // four-byte emoji would be 320 bytes, so 50 are kept for the 200-byte cap. A cut leaves neither
  // half a character nor a trailing blank. Runs of control characters, NUL and Unicode spaces
  // become one space; DEL stays. Ends are trimmed of dots and blanks, and an empty result becomes
  // "Tulvex plan".
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Set/1: Live?", "Set 1 Live"},
      {" . . . ", "Tulvex plan"},
      {"", "Tulvex plan"},
      {"\\/:*?\"<>|", "Tulvex plan"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {hundred_e, eighty_e},           // 80 code points, never half a character
      {hundred_smiles, fifty_smiles},  // and at most 200 bytes
      {std::string(79, 'a') + " b", std::string(79, 'a')},  // blank left by the cut goes
      {std::string(79, 'a') + ".b", std::string(79, 'a')},
      {"../../etc/passwd", "etc passwd"},
      {"..", "Tulvex plan"},
      {"a\tb\n\nc\x01\x1f"
       "d\x7f",
       "a b c d\x7f"},
      {"a\u00a0\u2003b", "a b"},
      {"Caf\xff", "Caf\uFFFD"},  // made valid UTF-8
      {std::string("a\0b", 3), "a b"},
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Aux .mix", "Aux_ .mix"},
      {"com7", "com7_"},
      {"LPT9.a.b", "LPT9_.a.b"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"my con", "my con"},
      {"100% Pure", "100% Pure"},
  };
  // Device names such as CON, Aux, com7 and LPT9 get "_" before the first dot, in any case. Longer
  // names like CONSOLE or COM10, and names merely containing one, are left.
  for (const auto& c : cases)
    EXPECT_EQ(safe_filename(c.in), c.out) << c.in;
}

TEST(TrackName, ArtistAndTitleTrimmedElseWhatThereIs) {
  // Artist and title are trimmed of blanks, tabs, newlines and no-break spaces. They are joined by
  // " - " when both remain, else whichever is left, else "(unknown track)".
  const struct {
    PlanTrack track;
    std::string name;
  } cases[] = {
      {{"", "A", "T"}, "A - T"}, {{"", " A ", "\u00a0T\t"}, "A - T"},
      {{"", "", "T"}, "T"},      {{"", "  ", "T"}, "T"},
      {{"", "A", ""}, "A"},      {{"", " ", "\n"}, "(unknown track)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(track_name(c.track), c.name);
}

TEST(PlanRecord, OnlyTextEntriesCount) {
  const json plan = json::parse(R"({
    "name": 5, "series": " Tour ",
    "tracks": [
      {"track_id": "abc", "artist": "A", "title": "T", "extra": [1]},
      {"track_id": 12, "artist": null, "title": ["x"]},
      "not a record",
      {}
    ]})");
  // Non-string fields become empty, and entries that are not objects still yield an empty
  // PlanTrack, so the plan keeps its four positions.
  EXPECT_EQ(plan_tracks(plan), (std::vector<PlanTrack>{{"abc", "A", "T"}, {}, {}, {}}));
  // A name that is not a string falls back to series, which is kept untrimmed.
  EXPECT_EQ(plan_name(plan), " Tour ");

  // A tracks value that is not an array, or a plan that is not an object, gives no tracks.
  EXPECT_TRUE(plan_tracks(json::parse(R"({"tracks": {"a": 1}})")).empty());
  EXPECT_TRUE(plan_tracks(json::array()).empty());
  EXPECT_EQ(plan_name(json::parse(R"({"name": "Main", "series": "S"})")), "Main");
  // Blank name and blank series both fall back to the default name.
  EXPECT_EQ(plan_name(json::parse(R"({"name": " ", "series": ""})")), "Tulvex plan");
  EXPECT_EQ(plan_name(json(nullptr)), "Tulvex plan");
  // Bytes that are not UTF-8 are made valid.
  json bad_track = json::object();
  // A lone lead byte is not UTF-8 and becomes U+FFFD.
  bad_track["title"] = "\xc3";
  json bad = json::object();
  bad["name"] = "Caf\xff";
  bad["tracks"] = json::array();
  bad["tracks"].push_back(bad_track);
  EXPECT_EQ(plan_name(bad), "Caf\uFFFD");
  EXPECT_EQ(plan_tracks(bad).at(0).title, "\uFFFD");
}

// --- resolving and the playlist ---

class PlanFiles : public ::testing::Test {
 protected:
  // Points the home variable at the temporary folder, so default folders such as Music/Tulvex
  // Plans and Music/_Serato_ are made under it.
  void SetUp() override { env.set(tulvex::testing::home_variable(), tmp.path().string()); }
  std::string file(const std::string& relative) {
    return tulvex::testing::native(tmp.write(relative, "id3"));
  }
  std::string at(const std::string& relative) const {
    return tulvex::testing::native(tmp.path() / relative);
  }

  TempDir tmp;
  ScopedEnv env;
  // An empty volume list, so tracks are looked for only at their own paths and roots.
  const Strings no_volumes;
};

TEST_F(PlanFiles, ResolveFindsStreamsAndMisses) {
  const std::string a = file("m/a.mp3");
  const std::string c = file("m/c.mp3");
  // Library order matters: the first local copy's file is missing, so the second copy is used.
  const std::vector<TrackPtr> library = {
      local("Found", "One", at("m/gone.mp3")),  // no file: the next copy is tried
      local("Found", "One", a),
      serato("id-stream", "", std::nullopt, true),
      serato("id-both", "", std::nullopt, true),
      local("Both", "Two", c),
      serato("id-gone", "", std::nullopt),
      serato("id-gone", "", std::nullopt, true),
  };
  // The local copies' identities are derived from artist, title and length.
  const std::string found_id = library[1]->track_id();
  const std::string both_id = library[4]->track_id();
  const std::vector<PlanTrack> plan = {
      {found_id, "Found", "One"}, {"id-stream", "S", "Streamed"}, {"nope", "", "Missing"},
      {both_id, "Both", "Two"},   {"id-gone", "Gone", "Copy"},    {"", "", ""},
  };
  // Trace: found_id finds a, and id-stream has only a streaming copy, so it is streamed. "nope" is
  // unknown, and both_id finds c. id-gone has a non-streaming copy without a file, so it is
  // missing despite its streaming copy. The blank entry is missing as "(unknown track)". Missing
  // keeps plan order.
  const Resolved r = resolve(plan, library, std::nullopt, no_volumes);
  ASSERT_EQ(r.found.size(), 2u);
  EXPECT_EQ(r.found[0].path, a);
  EXPECT_EQ(r.found[0].track, library[1]);
  EXPECT_EQ(r.found[0].plan_track, plan[0]);
  EXPECT_EQ(r.found[1].path, c);
  EXPECT_EQ(r.streamed, (Strings{"S - Streamed"}));
  // A local copy without a file makes it missing, not streamed.
  EXPECT_EQ(r.missing, (Strings{"Missing", "Gone - Copy", "(unknown track)"}));
}

TEST_F(PlanFiles, ResolveFindsSeratoTracksUnderTheirRoots) {
  const std::string a = file("USB/Music/a.mp3");
  const std::vector<TrackPtr> library = {serato("id1", "Music/a.mp3", 4)};
  // Location 4's root is the USB folder, where Music/a.mp3 exists.
  const Resolved r =
      resolve({{"id1", "A", "T"}}, library, LocationRoots{{4, {at("USB")}}}, no_volumes);
  ASSERT_EQ(r.found.size(), 1u);
  EXPECT_EQ(r.found[0].path, a);
}

TEST(M3u8, EntriesWithLengthsNamesAndPaths) {
  const std::vector<FoundTrack> tracks = {
      found("/m/a.mp3", "A", "T", local("A", "T", "/m/a.mp3", 245)),
      found("/m/b b.mp3", "B", "Two\nlines\r", local("B", "x", "/m/b.mp3", std::nullopt)),
      found("/m/c.mp3", "", "", local("C", "x", "/m/c.mp3", 0)),
  };
  // The length is the library track's duration, or -1 when it is missing or 0. The name comes from
  // the plan entry, with line breaks turned into a space and trailing ones dropped.
  EXPECT_EQ(m3u8(tracks),
            "#EXTM3U\n#EXTINF:245,A - T\n/m/a.mp3\n#EXTINF:-1,B - Two lines\n/m/b b.mp3\n"
            "#EXTINF:-1,(unknown track)\n/m/c.mp3\n");
  // The second argument sets the line ending, written after every line including the last.
  EXPECT_EQ(m3u8({tracks[0]}, "\r\n"), "#EXTM3U\r\n#EXTINF:245,A - T\r\n/m/a.mp3\r\n");
  // An empty list still gives the header line.
  EXPECT_EQ(m3u8({}), "#EXTM3U\n");
}

// --- writing a plan ---

TEST_F(PlanFiles, WritesThePlaylistAndReportsEveryTrack) {
  fs::create_directories(tmp.path() / "Music");
  const std::string a = file("songs/a.mp3");
  const std::vector<TrackPtr> library = {local("DJ", "Here", a, 200),
                                         serato("id-stream", "", std::nullopt, true)};
  json plan = plan_of({library[0]}, "Set/1: Live?");
  plan["tracks"].push_back({{"track_id", "id-stream"}, {"artist", "S"}, {"title", "Stream"}});
  plan["tracks"].push_back({{"track_id", "unknown"}, {"title", "Elsewhere"}});

  // With no folder given, the playlist goes to Music/Tulvex Plans under home, and that folder is
  // created. The file name is the plan name passed through safe_filename.
  const json r = write(plan, library, "djay", {.volumes = no_volumes});
  const fs::path folder = tmp.path() / "Music" / "Tulvex Plans";
  const fs::path path = folder / "Set 1 Live.m3u8";
  // The report keeps the raw plan name; total counts every plan entry, written the found ones, and
  // the crate fields stay empty for this kind.
  const json expected = {{"ok", true},
                         {"name", "Set/1: Live?"},
                         {"total", 3},
                         {"written", 1},
                         {"missing", json::array({"Elsewhere"})},
                         {"streamed", json::array({"S - Stream"})},
                         {"path", path.string()},
                         {"folder", folder.string()},
                         {"virtualdj", ""},
                         {"serato", json::array()},
                         {"serato_left", 0},
                         {"serato_off", 0}};
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r.dump(), expected.dump());  // the same order of entries
  // Without an os option, the host's line ending is used.
  const std::string eol = kHostOs == Os::kWindows ? "\r\n" : "\n";
  EXPECT_EQ(read_file(path), "#EXTM3U" + eol + "#EXTINF:200,DJ - Here" + eol + a + eol);
  // Only the playlist is left in the folder, with no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(PlanFiles, NothingToWrite) {
  const std::vector<TrackPtr> library = {serato("id-stream", "", std::nullopt, true)};
  const struct {
    const char* what;
    json plan;
    const char* error;
  } cases[] = {
      {"no tracks", {{"name", "Empty"}, {"tracks", json::array()}}, "This plan has no tracks yet."},
      {"no track list", {{"name", "Empty"}}, "This plan has no tracks yet."},
      {"none on this computer",
       {{"name", "Away"}, {"tracks", {{{"track_id", "id-stream"}}, {{"track_id", "x"}}}}},
       "None of this plan's tracks are on this computer."},
  };
  // Each case fails before writing: no export folder is made, and the report says ok false with
  // written 0 and an empty path. error is its last key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json r =
        write(c.plan, library, "serato",
              {.roots = LocationRoots{}, .folder = tmp.path() / "out", .volumes = no_volumes});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["written"], 0);
    EXPECT_EQ(r["path"], "");
    EXPECT_EQ(r.back(), c.error);  // "error" comes last
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
  }
}

TEST_F(PlanFiles, PlaylistThatCannotBeWrittenIsAnError) {
  const std::string a = file("songs/a.mp3");
  tmp.write("blocked", "a file where the folder should be");
  const std::vector<TrackPtr> library = {local("A", "T", a)};
  // A file where the folder should be, or a folder below that file, makes the write fail with the
  // prefix and a reason after it.
  for (const fs::path& folder : {tmp.path() / "blocked", tmp.path() / "blocked" / "sub"}) {
    const json r =
        write(plan_of(library), library, "djay", {.folder = folder, .volumes = no_volumes});
    EXPECT_EQ(r["ok"], false);
    const std::string error = r["error"];
    EXPECT_TRUE(error.starts_with("Couldn't write the playlist: ")) << error;
    EXPECT_GT(error.size(), std::string("Couldn't write the playlist: ").size());
    EXPECT_EQ(r["path"], "");
  }
}

TEST_F(PlanFiles, HostileNamesStayInTheExportFolder) {
  const std::string a = file("songs/a.mp3");
  const std::vector<TrackPtr> library = {local("A", "T", a)};
  const fs::path folder = tmp.path() / "out";
  // Over 300 characters, with ".." segments, a slash and a control byte.
  std::string long_name = "../../" + std::string(300, 'n') + "/\x01..";
  for (const std::string& name : {long_name, std::string("../.."), std::string("/etc/passwd"),
                                  std::string("C:\\Windows\\x"), std::string("CON")}) {
    const json r =
        write(plan_of(library, name), library, "djay", {.folder = folder, .volumes = no_volumes});
    ASSERT_EQ(r["ok"], true) << name;
    const fs::path written = r["path"].get<std::string>();
    // Whatever the name, the playlist lands directly in the export folder, with a stem of at most
    // 80 code points.
    EXPECT_EQ(written.parent_path(), folder) << name;
    EXPECT_TRUE(fs::is_regular_file(written)) << name;
    EXPECT_LE(tulvex::platform::unicode::decode(written.stem().string()).size(), 80u);
  }
}

TEST_F(PlanFiles, ReplacesAnEarlierExportAndEndsLinesForTheSystem) {
  const std::string a = file("songs/a.mp3");
  const std::vector<TrackPtr> library = {local("A", "T", a, 61)};
  const fs::path folder = tmp.path() / "out";
  // A longer earlier file of the same name; the new write must leave none of its bytes behind.
  tmp.write("out/Friday.m3u8", std::string(5000, 'x'));
  // Windows line endings come from the os option, not the host.
  json r = write(plan_of(library), library, "djay",
                 {.folder = folder, .os = Os::kWindows, .volumes = no_volumes});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(read_file(folder / "Friday.m3u8"), "#EXTM3U\r\n#EXTINF:61,A - T\r\n" + a + "\r\n");
}

TEST_F(PlanFiles, TwoExportsAtOnceLeaveWholeFiles) {
  fs::create_directories(tmp.path() / "USB" / "_Serato_");
  const LocationRoots roots = {{2, {at("USB")}}};
  std::vector<TrackPtr> library;
  // 40 files on the USB folder, each a library track at location 2.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "t" + std::to_string(i) + ".mp3";
    file("USB/Music/" + name);
    library.push_back(serato("id" + std::to_string(i), "Music/" + name, 2));
  }
  // Two plans of one name and different lengths.
  const json small = plan_of({library.begin(), library.begin() + 3});
  const json large = plan_of(library);
  const fs::path folder = tmp.path() / "out";
  // Crates placed by the macOS rules on every system: "USB" is a folder, not a drive.
  const ExportOptions options{
      .roots = roots, .folder = folder, .os = Os::kLinux, .volumes = no_volumes};
  // Each thread writes its plan 15 times under the same name, and every write must place all its
  // crate tracks.
  const auto run = [&](const json& plan) {
    for (int i = 0; i < 15; ++i)
      EXPECT_EQ(write(plan, library, "serato", options)["serato_left"], 0);
  };
  std::thread other(run, std::cref(small));
  run(large);
  other.join();

  const std::string m3u = read_file(folder / "Friday.m3u8");
  // Afterwards each file is whole: the playlist equals one plan's output, and the crate holds 3 or
  // 40 tracks, never a mix. No temporary files remain in either folder.
  EXPECT_TRUE(m3u == m3u8(resolve(plan_tracks(small), library, roots, no_volumes).found) ||
              m3u == m3u8(resolve(plan_tracks(large), library, roots, no_volumes).found));
  const fs::path subcrates = tmp.path() / "USB" / "_Serato_" / "Subcrates";
  const auto crate = read_crate(read_file(subcrates / "Tulvex Plans%%Friday.crate"));
  ASSERT_TRUE(crate);
  EXPECT_TRUE(crate->tracks.size() == 3 || crate->tracks.size() == 40);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(subcrates), fs::directory_iterator()), 1);
}

TEST_F(PlanFiles, ExportFolderIsInTheMusicFolder) {
  // export_folder gives the path before the Music folder exists; the write below creates it.
  EXPECT_EQ(export_folder(Os::kLinux), tmp.path() / "Music" / "Tulvex Plans");  // none yet
  const std::string a = file("songs/a.mp3");
  const std::vector<TrackPtr> library = {local("A", "T", a)};
  const json r = write(plan_of(library), library, "djay", {.volumes = no_volumes});
  EXPECT_EQ(r["folder"], (tmp.path() / "Music" / "Tulvex Plans").string());
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "Music" / "Tulvex Plans" / "Friday.m3u8"));
}

TEST_F(PlanFiles, VirtualDjGetsACopyWhenItsHomeIsKnown) {
  const std::string a = file("songs/a.mp3");
  const std::vector<TrackPtr> library = {local("A", "T", a)};
  const fs::path home = tmp.path() / "VirtualDJ";
  fs::create_directories(home);
  const fs::path folder = tmp.path() / "out";

  // With kind "virtualdj" and a home, the same playlist bytes go to Playlists/Tulvex Plans under
  // that home, and the report gives that path.
  json r = write(plan_of(library), library, "virtualdj",
                 {.folder = folder, .virtualdj_home = home, .volumes = no_volumes});
  const fs::path copy = home / "Playlists" / "Tulvex Plans" / "Friday.m3u8";
  EXPECT_EQ(r["virtualdj"], copy.string());
  EXPECT_EQ(read_file(copy), read_file(folder / "Friday.m3u8"));

  // Other kinds get no copy; no home, no copy; a copy that can't be written fails nothing.
  fs::remove_all(home / "Playlists");
  r = write(plan_of(library), library, "djay",
            {.folder = folder, .virtualdj_home = home, .volumes = no_volumes});
  EXPECT_EQ(r["virtualdj"], "");
  EXPECT_FALSE(fs::exists(home / "Playlists"));
  // No home given: no copy.
  r = write(plan_of(library), library, "virtualdj", {.folder = folder, .volumes = no_volumes});
  EXPECT_EQ(r["virtualdj"], "");
  // Playlists is now a file, so the copy fails, but the write still succeeds with an empty
  // virtualdj entry.
  tmp.write("VirtualDJ/Playlists", "a file");
  r = write(plan_of(library), library, "virtualdj",
            {.folder = folder, .virtualdj_home = home, .volumes = no_volumes});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["virtualdj"], "");
}

// --- Serato crates ---

class SeratoCratesTest : public PlanFiles {
 protected:
  void SetUp() override {
    PlanFiles::SetUp();
    // home_serato is the _Serato_ folder in the home Music folder; USB has its own _Serato_
    // folder, and Bare has none.
    home_serato = tmp.path() / "Music" / "_Serato_";
    fs::create_directories(home_serato);
    fs::create_directories(tmp.path() / "USB" / "_Serato_");
    fs::create_directories(tmp.path() / "Bare");
  }
  // The portable path of a file on the start-up disk: its path from "/" (from "C:\\" on
  // Windows), "/" separated.
  static std::string from_slash(const std::string& path) {
    // relative_path drops the root name and root directory.
    return tulvex::platform::generic_path_text(tulvex::platform::u8path(path).relative_path());
  }
  // The start-up disk's root: "/", or "C:\\" on Windows.
  const std::string system_root = tulvex::testing::native(fs::temp_directory_path().root_path());
  std::vector<std::string> crate_tracks(const fs::path& crate) {
    std::string why;
    const auto contents = read_crate(read_file(crate), &why);
    EXPECT_TRUE(contents) << why;
    return contents ? contents->tracks : Strings{};
  }
  // Crate names join the prefix Tulvex Plans and the plan name with "%%".
  fs::path crate_in(const fs::path& serato_folder, const std::string& name = "Friday") {
    return serato_folder / "Subcrates" / ("Tulvex Plans%%" + name + ".crate");
  }

  fs::path home_serato;
};

TEST_F(SeratoCratesTest, EachTrackGoesToTheSeratoFolderOfItsDrive) {
  const std::string on_system = file("songs/sys.mp3");
  const std::string on_usb = file("USB/Music/usb.mp3");
  const std::string on_bare = file("Bare/Music/bare.mp3");
  // Location 1 is the system root, 2 the USB folder with a _Serato_ folder, and 3 the Bare folder
  // without one.
  const LocationRoots roots = {
      {1, {system_root}}, {2, {at("USB"), system_root}}, {3, {at("Bare"), system_root}}};
  const std::vector<TrackPtr> library = {
      serato("sys", from_slash(on_system), 1), serato("usb", "Music/usb.mp3", 2),
      serato("bare", "Music/bare.mp3", 3), local("No", "Spot", file("songs/engine.mp3"))};
  json plan = {{"name", "Friday"},
               {"tracks",
                {{{"track_id", "usb"}},
                 {{"track_id", "sys"}},
                 {{"track_id", "bare"}},
                 {{"track_id", library[3]->track_id()}}}}};

  // Under Linux rules, usb's crate goes in USB/_Serato_ and sys's in the home folder. bare's goes
  // there too, named by its path from the system root, since its drive has no _Serato_ folder. The
  // engine track has no portable path, so it is left.
  const json r = write(plan, library, "serato",
                       {.roots = roots,
                        .folder = tmp.path() / "out",
                        .serato_home = home_serato,
                        .os = Os::kLinux,
                        .volumes = no_volumes});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["written"], 4);
  // Crate paths are reported USB first, then home.
  EXPECT_EQ(r["serato"], json::array({crate_in(tmp.path() / "USB" / "_Serato_").string(),
                                      crate_in(home_serato).string()}));
  EXPECT_EQ(r["serato_left"], 1);  // the track Serato doesn't know
  EXPECT_EQ(r["serato_off"], 0);
  EXPECT_EQ(crate_tracks(crate_in(tmp.path() / "USB" / "_Serato_")), (Strings{"Music/usb.mp3"}));
  EXPECT_EQ(crate_tracks(crate_in(home_serato)),
            (Strings{from_slash(on_system), from_slash(on_bare)}));
  // Nothing but our crate is added.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(home_serato / "Subcrates"), fs::directory_iterator()),
      1);

  // On Windows a drive without a Serato folder can't be named from the home folder.
  SeratoCrates windows =
      write_serato_crates(resolve(plan_tracks(plan), library, roots, no_volumes).found, "Friday",
                          roots, home_serato, std::nullopt, Os::kWindows, no_volumes);
  // Under Windows rules, the bare track cannot go in the home crate, so it joins the engine track:
  // 2 crates written, 2 left.
  EXPECT_EQ(windows.written.size(), 2u);
  EXPECT_EQ(windows.left, 2);
}

TEST_F(SeratoCratesTest, HomeSeratoFolderIsFoundInTheMusicFolder) {
  const std::string on_system = file("songs/sys.mp3");
  const LocationRoots roots = {{1, {system_root}}};
  const std::vector<TrackPtr> library = {serato("sys", from_slash(on_system), 1)};
  const auto found = resolve({{"sys", "A", "T"}}, library, roots, no_volumes).found;

  // home_serato is Music/_Serato_ under home.
  EXPECT_EQ(detail::home_serato(Os::kLinux), home_serato);
  // With no serato_home passed, the found home folder is used.
  SeratoCrates r = write_serato_crates(found, "Friday", roots, std::nullopt, std::nullopt,
                                       Os::kLinux, no_volumes);
  EXPECT_EQ(r.written, (Strings{crate_in(home_serato).string()}));

  fs::remove_all(home_serato);  // no home Serato folder: nowhere to put it
  r = write_serato_crates(found, "Friday", roots, std::nullopt, std::nullopt, Os::kLinux,
                          no_volumes);
  // With that folder removed, the sys track has nowhere to go: no crate, 1 left, 0 off.
  EXPECT_EQ(r, (SeratoCrates{{}, 1, 0}));
}

TEST_F(SeratoCratesTest, PercentSignsLeaveTheCrateSeparatorUnique) {
  const std::string on_usb = file("USB/Music/usb.mp3");
  const LocationRoots roots = {{2, {at("USB")}}};
  const std::vector<TrackPtr> library = {serato("usb", "Music/usb.mp3", 2)};
  const auto found = resolve({{"usb", "", ""}}, library, roots, no_volumes).found;
  const struct {
    const char* name;
    const char* crate;
  } cases[] = {{"100%% Pure%", "100   Pure"}, {"%%%", "Tulvex plan"}, {"a/b", "a b"}};
  for (const auto& c : cases) {
    const SeratoCrates r = write_serato_crates(found, c.name, roots, home_serato, std::nullopt,
                                               Os::kLinux, no_volumes);
    EXPECT_EQ(r.written, (Strings{crate_in(tmp.path() / "USB" / "_Serato_", c.crate).string()}))
        << c.name;
  }
}

TEST_F(SeratoCratesTest, SeratoFolderWithSyncOffGetsNoCrate) {
  const std::string on_usb = file("USB/Music/usb.mp3");
  const std::string on_sys = file("songs/sys.mp3");
  const LocationRoots roots = {{1, {system_root}}, {2, {at("USB")}}};
  // Makes a location database whose status table holds one autosync_disabled value.
  auto status_db = [](const fs::path& path, const char* value) {
    fs::create_directories(path.parent_path());
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE dbv2_status (autosync_disabled INTEGER)");
    db.exec(std::string("INSERT INTO dbv2_status VALUES (") + value + ")");
  };
  // The drive's own database says off; the home folder's says on, but the drive database of
  // the library's map for its track says off first.
  status_db(tmp.path() / "USB" / "_Serato_" / "Library" / "location.sqlite", "1");
  status_db(home_serato / "Library" / "location.sqlite", "0");
  status_db(tmp.path() / "dbs" / "home-drive.sqlite", "1");

  Track sys;
  sys.track_id = "sys";
  sys.portable_id = from_slash(on_sys);
  sys.location_id = 9;  // no database known
  sys.locations = {1};
  const std::vector<TrackPtr> library = {serato("usb", "Music/usb.mp3", 2),
                                         make_track(std::move(sys))};
  const auto found = resolve({{"usb", "", ""}, {"sys", "", ""}}, library, roots, no_volumes).found;
  ASSERT_EQ(found.size(), 2u);

  // Without a database map, the USB track's crate is skipped because its drive's database says off
  // (off 1). The sys track's location 9 has no database, and the home folder's database says on,
  // so the home crate is written.
  SeratoCrates r = write_serato_crates(found, "Friday", roots, home_serato, std::nullopt,
                                       Os::kLinux, no_volumes);
  EXPECT_EQ(r, (SeratoCrates{{crate_in(home_serato).string()}, 0, 1}));
  fs::remove(crate_in(home_serato));

  // With a map, location 1's database says off, so the home crate is skipped too. Location 2's
  // mapped database is missing, and the USB drive's own database still says off. The result is no
  // crates and off 2.
  r = write_serato_crates(found, "Friday", roots, home_serato,
                          LocationDbs{{1, (tmp.path() / "dbs" / "home-drive.sqlite").string()},
                                      {2, (tmp.path() / "dbs" / "missing.sqlite").string()}},
                          Os::kLinux, no_volumes);
  EXPECT_EQ(r, (SeratoCrates{{}, 0, 2}));
  // The crate removed above is not written again.
  EXPECT_FALSE(fs::exists(crate_in(home_serato)));
}

TEST_F(SeratoCratesTest, CrateThatCannotBeWrittenCountsAsLeft) {
  const std::string on_usb = file("USB/Music/usb.mp3");
  // A file where Subcrates should be makes the crate fail. The playlist still succeeds, and the
  // track counts as left.
  tmp.write("USB/_Serato_/Subcrates", "a file where the folder should be");
  const LocationRoots roots = {{2, {at("USB")}}};
  const std::vector<TrackPtr> library = {serato("usb", "Music/usb.mp3", 2)};
  const json r = write(plan_of(library), library, "serato",
                       {.roots = roots,
                        .folder = tmp.path() / "out",
                        .serato_home = home_serato,
                        .volumes = no_volumes});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["serato"], json::array());
  EXPECT_EQ(r["serato_left"], 1);
}

TEST(SeratoSystemRoot, SlashOrTheHomeDrive) {
  const struct {
    const char* root;
    const char* home;
    bool system;
  } cases[] = {
      {"/", "/Users/dj", true},      {"/Volumes/USB", "/Users/dj", false},
      {"C:/", "/Users/dj", false},   {"C:/", "C:\\Users\\dj", true},
      {"c:", "C:/Users/dj", true},   {"C://", "c:/Users/dj", true},
      {"D:/", "C:/Users/dj", false}, {"C:/Music", "C:/Users/dj", false},
      {"/", "C:/Users/dj", true},    {"", "/Users/dj", false},
  };
  // "/" is the system root with any home; a drive root is the system root only when it is the home
  // path's drive. Letters compare without case, and backslashes and extra slashes are ignored. A
  // folder on that drive, another drive, or an empty root is not.
  for (const auto& c : cases)
    EXPECT_EQ(detail::system_root(c.root, c.home), c.system) << c.root << " " << c.home;
}

TEST(SeratoSyncOff, ReadsTheSettingOrNothing) {
  TempDir tmp;
  // Creates a database at the given name, runs the statements, and returns its path.
  auto db_with = [&](const std::string& name, const std::vector<std::string>& sql) {
    const fs::path path = tmp.path() / name;
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const std::string& s : sql)
      db.exec(s);
    return path.string();
  };
  const std::string table = "CREATE TABLE dbv2_status (autosync_disabled)";
  // Only a row holding 1 or 0 gives an answer. NULL, no row, no table, a non-database file, a
  // missing path, a folder and an empty path give nullopt. The names with "%", "?" and "#" check
  // that the path is escaped before opening.
  const struct {
    const char* what;
    std::string path;
    std::optional<bool> off;
  } cases[] = {
    {"off", db_with("off.sqlite", {table, "INSERT INTO dbv2_status VALUES (1)"}), true},
    {"on", db_with("on.sqlite", {table, "INSERT INTO dbv2_status VALUES (0)"}), false},
    {"null", db_with("null.sqlite", {table, "INSERT INTO dbv2_status VALUES (NULL)"}),
     std::nullopt},
    {"no row", db_with("empty.sqlite", {table}), std::nullopt},
    {"no table", db_with("other.sqlite", {"CREATE TABLE t (x)"}), std::nullopt},
#if defined(_WIN32)  // no '?' in Windows file names
    {"name to escape", db_with("a %41#b c.sqlite", {table, "INSERT INTO dbv2_status VALUES (1)"}),
     true},
#else
    {"name to escape", db_with("a %41?b#c.sqlite", {table, "INSERT INTO dbv2_status VALUES (1)"}),
     true},
#endif
    {"not a database", tmp.write("junk.sqlite", std::string(4096, 'j')).string(), std::nullopt},
    {"missing", (tmp.path() / "missing.sqlite").string(), std::nullopt},
    {"folder", tmp.path().string(), std::nullopt},
    {"empty path", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serato_sync_off(c.path), c.off) << c.what;
}

TEST(SeratoSyncOff, ReadOnlyUri) {
  // Space, "%", "?" and "#" are percent-encoded, and é as its UTF-8 bytes. Windows backslashes
  // become "/", a "/" goes before the drive, and its colon becomes %3A. "?mode=ro" requests
  // read-only access.
  EXPECT_EQ(detail::readonly_uri("/a b/%?#\u00e9.sqlite", Os::kLinux),
            "file:/a%20b/%25%3F%23%C3%A9.sqlite?mode=ro");
  EXPECT_EQ(detail::readonly_uri("C:\\_Serato_\\Library\\location.sqlite", Os::kWindows),
            "file:/C%3A/_Serato_/Library/location.sqlite?mode=ro");
}

// --- reveal ---

TEST(Reveal, CommandsOfEachSystem) {
  // macOS opens the file's folder with the file selected; Windows gets backslashes after
  // "/select,"; Linux opens the parent folder.
  EXPECT_EQ(detail::reveal_command("/Users/dj/Music/Tulvex Plans/a.m3u8", Os::kMac),
            (Strings{"open", "-R", "/Users/dj/Music/Tulvex Plans/a.m3u8"}));
  EXPECT_EQ(detail::reveal_command("C:/Users/dj/Music/Tulvex Plans/a.m3u8", Os::kWindows),
            (Strings{"explorer", "/select,", "C:\\Users\\dj\\Music\\Tulvex Plans\\a.m3u8"}));
  EXPECT_EQ(detail::reveal_command("/home/dj/Music/Tulvex Plans/a.m3u8", Os::kLinux),
            (Strings{"xdg-open", "/home/dj/Music/Tulvex Plans"}));
}

TEST(Reveal, StartsTheFileManagerWithoutWaiting) {
#if defined(_WIN32)
  GTEST_SKIP() << "the stand-in file manager is a shell script";
#endif
  TempDir tmp;
  const fs::path out = tmp.path() / "asked.txt";
  const fs::path go = tmp.path() / "go";
  const fs::path bin = tmp.path() / "bin";
  // The stand-in file manager holds on until the test lets it go (at most 30 s), then notes
  // what it was asked to open.
  tmp.write("bin/xdg-open", "#!/bin/sh\nn=0\nwhile [ ! -e '" + go.string() +
                                "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
                                "printf '%s' \"$1\" > '" +
                                out.string() +
                                ".part'\n"
                                "mv '" +
                                out.string() + ".part' '" + out.string() + "'\n");
  // The script must be executable to be found on PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  tmp.write("empty/.keep");
  const std::string file = tmp.write("Music/Tulvex Plans/a b.m3u8").string();
  const char* path = std::getenv("PATH");
  // Fallback when PATH is unset, appended after the script's folder.
  const std::string system_path = path ? path : "/usr/bin:/bin";
  ScopedEnv env;

  // A PATH holding only an empty folder finds no xdg-open, so reveal reports false.
  env.set("PATH", (tmp.path() / "empty").string());  // no file manager to start
  EXPECT_FALSE(reveal(file, Os::kLinux));

  env.set("PATH", bin.string() + ":" + system_path);
  ASSERT_TRUE(reveal(file, Os::kLinux));
  // reveal has returned while the script still waits for the go file, so out cannot exist yet.
  EXPECT_FALSE(fs::exists(out));  // it came back while the command still ran
  tmp.write("go");
  // The script writes to a .part file and renames it, so out appears whole.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The script was given the playlist's parent folder.
  EXPECT_EQ(read_file(out), (tmp.path() / "Music" / "Tulvex Plans").string());

  // An empty path starts nothing.
  EXPECT_FALSE(reveal("", Os::kLinux));
}
