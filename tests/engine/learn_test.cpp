#include "engine/learn.h"

#include <gtest/gtest.h>

using namespace tulvex::engine;

TEST(Learn, TempoBucketsAndKeyMoves) {
  const std::optional<double> none;
  struct Bucket {
    std::optional<double> a, b;
    const char* name;
  } buckets[] = {{100, 101, "same"},      {100, 99, "same"},       {100, 103, "small-up"},
                 {100, 97, "small-down"}, {100, 106, "medium-up"}, {100, 88, "big-down"},
                 {100, 130, "huge-up"},   {100, 50, "huge-down"},  {none, 100, "?"},
                 {0.0, 100, "?"}};
  for (const auto& c : buckets)
    EXPECT_EQ(bpm_bucket(c.a, c.b), c.name);

  struct Move {
    const char* a;
    const char* b;
    const char* move;
  } moves[] = {
      {"8A", "8A", "same"},   {"8a", "8B", "relative"}, {"8A", "9A", "+1"},
      {"8A", "7B", "-1"},     {"8A", "3B", "+7"},       {"8A", "10A", "2-step"},
      {"8A", "6B", "2-step"}, {"8A", "1A", "clash"},    {"8A", "9B", "clash"},
      {"8A", "", "?"},        {" 8A", "8A", "?"},       {"12A", "13A", "+1"}};  // no range check
  for (const auto& c : moves)
    EXPECT_EQ(key_move(c.a, c.b), c.move) << c.a << " " << c.b;
}

TEST(Learn, RiskAndBoost) {
  Risk risk;
  risk.samples = 40;
  risk.base = 0.2;
  risk.by_genre_pair = {{"house>techno", 0.5}, {"house>house", 0.05}};
  const TransitionEnd house{"House", 124.0, "8A", "1"};
  const TransitionEnd techno{"Techno", std::nullopt, "", "2"};
  const TransitionEnd deep{"house", std::nullopt, "", "3"};

  // One genre-pair rate of 0.5 against a base of 0.2: (0.5 - 0.2) / 0.2, capped at 1.
  EXPECT_EQ(risk.score(house, techno), (Scale{1.0, "this genre jump usually gets pulled"}));
  EXPECT_EQ(risk.boost(house, techno), (Scale{0.0, ""}));
  EXPECT_EQ(risk.score(house, deep).value, 0.0);
  const Scale kept = risk.boost(house, deep);  // (0.2 - 0.05) / 0.2
  EXPECT_NEAR(kept.value, 0.75, 1e-12);
  EXPECT_EQ(kept.reason, "this genre jump usually gets kept");

  // The track's own rate counts only above 0.6, and then gives its reason.
  risk.by_track = {{"2", 0.9}, {"3", 0.5}};
  risk.by_genre_pair.clear();
  EXPECT_EQ(risk.score(house, techno), (Scale{1.0, "you keep pulling this one early"}));
  EXPECT_EQ(risk.score(house, deep), (Scale{0.0, ""}));

  // A low base divides by 0.15 instead.
  Risk low;
  low.samples = 10;
  low.base = 0.05;
  low.by_key_move = {{"+1", 0.2}, {"same", 0.1}};
  EXPECT_DOUBLE_EQ(low.score({"", 128.0, "8A", "1"}, {"", 128.0, "9A", "2"}).value, 1.0);
  EXPECT_NEAR(low.score({"", 128.0, "8A", "1"}, {"", 128.0, "8A", "2"}).value, 1.0 / 3, 1e-12);

  // Too little history: nothing.
  low.samples = 7;
  EXPECT_EQ(low.score({"", 128.0, "8A", "1"}, {"", 128.0, "9A", "2"}), (Scale{0.0, ""}));
}

TEST(Learn, GenreJumpReasons) {
  // A genre jump "usually gets pulled" only when its rate is both well above the base (more
  // than 1.6 x) and at least 0.4; it "usually gets kept" below 0.4 x the base.
  const TransitionEnd house{"House", std::nullopt, "", "1"};
  const TransitionEnd techno{"Techno", std::nullopt, "", "2"};
  struct Case {
    double base, rate;
    const char* pulled;
    const char* kept;
  } cases[] = {
      {0.2, 0.5, "this genre jump usually gets pulled", ""},
      {0.2, 0.4, "this genre jump usually gets pulled", ""},
      {0.1, 0.3, "", ""},   // far above the base, but pulled less than 4 times in 10
      {0.3, 0.45, "", ""},  // at least 0.4, but not 1.6 x the base
      {0.2, 0.05, "", "this genre jump usually gets kept"},
      {0.2, 0.1, "", ""},  // kept more often than usual, but not that much more
  };
  for (const auto& c : cases) {
    Risk risk;
    risk.samples = 20;
    risk.base = c.base;
    risk.by_genre_pair = {{"house>techno", c.rate}};
    EXPECT_EQ(risk.score(house, techno).reason, c.pulled) << c.base << " " << c.rate;
    EXPECT_EQ(risk.boost(house, techno).reason, c.kept) << c.base << " " << c.rate;
  }
}

TEST(Learn, SetCurveTargets) {
  SetCurve curve;
  for (int i = 0; i < 10; ++i)
    curve.points.push_back(120.0 + i);
  curve.median_len_min = 90;
  curve.sessions = 4;
  EXPECT_FALSE(curve.usable());
  EXPECT_EQ(curve.target_bpm(45), std::nullopt);
  curve.sessions = 5;
  ASSERT_TRUE(curve.usable());
  EXPECT_DOUBLE_EQ(*curve.target_bpm(45), 124.5);
  EXPECT_NEAR(*curve.target_bpm(200), 128.991, 1e-9);  // just short of the last point
  EXPECT_DOUBLE_EQ(*curve.target_bpm(-5), 120.0);
  curve.median_len_min = 10;  // short sets still scale over 20 minutes
  EXPECT_DOUBLE_EQ(*curve.target_bpm(10), 124.5);
  curve.points.pop_back();
  EXPECT_FALSE(curve.usable());
}
