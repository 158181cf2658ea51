/*
 * Tests the Serato adapter against master.sqlite files that a fixture writes into temporary
 * folders. It covers finding and opening the database read-only, turning asset rows into tracks,
 * merging copies of one recording across drives, building crates, and reading history sessions.
 * Library sets up two locations, of which only the first has its database file on disk and so
 * counts as attached, plus three spaces. Tests add assets and then open a SeratoLibrary, comparing
 * tracks(), crates(), history() and related calls with expected values. The last test checks that
 * all of this, engine_bridge::build included, leaves the file's bytes and modification time as
 * they were.
 */
#include "sources/serato_adapter.h"
#include "platform/text_path.h"

#include "sources/engine_bridge.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "support/portable.h"
#include "support/serato_fixture.h"
#include "support/temp_dir.h"

using namespace tulvex::sources::serato_adapter;
using tulvex::testing::SeratoFixture;
using tulvex::testing::TempDir;
using tulvex::trackmodel::LocalId;

namespace {

// Two drives: location 1 is attached (its database file exists), location 2 is not.
struct Library {
  // The folder is declared first because drive1 and f are initialised from its path.
  TempDir dir;
  // Writing a placeholder database file under usb1 is what makes location 1 count as attached.
  std::filesystem::path drive1 = dir.write("usb1/_Serato_/database V2", "x");
  SeratoFixture f{dir.path() / "Library" / "master.sqlite"};
  Library() {
    f.location(1, drive1.string());
    // No file is written under usb2, so location 2 counts as not attached.
    f.location(2, (dir.path() / "usb2/_Serato_/database V2").string());
    f.space(1, "Serato Library");
    f.space(2, "Stems");
    // Space 3 is the one the tests use for streaming assets.
    f.space(3, " TIDAL ");
  }
  // Each call opens a new SeratoLibrary, so it sees every asset added before the call.
  std::vector<Track> tracks(TracksOptions o = {}) {
    auto lib = SeratoLibrary::open(f.path());
    return lib.tracks(o);
  }
};

const Track* find(const std::vector<Track>& ts, const std::string& title) {
  for (const auto& t : ts)
    if (t.title == title) return &t;
  return nullptr;
}

// Printing empty optionals as "-" keeps an absent value apart from zero or an empty string in
// describe's output.
template <class T>
std::ostream& operator<<(std::ostream& os, const std::optional<T>& v) {
  if (!v) return os << "-";
  return os << *v;
}
// Every element is followed by a comma, so an empty list prints as "[]" and a list holding one
// empty string prints as "[,]".
template <class T>
std::ostream& operator<<(std::ostream& os, const std::vector<T>& v) {
  os << "[";
  for (const auto& x : v)
    os << x << ",";
  return os << "]";
}

// Every field of a track, to compare two reads of one library.
std::string describe(const Track& t) {
  std::ostringstream os;
  os << t.track_id << "|" << t.serato_asset_id << "|" << t.portable_id << "|" << t.location_id
     << "|" << t.artist << "|" << t.title << "|" << t.album << "|" << t.genre << "|" << t.label
     << "|" << t.key_raw << "|" << t.key << "|" << t.bpm << "|" << t.bpm_raw << "|" << t.bpm_alt
     << "|" << t.bpm_ambiguous << "|" << t.duration_s << "|" << t.file_size << "|" << t.play_count
     << "|" << t.time_added << "|" << t.is_streaming << "|" << t.space_id << "|" << t.match_key
     << "|" << t.locations << "|" << t.copies << "|" << t.key_conflict << "|" << t.bpm_conflict
     << "|" << t.crates << "|" << t.merged_asset_ids << "|" << t.merged_paths << "|"
     << t.added_at.get();
  return os.str();
}

}  // namespace

