/*
 * Reduces key spellings to Camelot codes, folds tempos into a window, and hashes normalised
 * artist, title and length into identity strings. normalize_key cleans the text and then tries a
 * fixed sequence of readings: Camelot, Open Key, minor with a suffix, bare minor, major with a
 * suffix, bare major. It returns at the first reading that matches, using the spelling tables
 * through lookup. normalize_bpm doubles or halves tempos that fall outside the window, and
 * is_slow_genre decides which reading leads. The identity functions all pass artist and title
 * through norm_text and join the parts with a 0x1F separator before hashing, so make_identity
 * yields the same strings as make_match_key and make_track_id.
 */
#include "trackmodel/normalize.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <vector>

#include "platform/digest.h"
#include "platform/numtext.h"
#include "platform/unicode.h"

namespace tulvex::trackmodel {
namespace {

namespace uc = platform::unicode;

// One spelling with its Camelot code. Enharmonic spellings share a code: "g#m" and "abm" both give
// "1A".
struct KeySpelling {
  std::string_view spelling;
  std::string_view code;
};

// Every spelling we know, lower case; minor ones carry their trailing "m".
constexpr std::array<KeySpelling, 17> kMinor = {{
    {"abm", "1A"},
    {"g#m", "1A"},
    {"ebm", "2A"},
    {"d#m", "2A"},
    {"bbm", "3A"},
    {"a#m", "3A"},
    {"fm", "4A"},
    {"cm", "5A"},
    {"gm", "6A"},
    {"dm", "7A"},
    {"am", "8A"},
    {"em", "9A"},
    {"bm", "10A"},
    {"f#m", "11A"},
    {"gbm", "11A"},
    {"dbm", "12A"},
    {"c#m", "12A"},
}};
// Major spellings carry no suffix. "e" sits apart in kMajorE and is checked after this table.
constexpr std::array<KeySpelling, 17> kMajor = {{
    {"b", "1B"},
    {"cb", "1B"},
    {"f#", "2B"},
    {"gb", "2B"},
    {"db", "3B"},
    {"c#", "3B"},
    {"ab", "4B"},
    {"g#", "4B"},
    {"eb", "5B"},
    {"d#", "5B"},
    {"bb", "6B"},
    {"a#", "6B"},
    {"f", "7B"},
    {"c", "8B"},
    {"g", "9B"},
    {"d", "10B"},
    {"a", "11B"},
}};
constexpr KeySpelling kMajorE = {"e", "12B"};

// An exact, case-sensitive linear match, so `text` must already be lower case. Minor lookups need
// the trailing "m" inside `text`; major lookups take none.
std::optional<std::string> lookup(std::string_view text, bool minor) {
  if (minor) {
    for (const auto& k : kMinor)
      if (k.spelling == text) return std::string(k.code);
    return std::nullopt;
  }
  for (const auto& k : kMajor)
    if (k.spelling == text) return std::string(k.code);
  if (text == kMajorE.spelling) return std::string(kMajorE.code);
  return std::nullopt;
}

// "NN<ws>*L": one or two decimal digits, optional whitespace, then one letter out of
// `letters` (either case). Gives the number and the lower-case letter.
struct NumberLetter {
  int number;
  char32_t letter;
};
std::optional<NumberLetter> number_letter(const std::vector<char32_t>& cps,
                                          std::u32string_view letters) {
  size_t i = 0;
  int number = 0;
  // At most two digits are read. In "123A" the number becomes 12, and "3A" is left over, which
  // fails the single-letter test below.
  while (i < cps.size() && i < 2) {
    const auto d = uc::decimal_value(cps[i]);
    if (!d) break;
    number = number * 10 + *d;
    ++i;
  }
  if (i == 0) return std::nullopt;
  while (i < cps.size() && uc::is_space(cps[i]))
    ++i;
  // Exactly one code point must remain after the digits and spaces. "8" alone fails, and so does
  // "8Ab".
  if (i + 1 != cps.size()) return std::nullopt;
  // Only ASCII is lower-cased. Any other code point is kept as it is and so can never match the
  // ASCII letters.
  const char32_t letter =
      cps[i] < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(cps[i]))) : cps[i];
  if (letters.find(letter) == std::u32string_view::npos) return std::nullopt;
  return NumberLetter{number, letter};
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using platform::replace_all;

constexpr std::array<std::string_view, 22> kSlowGenres = {
    "hip hop", "hip-hop",   "hiphop",  "rap",   "r&b",       "rnb",      "soul",     "reggae",
    "dub",     "downtempo", "ambient", "lo-fi", "lofi",      "trip hop", "trip-hop", "jazz",
    "blues",   "gospel",    "country", "folk",  "classical", "spoken",
};

// Returns 32 hex digits computed from the SHA-256 digest of `text`.
std::string hash32(const std::string& text) {
  return platform::sha256_hex(text, 32);
}

}  // namespace

