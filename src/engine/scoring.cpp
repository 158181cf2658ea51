/*
 * Scores one candidate track against the current one on separate scales: harmonic fit from Camelot
 * codes, tempo fit over several readings of the two tempos, freshness from an added date, novelty
 * from a play count, and genre words. parse_camelot feeds harmonic_score. tempo_score zeroes
 * absent tempos, picks the best pair in tempo_fit via the kTiers table, and names that pair in
 * tempo_reason. added_date chooses a believable date, which fresh_score and fresh_value then age
 * against now. The only shared state is the read-only filler word set.
 */
#include "engine/scoring.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "platform/numtext.h"
#include "platform/unicode.h"

namespace tulvex::engine {
namespace {

// One row per tier: the highest percentage difference it covers, the score for a same-octave pair,
// and the score for a double or half pair. Rows must ascend by limit, because tempo_tier takes the
// first row that fits.
struct Tier {
  double limit;
  double full;
  double octave;  // negative: no octave score at this tier
};
constexpr std::array<Tier, 5> kTiers = {{
    {2, 1.0, 0.55},
    {4, 0.85, 0.45},
    {6, 0.62, 0.35},
    {12, 0.34, 0.2},
    {18, 0.12, -1},
}};

const std::unordered_set<std::string_view>& genre_filler() {
  static const std::unordered_set<std::string_view> words = {
      "",        "and",     "edm",      "mix",        "bass",        "club",
      "dance",   "music",   "other",    "remix",      "vocal",       "vocals",
      "remixes", "various", "original", "electronic", "instrumental"};
  return words;
}

// Whole number, ties to even: 127.5 -> "128", 126.5 -> "126".
std::string whole(double x) {
  return platform::format_fixed(x, 0);
}
// The same with its sign: "+6", "-5", "+0".
std::string signed_whole(double x) {
  const std::string w = whole(x);
  return w.front() == '-' ? w : "+" + w;
}

}  // namespace

std::optional<Camelot> parse_camelot(std::string_view code) {
  const std::string text = platform::unicode::strip(code);
  // One or two digits plus a letter; leading zeros pass, so "08A" parses to 8 A.
  if (text.size() < 2 || text.size() > 3) return std::nullopt;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  if (letter != 'A' && letter != 'B') return std::nullopt;
  int number = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    number = number * 10 + (text[i] - '0');
  }
  if (number < 1 || number > 12) return std::nullopt;
  return Camelot{number, letter};
}

Scale harmonic_score(std::optional<Camelot> a, std::optional<Camelot> b) {
  if (!a || !b) return {0.35, ""};
  // Step from a to b in 0..11 around the wheel; a=12, b=1 gives -11 mod 12 = 1, a +1 move.
  const int64_t step = platform::floor_mod(int64_t{b->number - a->number}, 12);
  const bool same_letter = a->letter == b->letter;
  if (a->number == b->number && same_letter) return {1.0, "same key"};
  if (same_letter && step == 1) return {0.92, "+1 on the wheel"};
  if (same_letter && step == 11) return {0.92, "-1 on the wheel"};
  // Same number with a different letter, since the same-letter case returned above.
  if (a->number == b->number) return {0.85, "relative major/minor"};
  if (same_letter && step == 7) return {0.62, "energy boost (+7)"};
  if (same_letter && (step == 2 || step == 10)) return {0.45, "two steps out"};
  return {0.18, "key clash"};
}

Scale harmonic_score(std::string_view a, std::string_view b) {
  return harmonic_score(parse_camelot(a), parse_camelot(b));
}

std::optional<double> tempo_tier(double pct, bool full) {
  for (const Tier& t : kTiers) {
    // Takes the first tier whose limit is at least pct: pct 5 gives 0.62 full or 0.35 octave; pct
    // 15 gives 0.12 full but no octave score; above 18 gives nothing.
    if (pct <= t.limit) {
      const double s = full ? t.full : t.octave;
      if (s < 0) return std::nullopt;
      return s;
    }
  }
  return std::nullopt;
}

TempoFit tempo_fit(double a, double b, double a_alt, double b_alt) {
  TempoFit best;
  // A zero tempo means none: neutral 0.35 with kind kNone, so tempo_reason gives no text.
  if (a == 0 || b == 0) {
    best.score = 0.35;
    return best;
  }
  struct Pair {
    double x, y;
    bool full;
    TempoKind kind;
  };
  // Order matters. A later pair wins only with a strictly higher score, so ties keep the same
  // reading over an alternative one and double time over half time.
  const Pair pairs[] = {{a, b, true, TempoKind::kSame},
                        {a, b_alt, true, TempoKind::kAlternative},
                        {a_alt, b, true, TempoKind::kAlternative},
                        {2 * a, b, false, TempoKind::kDouble},
                        {0.5 * a, b, false, TempoKind::kHalf}};
  bool found = false;
  for (const Pair& p : pairs) {
    // Only a strictly higher score wins: nothing beats a full 1.0, and no octave reading
    // beats 0.55.
    if (found && (best.score >= 1.0 || (!p.full && best.score >= 0.55))) break;
    if (p.x == 0 || p.y == 0) continue;
    // Percentage relative to the current side. For a=128, b=125: 3/128*100 = 2.34, which falls in
    // the 4 tier for 0.85. For a=64, b=128 the double pair gives 0 and an octave score of 0.55.
    const double pct = std::fabs(p.y - p.x) / p.x * 100.0;
    const auto s = tempo_tier(pct, p.full);
    if (!s) continue;
    if (!found || *s > best.score) {
      best = {*s, p.kind, pct, p.y};
      found = true;
    }
  }
  // No pair within any tier gives score 0, which callers treat as no fit.
  if (!found) return {};
  return best;
}

