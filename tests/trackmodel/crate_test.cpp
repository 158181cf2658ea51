#include "trackmodel/crate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace tulvex::trackmodel;

TEST(ClassifyCrate, RulesInOrder) {
  struct Case {
    const char* name;
    size_t size;
    bool folder_mirror;
    const char* category;
  } cases[] = {
      // pools: the term must end at a word boundary
      {"Beatport Top 100", 50, false, "pool"},
      {"DJ City 2023", 50, false, "pool"},
      {"beat source", 50, false, "pool"},
      {"Record Pool Hits", 50, false, "pool"},
      {"  Spotify", 50, false, "pool"},
      {"iTunes", 5000, false, "pool"},
      {"zipdj_house", 50, false, "candidate_set"},  // "_" is a word character
      {"beatportal", 50, false, "candidate_set"},
      {"Late Night Records", 50, false, "candidate_set"},
      {"Late Night Record", 50, false, "pool"},
      {"beat  port", 50, false, "candidate_set"},  // at most one whitespace inside a term
      // dates
      {"[2024-05-17] Club Night", 50, false, "dated_gig"},
      {"Club Night [2024-05-17]", 5000, false, "dated_gig"},
      {"2019 Feb 02 Warehouse", 50, false, "dated_gig"},
      {"2019 June 02 Warehouse", 50, false, "candidate_set"},  // four letters: no date
      {"5/17", 50, false, "dated_gig"},
      {"12-31", 50, false, "dated_gig"},
      {"3\u20134", 50, false, "dated_gig"},  // en dash
      // number pairs that are not month and day
      {"13-14", 50, false, "bpm_range"},
      {"120-125", 50, false, "bpm_range"},
      {"5 - 17", 50, false, "bpm_range"},
      {"90 - 100", 50, false, "bpm_range"},
      {"12-32", 50, false, "bpm_range"},
      {"0-5", 50, false, "bpm_range"},
      {"1234-5", 50, false, "candidate_set"},  // four digits is not a number pair
      // a folder mirror comes after pool, date and number rules, before genre
      {"House", 50, true, "folder"},
      {"Beatport", 50, true, "pool"},
      {"120-125", 50, true, "bpm_range"},
      // genre words
      {"Deep House", 50, false, "genre"},
      {"R&B", 50, false, "genre"},
      {"R & B", 50, false, "genre"},
      {"hip-hop/rnb", 50, false, "genre"},
      {"Hip-Hop / R&B", 5000, false, "genre"},
      {"Tech House (old)", 50, false, "genre"},
      {"Tech House (2023)", 50, false, "genre"},
      {"Techno [Peak]", 50, false, "genre"},
      {"House 2023", 50, false, "candidate_set"},
      {"House 2023", 1500, false, "bulk"},
      {"(2023)", 50, false, "candidate_set"},  // no word left
      {"Deep House!", 50, false, "candidate_set"},
      // sizes
      {"My Set", 2, false, "other"},
      {"My Set", 3, false, "candidate_set"},
      {"My Set", 400, false, "candidate_set"},
      {"My Set", 401, false, "other"},
      {"My Set", 1000, false, "other"},
      {"My Set", 1001, false, "bulk"},
      {"", 10, false, "candidate_set"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_crate(c.name, c.size, c.folder_mirror), c.category)
        << "'" << c.name << "' size " << c.size;
}

TEST(Crate, TrustFollowsCategoryUnlessTheDjChose) {
  auto gig = Crate::common("[2024-05-17] Club Night", {1, 2});
  EXPECT_EQ(gig.full_name, "[2024-05-17] Club Night");  // empty full name becomes the name
  EXPECT_EQ(gig.category(), "dated_gig");
  EXPECT_TRUE(gig.guess());
  EXPECT_TRUE(gig.is_curated());
  gig.choice = false;
  EXPECT_FALSE(gig.is_curated());

  std::vector<LocalId> many(1500, LocalId(1));
  auto bulk = Crate::common("Everything", many);
  EXPECT_EQ(bulk.size(), 1500u);  // duplicates count
  EXPECT_FALSE(bulk.is_curated());
  bulk.choice = true;
  EXPECT_TRUE(bulk.is_curated());

  // The category comes from the short name, never the full path.
  auto nested = Crate::common("Deep House", {1, 2, 3}, "crate", "Gigs > [2024-05-17] Club");
  EXPECT_EQ(nested.category(), "genre");
}

TEST(Crate, CleanNameDropsPrivateUseAndTrims) {
  EXPECT_EQ(detail::clean_crate_name("\uE000 Warm Up \U000F0001 "), "Warm Up");
  EXPECT_EQ(detail::clean_crate_name(""), "");
  EXPECT_EQ(detail::clean_crate_name("\u00A0Caf\u00E9\u00A0"), "Caf\u00E9");
}

TEST(FolderMirror, FolderKeysAndTrackFolders) {
  EXPECT_EQ(folder_key("Deep House!"), "deephouse");
  EXPECT_EQ(folder_key("Caf\u00E9 Del Mar"), "cafdelmar");  // non-ASCII letters vanish
  EXPECT_EQ(folder_key("\u212Aick"), "kick");               // Kelvin sign lower-cases to k

  const LibraryTrack engine(
      EngineTrack{.id = 1, .file_path = "file:///Users/dj/Music/Deep%20House/Caf%C3%A9/x.mp3"});
  EXPECT_EQ(track_folders(engine),
            (std::vector<std::string>{"", "users", "dj", "music", "deephouse", "caf"}));

  Track serato;
  serato.portable_id = "Music\\\\Techno//x.mp3";
  EXPECT_EQ(track_folders(LibraryTrack(serato)), (std::vector<std::string>{"music", "techno"}));
  serato.merged_paths = {"A/x.mp3", "B/C/x.mp3"};
  EXPECT_EQ(track_folders(LibraryTrack(serato)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(track_folders(LibraryTrack(EngineTrack{.id = 2})).empty());
  EXPECT_TRUE(track_folders(LibraryTrack(EngineTrack{.id = 3, .file_path = "x.mp3"})).empty());
}

namespace {

// A small library: track i lives at the path given.
struct Library {
  std::map<LocalId, LibraryTrack> tracks;
  void add(LocalId id, std::optional<std::string> path) {
    tracks.emplace(id, LibraryTrack(EngineTrack{.id = id, .file_path = std::move(path)}));
  }
  TrackLookup lookup() const {
    return [this](const LocalId& id) -> const LibraryTrack* {
      auto it = tracks.find(id);
      return it == tracks.end() ? nullptr : &it->second;
    };
  }
};

}  // namespace

TEST(FolderMirror, MarksCratesWhoseKnownTracksSitInTheirFolder) {
  Library lib;
  for (int i = 1; i <= 4; ++i)
    lib.add(i, "/music/House/t" + std::to_string(i) + ".mp3");
  lib.add(5, "/music/Techno/t5.mp3");
  for (int i = 6; i <= 11; ++i)
    lib.add(i, std::nullopt);  // no folders: not counted

  CrateList crates = {
      // 4 known, 3 in House: 3 >= 0.8 * 4 is false
      make_crate("House", {1, 2, 3, 5, 6, 7, 8, 9, 10, 11}),
      // 4 of 4, with a duplicate entry and an unknown id
      make_crate("house", {1, 2, 3, 4, 4, 99}),
      // only 2 known tracks
      make_crate("House", {1, 2}),
      // a name with no folder key
      make_crate("!!!", {1, 2, 3, 4}),
  };
  EXPECT_EQ(mark_folder_crates(crates, lib.lookup()), 1);
  EXPECT_FALSE(crates[0]->folder_mirror);
  EXPECT_TRUE(crates[1]->folder_mirror);
  EXPECT_EQ(crates[1]->category(), "folder");  // not "genre" any more
  EXPECT_FALSE(crates[2]->folder_mirror);
  EXPECT_FALSE(crates[3]->folder_mirror);

  // Marking again flags nothing new and clears nothing.
  crates[0]->folder_mirror = true;
  EXPECT_EQ(mark_folder_crates(crates, lib.lookup()), 0);
  EXPECT_TRUE(crates[0]->folder_mirror);
}

TEST(PrepareCrates, AppliesOnlyBooleanChoicesOfTheKind) {
  Library lib;
  for (int i = 1; i <= 3; ++i)
    lib.add(i, "/m/Sets/t" + std::to_string(i) + ".mp3");
  clear_crate_choices();
  set_crate_choices(
      "engine",
      nlohmann::json{{"Gigs > Friday", false}, {"Warm Up", true}, {"Odd", "yes"}, {"Sets", true}});
  set_crate_choices("serato", nlohmann::json{{"Warm Up", false}});

  CrateList crates = {
      make_crate("Friday", {1, 2, 3}, "crate", "Gigs > Friday"),
      make_crate("Warm Up", {1}),  // found by its name
      make_crate("Odd", {1, 2, 3}),
      make_crate("Sets", {1, 2, 3}),
      make_crate("Other", {1, 2, 3}),
  };
  prepare_crates(crates, lib.lookup(), "engine");
  EXPECT_EQ(crates[0]->choice, false);
  EXPECT_FALSE(crates[0]->is_curated());
  EXPECT_EQ(crates[1]->choice, true);
  EXPECT_TRUE(crates[1]->is_curated());        // 1 track would be "other"
  EXPECT_EQ(crates[2]->choice, std::nullopt);  // a text value is ignored
  EXPECT_TRUE(crates[3]->folder_mirror);       // marked before the choices
  EXPECT_EQ(crates[3]->choice, true);
  EXPECT_EQ(crates[4]->choice, std::nullopt);

  // A Serato crate keeps an empty full name; its name is the key.
  Crate serato;
  serato.name = "Warm Up";
  serato.track_ids = {1};
  CrateList serato_crates = {std::make_shared<Crate>(serato)};
  prepare_crates(serato_crates, lib.lookup(), "serato");
  EXPECT_EQ(serato_crates[0]->choice, false);

  CrateList none = {make_crate("Warm Up", {1})};
  prepare_crates(none, lib.lookup(), "djay");  // no entry for the kind
  EXPECT_EQ(none[0]->choice, std::nullopt);
  clear_crate_choices();
}