std::optional<std::string> normalize_key(std::string_view raw) {
  // 1. Trim; nothing left means no key.
  std::string text = uc::strip(raw);
  if (text.empty()) return std::nullopt;
  // 2. Musical sharp, flat and minus signs to their ASCII stand-ins.
  text = replace_all(std::move(text), "\u266F", "#");
  text = replace_all(std::move(text), "\u266D", "b");
  text = replace_all(std::move(text), "\u2212", "-");
  // 3. Full-width digits and letters become ASCII.
  text = uc::nfkc(text);
  // 4. No spaces anywhere.
  std::erase(text, ' ');
  // Decoding to code points lets number_letter test digits and letters one code point at a time
  // rather than one byte at a time.
  const auto cps = uc::decode(text);

  // 5. Camelot "8A" / "01a".
  if (auto nl = number_letter(cps, U"ab")) {
    // An out-of-range number ends the search at once: "13A" gives no key instead of going on to
    // the spelling steps.
    if (nl->number < 1 || nl->number > 12) return std::nullopt;
    return std::to_string(nl->number) + (nl->letter == U'a' ? "A" : "B");
  }
  // 6. Open Key "1m" / "12d": minor m, major d, seven steps round the wheel.
  if (auto nl = number_letter(cps, U"md")) {
    if (nl->number < 1 || nl->number > 12) return std::nullopt;
    // Worked values: "1m" gives (1+6)%12+1 = 8, so "8A"; "6d" gives (6+6)%12+1 = 1, so "1B".
    const int wheel = (nl->number + 6) % 12 + 1;
    return std::to_string(wheel) + (nl->letter == U'm' ? "A" : "B");
  }
  // 7. Minor with a suffix: the first suffix that fits decides.
  const std::string lower = uc::to_lower(text);
  // Longer suffixes are tried first, and the break stops a shorter one once any suffix fits.
  // "aminor" loses "minor" to leave "a"; the minor lookup of "a" fails, and "am" then gives "8A".
  // In "ebm" only "m" fits; "eb" fails, and "ebm" gives "2A". A lone "m" skips all of them because
  // of the size test.
  for (std::string_view suffix : {"minor", "min", "m"}) {
    if (ends_with(lower, suffix) && lower.size() > suffix.size()) {
      const std::string root = lower.substr(0, lower.size() - suffix.size());
      if (auto code = lookup(root, true)) return code;
      if (auto code = lookup(root + "m", true)) return code;
      break;
    }
  }
  // 8. The whole text a minor spelling.
  if (auto code = lookup(lower, true)) return code;
  // 9. Major with a suffix.
  for (std::string_view suffix : {"major", "maj"}) {
    if (ends_with(lower, suffix) && lower.size() > suffix.size()) {
      // "cmaj" is cut to "c", which gives "8B".
      if (auto code = lookup(lower.substr(0, lower.size() - suffix.size()), false)) return code;
    }
  }
  // 10. The whole text a major spelling.
  return lookup(lower, false);
}

