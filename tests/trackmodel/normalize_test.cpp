/*
 * Tests the normalizers that turn stored keys and tempos into comparable values, and the hashes
 * that give a track its identity. normalize_key maps musical, Camelot and Open Key spellings to a
 * Camelot code or nothing. normalize_bpm folds tempos into a window and returns the chosen
 * reading, an alternative and an ambiguity flag, while plausible_tempo screens stored values.
 * make_match_key and make_track_id hash normalized artist and title, the latter with a bucketed
 * length.
 */
#include "trackmodel/normalize.h"

#include <gtest/gtest.h>

#include <limits>

#include <optional>

using namespace tulvex::trackmodel;

namespace tulvex::trackmodel {
// gtest finds this PrintTo by argument-dependent lookup in TempoTriple's namespace, so a failed
// comparison prints the three fields rather than raw bytes.
void PrintTo(const TempoTriple& t, std::ostream* os) {
  const auto opt = [](std::optional<double> v) { return v ? std::to_string(*v) : "absent"; };
  *os << "(" << opt(t.bpm) << ", " << opt(t.bpm_alt) << ", " << t.ambiguous << ")";
}
}  // namespace tulvex::trackmodel

TEST(NormalizeKey, Spellings) {
  struct Case {
    const char* raw;
    std::optional<std::string> code;
  } cases[] = {
      // every way of writing A minor
      {"A minor", "8A"},
      {"Am", "8A"},
      {"AMIN", "8A"},
      {"a m", "8A"},
      {"8a", "8A"},
      {"aminor", "8A"},
      {"amin", "8A"},
      {"08A", "8A"},
      {"8A\t", "8A"},
      {"\u00A08A", "8A"},
      // sharps, flats and the Unicode signs
      {"G\u266Dm", "11A"},
      {"B\u266D", "6B"},
      {"F\u266F", "2B"},
      {"ebminor", "2A"},
      {"Ebm", "2A"},
      {"D#m", "2A"},
      {"Cb", "1B"},
      {"c#", "3B"},
      {"E", "12B"},
      {"c", "8B"},
      {"f#", "2B"},
      {"cmaj", "8B"},
      {"Cmajor", "8B"},
      {"C major", "8B"},
      // Camelot and Open Key
      {"12B", "12B"},
      {"1 A", "1A"},
      {"1d", "8B"},
      {"1m", "8A"},
      {"6m", "1A"},
      {"12d", "7B"},
      {"\uFF18\uFF21", "8A"},  // full-width digits and letters
      {"\u0668A", "8A"},       // a digit of another script
      // not keys
      {"13A", std::nullopt},
      {"0m", std::nullopt},
      {"0A", std::nullopt},
      {"H", std::nullopt},
      {"Bm7", std::nullopt},
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {"e#", std::nullopt},
      {"fb", std::nullopt},
      {"cbm", std::nullopt},
      {"m", std::nullopt},
      {"123A", std::nullopt},
      {"minor", std::nullopt},
  };
  // Open Key numbers sit 7 ahead on the Camelot wheel and wrap past 12, with m mapping to A and d
  // to B. For example, 1m gives 8A, 6m gives 13, wrapped to 1A, and 12d gives 19, wrapped to 7B.
  for (const auto& c : cases)
    EXPECT_EQ(normalize_key(c.raw), c.code) << "key: " << c.raw;
}

TEST(NormalizeBpm, FoldingAndAlternatives) {
  const std::optional<double> none;
  struct Case {
    std::optional<double> bpm;
    const char* genre;
    std::optional<int64_t> duration;
    TempoTriple want;
  } cases[] = {
      {128, "", none, {128.0, none, false}},
      {100, "", none, {100.0, 200.0, false}},
      {90, "", none, {90.0, 180.0, false}},
      {174, "", none, {174.0, none, false}},
      {176, "", none, {176.0, 88.0, false}},
      {88, "", none, {88.0, 176.0, false}},
      {200, "", none, {200.0, 100.0, false}},
      {127.999, "", none, {128.0, none, false}},
      // below the window: folded, slow genres keep the slow reading
      {70, "Deep House", none, {140.0, 70.0, true}},
      {70, "Hip-Hop", none, {70.0, 140.0, true}},
      {70, "Dubstep", none, {70.0, 140.0, true}},
      {70, "Soulful House", none, {70.0, 140.0, true}},
      {35, "", none, {140.0, 35.0, true}},
      // above the window: folded, slow genres do not matter
      {240, "Hip-Hop", none, {120.0, 240.0, true}},
      {1000, "", none, {125.0, 1000.0, true}},
      // short items are never folded
      {45, "", int64_t{30}, {45.0, none, false}},
      {45, "", int64_t{0}, {45.0, none, false}},
      {45, "", int64_t{60}, {90.0, 45.0, true}},
      // beyond reach of the fold
      {3, "", none, {3.0, none, false}},
      {5.49, "", none, {5.49, none, false}},
      {51300, "", none, {51300.0, none, false}},
      // not tempos
      {0, "", none, {none, none, false}},
      {-5, "", none, {none, none, false}},
      {none, "", none, {none, none, false}},
  };
  // Reading the table: 35 doubles twice to 140 and 1000 halves three times to 125, each keeping
  // the read value as bpm_alt and setting ambiguous. 3, 5.49 and 51300 are left alone, and 127.999
  // rounds to 128. Items of 30 or 0 seconds are not folded, while an item of 60 seconds is.
  for (const auto& c : cases)
    EXPECT_EQ(normalize_bpm(c.bpm, c.genre, c.duration), c.want)
        << "bpm " << c.bpm.value_or(-1) << " genre " << c.genre;
}