std::string tempo_reason(const TempoFit& fit, double a, double b) {
  switch (fit.kind) {
    case TempoKind::kNone:
      return {};
    case TempoKind::kSame:
      // Beyond 4% the text shows the difference instead: a=120, b=127 (5.8%) gives "+7 BPM".
      if (fit.pct <= 4) return whole(b) + " BPM";
      return signed_whole(b - a) + " BPM";
    case TempoKind::kAlternative:
      return whole(fit.candidate) + " BPM (ambiguous read)";
    case TempoKind::kDouble:
      return "double-time";
    case TempoKind::kHalf:
      return "half-time";
  }
  return {};
}

Scale tempo_score(std::optional<double> a, std::optional<double> b, std::optional<double> a_alt,
                  std::optional<double> b_alt) {
  const double av = a.value_or(0.0);
  const double bv = b.value_or(0.0);
  const TempoFit fit = tempo_fit(av, bv, a_alt.value_or(0.0), b_alt.value_or(0.0));
  return {fit.score, tempo_reason(fit, av, bv)};
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<double> added_date(std::optional<double> file_added, std::optional<double> first_seen,
                                 std::optional<double> baseline, std::optional<double> now) {
  const double t = now.value_or(now_seconds());
  const auto believed = [t](std::optional<double> d) {
    // A date is believed only if it is after EARLIEST_DATE and less than one day past now.
    return d && *d > EARLIEST_DATE && *d < t + 86400;
  };
  if (believed(file_added)) {
    // With both believed, the earlier one wins.
    if (believed(first_seen) && *first_seen < *file_added) return first_seen;
    return file_added;
  }
  // Without a believed file date, a first-seen date counts only if it is more than
  // BASELINE_SLACK_S after the baseline; with no baseline, the result is absent.
  if (believed(first_seen) && baseline && *first_seen > *baseline + BASELINE_SLACK_S)
    return first_seen;
  return std::nullopt;
}

namespace {
// Days since the file was added, raised to 0; absent when it is not fresh at all.
std::optional<double> fresh_days(std::optional<double> added_at, double now) {
  if (!added_at || *added_at == 0) return std::nullopt;
  const double days = (now - *added_at) / 86400.0;
  // Up to one day in the future counts as today. Example: 10 days ago gives 1 - 10/30 = 0.67.
  if (days < -1 || days >= FRESH_DAYS) return std::nullopt;
  return std::max(days, 0.0);
}
}  // namespace

double fresh_value(std::optional<double> added_at, double now) {
  const auto days = fresh_days(added_at, now);
  return days ? 1.0 - *days / FRESH_DAYS : 0.0;
}

Scale fresh_score(std::optional<double> added_at, std::optional<double> now) {
  const double t = now.value_or(now_seconds());
  const auto d = fresh_days(added_at, t);
  if (!d) return {0.0, ""};
  const double v = 1.0 - *d / FRESH_DAYS;
  // Whole days, rounded down: 1.9 days reads "added yesterday".
  const auto days = static_cast<int64_t>(std::floor(*d));
  if (days == 0) return {v, "added today"};
  if (days == 1) return {v, "added yesterday"};
  return {v, "added " + std::to_string(days) + " days ago"};
}

double novelty_value(int64_t play_count) {
  // Four classes: 0 or fewer plays, 1-2, 3-5, and 6 or more.
  if (play_count <= 0) return 1.0;
  if (play_count <= 2) return 0.4;
  if (play_count <= 5) return 0.24;
  return 0.12;
}

Scale novelty_score(int64_t play_count) {
  if (play_count <= 0) return {1.0, "never played"};
  return {novelty_value(play_count), "played " + std::to_string(play_count) + "x"};
}

std::set<std::string> genre_words(std::string_view genre) {
  std::set<std::string> words;
  std::string cur;
  const auto flush = [&] {
    if (genre_filler().count(cur) == 0) words.insert(cur);
    cur.clear();
  };
  bool in_word = false;
  // Only ASCII a-z build words; any other byte ends one. "tech house / edm" gives {tech, house},
  // since "edm" is filler.
  for (char c : genre) {
    if (c >= 'a' && c <= 'z') {
      cur.push_back(c);
      in_word = true;
    } else if (in_word) {
      flush();
      in_word = false;
    }
  }
  if (in_word) flush();
  return words;
}

}  // namespace tulvex::engine
