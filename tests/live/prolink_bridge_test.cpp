#include "live/prolink_bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sources/rekordbox_pdb.h"
#include "support/enginedj_fixture.h"
#include "support/pdb_builder.h"
#include "support/temp_dir.h"

using namespace tulvex::live::prolink_bridge;
using tulvex::testing::ScopedHome;
using tulvex::testing::TempDir;
using tulvex::trackmodel::LocalId;
namespace fs = std::filesystem;
namespace pdb = tulvex::sources::rekordbox_pdb;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string demo_export() {
  const fs::path file =
      tulvex::testing::testdata_dir() / "export-pdb" / "rekordcrate-demo_tracks-export.pdb";
  return fs::exists(file) ? read_bytes(file) : std::string();
}

const StickKey kUsb2{2, 3};
const StickKey kUsb3{3, 3};
const StickKey kChosen{0, std::nullopt};

}  // namespace

TEST(ProlinkBridge, LocalIds) {
  EXPECT_EQ(local_id(StickKey{2, 3}, 118), "2-3:118");
  EXPECT_EQ(local_id(kChosen, 118), "0:118");
}

TEST(ProlinkBridge, TheCacheRoundTripsAndItsSignatureFollowsEveryByte) {
  TempDir dir;
  const fs::path root = dir.path() / "sticks";
  EXPECT_TRUE(load(root).empty());
  EXPECT_TRUE(signature(root).empty());

  const StickMap sticks = {{kUsb2, std::string("first\0medium", 12)}, {kUsb3, "second"}};
  save(sticks, root);
  EXPECT_EQ(load(root), sticks);
  const auto before = signature(root);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].first, "p2-s3");
  EXPECT_EQ(before[1].first, "p3-s3");

  StickMap changed = sticks;
  changed[kUsb3][0] ^= 0x01;
  save(changed, root);
  EXPECT_NE(signature(root), before);
  EXPECT_EQ(load(root), changed);

  // The cache holds exactly the media last saved: a medium that left is gone.
  save(StickMap{{kUsb3, "second"}}, root);
  EXPECT_EQ(load(root).size(), 1u);
  EXPECT_FALSE(fs::exists(root / "p2-s3"));
  EXPECT_FALSE(fs::exists(root.string() + ".new"));

  save(StickMap{}, root);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(load(root).empty());
  EXPECT_TRUE(signature(root).empty());

  // Folders that are not media, or media without a database, are ignored.
  fs::create_directories(root / "p3-s2");
  fs::create_directories(root / "notes");
  std::ofstream(root / "notes" / "export.pdb") << "x";
  EXPECT_TRUE(load(root).empty());

  EXPECT_THROW(save(StickMap{{kChosen, "x"}}, root), std::invalid_argument);
}

TEST(ProlinkBridge, IsCacheAndTheMediaALibraryPathLeadsTo) {
  TempDir home;
  ScopedHome scoped(home.path());
  EXPECT_TRUE(is_cache(cache_dir()));
  EXPECT_TRUE(is_cache(home.path() / ".tulvex" / "prolink" / "x" / ".." / "sticks"));
  EXPECT_FALSE(is_cache(home.path()));

  save(StickMap{{kUsb2, "bytes"}});
  EXPECT_EQ(sticks_for(cache_dir()).size(), 1u);
  const fs::path chosen = home.write("stick/PIONEER/rekordbox/export.pdb", "chosen");
  EXPECT_EQ(sticks_for(chosen), (StickMap{{kChosen, "chosen"}}));
  EXPECT_TRUE(sticks_for(home.path() / "gone.pdb").empty());
  EXPECT_TRUE(sticks_for(std::nullopt).empty());
}