TEST(NormalizeBpm, PlausibleTempos) {
  const std::optional<double> none;
  const struct {
    std::optional<double> stored;
    std::optional<double> want;
  } cases[] = {
      {128.0, 128.0},
      {3.0, 3.0},
      {TEMPO_MAX, TEMPO_MAX},
      {TEMPO_MAX * 1.0001, none},
      {6e301, none},  // 60 / 1e-300: seconds per beat from a hostile file
      {std::numeric_limits<double>::infinity(), none},
      {std::numeric_limits<double>::quiet_NaN(), none},
      {0.0, none},
      {-120.0, none},
      {none, none},
  };
  // TEMPO_MAX itself passes and anything just above it fails. Infinity, NaN, zero and negative
  // values give nothing.
  for (const auto& c : cases)
    EXPECT_EQ(plausible_tempo(c.stored), c.want) << c.stored.value_or(-1);
}

TEST(NormalizeBpm, TextValues) {
  EXPECT_EQ(normalize_bpm("128"), (TempoTriple{128.0, std::nullopt, false}));
  // Text is trimmed before parsing. 63.995 is below the window and House keeps no slow reading, so
  // it doubles to 127.99, with the read value as the alternative.
  EXPECT_EQ(normalize_bpm(" 63.995 ", "House"), (TempoTriple{127.99, 63.99, true}));
  // Empty, non-numeric, non-finite and non-positive text all give an empty TempoTriple.
  for (const char* bad : {"abc", "", "nan", "inf", "-5", "0"})
    EXPECT_EQ(normalize_bpm(bad), TempoTriple{}) << bad;
}

TEST(Identity, MatchKeyAndTrackId) {
  // The worked example: " Nova  Drift" / "Low Tide" / 320 s hashes "nova drift␟low tide␟64".
  EXPECT_EQ(make_track_id(" Nova  Drift", "Low Tide", 320), "9ba4be9bb0165b4fe665632599ce8022");
  EXPECT_EQ(make_track_id("Nova Drift", "Low Tide", std::nullopt),
            "2bab931d5d807ebf7a7d863ceb7967c8");  // no length: the text ends with the separator
  EXPECT_EQ(make_track_id("Nova Drift", "Low Tide", 0),
            make_track_id("Nova Drift", "Low Tide", std::nullopt));
  // Lengths are bucketed in fives: 185 and 189 share bucket 37, 190 starts bucket 38, and the
  // worked text's 64 is 320 / 5. A length of 0 hashes like no length.
  EXPECT_EQ(make_track_id("a", "b", 185), make_track_id("a", "b", 189));
  EXPECT_NE(make_track_id("a", "b", 189), make_track_id("a", "b", 190));

  // The match key ignores case and surrounding or repeated spaces.
  EXPECT_EQ(make_match_key("Nova Drift", "Low Tide"),
            make_match_key("  nova   DRIFT ", "Low Tide"));
  EXPECT_EQ(make_track_id("Nova Drift", "Low Tide", 300),
            make_track_id("  nova   DRIFT ", "Low Tide", 300));
  // Precomposed and decomposed accents, ß and SS, case: one identity. Accents stay.
  EXPECT_EQ(make_match_key("Beyonc\u00E9", "STRASSE"), "b06a85eecdc900036aa1d15d1a719767");
  EXPECT_EQ(make_match_key("Beyonce\u0301", "Stra\u00DFe"), "b06a85eecdc900036aa1d15d1a719767");
  EXPECT_NE(make_match_key("Beyonce", "Strasse"), make_match_key("Beyonc\u00E9", "Strasse"));
  // Even empty artist and title give a full 32-character hash.
  EXPECT_EQ(make_match_key("", ""), "ffe679bb831c95b67dc17819c63c5090");
  EXPECT_EQ(make_match_key("x", "y").size(), 32u);
}

TEST(Identity, NormTextFoldsWhitespaceAndCase) {
  // Any Unicode whitespace, including no-break and em spaces, is trimmed and collapsed to one
  // ASCII space, and letters are lower-cased.
  EXPECT_EQ(detail::norm_text("\u00A0 A\u2003 B \t"), "a b");
  EXPECT_EQ(detail::norm_text("\uFB01ne"), "fine");  // compatibility ligature
  EXPECT_EQ(detail::norm_text(""), "");
}
