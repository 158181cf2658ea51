#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/learn.h"

using namespace tulvex::engine;
using tulvex::trackmodel::LocalId;

namespace {

// One play: session, start (seconds), time on deck, track id; the rest as given.
HistoryEntry play(LocalId session, double start, int64_t duration, std::string track_id,
                  std::string genre = "House", std::optional<double> bpm = 124.0,
                  std::string camelot = "8A", bool played = true) {
  HistoryEntry e;
  e.session_id = std::move(session);
  e.start_time = start;
  e.duration = duration;
  e.track_id = std::move(track_id);
  e.genre = std::move(genre);
  e.bpm = bpm;
  e.camelot = std::move(camelot);
  e.played = played;
  e.artist = "A";
  e.title = e.track_id;
  return e;
}

// n pairs in one session, 3 minutes apart; `pulled` of them pulled (the first ones).
std::vector<HistoryEntry> session(int pairs, int pulled, std::string to_genre = "House") {
  std::vector<HistoryEntry> out{play(1, 0, 300, "t0")};
  for (int i = 1; i <= pairs; ++i)
    out.push_back(play(1, 180.0 * i, i <= pulled ? 30 : 300, "t" + std::to_string(i), to_genre));
  return out;
}

}  // namespace

TEST(MineRisk, NeedsEightPairs) {
  EXPECT_EQ(mine_risk(session(7, 3)).samples, 0);
  const Risk r = mine_risk(session(8, 2));
  EXPECT_EQ(r.samples, 8);
  EXPECT_DOUBLE_EQ(r.base, 0.25);
  EXPECT_DOUBLE_EQ(r.by_genre_pair.at("house>house"), 0.25);
  EXPECT_DOUBLE_EQ(r.by_key_move.at("same"), 0.25);
  EXPECT_DOUBLE_EQ(r.by_bpm_move.at("same"), 0.25);
}

TEST(MineRisk, PullsRecuesSessionsAndTheWindow) {
  // A, A re-cued (the second load played 2 minutes), B: one pair A -> B.
  std::vector<HistoryEntry> recue{play(1, 0, 5, "A"), play(1, 10, 120, "A"),
                                  play(1, 200, 300, "B")};
  const auto collapsed = collapse_recues(recue);
  ASSERT_EQ(collapsed.size(), 2u);
  EXPECT_EQ(collapsed[0].duration, 120);
  // Without a track id, artist and title say which track it is; another session never merges.
  HistoryEntry x = play(1, 0, 10, "");
  x.title = "same";
  HistoryEntry y = x;
  y.start_time = 20;
  HistoryEntry z = x;
  z.session_id = 2;
  EXPECT_EQ(collapse_recues({x, y, z}).size(), 2u);

  struct Case {
    const char* what;
    HistoryEntry second;
    bool mined;
    bool pulled;
  } cases[] = {
      {"played 30 s", play(1, 180, 30, "b"), true, true},
      {"played 44 s", play(1, 180, 44, "b"), true, true},
      {"played 45 s", play(1, 180, 45, "b"), true, false},
      {"no end time but played", play(1, 180, 0, "b"), true, false},
      {"not marked played", play(1, 180, 300, "b", "House", 124.0, "8A", false), true, true},
      {"kept", play(1, 180, 300, "b"), true, false},
      {"16 minutes later", play(1, 960, 30, "b"), false, false},
      {"15 minutes later", play(1, 900, 30, "b"), true, true},
      {"other session", play(2, 180, 30, "b"), false, false},
  };
  for (const auto& c : cases) {
    // Eight copies of the same pair, each in its own session, so each is one pair.
    std::vector<HistoryEntry> entries;
    for (int i = 0; i < 8; ++i) {
      HistoryEntry a = play(LocalId(100 + i), 0, 300, "a");
      HistoryEntry b = c.second;
      b.session_id = c.second.session_id == LocalId(1) ? LocalId(100 + i) : LocalId(200 + i);
      entries.push_back(a);
      entries.push_back(b);
    }
    const Risk r = mine_risk(entries);
    EXPECT_EQ(r.samples, c.mined ? 8 : 0) << c.what;
    if (c.mined) {
      EXPECT_DOUBLE_EQ(r.base, c.pulled ? 1.0 : 0.0) << c.what;
    }
  }
}

