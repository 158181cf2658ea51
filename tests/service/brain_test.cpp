/*
 * Exercises a Brain built on a 16-track fixture library of the serato kind, inside a scratch
 * service folder. The tests cover making a track current and the suggestions and counters that
 * follow, and verdicts written through to the learning store. They also cover controls saved in
 * the config, the bounded recent log, on-air timing from track length, session reset and deletion,
 * the plan view, live deck input and the lines printed while loading. Loading tests capture stdout
 * around Brain::create, because creation prints its progress. The threaded tests race set_current
 * and fill_added_dates, then check that the snapshot stayed consistent.
 */
#include "service/brain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/learn_store.h"
#include "platform/regex.h"
#include "service/config.h"
#include "service/service_support.h"
#include "support/enginedj_fixture.h"

using namespace tulvex::service;
using tulvex::testing::SeratoLibraryFixture;
using tulvex::testing::ServiceScratch;
using tulvex::trackmodel::LocalId;

namespace {

// Members are built in declaration order, which matters here: lib needs scratch's folder, and
// brain needs lib's path.
struct BrainTest : ::testing::Test {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  std::shared_ptr<Brain> brain = Brain::create(lib.path, "serato");
  // Maps a fixture index to the library's LocalId; at() throws for an index the fixture does not
  // have.
  LocalId id(int i) const { return LocalId(lib.ids.at(i)); }
};

}  // namespace

TEST_F(BrainTest, MakingATrackCurrentSuggestsAndCountsOnce) {
  EXPECT_EQ(brain->library().all_tracks().size(), 16u);
  EXPECT_EQ(brain->source(), "waiting");
  // The first current track counts as played, but not as taken, because no suggestions existed
  // yet; five suggestions are then made for it.
  brain->set_current(id(0), "manual");
  EXPECT_EQ(brain->suggestions_for(), id(0));
  EXPECT_EQ(brain->suggestions().size(), 5u);
  EXPECT_EQ(brain->counters(), std::make_pair(int64_t{1}, int64_t{0}));

  // The same track again changes nothing: no count, no new suggestions.
  const auto before = brain->snapshot();
  // Repeating the current track from another source and deck is skipped entirely: the source stays
  // "manual" and the whole snapshot is unchanged.
  brain->set_current(id(0), "serato", "2");
  EXPECT_EQ(brain->counters().first, 1);
  EXPECT_EQ(brain->source(), "manual");
  EXPECT_EQ(brain->snapshot(), before);

  // Picking one of the suggestions counts as taken.
  const LocalId pick = brain->suggestions().front().track->id();
  // Choosing the first suggestion raises both counters, to played 2 and taken 1.
  brain->set_current(pick, "manual");
  EXPECT_EQ(brain->counters(), std::make_pair(int64_t{2}, int64_t{1}));
  EXPECT_TRUE(brain->current_from_suggestion());
  const auto snap = brain->snapshot();
  EXPECT_EQ(snap["played"], 2);
  EXPECT_EQ(snap["current"]["id"], pick.as_int());
  // No suggestion may repeat the track just played, each carries its explanation fields, and
  // unrated ones have a null rating.
  for (const auto& s : snap["suggestions"]) {
    EXPECT_NE(s["id"], pick.as_int());
    EXPECT_TRUE(s.contains("reason") && s.contains("why") && s.contains("score"));
    EXPECT_TRUE(s["rating"].is_null());
  }
}