TEST(SeratoAdapter, LocatesAndOpensReadOnly) {
  TempDir home;
  // The home variable points at an empty temporary folder, so no real Serato library is found.
  std::optional<tulvex::testing::ScopedEnv> home_env(
      std::in_place, tulvex::testing::home_variable(), tulvex::platform::path_text(home.path()));
#if defined(_WIN32)
  // Serato keeps its library in the local application data, else in the roaming one.
  home_env->set("LOCALAPPDATA", tulvex::testing::native(home.path() / "AppData/Local"));
  home_env->set("APPDATA", tulvex::testing::native(home.path() / "AppData/Roaming"));
  const char* first_place = "AppData/Local/Serato/Library/master.sqlite";
  const char* second_place = "AppData/Roaming/Serato/Library/master.sqlite";
#else
  const char* first_place = "Library/Application Support/Serato/Library/master.sqlite";
  const char* second_place = ".serato/Library/master.sqlite";
#endif
  // With no database in either place, master_db_path gives nothing and open_master throws
  // NotFoundError with this exact message.
  EXPECT_EQ(master_db_path(), std::nullopt);
  try {
    open_master();
    ADD_FAILURE() << "no database should be found";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Could not locate Serato's master.sqlite. Is Serato DJ 4.x installed?");
  }
  // The second place is created first and is found on its own. Once the first place also exists,
  // it wins.
  const auto second = tulvex::testing::native_path(home.write(second_place));
  { SeratoFixture f(second); }
  EXPECT_EQ(master_db_path(), second);
  const auto first = tulvex::testing::native_path(home.path() / first_place);
  { SeratoFixture f(first); }
  EXPECT_EQ(master_db_path(), first);
  // An explicit path is returned only if it exists; there is no fallback to the usual places.
  EXPECT_EQ(master_db_path(home.path() / "nope.sqlite"), std::nullopt);
  EXPECT_EQ(master_db_path(second), second);
  // Restoring the environment here means the URI checks below don't depend on the temporary home.
  home_env.reset();

  // Odd characters in folder names must not change which file the URI names. Windows forbids
  // '?' in file names: there the folder holds the others.
#if defined(_WIN32)
  const char* odd_name = "50% off#1";
  // In the URI, '%' becomes %25, '?' becomes %3f and '#' becomes %23, so the folder name can't be
  // read as a query or a fragment.
  const std::string odd_in_uri = "50%25 off%231/master.sqlite?mode=ro";
#else
  const char* odd_name = "50% off?#1";
  const std::string odd_in_uri = "50%25 off%3f%231/master.sqlite?mode=ro";
#endif
  TempDir dir;
  const auto odd = dir.path() / odd_name / "master.sqlite";
  { SeratoFixture f(odd); }
  EXPECT_NE(readonly_uri(odd).find(odd_in_uri), std::string::npos) << readonly_uri(odd);
  const std::string immutable = readonly_uri(odd, true);
  // The last 20 characters are exactly "?mode=ro&immutable=1": 8 for the mode and 12 for the
  // immutable flag.
  EXPECT_EQ(immutable.substr(immutable.size() - 20), "?mode=ro&immutable=1");
  auto opened = open_master(odd);
  EXPECT_EQ(opened.mode, "ro");

  // A file that is not a database: a clear error naming it.
  const auto junk = dir.write("junk/master.sqlite", std::string(2048, 'j'));
  try {
    open_master(junk);
    ADD_FAILURE() << "junk opened";
  } catch (const OpenError& e) {
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the path and "read-only: ".
    EXPECT_EQ(std::string(e.what()).rfind("Could not open " + junk.string() + " read-only: ", 0),
              0u)
        << e.what();
  }
  // The failed open must leave the junk bytes unchanged.
  std::ifstream junk_in(junk, std::ios::binary);  // and nothing was written to it
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(junk_in), {}), std::string(2048, 'j'));
}