TEST(MineRisk, KeysAndTracksNeedEnoughPairs) {
  // Ten pairs house -> techno, four of them pulled; two more to tech house.
  std::vector<HistoryEntry> entries{play(1, 0, 300, "x")};
  double t = 0;
  for (int i = 0; i < 10; ++i) {
    entries.push_back(play(1, t += 180, i < 4 ? 20 : 300, "techno" + std::to_string(i % 3),
                           "Techno", 124.0, "9A"));
    entries.push_back(play(1, t += 180, 300, "h" + std::to_string(i)));
  }
  const auto resolve = [](const HistoryEntry& e) -> std::optional<LocalId> {
    if (e.track_id.rfind("techno", 0) == 0) return LocalId(e.track_id);
    return std::nullopt;
  };
  const Risk r = mine_risk(entries, resolve);
  EXPECT_EQ(r.samples, 20);
  EXPECT_DOUBLE_EQ(r.by_genre_pair.at("house>techno"), 0.4);
  EXPECT_DOUBLE_EQ(r.by_genre_pair.at("techno>house"), 0.0);
  EXPECT_DOUBLE_EQ(r.by_key_move.at("+1"), 0.4);
  EXPECT_DOUBLE_EQ(r.by_key_move.at("-1"), 0.0);
  // techno0 is the destination of pairs 0, 3, 6, 9: 2 of 4 pulled.
  EXPECT_DOUBLE_EQ(r.by_track.at("techno0"), 0.5);
  EXPECT_EQ(r.by_track.size(), 3u);
}

TEST(MineRisk, UnknownTempoAndKeyMovesAreNotKept) {
  // Eight pairs with neither tempo nor key nor genre: their tempo move and key move are
  // unknown and never rated; the genre pair of two unknown genres is a pair like any other.
  std::vector<HistoryEntry> entries;
  for (int i = 0; i < 9; ++i)
    entries.push_back(
        play(1, 180.0 * i, i % 2 ? 30 : 300, "t" + std::to_string(i), "", std::nullopt, ""));
  const Risk r = mine_risk(entries);
  EXPECT_EQ(r.samples, 8);
  EXPECT_DOUBLE_EQ(r.base, 0.5);
  EXPECT_TRUE(r.by_bpm_move.empty());
  EXPECT_TRUE(r.by_key_move.empty());
  EXPECT_EQ(r.by_genre_pair, (std::map<std::string, double>{{"?>?", 0.5}}));
}

TEST(MineRisk, HistoryKeysAndGenres) {
  HistoryEntry e;
  EXPECT_EQ(history_genre(e), "?");
  e.genre = "Deep House";
  EXPECT_EQ(history_genre(e), "deep house");
  e.key = "Am";
  EXPECT_EQ(history_key(e), "8A");
  e.key = " 13a ";
  EXPECT_EQ(history_key(e), "13A");  // has the form: used as it is, upper-cased
  e.camelot = "5b";
  EXPECT_EQ(history_key(e), "5B");
  e.camelot = "x";
  EXPECT_EQ(history_key(e), "");
}

namespace {

// A set of `plays` plays spread over `minutes`, tempo rising by `step` per play from `from`.
std::vector<HistoryEntry> set_of(LocalId session, int plays, double minutes, double from,
                                 double step) {
  std::vector<HistoryEntry> out;
  for (int i = 0; i < plays; ++i)
    out.push_back(play(session, 1e6 + minutes * 60.0 * i / (plays - 1), 200,
                       "s" + std::to_string(i), "House", from + step * i));
  return out;
}

}  // namespace

