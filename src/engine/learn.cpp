/*
 * Turns two transition ends into keys for the learned rate maps and scores them. bpm_bucket and
 * key_move label the tempo and Camelot moves, and rates() looks those labels up together with the
 * genre pair and the candidate's own rate. risk_value and boost_value then compare the mean of the
 * rates found against the base rate. Both return 0 below MIN_SAMPLES. SetCurve::target_bpm
 * interpolates the ten-point tempo curve.
 */
#include "engine/learn.h"

#include <algorithm>
#include <cmath>

#include "platform/numtext.h"
#include "platform/unicode.h"

namespace tulvex::engine {

size_t bpm_bucket_index(std::optional<double> a, std::optional<double> b) {
  // A missing or zero tempo gives index 0 ("?"), which also keeps the division below from dividing
  // by zero.
  if (!a || !b || *a == 0 || *b == 0) return 0;
  // This is the percentage change relative to a. For example, a=120 and b=126 give d=5, so the
  // result is 4, "medium-up". Even indices are moves up and odd indices are moves down.
  const double d = (*b - *a) / *a * 100.0;
  const double m = std::fabs(d);
  if (m <= 1) return 1;
  const size_t down = d > 0 ? 0 : 1;
  if (m <= 3) return 2 + down;
  if (m <= 6) return 4 + down;
  if (m <= 12) return 6 + down;
  return 8 + down;
}

std::string bpm_bucket(std::optional<double> a, std::optional<double> b) {
  return std::string(BPM_BUCKETS[bpm_bucket_index(a, b)]);
}

namespace {

// One or two ASCII digits and "A" or "B", upper-cased; no range check, no trimming.
std::optional<Camelot> loose_code(std::string_view text) {
  if (text.size() < 2 || text.size() > 3) return std::nullopt;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  if (letter != 'A' && letter != 'B') return std::nullopt;
  int n = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return Camelot{n, letter};
}

std::optional<double> find_rate(const std::map<std::string, double>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::nullopt : std::optional<double>(it->second);
}

double mean_of(const RiskRates& r, bool with_track) {
  double sum = 0;
  int n = 0;
  for (const auto& v : {r.genre, r.bpm, r.key}) {
    if (v) sum += *v, ++n;
  }
  if (with_track && r.track) sum += *r.track, ++n;
  return n == 0 ? NAN : sum / n;
}

}  // namespace

std::string key_move(std::string_view a, std::string_view b) {
  const auto ka = loose_code(a);
  const auto kb = loose_code(b);
  if (!ka || !kb) return "?";
  // floor_mod keeps the step in 0..11. For example, 12A to 1A gives 1-12=-11, which becomes 1, so
  // the result is "+1".
  const int64_t step = platform::floor_mod(int64_t{kb->number - ka->number}, 12);
  if (ka->number == kb->number && ka->letter == kb->letter) return "same";
  if (ka->number == kb->number) return "relative";
  // "+1" needs the same letter, but "-1" below matches a step of 11 with either letter.
  if (ka->letter == kb->letter && step == 1) return "+1";
  if (step == 11) return "-1";
  if (step == 7) return "+7";
  if (step == 2 || step == 10) return "2-step";
  return "clash";
}

std::string Risk::genre_of(std::string_view genre) {
  return genre.empty() ? "?" : platform::unicode::to_lower(genre);
}

RiskRates Risk::rates(const TransitionEnd& current, const TransitionEnd& candidate) const {
  RiskRates r;
  r.genre = find_rate(by_genre_pair, genre_of(current.genre) + ">" + genre_of(candidate.genre));
  r.bpm = find_rate(by_bpm_move, bpm_bucket(current.bpm, candidate.bpm));
  r.key = find_rate(by_key_move, key_move(current.camelot, candidate.camelot));
  const auto track = find_rate(by_track, std::string(candidate.id_text));
  // A track rate at or below TRACK_PULL_RATE stays absent, so ordinary tracks never enter the
  // mean.
  if (track && *track > TRACK_PULL_RATE) r.track = track;
  return r;
}

// For example, base 0.2 and mean 0.35 give an excess of 0.15 and 0.15/0.2 = 0.75. The divisor of
// at least 0.15 keeps a tiny base from inflating small excesses.
double Risk::risk_value(const RiskRates& r) const {
  if (samples < MIN_SAMPLES) return 0.0;
  const double mean = mean_of(r, true);
  if (std::isnan(mean)) return 0.0;
  const double excess = std::max(0.0, mean - base);
  return std::min(1.0, excess / std::max(base, 0.15));
}

const char* Risk::risk_reason(const RiskRates& r) const {
  if (samples < MIN_SAMPLES || std::isnan(mean_of(r, true))) return "";
  if (r.genre && *r.genre > 1.6 * base && *r.genre >= USUALLY_PULLED)
    return "this genre jump usually gets pulled";
  if (r.track) return "you keep pulling this one early";
  return "";
}

// This mirrors risk_value with the deficit below base, and it leaves the track rate out of the
// mean.
double Risk::boost_value(const RiskRates& r) const {
  if (samples < MIN_SAMPLES) return 0.0;
  const double mean = mean_of(r, false);
  if (std::isnan(mean)) return 0.0;
  const double deficit = std::max(0.0, base - mean);
  return std::min(1.0, deficit / std::max(base, 0.15));
}

const char* Risk::boost_reason(const RiskRates& r) const {
  if (samples < MIN_SAMPLES || std::isnan(mean_of(r, false))) return "";
  if (r.genre && *r.genre < 0.4 * base) return "this genre jump usually gets kept";
  return "";
}

std::optional<double> SetCurve::target_bpm(double minutes) const {
  if (!usable()) return std::nullopt;
  // The set length is at least 20 minutes, and frac stays below 1, so i stays below 9. For
  // example, 45 minutes of 90 gives i=4.5, which averages points 4 and 5.
  const double frac = std::clamp(minutes / std::max(median_len_min, 20.0), 0.0, 0.999);
  const double i = 9 * frac;
  const auto lo = static_cast<size_t>(std::floor(i));
  const auto hi = std::min<size_t>(9, static_cast<size_t>(std::ceil(i)));
  const double w = i - static_cast<double>(lo);
  return points[lo] * (1 - w) + points[hi] * w;
}

}  // namespace tulvex::engine