// The same database in two players' USB slots is one library: the tracks once (under the
// lower key), the playlists once, the history counted once. A medium with playlists and a
// history of plays shows it; so does the real demo export, whatever it holds.
TEST(ProlinkBridge, TheSameMediumInTwoPlayersIsOneLibrary) {
  tulvex::testing::pdb::Library shape;
  shape.tracks = 40;
  shape.playlists = 4;
  shape.playlist_entries = 6;
  shape.history_playlists = 3;
  shape.history_entries = 8;
  const struct {
    const char* name;
    std::string bytes;
    bool has_lists;  // playlists and plays: the comparison below is not of nothing
  } cases[] = {
      {"a medium with playlists and history", tulvex::testing::pdb::synthetic_export(shape), true},
      {"the demo export", demo_export(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) continue;  // no shared test data
    const auto one = build(StickMap{{kUsb2, c.bytes}});
    const auto two = build(StickMap{{kUsb2, c.bytes}, {kUsb3, c.bytes}});
    ASSERT_FALSE(one->all_tracks().empty());
    ASSERT_EQ(two->all_tracks().size(), one->all_tracks().size());
    for (const auto& t : two->all_tracks())
      EXPECT_TRUE(t->id().str().starts_with("2-3:")) << t->id().str();
    EXPECT_EQ(two->all_crates.size(), one->all_crates.size()) << "the playlists once";
    int64_t plays = 0;
    for (size_t i = 0; i < one->all_tracks().size(); ++i) {
      plays += one->all_tracks()[i]->play_count();
      EXPECT_EQ(two->all_tracks()[i]->play_count(), one->all_tracks()[i]->play_count())
          << "the history counted once";
    }
    ASSERT_EQ(one->stick_history == nullptr, two->stick_history == nullptr);
    if (c.has_lists) {
      EXPECT_GE(one->all_crates.size(), 4u) << "a crate per playlist";
      EXPECT_GT(plays, 0);
      ASSERT_TRUE(two->stick_history);
      EXPECT_EQ((*two->stick_history)["lists"].size(), 3u);
      EXPECT_EQ((*two->stick_history)["lists"], (*one->stick_history)["lists"]);
    }
    if (two->stick_history) {
      EXPECT_EQ((*two->stick_history)["origin"], "pioneer");
      for (const auto& list : (*two->stick_history)["lists"])
        EXPECT_EQ(list["label"], "USB stick");
    }
  }
}

TEST(ProlinkBridge, TheDemoExportGivesItsTracksNamesAndKeys) {
  const std::string demo = demo_export();
  if (demo.empty()) GTEST_SKIP() << "no shared test data";
  const auto one = build(StickMap{{kUsb2, demo}});

  // What rekordbox put on the stick reaches the tracks: names and keys from their tables.
  const pdb::PDB db(demo);
  const auto artists = db.artists();
  const auto tracks = db.tracks();
  size_t titled = 0;
  for (const auto& t : tracks) {
    if (t.title.empty()) continue;
    ++titled;
    const auto lib_track = one->tracks.find(LocalId(local_id(kUsb2, t.id)));
    ASSERT_TRUE(lib_track) << t.title;
    EXPECT_EQ(lib_track->title(), t.title);
    const auto a = artists.find(t.artist_id);
    EXPECT_EQ(lib_track->artist(), a == artists.end() ? "" : a->second);
  }
  EXPECT_EQ(one->all_tracks().size(), titled);

  // A file chosen by the DJ: ids under key 0.
  const auto chosen = build(StickMap{{kChosen, demo}});
  EXPECT_TRUE(chosen->all_tracks().front()->id().str().starts_with("0:"));

  EXPECT_THROW(build(StickMap{{kUsb2, std::string(4096, '\0')}}), pdb::FormatError);
}

namespace {

namespace b = tulvex::testing::pdb;

// A medium: tracks (id, artist id, title, duration), artists 1 "Alpha" and 2 "Beta", key 1
// "Am", genre 1 "House", the playlists and the history given.
struct Medium {
  std::vector<b::Track> tracks;
  std::vector<std::string> playlists;  // tree rows
  std::vector<std::string> entries;    // playlist entry rows
  std::vector<std::pair<uint32_t, std::string>> history_lists;
  std::vector<std::string> history;  // history entry rows

  std::string bytes() const {
    b::File f;
    std::vector<std::string> rows;
    for (const auto& t : tracks)
      rows.push_back(b::track_row(t));
    f.add_table(pdb::T_TRACKS, rows);
    f.add_table(pdb::T_ARTISTS,
                {b::artist_row(1, b::text("Alpha")), b::artist_row(2, b::text("Beta"))});
    f.add_table(pdb::T_KEYS, {b::key_row(1, b::text("Am"))});
    f.add_table(pdb::T_GENRES, {b::genre_row(1, b::text("House"))});
    if (!playlists.empty()) f.add_table(pdb::T_PLAYLIST_TREE, playlists);
    if (!entries.empty()) f.add_table(pdb::T_PLAYLIST_ENTRIES, entries);
    std::vector<std::string> lists;
    for (const auto& [id, name] : history_lists)
      lists.push_back(b::history_playlist_row(id, b::text(name)));
    if (!lists.empty()) f.add_table(pdb::T_HISTORY_PLAYLISTS, lists);
    if (!history.empty()) f.add_table(pdb::T_HISTORY_ENTRIES, history);
    return f.bytes();
  }
};

b::Track track(uint32_t id, uint32_t artist, std::string title, uint16_t duration = 300) {
  b::Track t;
  t.id = id;
  t.artist_id = artist;
  t.title = std::move(title);
  t.duration_s = duration;
  t.key_id = 1;
  t.genre_id = 1;
  return t;
}

int64_t plays_of(const tulvex::trackmodel::BridgedLibrary& lib, const std::string& id) {
  const auto t = lib.tracks.find(LocalId(id));
  return t ? t->play_count() : -1;
}

}  // namespace

TEST(ProlinkBridge, SharedTracksPlaylistsAndPlays) {
  Medium first;
  first.tracks = {track(1, 1, "A"), track(2, 2, "B"), track(3, 1, ""), track(4, 1, "Solo")};
  first.playlists = {b::playlist_tree_row(10, 0, 0, true, b::text("Gigs")),
                     b::playlist_tree_row(11, 10, 0, false, b::text("Friday")),
                     b::playlist_tree_row(12, 0, 1, false, b::text("Untitled only"))};
  // Friday holds A, B, A (a repeat) and the untitled track; "Untitled only" nothing usable.
  first.entries = {b::playlist_entry_row(3, 1, 11), b::playlist_entry_row(1, 2, 11),
                   b::playlist_entry_row(2, 1, 11), b::playlist_entry_row(4, 3, 11),
                   b::playlist_entry_row(1, 3, 12)};
  // A, A, B, A -> A twice, B once; then A, untitled, A and A, unknown id, A -> twice each.
  first.history_lists = {{1, "Night 1"}, {2, "Night 2"}, {3, "Empty"}};
  first.history = {
      b::history_entry_row(1, 1, 1), b::history_entry_row(1, 1, 2),  b::history_entry_row(2, 1, 3),
      b::history_entry_row(1, 1, 4), b::history_entry_row(1, 2, 1),  b::history_entry_row(3, 2, 2),
      b::history_entry_row(1, 2, 3), b::history_entry_row(99, 2, 4), b::history_entry_row(1, 2, 5)};

  Medium second;  // shares B (same artist, title and length) under another id
  second.tracks = {track(7, 2, "B"), track(8, 2, "C")};
  second.playlists = {b::playlist_tree_row(20, 0, 0, false, b::text("Shared"))};
  second.entries = {b::playlist_entry_row(1, 7, 20), b::playlist_entry_row(2, 8, 20)};

  const auto lib = build(StickMap{{kUsb2, first.bytes()}, {kUsb3, second.bytes()}});
  std::vector<std::string> ids;
  for (const auto& t : lib->all_tracks())
    ids.push_back(t->id().str());
  EXPECT_EQ(ids, (std::vector<std::string>{"2-3:1", "2-3:2", "2-3:4", "3-3:8"}))
      << "untitled tracks are skipped; B of the second medium is the first's";
  const auto a = lib->tracks.find(LocalId(std::string("2-3:1")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->artist(), "Alpha");
  EXPECT_EQ(a->genre(), "House");
  EXPECT_EQ(a->camelot(), "8A");

  EXPECT_EQ(plays_of(*lib, "2-3:1"), 2 + 3);
  EXPECT_EQ(plays_of(*lib, "2-3:2"), 1);
  EXPECT_EQ(plays_of(*lib, "2-3:4"), 0);

  std::vector<std::pair<std::string, std::vector<LocalId>>> crates;
  for (const auto& c : lib->all_crates)
    crates.emplace_back(c->name, c->track_ids);
  const auto id = [](const char* s) { return LocalId(std::string(s)); };
  EXPECT_EQ(crates,
            (std::vector<std::pair<std::string, std::vector<LocalId>>>{
                {"Friday", {id("2-3:2"), id("2-3:1")}}, {"Shared", {id("2-3:2"), id("3-3:8")}}}))
      << "no folder, no crate of untitled tracks, entries in index order without repeats";

  ASSERT_TRUE(lib->stick_history);
  const auto& lists = (*lib->stick_history)["lists"];
  ASSERT_EQ(lists.size(), 2u) << "a list without plays is left out";
  EXPECT_EQ(lists[0]["name"], "Night 1");
  EXPECT_EQ(lists[0]["plays"].size(), 3u);
  EXPECT_EQ(lists[0]["plays"][0]["artist"], "Alpha");
  EXPECT_EQ(lists[0]["plays"][0]["title"], "A");
  EXPECT_EQ(lists[1]["plays"].size(), 3u);
}

// A playlist is one crate however many media (or slots holding the same database) give it:
// the same name with the same tracks in the same order. Another name or other tracks make
// another crate; the crates keep the order in which they were first seen.
TEST(ProlinkBridge, APlaylistGivenAgainIsOneCrate) {
  Medium first;
  first.tracks = {track(1, 1, "A"), track(2, 2, "B"), track(3, 1, "C")};
  first.playlists = {b::playlist_tree_row(10, 0, 0, false, b::text("Warm-up")),
                     b::playlist_tree_row(11, 0, 1, false, b::text("Peak")),
                     b::playlist_tree_row(12, 0, 2, false, b::text("Warm-up"))};  // again
  first.entries = {b::playlist_entry_row(1, 1, 10), b::playlist_entry_row(2, 2, 10),
                   b::playlist_entry_row(1, 3, 11), b::playlist_entry_row(1, 1, 12),
                   b::playlist_entry_row(2, 2, 12)};
  Medium second;  // the same tracks under other ids
  second.tracks = {track(7, 1, "A"), track(8, 2, "B"), track(9, 1, "C")};
  second.playlists = {b::playlist_tree_row(20, 0, 0, false, b::text("Warm-up")),
                      b::playlist_tree_row(21, 0, 1, false, b::text("Warm-up")),
                      b::playlist_tree_row(22, 0, 2, false, b::text("Opening")),
                      b::playlist_tree_row(23, 0, 3, false, b::text("Peak"))};
  second.entries = {
      b::playlist_entry_row(1, 7, 20), b::playlist_entry_row(2, 8, 20),  // as on the first
      b::playlist_entry_row(1, 8, 21), b::playlist_entry_row(2, 7, 21),  // another order
      b::playlist_entry_row(1, 7, 22), b::playlist_entry_row(2, 8, 22),  // another name
      b::playlist_entry_row(1, 9, 23)};                                  // as on the first
  const std::string first_bytes = first.bytes();
  const auto lib =
      build(StickMap{{kUsb2, first_bytes}, {StickKey{2, 2}, first_bytes}, {kUsb3, second.bytes()}});
  std::vector<std::pair<std::string, std::vector<LocalId>>> crates;
  for (const auto& c : lib->all_crates)
    crates.emplace_back(c->name, c->track_ids);
  // The first medium's tracks are under slot 2 of player 2, which comes first.
  const auto id = [](const char* s) { return LocalId(std::string(s)); };
  EXPECT_EQ(crates, (std::vector<std::pair<std::string, std::vector<LocalId>>>{
                        {"Warm-up", {id("2-2:1"), id("2-2:2")}},
                        {"Peak", {id("2-2:3")}},
                        {"Warm-up", {id("2-2:2"), id("2-2:1")}},
                        {"Opening", {id("2-2:1"), id("2-2:2")}}}));
}