TEST(MineCurve, FiveFullSessionsMakeACurve) {
  std::vector<HistoryEntry> entries;
  for (int s = 0; s < 4; ++s) {
    auto set = set_of(s, 10, 90, 120, 1);
    entries.insert(entries.end(), set.begin(), set.end());
  }
  EXPECT_EQ(mine_set_curve(entries).sessions, 4);
  EXPECT_FALSE(mine_set_curve(entries).usable());

  auto fifth = set_of(4, 10, 60, 120, 1);
  entries.insert(entries.end(), fifth.begin(), fifth.end());
  // Sets too short, too small or with pulled plays and no tempo do not count.
  auto short_set = set_of(5, 10, 14, 100, 0);
  auto small_set = set_of(6, 5, 90, 100, 0);
  entries.insert(entries.end(), short_set.begin(), short_set.end());
  entries.insert(entries.end(), small_set.begin(), small_set.end());
  entries.push_back(play(0, 1e6 + 10, 20, "pulled", "House", 200.0));
  entries.push_back(play(0, 1e6 + 20, 300, "no tempo", "House", std::nullopt));

  const SetCurve c = mine_set_curve(entries);
  EXPECT_EQ(c.sessions, 5);
  ASSERT_TRUE(c.usable());
  for (int k = 0; k < 10; ++k)
    EXPECT_DOUBLE_EQ(c.points[k], 120.0 + k) << k;
  EXPECT_DOUBLE_EQ(c.median_len_min, 90.0);

  // Five sessions whose plays all sit at the start leave buckets empty: no curve.
  std::vector<HistoryEntry> lumpy;
  for (int s = 0; s < 5; ++s) {
    for (int i = 0; i < 6; ++i)
      lumpy.push_back(play(s, i * 10.0, 200, "l", "House", 124.0));
    lumpy.push_back(play(s, 1000, 200, "end", "House", 124.0));
  }
  const SetCurve none = mine_set_curve(lumpy);
  EXPECT_EQ(none.sessions, 5);
  EXPECT_FALSE(none.usable());
  EXPECT_TRUE(none.points.empty());
  EXPECT_DOUBLE_EQ(none.median_len_min, 90.0);
}

TEST(MineCurve, EvenCountsTakeTheUpperMiddle) {
  // Six sets, the k-th starting at 120 + k BPM and lasting 60 + 10 k minutes: in every tenth
  // the two middle tempos differ by 1, and the two middle lengths are 80 and 90 minutes.
  std::vector<HistoryEntry> entries;
  for (int k = 0; k < 6; ++k) {
    auto set = set_of(k, 10, 60 + 10 * k, 120 + k, 1);
    entries.insert(entries.end(), set.begin(), set.end());
  }
  const SetCurve c = mine_set_curve(entries);
  EXPECT_EQ(c.sessions, 6);
  ASSERT_TRUE(c.usable());
  for (int i = 0; i < 10; ++i)
    EXPECT_DOUBLE_EQ(c.points[i], 123.0 + i) << i;
  EXPECT_DOUBLE_EQ(c.median_len_min, 90.0);
}

TEST(MineCurve, PlaysOfExactly45SecondsCount) {
  // Five sets whose every play stayed on for 45 seconds: enough for a curve; at 44 seconds
  // they were all pulled and leave nothing.
  for (const int64_t seconds : {45, 44}) {
    std::vector<HistoryEntry> entries;
    for (int k = 0; k < 5; ++k) {
      for (auto e : set_of(k, 10, 90, 120, 1)) {
        e.duration = seconds;
        entries.push_back(e);
      }
    }
    const SetCurve c = mine_set_curve(entries);
    EXPECT_EQ(c.sessions, seconds == 45 ? 5 : 0) << seconds;
    EXPECT_EQ(c.usable(), seconds == 45) << seconds;
  }
}

TEST(LearnJson, RoundTripsAndDefaults) {
  Risk r;
  r.base = 0.25;
  r.samples = 12;
  r.by_genre_pair = {{"house>techno", 0.5}};
  r.by_track = {{"0:12", 0.75}};
  const nlohmann::json j = nlohmann::json::parse(to_json(r).dump());
  const Risk back = risk_from_json(j);
  EXPECT_EQ(back.base, 0.25);
  EXPECT_EQ(back.samples, 12);
  EXPECT_EQ(back.by_genre_pair, r.by_genre_pair);
  EXPECT_EQ(back.by_track, r.by_track);
  EXPECT_EQ(
      to_json(r).dump(),
      R"({"base":0.25,"genre":{"house>techno":0.5},"bpm":{},"key":{},"track":{"0:12":0.75},"samples":12})");
  EXPECT_EQ(risk_from_json(nlohmann::json::object()).samples, 0);
  EXPECT_EQ(risk_from_json(nlohmann::json{{"samples", 9}}).base, 0.0);

  SetCurve c;
  c.points = {1, 2};
  c.sessions = 3;
  EXPECT_EQ(curve_from_json(nlohmann::json::parse(to_json(c).dump())).points, c.points);
  EXPECT_TRUE(curve_from_json(nlohmann::json{{"points", nullptr}}).points.empty());
  EXPECT_EQ(curve_from_json(nullptr).median_len_min, 90.0);
}