TEST_F(BrainTest, LocalIdFromOutside) {
  const int64_t n = lib.ids.at(3);
  const struct {
    json raw;
    std::optional<LocalId> want;
  } cases[] = {
      {json(n), LocalId(n)},
      {json(std::to_string(n)), LocalId(n)},  // the text 123 finds the Serato track 123
      {json(999999), std::nullopt},
      {json("999999"), std::nullopt},
      {json("not a number"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array(), std::nullopt},
  };
  // local_id accepts the number or its decimal text, and gives nullopt for ids the library lacks,
  // non-numeric text, null or an array.
  for (const auto& c : cases)
    EXPECT_EQ(brain->local_id(c.raw), c.want) << c.raw.dump();
}

TEST_F(BrainTest, VerdictsAreStoredClearedAndIgnoredForUnknownTracks) {
  brain->set_current(id(0), "manual");
  const LocalId rated = brain->suggestions().front().track->id();
  // The verdict must show both in the snapshot and in a separately opened store of the same kind,
  // so rate writes it out at once.
  brain->rate(rated, "yes");
  auto snap = brain->snapshot();
  ASSERT_EQ(snap["suggestions"][0]["id"], rated.as_int());
  EXPECT_EQ(snap["suggestions"][0]["rating"], "yes");
  {
    // The store is scoped so that it is destroyed before the next rate call.
    tulvex::engine::Store store(std::nullopt, "serato");
    EXPECT_EQ(store.ratings().at(rated.str()), "yes");
  }
  brain->rate(rated, "maybe");  // anything but yes/no clears
  {
    tulvex::engine::Store store(std::nullopt, "serato");
    EXPECT_EQ(store.ratings().count(rated.str()), 0u);
  }
  const auto before = brain->snapshot();
  // A verdict for an id that is not in the library must leave the snapshot exactly as it was.
  brain->rate(LocalId(424242), "no");
  EXPECT_EQ(brain->snapshot(), before);
}

TEST(BrainLoading, PrintsTheLibraryTheLearningAndTheVerdicts) {
  ServiceScratch scratch;
  {
    // The verdicts are stored before the Brain exists, so the loading summary must count them,
    // giving 2 no and 1 yes.
    tulvex::engine::Store store(std::nullopt, "engine");
    store.rate(LocalId("a"), "yes");
    store.rate(LocalId("b"), "no");
    store.rate(LocalId("c"), "no");
  }
  ::testing::internal::CaptureStdout();
  // With no path and an empty scratch folder the library loads with zero tracks, and the five
  // printed lines must come in exactly this order.
  auto brain = Brain::create(std::nullopt, "engine");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "loading Engine DJ library ...\n"
            "  0 tracks, 0 never played (0%), 0 crates\n"
            "no Engine DJ play history found - nothing to learn from yet\n"
            "your dig verdicts: 2 no, 1 yes\n"
            "0 playable tracks \u00b7 0 never played (0%) \u00b7 0 curated crates covering 0 "
            "tracks (0 at full trust)\n");
  // A store is still reported even though there was no play history to learn from.
  EXPECT_TRUE(brain->has_store());
  EXPECT_EQ(brain->status_summary()["tracks"], 0);
}

// Serato's history is read from Serato's own database; when there is none, learning says so
// and the library still loads and suggests.
TEST_F(BrainTest, LoadsAndSuggestsWithoutPlayHistory) {
  EXPECT_TRUE(brain->has_store());
  const auto log = brain->recent_log();
  // Loading leaves exactly one log entry, the note about the missing history.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("learning store unavailable: Serato history database not found"),
            std::string::npos);
  brain->set_current(id(4), "manual");
  EXPECT_EQ(brain->suggestions().size(), 5u);
}

TEST_F(BrainTest, ControlsWithCrateFilterAndSavedLeanAndLift) {
  brain->set_current(id(0), "manual");
  // Lean 5 is clamped to 2 and lift is set, while an unknown crate name is dropped rather than
  // refused.
  brain->set_controls(json(5), true, "No Such Crate");
  auto c = brain->controls();
  EXPECT_EQ(c["lean"], 2);  // clamped
  EXPECT_EQ(c["lift"], true);
  EXPECT_EQ(c["crate"], "");  // unknown crate: unfiltered

  // nullopt leaves lean and lift as they were, so only the crate filter changes.
  brain->set_controls(std::nullopt, std::nullopt, "Warm Up");
  EXPECT_EQ(brain->controls()["crate"], "Warm Up");
  for (const auto& s : brain->suggestions()) {
    const auto n = s.track->id().as_int();
    // The check is a range between the first and sixth fixture ids, so it relies on the Warm Up
    // crate's ids being in order.
    EXPECT_TRUE(n >= lib.ids[0] && n <= lib.ids[5]) << n;  // only the crate's tracks
  }
  const auto snap = brain->snapshot();
  EXPECT_EQ(snap["controls"]["crates"][0], "Warm Up");

  // Lean and lift are saved and restored; the crate filter never is.
  const auto saved = config::load_config()["controls"];
  EXPECT_EQ(saved, (nlohmann::json{{"lean", 2}, {"lift", true}}));
  // A new Brain on the same library reads lean and lift back from the config, but the crate comes
  // back empty.
  auto again = Brain::create(lib.path, "serato");
  EXPECT_EQ(again->controls(), (json{{"lean", 2}, {"lift", true}, {"crate", ""}}));
}

TEST_F(BrainTest, RecentLogKeepsTheLastFifty) {
  for (int i = 0; i < 60; ++i)
    brain->note("line " + std::to_string(i));
  const auto log = brain->recent_log();
  ASSERT_EQ(log.size(), 50u);
  EXPECT_NE(log.front().find("  line 10"), std::string::npos);
  // Each entry starts with eight characters whose third is a colon (a time of day), followed by
  // two spaces and the text.
  EXPECT_EQ(log.back().substr(8), "  line 59");
  EXPECT_EQ(log.back()[2], ':');
}