// A length in seconds above zero is used as it is: 200 wins over 999000 ms. Otherwise the
// milliseconds are divided by 1000 and rounded half to even, so 184500 gives 184 and 185500 gives
// 186. A zero or absent seconds value with no milliseconds gives 0 or nothing respectively.
TEST(SeratoAdapter, LengthsRoundTiesToEven) {
  struct Case {
    std::optional<int64_t> sec;
    std::optional<double> ms;
    std::optional<int64_t> want;
  } cases[] = {{200, 999000, 200},
               {0, 184500, 184},
               {0, 185500, 186},
               {0, std::nullopt, 0},
               {std::nullopt, 120400, 120},
               {std::nullopt, std::nullopt, std::nullopt},
               {0, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(item_length(c.sec, c.ms), c.want);
}

TEST(SeratoAdapter, RowsSpacesAndLengths) {
  Library l;
  l.f.asset({.artist = "A", .title = "Keep", .spaces = {1}});
  l.f.asset({.artist = "A", .title = "Stem", .spaces = {1, 2}});
  l.f.asset({.artist = "A", .title = "Stream", .spaces = {3}});
  l.f.asset({.artist = "A", .title = "Sample", .length_sec = 45});
  l.f.asset({.artist = "A", .title = "No length", .length_sec = std::nullopt});
  l.f.asset({.artist = "A", .title = "Ms", .length_sec = 0, .length_ms = 184500});
  l.f.asset({.artist = "A", .title = "Missing", .is_missing = 1});
  l.f.asset({.artist = "A", .title = "Video", .type = "video"});
  l.f.asset({.artist = "B",
             .title = "Half",
             .bpm = 70,
             .key = "Am",
             .genre = "Hip-Hop",
             .portable_id = "Music\\Hip\\half.mp3",
             .play_count = 7});

  // By default Stem (space 2), Stream (space 3), the 45-second Sample, Missing and Video are
  // dropped. A track with no length is still kept.
  const auto ts = l.tracks();
  std::vector<std::string> titles;
  for (const auto& t : ts)
    titles.push_back(t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Keep", "No length", "Ms", "Half"}));
  EXPECT_EQ(find(ts, "Ms")->duration_s, 184);
  const Track* half = find(ts, "Half");
  // 70 is kept, with 140 recorded as the alternative and the tempo flagged as ambiguous.
  EXPECT_EQ(half->bpm, 70.0);  // a slow genre keeps its slow reading
  EXPECT_EQ(half->bpm_alt, 140.0);
  EXPECT_TRUE(half->bpm_ambiguous);
  EXPECT_EQ(half->key, "8A");
  EXPECT_EQ(half->key_raw, "Am");
  // Backslashes in the portable id come out as forward slashes.
  EXPECT_EQ(half->portable_id, "Music/Hip/half.mp3");
  EXPECT_EQ(half->play_count, 7);
  // track_id equals make_track_id over the artist, the title and a length of 300.
  EXPECT_EQ(half->track_id, make_track_id("B", "Half", 300));
  EXPECT_EQ(find(ts, "Keep")->space_id, 1);

  // With every option on and no minimum length, eight of the nine assets come back; the video is
  // the only one that never does.
  TracksOptions all;
  all.include_streaming = all.include_missing = all.include_production = true;
  all.min_duration_s = 0;
  const auto everything = l.tracks(all);
  EXPECT_EQ(everything.size(), 8u);  // only the video is never a track
  EXPECT_TRUE(find(everything, "Stream")->is_streaming);
}

TEST(SeratoAdapter, DuplicatesMergeIntoOneTrack) {
  Library l;
  // Two copies on two drives; the one on the attached drive is the base.
  l.f.asset({.artist = "Dup", .title = "Drives", .location_id = 2, .play_count = 9});
  l.f.asset({.artist = "Dup", .title = "Drives", .location_id = 1, .play_count = 2});
  // Key vote without a primary copy having a key: 8A twice beats 9A, with a conflict.
  l.f.asset({.artist = "Vote", .title = "Keys", .key = "9A", .location_id = 2});
  l.f.asset({.artist = "Vote", .title = "Keys", .key = "8A", .location_id = 2});
  l.f.asset({.artist = "Vote", .title = "Keys", .key = "8A", .location_id = 2});
  // Tempos 126 and 128 conflict; 126 and 127.5 do not.
  l.f.asset({.artist = "T", .title = "Wide", .bpm = 126, .location_id = 2});
  l.f.asset({.artist = "T", .title = "Wide", .bpm = 128, .location_id = 2});
  l.f.asset({.artist = "T", .title = "Close", .bpm = 126, .location_id = 2});
  l.f.asset({.artist = "T", .title = "Close", .bpm = 127.5, .location_id = 2});
  // Two with a length, one without: all three are one track.
  l.f.asset({.artist = "L", .title = "Len", .length_sec = 200, .location_id = 2});
  // The two copies with a length share the default path, while this one adds a second path.
  // merged_paths lists each distinct path once.
  l.f.asset({.artist = "L",
             .title = "Len",
             .length_sec = 200,
             .location_id = 2,
             .portable_id = "Other/Len.mp3"});
  l.f.asset({.artist = "L", .title = "Len", .length_sec = std::nullopt, .location_id = 2});

  auto lib = SeratoLibrary::open(l.f.path());
  // Only location 1 has its database file, so it is the only connected location and the default
  // primary.
  EXPECT_EQ(lib.connected_locations(), (std::set<int64_t>{1}));
  EXPECT_EQ(lib.default_primary_location(), 1);
  const auto ts = lib.tracks();
  // There are five merged tracks, in the order of each one's first asset.
  ASSERT_EQ(ts.size(), 5u);

  const Track& drives = ts[0];
  EXPECT_EQ(drives.serato_asset_id, 2);
  EXPECT_EQ(drives.copies, 2);
  EXPECT_EQ(drives.locations, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(drives.merged_asset_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(drives.play_count, 9);

  EXPECT_EQ(ts[1].key, "8A");
  EXPECT_TRUE(ts[1].key_conflict);
  EXPECT_TRUE(ts[2].bpm_conflict);
  EXPECT_FALSE(ts[3].bpm_conflict);

  const Track& len = ts[4];
  EXPECT_EQ(len.copies, 3);
  EXPECT_EQ(len.duration_s, 200);
  EXPECT_EQ(len.merged_paths, (std::vector<std::string>{"Music/L - Len.mp3", "Other/Len.mp3"}));
  EXPECT_EQ(len.track_id, make_track_id("L", "Len", 200));

  // Without merging, every row is a track; only attached drives when asked.
  TracksOptions raw;
  raw.dedupe = false;
  EXPECT_EQ(lib.tracks(raw).size(), 12u);
  TracksOptions attached;
  attached.connected_only = true;
  EXPECT_EQ(lib.tracks(attached).size(), 1u);
}

// The primary location is the attached location holding the most present audio assets. A tie goes
// to the lower location, which is met first. Missing and video assets don't count, an unattached
// location is never chosen, and nothing is returned when no attached location holds any audio.
TEST(SeratoAdapter, PrimaryLocationIsTheAttachedDriveWithMostPresentAudio) {
  // Locations 1 and 2 are attached, 3 is not.
  struct Case {
    const char* what;
    int on1, on2, on3;  // present audio assets per location
    bool noise_on_1;    // plus a missing and a video asset on location 1
    std::optional<int64_t> want;
  } cases[] = {
      {"the most assets", 3, 4, 0, false, 2},
      {"a tie goes to the first met", 3, 3, 0, false, 1},
      {"missing files and video do not count", 3, 4, 0, true, 2},
      {"an unattached drive never is", 1, 0, 9, false, 1},
      {"no attached drive holds anything", 0, 0, 5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SeratoFixture f(dir.path() / "master.sqlite");
    f.location(1, dir.write("usb1/_Serato_/database V2", "x").string());
    f.location(2, dir.write("usb2/_Serato_/database V2", "x").string());
    // No file is written for usb3, so location 3 is unattached.
    f.location(3, (dir.path() / "usb3/_Serato_/database V2").string());
    int n = 0;
    // Numbered titles make every asset a separate recording, so none of them merge.
    const std::pair<int64_t, int> per_location[] = {{1, c.on1}, {2, c.on2}, {3, c.on3}};
    for (const auto& [loc, count] : per_location)
      for (int i = 0; i < count; ++i)
        f.asset({.artist = "A", .title = std::to_string(++n), .location_id = loc});
    if (c.noise_on_1) {
      f.asset({.artist = "A", .title = "gone", .location_id = 1, .is_missing = 1});
      f.asset({.artist = "A", .title = "clip", .location_id = 1, .type = "video"});
    }
    auto lib = SeratoLibrary::open(f.path());
    EXPECT_EQ(lib.default_primary_location(), c.want) << c.what;
  }
}

TEST(SeratoAdapter, PrimaryDriveCopiesLeadTheMerge) {
  TempDir dir;
  SeratoFixture f(dir.path() / "master.sqlite");
  f.location(1, dir.write("usb1/_Serato_/database V2", "x").string());
  f.location(2, dir.write("usb2/_Serato_/database V2", "x").string());
  f.location(3, (dir.path() / "usb3/_Serato_/database V2").string());  // not attached
  for (int i = 0; i < 4; ++i)  // location 2 holds the most: it is the primary
    f.asset({.artist = "Fill", .title = std::to_string(i), .location_id = 2});
  // One recording on both attached drives. The copies on location 1 rank higher (a file size,
  // plays) and outvote on key and tempo; on location 2 the first copy has no key, the second
  // has one.
  const auto best_elsewhere = f.asset({.artist = "P",
                                       .title = "Prime",
                                       .bpm = 126,
                                       .key = "9A",
                                       .location_id = 1,
                                       .play_count = 5});
  const auto primary_keyless = f.asset({.artist = "P",
                                        .title = "Prime",
                                        .bpm = std::nullopt,
                                        .key = "",
                                        .location_id = 2,
                                        .file_size = 9000000});
  const auto primary_keyed = f.asset({.artist = "P",
                                      .title = "Prime",
                                      .bpm = 124,
                                      .key = "8A",
                                      .location_id = 2,
                                      .file_size = std::nullopt});
  const auto elsewhere =
      f.asset({.artist = "P", .title = "Prime", .bpm = 126, .key = "9A", .location_id = 1});
  // No copy on the primary drive: the attached drive's copy beats a fuller one on a drive
  // that is not attached.
  f.asset({.artist = "R", .title = "Rank", .location_id = 3, .play_count = 9});
  const auto attached =
      f.asset({.artist = "R", .title = "Rank", .location_id = 1, .file_size = std::nullopt});

  auto lib = SeratoLibrary::open(f.path());
  // Location 2 holds five present assets against location 1's three, so it is the primary.
  ASSERT_EQ(lib.default_primary_location(), 2);
  const auto ts = lib.tracks();
  const Track* prime = find(ts, "Prime");
  ASSERT_NE(prime, nullptr);
  // On the primary drive the keyless copy comes first, so it is the base. Its own stored key and
  // bpm stay empty, while the merged key and bpm come from primary copies that have them.
  EXPECT_EQ(prime->serato_asset_id, primary_keyless);  // primary first, whatever the rank
  EXPECT_EQ(prime->key_raw, "");                       // the base keeps its own stored key
  EXPECT_EQ(prime->bpm_raw, std::nullopt);
  // The first keyed copy on the primary drive sets the key to 8A, even though the 9A copies
  // outnumber it two to one, and no key conflict is reported.
  EXPECT_EQ(prime->key, "8A");  // the first keyed primary copy decides, outvoted or not
  EXPECT_FALSE(prime->key_conflict);
  EXPECT_EQ(prime->bpm, 124.0);
  // 124 on the primary against 126 elsewhere is a gap of 2, so a bpm conflict is reported.
  EXPECT_TRUE(prime->bpm_conflict);
  EXPECT_EQ(prime->file_size, 9000000);
  EXPECT_EQ(prime->play_count, 5);
  EXPECT_EQ(prime->copies, 4);
  EXPECT_EQ(prime->locations, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(prime->merged_asset_ids,
            (std::vector<int64_t>{best_elsewhere, primary_keyless, primary_keyed, elsewhere}));
  // Rank has no copy on the primary drive, so the copy on attached location 1 is the base over the
  // copy on unattached location 3, even though that one has 9 plays.
  EXPECT_EQ(find(ts, "Rank")->serato_asset_id, attached);

  // Another primary drive given by the caller turns it round.
  TracksOptions one;
  one.primary_location = 1;
  const auto on_one = lib.tracks(one);
  prime = find(on_one, "Prime");
  EXPECT_EQ(prime->serato_asset_id, best_elsewhere);
  EXPECT_EQ(prime->key, "9A");
  EXPECT_FALSE(prime->key_conflict);
  EXPECT_EQ(prime->bpm, 126.0);
}

// A copy with no length joins a group of the same artist and title that has a length: the largest
// such group, and on a tie the one that appeared first. Merged ids stay in row order. Example:
// rows 200, 300, 300 and none give 200{1} and 300{2,3,4}.
TEST(SeratoAdapter, LengthlessCopiesJoinTheFirstOfTheLargestGroup) {
  struct Row {
    std::string title;
    std::optional<int64_t> length;
  };
  const std::optional<int64_t> none;
  struct Case {
    const char* what;
    std::vector<Row> rows;
    // Each merged track: title/length{its asset ids}, assets counted from 1 in row order.
    std::vector<std::string> want;
  } cases[] = {
      {"equal sizes: the first", {{"a", 200}, {"a", 300}, {"a", none}}, {"a/200{1,3}", "a/300{2}"}},
      {"equal sizes, the copy without length met first",
       {{"a", none}, {"a", 300}, {"a", 200}},
       {"a/300{1,2}", "a/200{3}"}},
      {"a larger group later wins",
       {{"a", 200}, {"a", 300}, {"a", 300}, {"a", none}},
       {"a/200{1}", "a/300{2,3,4}"}},
      {"two groups of two, two copies without length",
       {{"a", 300}, {"a", 200}, {"a", 200}, {"a", 300}, {"a", none}, {"a", none}},
       {"a/300{1,4,5,6}", "a/200{2,3}"}},
      {"families stay apart, each where it first appeared",
       {{"a", 200}, {"b", 250}, {"a", none}, {"a", 300}, {"b", none}},
       {"a/200{1,3}", "a/300{4}", "b/250{2,5}"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SeratoFixture f(dir.path() / "master.sqlite");
    f.location(1, dir.write("usb1/_Serato_/database V2", "x").string());
    for (const Row& r : c.rows)
      f.asset({.artist = "Same", .title = r.title, .length_sec = r.length});
    auto lib = SeratoLibrary::open(f.path());
    std::vector<std::string> got;
    for (const Track& t : lib.tracks()) {
      std::string ids;
      for (int64_t id : t.merged_asset_ids)
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
      // Each merged track prints as title/length{asset ids}, with "-" when it has no length.
      got.push_back(t.title + "/" + (t.duration_s ? std::to_string(*t.duration_s) : "-") + "{" +
                    ids + "}");
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// The library build reads the asset table once for its local and its streaming tracks; that
// must give what the two reads of tracks() give.
TEST(SeratoAdapter, OneReadForTheBuildGivesWhatTracksGives) {
  Library l;  // location 1 attached, 2 not; spaces 1 own, 2 stems, 3 streaming
  l.f.asset({.artist = "A", .title = "Local", .key = "8A"});
  l.f.asset({.artist = "A", .title = "Local", .key = "9A", .location_id = 2});
  l.f.asset({.artist = "S", .title = "Stream only", .spaces = {3}});
  // A streaming copy behind a local one: the merged track is local.
  l.f.asset({.artist = "M", .title = "Mixed", .location_id = 2, .play_count = 4, .spaces = {3}});
  l.f.asset({.artist = "M", .title = "Mixed", .bpm = 127, .location_id = 1});
  // A streaming copy in front of local ones, one of them without a length.
  l.f.asset({.artist = "N", .title = "Stream leads", .location_id = 1, .spaces = {1, 3}});
  l.f.asset({.artist = "N", .title = "Stream leads", .key = "", .location_id = 2});
  l.f.asset({.artist = "N", .title = "Stream leads", .length_sec = std::nullopt, .spaces = {1}});
  l.f.asset({.artist = "P", .title = "Stem", .spaces = {1, 2}});
  l.f.asset({.artist = "P", .title = "Gone", .is_missing = 1});
  l.f.asset({.artist = "P", .title = "Sample", .length_sec = 30, .spaces = {3}});

  auto lib = SeratoLibrary::open(l.f.path());
  std::vector<std::string> want_local, want_streaming, local, streaming;
  for (const Track& t : lib.tracks())
    want_local.push_back(describe(t));
  TracksOptions with_streaming;
  with_streaming.include_streaming = true;
  for (const Track& t : lib.tracks(with_streaming))
    if (t.is_streaming) want_streaming.push_back(describe(t));
  // local_and_streaming_tracks must match tracks() for local tracks, and tracks() with streaming
  // filtered to is_streaming for streaming tracks, compared field by field through describe.
  auto [local_tracks, streaming_tracks] = lib.local_and_streaming_tracks();
  for (const auto& t : local_tracks)
    local.push_back(describe(*t->serato()));
  for (const auto& t : streaming_tracks)
    streaming.push_back(describe(*t->serato()));
  EXPECT_EQ(local, want_local);
  EXPECT_EQ(streaming, want_streaming);
  // Only two merged tracks count as streaming. "Stream leads" is the second of them, with all
  // three of its copies merged in.
  ASSERT_EQ(streaming_tracks.size(), 2u);
  EXPECT_EQ(streaming_tracks[1]->title(), "Stream leads");
  EXPECT_EQ(streaming_tracks[1]->serato()->copies, 3);
}

TEST(SeratoAdapter, CratesInFoldersWithEitherLayout) {
  for (bool location_layout : {false, true}) {
    TempDir dir;
    // The layout flag and list order are flipped together, so the two passes sort crate members
    // differently.
    SeratoFixture f(dir.path() / "master.sqlite",
                    {.location_container_layout = location_layout, .list_order = !location_layout});
    f.space(1, "Serato Library");
    f.space(5, "Stems");
    const auto a = f.asset({.artist = "A", .title = "a"});
    const auto b = f.asset({.artist = "B", .title = "b"});
    const auto folder = f.container("Folder");
    // The crate's name comes back as "Crate", without the mark or the space before it, and its
    // full name is joined under its folder.
    const auto crate = f.container("Crate \xEE\x80\x80", folder, 1, 1);  // a private-use mark
    const auto top = f.container("Loose", std::nullopt, 1, std::nullopt);
    // Hidden is created with type 0, so Under's full name doesn't include it.
    const auto under_zero = f.container("Under", f.container("Hidden", std::nullopt, 0), 1);
    const auto stems = f.container("Stem Crate", std::nullopt, 1, 5);
    f.container("Empty");
    // b is added at position 2 before a at position 1. By list order the result is a, b; by row id
    // it is b, a.
    f.member(crate, b, 2);
    f.member(crate, a, 1);
    f.member(top, a, 1);
    f.member(under_zero, b, 1);
    f.member(stems, a, 1);

    auto lib = SeratoLibrary::open(f.path());
    const auto crates = lib.crates();
    // Only three crates come back. The folder itself, Hidden, Stem Crate in the Stems space and
    // Empty, which has no members, are all left out.
    ASSERT_EQ(crates.size(), 3u) << location_layout;
    EXPECT_EQ(crates[0]->full_name, "Folder > Crate");
    EXPECT_EQ(crates[0]->name, "Crate");
    EXPECT_EQ(crates[0]->parent_id, folder);
    if (!location_layout) {
      EXPECT_EQ(crates[0]->track_ids, (std::vector<LocalId>{a, b}));  // by list order
    } else {
      EXPECT_EQ(crates[0]->track_ids, (std::vector<LocalId>{b, a}));  // by row id
    }
    EXPECT_EQ(crates[1]->full_name, "Loose");
    EXPECT_EQ(crates[2]->full_name, "Under");  // a parent of type 0 is not a folder
  }
}

TEST(SeratoAdapter, FullNamesStopNineDeep) {
  TempDir dir;
  SeratoFixture f(dir.path() / "master.sqlite");
  const auto a = f.asset({.artist = "A", .title = "a"});
  std::optional<int64_t> parent;
  // Eleven containers are nested L1 inside to L11, and the asset sits in L11, the deepest.
  for (int i = 1; i <= 11; ++i)
    parent = f.container("L" + std::to_string(i), parent);
  f.member(*parent, a);
  auto lib = SeratoLibrary::open(f.path());
  // The full name keeps only the nine innermost names, L3 to L11.
  EXPECT_EQ(lib.crates().at(0)->full_name, "L3 > L4 > L5 > L6 > L7 > L8 > L9 > L10 > L11");
}

TEST(SeratoAdapter, HistorySessionsAndTransitions) {
  TempDir dir;
  SeratoFixture f(dir.path() / "master.sqlite");
  const auto s = f.session("Friday", 1000, 5000);
  f.play({.session = s, .artist = "A", .title = "a", .start = 1000, .end = 1200});
  // This re-cue of a starts before the previous play ends, and it is still its own history row.
  f.play({.session = s, .artist = "A", .title = "a", .start = 1100, .end = 1300});  // re-cue
  f.play({.session = s, .artist = "B", .title = "b", .start = 1300, .end = 1320, .key = "Am"});
  f.play({.session = s, .artist = "C", .title = "c", .start = 1400, .played = false});
  f.play({.session = s, .artist = "D", .title = "d", .start = 1500, .app_version = "3.2.1"});
  auto lib = SeratoLibrary::open(f.path());
  const auto h = lib.history();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[2].key, "8A");
  EXPECT_EQ(h[2].track_id, make_track_id("B", "b", 300));
  EXPECT_EQ(lib.sessions().at(0).name, "Friday");
  EXPECT_EQ(lib.app_version(), "3.2.1");
  EXPECT_EQ(lib.now_playing()->artist, "D");
  // By default, a's repeat and the unplayed c are skipped, which leaves a -> b and b -> d. With
  // false, the repeat stays, making three.
  EXPECT_EQ(lib.transitions().size(), 2u);       // a -> b -> d
  EXPECT_EQ(lib.transitions(false).size(), 3u);  // a -> a -> b -> d
  // history(2) returns only two rows.
  EXPECT_EQ(lib.history(2).size(), 2u);
}

TEST(SeratoAdapter, NeverWritesTheDatabase) {
  Library l;
  for (int i = 0; i < 5; ++i)
    l.f.asset({.artist = "A", .title = std::to_string(i)});
  // The fixture is closed before the file is read, so the bytes and time taken are the final
  // contents.
  l.f.close();
  const auto read_all = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read_all(l.f.path());
  const auto mtime = std::filesystem::last_write_time(l.f.path());
  {
    auto lib = SeratoLibrary::open(l.f.path());
    lib.tracks();
    lib.crates();
    lib.history();
  }
  ::testing::internal::CaptureStdout();
  tulvex::sources::engine_bridge::build(l.f.path());  // everything the service reads
  ::testing::internal::GetCapturedStdout();
  // Reading through SeratoLibrary and through the full build must leave both the bytes and the
  // modification time unchanged.
  EXPECT_EQ(read_all(l.f.path()), before);
  EXPECT_EQ(std::filesystem::last_write_time(l.f.path()), mtime);
}
