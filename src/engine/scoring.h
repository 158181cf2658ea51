// The scales a candidate next track is rated on against the current one, each in [0, 1] with
// a short reason the DJ sees: harmonic fit on the Camelot wheel, tempo fit with double and
// half time, novelty, freshness, and the word sets genres are compared by. Also every tuning
// constant of the suggestion engine, in one place.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tulvex::engine {

// Weights of the total score (the six main ones add up to 0.98; the total is not normalised).
inline constexpr double W_NOVELTY = 0.22;
inline constexpr double W_HARMONIC = 0.33;
inline constexpr double W_TEMPO = 0.16;
inline constexpr double W_GENRE = 0.09;
inline constexpr double W_TRUST = 0.12;
inline constexpr double W_FRESH = 0.06;
inline constexpr double W_RISK = 0.14;
inline constexpr double W_BOOST = 0.08;
inline constexpr double W_CURVE = 0.1;
// Crate trust.
inline constexpr int64_t TRUST_TIGHT = 60;
inline constexpr int64_t TRUST_LOOSE = 500;
inline constexpr double TRUST_FLOOR = 0.25;
inline constexpr int64_t DUMP_CRATE_MIN = 1000;
inline constexpr std::array<std::string_view, 3> AUTO_CRATE_PATTERNS = {"lexicon", "smartlist",
                                                                        R"(^\s*$)"};
// Set shape.
inline constexpr double GENRE_CLASH_PENALTY = 0.22;
inline constexpr int MONOTONY_AFTER = 3;
inline constexpr double MONOTONY_PENALTY = 0.18;
inline constexpr double MOMENTUM_BONUS = 0.06;
// Controls.
inline constexpr int LEAN_RANGE = 2;
inline constexpr double LEAN_NOVELTY = 0.5;
inline constexpr double LEAN_TRUST = 0.25;
inline constexpr double LEAN_FAMILIAR = 0.06;
inline constexpr double LIFT_KEY_UP = 0.06;
inline constexpr double LIFT_KEY_DOWN = 0.04;
inline constexpr double LIFT_BPM_UP = 0.04;
inline constexpr double LIFT_BPM_DOWN = 0.03;
// Special places.
inline constexpr int GOTO_COUNT = 1;
inline constexpr int64_t GOTO_MIN_PLAYS = 3;
inline constexpr double GOTO_MAX_PULL_RATE = 0.6;
inline constexpr double GOTO_MIN_HARMONIC = 0.85;
inline constexpr double GOTO_MIN_TEMPO = 0.62;
inline constexpr size_t WILDCARD_RANGE = 250;
inline constexpr int FRESH_DAYS = 30;
inline constexpr int FRESH_SLOT = 1;
inline constexpr double FRESH_MIN_HARMONIC = 0.85;
inline constexpr double FRESH_MIN_TEMPO = 0.62;
// Session.
inline constexpr double NEW_NIGHT_GAP_S = 21600;
inline constexpr double NEW_SET_GAP_S = 2700;
inline constexpr double BASELINE_SLACK_S = 86400;
inline constexpr double EARLIEST_DATE = 946684800;  // 2000-01-01: earlier dates are not believed

// A scale value and its reason ("" when there is none).
struct Scale {
  double value = 0.0;
  std::string reason;
  friend bool operator==(const Scale&, const Scale&) = default;
};

struct Camelot {
  int number;   // 1..12
  char letter;  // 'A' or 'B'
  friend bool operator==(const Camelot&, const Camelot&) = default;
};

// "8a", " 12B " -> (number, letter); anything else absent.
std::optional<Camelot> parse_camelot(std::string_view code);
// Harmonic fit of candidate code b after current code a.
Scale harmonic_score(std::string_view a, std::string_view b);
Scale harmonic_score(std::optional<Camelot> a, std::optional<Camelot> b);

// Tier score of a percentage difference, full or octave family; absent beyond the last tier.
std::optional<double> tempo_tier(double pct, bool full);
// Tempo fit of candidate tempo b after current tempo a (0 or absent means no tempo).
Scale tempo_score(std::optional<double> a, std::optional<double> b,
                  std::optional<double> a_alt = std::nullopt,
                  std::optional<double> b_alt = std::nullopt);

// How a tempo score was won; the reason text follows from it.
enum class TempoKind : uint8_t { kNone, kSame, kAlternative, kDouble, kHalf };
struct TempoFit {
  double score = 0.0;
  TempoKind kind = TempoKind::kNone;
  double pct = 0.0;        // of the winning pair
  double candidate = 0.0;  // the candidate-side tempo of the winning pair
};
// The numbers of tempo_score without its text; 0 for a and b means absent.
TempoFit tempo_fit(double a, double b, double a_alt, double b_alt);
std::string tempo_reason(const TempoFit& fit, double a, double b);

// When the file came into the library, from its file date and first-seen date.
std::optional<double> added_date(std::optional<double> file_added,
                                 std::optional<double> first_seen = std::nullopt,
                                 std::optional<double> baseline = std::nullopt,
                                 std::optional<double> now = std::nullopt);
Scale fresh_score(std::optional<double> added_at, std::optional<double> now = std::nullopt);
// The score of fresh_score alone; `now` required.
double fresh_value(std::optional<double> added_at, double now);
Scale novelty_score(int64_t play_count);
double novelty_value(int64_t play_count);

// Words of an already lower-cased genre: runs of a-z, without filler words.
std::set<std::string> genre_words(std::string_view genre);

// Seconds since the epoch, now.
double now_seconds();

}  // namespace tulvex::engine
