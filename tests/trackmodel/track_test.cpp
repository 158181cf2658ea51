/*
 * Tests LocalId as a key that keeps numbers and texts apart, and LibraryTrack's members, either
 * derived from an Engine track or read from a stored Serato track. It also tests the added_at
 * stamp under concurrent writes and TrackMap's rules for insertion, replacement and aliases.
 */
#include "trackmodel/track.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <thread>
#include <unordered_set>

#include "trackmodel/normalize.h"

using namespace tulvex::trackmodel;

TEST(LocalId, NumbersAndTextsAreDistinctKeys) {
  const LocalId n(5);
  const LocalId s("5");
  EXPECT_NE(n, s);
  EXPECT_EQ(n.str(), "5");
  EXPECT_EQ(s.str(), "5");
  // Every number orders before every text, whatever their values.
  EXPECT_LT(LocalId(900), LocalId("1"));  // numbers first
  EXPECT_LT(LocalId("a"), LocalId("b"));
  // n and LocalId(5) are one key, and s is another.
  std::unordered_set<LocalId> set{n, s, LocalId(5)};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_EQ(nlohmann::json(LocalId(7)).dump(), "7");
  EXPECT_EQ(nlohmann::ordered_json(LocalId("0:12")).dump(), "\"0:12\"");
  LocalId out;
  EXPECT_TRUE(LocalId::from_json(nlohmann::json(42), out));
  EXPECT_EQ(out, LocalId(42));
  // A double is accepted only when it has no fraction. 4.5 and an array are refused.
  EXPECT_TRUE(LocalId::from_json(nlohmann::json(42.0), out));
  EXPECT_EQ(out, LocalId(42));
  EXPECT_TRUE(LocalId::from_json(nlohmann::json("x"), out));
  EXPECT_EQ(out, LocalId("x"));
  EXPECT_FALSE(LocalId::from_json(nlohmann::json(4.5), out));
  EXPECT_FALSE(LocalId::from_json(nlohmann::json::array(), out));
  EXPECT_EQ(out, LocalId("x"));  // untouched on failure
}

TEST(LibraryTrack, EngineTrackDerivesItsMembers) {
  EngineTrack e{.id = "0:7",
                .artist = "Nova Drift",
                .title = "Low Tide",
                .genre = "House",
                .bpm = 124.0,
                .camelot = "8A",
                .duration_s = 320};
  const LibraryTrack t(e);
  EXPECT_EQ(t.id(), LocalId("0:7"));
  // An Engine track computes track_id and match_key from artist, title and length, and its id text
  // is its only alias.
  EXPECT_EQ(t.track_id(), make_track_id("Nova Drift", "Low Tide", 320));
  EXPECT_EQ(t.match_key(), make_match_key("Nova Drift", "Low Tide"));
  EXPECT_EQ(t.aliases(), std::vector<std::string>{"0:7"});
  EXPECT_EQ(t.display(), "Nova Drift - Low Tide");
  EXPECT_EQ(t.camelot(), "8A");
  EXPECT_FALSE(t.is_streaming());
  EXPECT_FALSE(t.added_at());

  e.artist.clear();
  // With no artist, display drops the separator as well.
  EXPECT_EQ(LibraryTrack(e).display(), "Low Tide");
}

TEST(LibraryTrack, SeratoTrackReadsDefaultsForMembersItLacks) {
  Track s;
  s.serato_asset_id = 41;
  s.artist = "A";
  s.title = "B";
  s.track_id = "stored-id";
  s.match_key = "stored-key";
  s.genre = "Techno";
  s.is_streaming = true;
  const LibraryTrack t(s);
  // The numeric serato_asset_id becomes the LocalId.
  EXPECT_EQ(t.id(), LocalId(41));
  EXPECT_EQ(t.track_id(), "stored-id");  // Serato's id is stored, not recomputed
  EXPECT_EQ(t.match_key(), "stored-key");
  EXPECT_EQ(t.camelot(), "");  // no key
  EXPECT_EQ(t.genre_detail(), "");
  EXPECT_TRUE(t.aliases().empty());
  EXPECT_TRUE(t.is_streaming());
  EXPECT_FALSE(t.is_missing());
  s.key = "5A";
  EXPECT_EQ(LibraryTrack(s).camelot(), "5A");
}

TEST(LibraryTrack, AddedAtIsSafeToSetWhileOthersRead) {
  auto t = make_track(EngineTrack{.id = 1, .artist = "a", .title = "b"});
  // Reads may see any stamp or none while the writer runs. Only the value after join is checked.
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i)
      t->set_added_at(1.7e9 + i);
  });
  double last = 0;
  for (int i = 0; i < 1000; ++i)
    last = t->added_at().value_or(last);
  writer.join();
  EXPECT_EQ(t->added_at(), 1.7e9 + 999);
  t->set_added_at(std::nullopt);
  EXPECT_FALSE(t->added_at());
}

TEST(TrackMap, ReplacingKeepsPlaceAndInsertIfAbsentDoesNotReplace) {
  TrackMap map;
  auto a1 = make_track(EngineTrack{.id = 1, .artist = "a", .title = "first"});
  auto b = make_track(EngineTrack{.id = 2, .artist = "b", .title = "b"});
  auto a2 = make_track(EngineTrack{.id = 1, .artist = "a", .title = "second"});
  map.insert_or_assign(a1);
  map.insert_or_assign(b);
  map.insert_or_assign(a2);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find(1)->title(), "second");
  // Replacing an existing id keeps that entry's place, so iteration order still follows first
  // insertion.
  EXPECT_EQ((*map.begin())->title(), "second");  // the replaced track keeps its place
  EXPECT_FALSE(map.insert_if_absent(a1));
  EXPECT_EQ(map.find(1)->title(), "second");
  EXPECT_EQ(map.find("1"), nullptr);  // text "1" is another id
}

TEST(TrackMap, AnAliasFindsTheTrackWhichIsVisitedOnce) {
  TrackMap map;
  auto a = make_track(EngineTrack{.id = "home", .title = "a"});
  map.insert_or_assign(a);
  EXPECT_TRUE(map.add_alias("stick", "home"));
  EXPECT_FALSE(map.add_alias("other", "unknown"));
  // An alias must point at a known id, and it can't be a name that is already an id.
  EXPECT_FALSE(map.add_alias("home", "home"));
  EXPECT_EQ(map.find("stick"), a);
  EXPECT_EQ(map.size(), 1u);
  // find and for_each_id reach aliases, but size and iteration see each track once.
  EXPECT_EQ(std::distance(map.begin(), map.end()), 1);
  std::map<std::string, std::string> ids;
  map.for_each_id([&](const LocalId& id, const TrackPtr& t) { ids[id.str()] = t->title(); });
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"home", "a"}, {"stick", "a"}}));
}