TEST_F(BrainTest, OnAirFollowsTheTrackLengthWithoutALiveEntry) {
  double now = 1'800'000'000;
  // A hand-moved clock makes on-air timing deterministic; the lambda reads now by reference on
  // each call.
  brain->set_clock([&] { return now; });
  brain->set_current(id(0), "manual");  // 300 seconds long
  const struct {
    double after;
    bool on_air;
  } cases[] = {{0, true}, {319, true}, {320.5, false}, {2000, false}};
  for (const auto& c : cases) {
    now = 1'800'000'000 + c.after;
    EXPECT_EQ(brain->on_air().has_value(), c.on_air) << c.after;
  }
  now = 1'800'000'000;
  // Without a live entry, the on-air record has an empty deck name.
  EXPECT_EQ((*brain->on_air())["deck"], "");
}

TEST_F(BrainTest, ResetStartsANewSessionButKeepsControls) {
  brain->set_controls(json(1), std::nullopt, std::nullopt);
  brain->set_current(id(0), "manual");
  // Reset clears the current track, the suggestions, the played count and the session, but keeps
  // lean 1.
  brain->reset();
  const auto snap = brain->snapshot();
  EXPECT_EQ(snap["source"], "waiting");
  EXPECT_TRUE(snap["current"].is_null());
  EXPECT_TRUE(snap["suggestions"].empty());
  EXPECT_EQ(snap["played"], 0);
  EXPECT_EQ(snap["controls"]["lean"], 1);
  EXPECT_EQ(brain->session_info()["tracks"], 0);

  brain->set_current(id(1), "manual");
  // Deletion reports the tracks played since the reset, here one, and notes it in the recent log.
  const auto deleted = brain->delete_session();
  EXPECT_EQ(deleted["ok"], true);
  EXPECT_EQ(deleted["tracks"], 1);
  EXPECT_EQ(deleted["host"], false);
  EXPECT_NE(brain->recent_log().back().find("session deleted: 1 track(s) since "),
            std::string::npos);
}

TEST_F(BrainTest, ThePlanViewFollowsTheNight) {
  // Maps a fixture index to the track identity that plan entries use.
  const auto identity = [&](int i) { return brain->track(id(i))->track_id(); };
  json plan = {{"id", 7}, {"name", "Friday"}, {"tracks", json::array()}};
  for (int i : {0, 1, 2})
    plan["tracks"].push_back({{"track_id", identity(i)}, {"title", "Title " + std::to_string(i)}});
  // A fourth entry whose identity matches no library track, so its row must get a null local_id.
  plan["tracks"].push_back({{"track_id", "0000"}, {"title", "Not here"}});
  std::filesystem::create_directories(config::settings().active_plan_path.parent_path());
  std::ofstream(config::settings().active_plan_path) << plan.dump();
  // The plan file is read when a Brain is created, so a new Brain is made after writing it.
  auto planned = Brain::create(lib.path, "serato");

  planned->set_current(id(0), "manual");
  auto view = planned->snapshot()["plan"];
  EXPECT_EQ(view["name"], "Friday");
  EXPECT_EQ(view["series"], "");
  EXPECT_EQ(view["tracks"][0]["state"], "playing");
  EXPECT_EQ(view["tracks"][0]["local_id"], id(0).as_int());
  EXPECT_TRUE(view["tracks"][3]["local_id"].is_null());
  // Playing the first planned track puts the position at 0 and the next row at 1.
  EXPECT_EQ(view["pos"], 0);
  EXPECT_EQ(view["next"], 1);
  EXPECT_EQ(view["off_plan"], false);

  // Going off plan marks the playing row as played, keeps next at 1 and sets off_plan.
  planned->set_current(id(9), "manual");  // off the plan
  view = planned->snapshot()["plan"];
  EXPECT_EQ(view["tracks"][0]["state"], "played");
  EXPECT_EQ(view["next"], 1);
  EXPECT_EQ(view["off_plan"], true);

  // Clearing removes both the view and the active plan file.
  planned->clear_plan();
  EXPECT_TRUE(planned->snapshot()["plan"].is_null());
  EXPECT_FALSE(std::filesystem::exists(config::settings().active_plan_path));
}