TempoTriple normalize_bpm(std::optional<double> bpm, std::string_view genre,
                          std::optional<int64_t> duration_s, double low, double high) {
  // An absent, NaN, infinite, zero or negative tempo gives the all-empty triple.
  if (!bpm || !std::isfinite(*bpm) || *bpm <= 0) return {};
  const double b = *bpm;
  const auto r2 = [](double x) { return platform::round_to(x, 2); };
  // Short items keep their rounded stored tempo even outside the window. An absent duration does
  // not count as short.
  if (duration_s && *duration_s < MIN_TRACK_SECONDS) return {r2(b), std::nullopt, false};
  if (low <= b && b <= high) {
    std::optional<double> alt;
    // With the default window 88..200: 90 ≤ 100 gives the alternative 180; 180 ≥ 176 gives 90; 120
    // meets neither test and gets no alternative.
    if (b <= high / 2) {
      alt = r2(b * 2);
    } else if (b >= low * 2) {
      alt = r2(b / 2);
    }
    return {r2(b), alt, false};
  }
  double folded = b;
  int steps = 0;
  // At most four doublings. 60 reaches 120 after one; 5 reaches only 80 after four and stays
  // outside the window.
  while (folded < low && steps < 4) {
    folded *= 2;
    ++steps;
  }
  // The halving loop shares the step counter, so a tempo above the window gets up to eight
  // halvings: 51200 becomes 200. 400 becomes 200 and lands inside, because the upper bound is
  // inclusive.
  while (folded > high && steps < 8) {
    folded /= 2;
    ++steps;
  }
  if (low <= folded && folded <= high) {
    // A slow genre below the window keeps its stored reading first: 60 in "Hip Hop" gives {60,
    // 120, true}, and any other genre gives {120, 60, true}.
    if (b < low && detail::is_slow_genre(genre)) return {r2(b), r2(folded), true};
    return {r2(folded), r2(b), true};
  }
  // When no fold lands in the window, the result is the stored tempo rounded, with no alternative
  // and not flagged.
  return {r2(b), std::nullopt, false};
}

TempoTriple normalize_bpm(std::string_view bpm_text, std::string_view genre,
                          std::optional<int64_t> duration_s, double low, double high) {
  return normalize_bpm(platform::parse_number(bpm_text), genre, duration_s, low, high);
}

std::string make_match_key(std::string_view artist, std::string_view title) {
  return hash32(detail::norm_text(artist) + '\x1f' + detail::norm_text(title));
}

std::string make_track_id(std::string_view artist, std::string_view title,
                          std::optional<int64_t> duration_s) {
  std::string bucket;
  // 303 s gives floor_div(303, 5) = 60, while 298 s gives 59. A duration of 0 and an absent
  // duration both leave the bucket empty and so share an id. The separator before the bucket is
  // appended either way.
  if (duration_s && *duration_s != 0)
    bucket = std::to_string(platform::floor_div(*duration_s, DURATION_BUCKET_S));
  return hash32(detail::norm_text(artist) + '\x1f' + detail::norm_text(title) + '\x1f' + bucket);
}

Identity make_identity(std::string_view artist, std::string_view title,
                       std::optional<int64_t> duration_s) {
  std::string text = detail::norm_text(artist) + '\x1f' + detail::norm_text(title);
  Identity id;
  // The match key is hashed before the separator and bucket are appended, so it equals
  // make_match_key's result, and the track id equals make_track_id's.
  id.match_key = hash32(text);
  text += '\x1f';
  if (duration_s && *duration_s != 0)
    text += std::to_string(platform::floor_div(*duration_s, DURATION_BUCKET_S));
  id.track_id = hash32(text);
  return id;
}

namespace detail {

std::string norm_text(std::string_view text) {
  if (text.empty()) return {};
  // Any byte at 0x80 or above sends the text to the full Unicode path below.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Plain ASCII is already in NFKD and folds to lower case: one pass does it all.
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (char c : text) {
      if (uc::is_space(static_cast<char32_t>(c))) {
        // The flag is set only once output has begun, and a space is emitted only before the next
        // non-space character. Leading and trailing whitespace therefore drop, and inner runs
        // become one space: "  The\tBeat " gives "the beat".
        space = !out.empty();
        continue;
      }
      if (space) out.push_back(' ');
      space = false;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
  }
  // Non-ASCII text is decomposed with NFKD, case-folded, then whitespace-collapsed.
  return uc::collapse_whitespace(uc::casefold(uc::nfkd(text)));
}

bool is_slow_genre(std::string_view genre) {
  if (genre.empty()) return false;
  // "Deep Soulful House" lower-cases to a text containing "soul", so it counts as slow.
  const std::string lower = uc::to_lower(genre);
  for (std::string_view slow : kSlowGenres)
    if (lower.find(slow) != std::string::npos) return true;
  return false;
}

}  // namespace detail
}  // namespace tulvex::trackmodel
