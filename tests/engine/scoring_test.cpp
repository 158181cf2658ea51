/*
 * Tests the scoring helpers one by one: Camelot key fit, tempo fit, freshness, play-count novelty,
 * the believed added date and the splitting of genre text into words. Each scorer returns a Scale,
 * compared as a whole, so the number and the reason text must both match exactly.
 */
#include "engine/scoring.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tulvex::engine;

// Wraparound cases show key steps counted around a 12-position wheel: 1A to 12A is -1 and 12B to
// 1B is +1. An empty or out-of-range key scores 0.35 with an empty reason.
TEST(Scoring, HarmonicScores) {
  struct Case {
    const char* a;
    const char* b;
    double score;
    const char* reason;
  } cases[] = {
      {"8A", "8A", 1.0, "same key"},
      {"8A", "9A", 0.92, "+1 on the wheel"},
      {"1A", "12A", 0.92, "-1 on the wheel"},
      {"12B", "1B", 0.92, "+1 on the wheel"},
      {"8A", "8B", 0.85, "relative major/minor"},
      {"8A", "3A", 0.62, "energy boost (+7)"},
      {"8A", "10A", 0.45, "two steps out"},
      {"8A", "6A", 0.45, "two steps out"},
      {"8A", "1A", 0.18, "key clash"},  // step 5
      {"8A", "9B", 0.18, "key clash"},
      {"8A", "", 0.35, ""},
      {"13A", "8A", 0.35, ""},
      {" 8a ", "9A", 0.92, "+1 on the wheel"},  // trimmed and upper-cased
  };
  for (const auto& c : cases)
    EXPECT_EQ(harmonic_score(c.a, c.b), (Scale{c.score, c.reason})) << c.a << " -> " << c.b;
  // parse_camelot accepts a lower-case letter, rejects number 0 and rejects an inner space; only
  // harmonic_score's input is shown being trimmed.
  EXPECT_EQ(parse_camelot("12b"), (Camelot{12, 'B'}));
  EXPECT_FALSE(parse_camelot("0A"));
  EXPECT_FALSE(parse_camelot("8 A"));
}

TEST(Scoring, TempoScores) {
  const std::optional<double> none;
  struct Case {
    std::optional<double> a, b, a_alt, b_alt;
    double score;
    const char* reason;
  } cases[] = {
      {128, 128, none, none, 1.0, "128 BPM"},
      {128, 131, none, none, 0.85, "131 BPM"},
      {124, 130, none, none, 0.62, "+6 BPM"},
      {130, 124, none, none, 0.62, "-6 BPM"},
      {70, 140, none, none, 0.55, "double-time"},
      {140, 70, none, none, 0.55, "half-time"},
      {128, 160, none, none, 0.0, ""},
      {138, 70, none, 140.0, 1.0, "140 BPM (ambiguous read)"},
      {140, 138, 70.0, none, 1.0, "138 BPM"},    // the plain reading wins ties
      {128, 127.5, none, none, 1.0, "128 BPM"},  // ties to even
      {128, 126.5, none, none, 1.0, "126 BPM"},
      {none, 128, none, none, 0.35, ""},
      {128, 0.0, none, none, 0.35, ""},
      {100, 112, none, none, 0.34, "+12 BPM"},  // 12 % exactly is still the fourth tier
      {100, 118, none, none, 0.12, "+18 BPM"},
  };
  // When both the plain and the alternate readings fit equally, the plain one is kept and its
  // reason lacks "(ambiguous read)".
  for (const auto& c : cases)
    EXPECT_EQ(tempo_score(c.a, c.b, c.a_alt, c.b_alt), (Scale{c.score, c.reason}))
        << c.a.value_or(0) << " -> " << c.b.value_or(0);
  // At 12.0 with the flag off a tier still applies, but at 12.5 none does; with the flag on, 18.0
  // maps to 0.12, the score of the +18 BPM case.
  EXPECT_EQ(tempo_tier(12.0, false), 0.2);
  EXPECT_EQ(tempo_tier(12.5, false), std::nullopt);
  EXPECT_EQ(tempo_tier(18.0, true), 0.12);
}

// A date under a day ahead still counts as today; two days ahead, thirty days back, missing or
// zero all score nothing.
TEST(Scoring, FreshnessNoveltyAndDates) {
  const double now = 1.8e9;
  const double day = 86400;
  EXPECT_EQ(fresh_score(now - 1.5 * day, now), (Scale{0.95, "added yesterday"}));
  EXPECT_EQ(fresh_score(now + 0.5 * day, now), (Scale{1.0, "added today"}));
  EXPECT_EQ(fresh_score(now - 12 * day, now), (Scale{0.6, "added 12 days ago"}));
  EXPECT_EQ(fresh_score(now + 2 * day, now), (Scale{0.0, ""}));
  EXPECT_EQ(fresh_score(now - 30 * day, now), (Scale{0.0, ""}));
  EXPECT_EQ(fresh_score(std::nullopt, now), (Scale{0.0, ""}));
  EXPECT_EQ(fresh_score(0.0, now), (Scale{0.0, ""}));

  // Zero and negative play counts are both treated as never played.
  EXPECT_EQ(novelty_score(0), (Scale{1.0, "never played"}));
  EXPECT_EQ(novelty_score(-1), (Scale{1.0, "never played"}));
  EXPECT_EQ(novelty_score(2), (Scale{0.4, "played 2x"}));
  EXPECT_EQ(novelty_score(5), (Scale{0.24, "played 5x"}));
  EXPECT_EQ(novelty_score(14), (Scale{0.12, "played 14x"}));

  // A believed file date wins unless the track was seen earlier; unbelievable dates do not.
  EXPECT_EQ(added_date(now - day, std::nullopt, std::nullopt, now), now - day);
  EXPECT_EQ(added_date(now - day, now - 2 * day, std::nullopt, now), now - 2 * day);
  EXPECT_EQ(added_date(9.0e8, std::nullopt, std::nullopt, now), std::nullopt);  // before 2000
  EXPECT_EQ(added_date(now + 2 * day, std::nullopt, std::nullopt, now), std::nullopt);
  // Without a file date, the second time counts only when the third lies well before it: two days
  // earlier passes, half a day does not, and a missing third gives no date.
  EXPECT_EQ(added_date(std::nullopt, now - day, now - 3 * day, now), now - day);
  EXPECT_EQ(added_date(std::nullopt, now - day, now - 1.5 * day, now), std::nullopt);
  EXPECT_EQ(added_date(std::nullopt, now - day, std::nullopt, now), std::nullopt);
}

// Words split on spaces, "&", "-" and "/"; numbers and words such as "bass" and "electronic" are
// dropped, single letters kept.
TEST(Scoring, GenreWords) {
  EXPECT_EQ(genre_words("tech house"), (std::set<std::string>{"tech", "house"}));
  EXPECT_EQ(genre_words("drum & bass"), (std::set<std::string>{"drum"}));
  EXPECT_EQ(genre_words("electronic"), (std::set<std::string>{}));
  EXPECT_EQ(genre_words("r&b"), (std::set<std::string>{"r", "b"}));
  EXPECT_EQ(genre_words("  deep-house/house 2 "), (std::set<std::string>{"deep", "house"}));
}