// Two tracks made current at nearly the same time from two threads: whichever became current
// last keeps its suggestions; a result for a track no longer current is dropped.
TEST_F(BrainTest, QuickTrackChangesKeepOnlyTheCurrentTracksSuggestions) {
  // Each round races two different tracks, 2k and 2k+1 with k from 0 to 7; whichever call finishes
  // last decides the current track.
  for (int round = 0; round < 20; ++round) {
    std::thread a([&] { brain->set_current(id(2 * (round % 8)), "manual"); });
    std::thread b([&] { brain->set_current(id(2 * (round % 8) + 1), "serato", "2"); });
    a.join();
    b.join();
    const auto snap = brain->snapshot();
    ASSERT_FALSE(snap["current"].is_null());
    // A late suggestion result for the losing track would break this equality, so such results
    // must be dropped.
    EXPECT_EQ(snap["suggestions_for"], snap["current"]["id"]) << round;
  }
}

TEST_F(BrainTest, FileDatesFillOnceWhileSuggestionsReadThem) {
  // The fill runs while ten set_current calls read the dates for suggestions.
  std::thread fill([&] { brain->fill_added_dates(); });
  for (int i = 0; i < 10; ++i)
    brain->set_current(id(i), "manual");
  fill.join();
  const auto dates = brain->added_dates();
  ASSERT_TRUE(dates.has_value());
  EXPECT_FALSE(dates->contains("error"));
  // The second fill must not change the result.
  brain->fill_added_dates();  // runs once per Brain
  EXPECT_EQ(brain->added_dates(), dates);
}

// A library with play history: learning prints what it learned, with the skip rate as a
// whole percentage.
TEST(BrainLoading, PrintsWhatLearningFoundInThePlayHistory) {
  ServiceScratch scratch;
  namespace t = tulvex::testing;
  const auto db = scratch.dir.path() / "Music/Engine Library/Database2";
  const std::string schema = t::small_engine_schema();
  // Twelve tracks with rising BPM and a Techno genre when i is a multiple of 3, so genre jumps
  // occur in the history.
  auto fill = [](t::EngineDbFixture& f) {
    for (int i = 0; i < 12; ++i)
      f.add_track({.artist = "Artist " + std::to_string(i),
                   .title = "Title " + std::to_string(i),
                   .genre = i % 3 ? "House" : "Techno",
                   .bpm = 120.0 + i,
                   .key = i % 4,
                   .length = 240});
  };
  {
    // m.db holds only the library schema; hm.db repeats the same tracks and adds the history
    // tables.
    t::EngineDbFixture m(db / "m.db", schema);
    fill(m);
  }
  t::EngineDbFixture hm(db / "hm.db", schema + t::engine_history_tables());
  fill(hm);
  double start = 1.7e9;
  for (int night = 0; night < 3; ++night) {
    const auto list = hm.add_history_list("", "");
    for (int k = 0; k < 12; ++k) {
      // Track ids start at 1 and step by 5 modulo 12, shifted by night, so each night plays all
      // twelve in a different order.
      hm.add_play(list, 1 + (k * 5 + night) % 12, start);
      start += k % 4 == 3 ? 30 : 230;  // every fourth track pulled after 30 seconds
    }
    // A one-day gap keeps each night apart as its own session.
    start += 86400;
  }
  hm.close();
  ::testing::internal::CaptureStdout();
  auto brain = Brain::create(std::nullopt, "engine");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // PCRE2: GoogleTest's own regular expressions on Windows have no classes or groups.
  const tulvex::platform::Regex learned(
      "\nlearned from [0-9]+ transitions \\(skip rate [0-9]+%, [0-9]+ risky genre jumps(, set "
      "curve from [0-9]+ sessions)?\\)\n");
  EXPECT_TRUE(learned.search(out)) << out;
}

// A live source (players, standalone units) reports its decks as a fresh value each time; the
// deck view reads it whole, whatever the source sends.
TEST_F(BrainTest, TheDeckViewReadsWhatALiveSourceReports) {
  // The second deck sends wrong types on purpose, to show that the view tolerates them.
  brain->set_live_decks([] {
    return json{{"1",
                 {{"artist", "Live Artist"},
                  {"title", "On The Deck"},
                  {"bpm", 126.0},
                  {"key", "8A"},
                  {"on_air", true}}},
                {"2", {{"artist", 7}, {"bpm", "fast"}}}};
  });
  const json view = brain->deck_state();
  EXPECT_EQ(view["decks"]["1"]["title"], "On The Deck");
  EXPECT_EQ(view["decks"]["1"]["on_air"], true);
  EXPECT_EQ(view["decks"]["2"]["artist"], "");  // not text: shown empty
  // A BPM that is not a number becomes null rather than an error.
  EXPECT_TRUE(view["decks"]["2"]["bpm"].is_null());
}
