/*
 * Number formatting, strict number parsing, code-point text helpers and calendar conversion, all
 * without shared state. Decimal output goes through std::to_chars, so rounding follows the exact
 * binary value; round_to and whole_percent are built on format_fixed. The parsers check the
 * grammar by hand first and only then hand the digits to std::from_chars. The code-point helpers
 * decode through the unicode module and encode back. Times with a zone are computed directly from
 * the calendar, while times without a zone go through the C library's local-time rules.
 */
#include "platform/numtext.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/unicode.h"

namespace tulvex::platform {

// fmod keeps the sign of a, so a nonzero remainder whose sign differs from n is moved by n:
// floor_mod(-1.5, 4) has fmod -1.5, which becomes 2.5.
double floor_mod(double a, double n) {
  const double r = std::fmod(a, n);
  return (r != 0.0 && ((r < 0) != (n < 0))) ? r + n : r;
}

std::string format_fixed(double x, int decimals) {
  // to_chars with a precision rounds the exact binary value correctly, ties to even, exactly
  // as printf's "%.*f" does, without printf's cost; like printf, a negative count means 6.
  const int places = decimals < 0 ? 6 : decimals;
  // This covers most values; fixed form of a huge double with many decimals makes to_chars fail
  // with value_too_large, which sends the call to the heap buffer below.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, places);
  if (res.ec == std::errc()) return std::string(buf, res.ptr);
  // Many decimals: the largest double has 309 digits before the point, plus sign and point.
  std::string big(static_cast<size_t>(places) + 320, '\0');
  const auto wide =
      std::to_chars(big.data(), big.data() + big.size(), x, std::chars_format::fixed, places);
  // If even the large buffer fails, the result is an empty string.
  big.resize(wide.ec == std::errc() ? static_cast<size_t>(wide.ptr - big.data()) : 0);
  return big;
}

// Rounds through the decimal text, so the result is the double nearest the correctly rounded
// decimal: 2.675 with 2 decimals gives "2.67", then 2.67.
double round_to(double x, int decimals) {
  // NaN and infinities are returned unchanged rather than formatted.
  if (!std::isfinite(x)) return x;
  const std::string s = format_fixed(x, decimals);
  double out = 0.0;
  const char* first = s.data();
  // The parse result is not checked; an empty text from format_fixed leaves out at 0.0.
  std::from_chars(first, first + s.size(), out);
  return out;
}

int64_t round_half_even(double x) {
  // nearbyint rounds in the current rounding mode, which is ties to even by default: 2.5 gives 2,
  // 3.5 gives 4.
  return static_cast<int64_t>(std::nearbyint(x));
}

std::string whole_percent(double ratio) {
  // 0.125 becomes 12.5, which rounds to even as "12"; a negative ratio keeps its "-".
  return format_fixed(ratio * 100.0, 0);
}

std::string with_thousands(int64_t n) {
  const bool negative = n < 0;
  // Work on the magnitude as unsigned so that the smallest int64 does not overflow.
  uint64_t mag = negative ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(mag);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 2);
  if (negative) out.push_back('-');
  for (size_t i = 0; i < digits.size(); ++i) {
    const size_t left = digits.size() - i;  // digits from here to the end
    // A comma goes before each digit whose count of remaining digits is a multiple of three: for
    // "1234567", at i=1 (6 left) and i=4 (3 left), giving "1,234,567".
    if (i != 0 && left % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out the way a person reads floats.
  char buf[64];
  // Without a precision, to_chars gives the shortest round-trip digits in scientific form, such as
  // "1.5e+02", which this code then relays out.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const size_t epos = sci.find('e');
  const int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  // Mantissa digits without the point: "1.5e+02" gives "15" with exp 2.
  for (size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) about "-" + text.
  std::string out;
  if (negative) out.push_back('-');
  // Positional form for exponents -4 to 15; beyond that, exponent form.
  if (exp >= -4 && exp < 16) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      // 0.00015 is "1.5e-04": point -3 gives "0." plus "000" plus "15".
      out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
    } else if (static_cast<size_t>(point) >= digits.size()) {
      // 150 has digits "15" and point 3: one zero is added, then ".0", giving "150.0".
      out.append(digits).append(static_cast<size_t>(point) - digits.size(), '0').append(".0");
    } else {
      out.append(digits, 0, static_cast<size_t>(point))
          .append(1, '.')
          .append(digits, static_cast<size_t>(point), std::string::npos);
    }
  } else {
    // 1e16 has digits "1" and exp 16, giving "1e+16"; the exponent is padded to two digits, so
    // 1e-5 gives "1e-05".
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(1, '.').append(digits, 1, std::string::npos);
    const int magnitude = exp < 0 ? -exp : exp;  // at most 324
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
  }
  return out;
}

namespace {

// The text without surrounding whitespace, as bytes; only ASCII-compatible checks follow, so
// any non-ASCII byte left inside makes the parse fail.
std::string_view trim_blanks(std::string_view text, std::string& storage) {
  // The returned view points into storage, so callers keep storage alive for as long as they use
  // it.
  storage = unicode::strip(text);
  return storage;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  std::string storage;
  std::string_view s = trim_blanks(text, storage);
  size_t i = 0;
  bool negative = false;
  // The sign is taken here because from_chars rejects a leading '+'; it is applied to the value at
  // the end.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t body = i;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++frac_digits;
  }
  // The mantissa needs at least one digit: ".5" and "5." pass, while "." and "e5" fail.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++exp_digits;
    // "1e" and "1e+" fail.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, including inner blanks or non-ASCII bytes, rejects the whole text.
  if (i != s.size()) return std::nullopt;
  double value = 0.0;
  const auto res = std::from_chars(s.data() + body, s.data() + s.size(), value);
  // On overflow, the sign of the exponent decides the result: "1e999" reads as infinity, "1e-999"
  // as 0.0.
  if (res.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as a float conversion does.
    const bool big =
        s.find_first_of("eE") == std::string_view::npos || s[s.find_first_of("eE") + 1] != '-';
    value = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  // Negation comes after the conversion, so "-0" yields -0.0.
  return negative ? -value : value;
}

std::optional<int64_t> parse_int(std::string_view text) {
  std::string storage;
  std::string_view s = trim_blanks(text, storage);
  size_t i = 0;
  // from_chars accepts '-' but not '+', so a plus is skipped by hand.
  if (i < s.size() && s[i] == '+') ++i;
  // An empty text or a lone "+" is not a number.
  if (i == s.size()) return std::nullopt;
  int64_t value = 0;
  const auto res = std::from_chars(s.data() + i, s.data() + s.size(), value);
  // The whole remainder must be consumed; a value beyond int64 fails with result_out_of_range and
  // is rejected.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (s[i] == '-' && i > 0) return std::nullopt;  // "+-5"
  return value;
}

std::string percent_decode(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as is: "%zz" and a trailing "%4" stay
    // literal.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Decoded bytes need not form UTF-8, so the result is passed through sanitize.
  return unicode::sanitize(out);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // With an empty `from` the loop never runs and the text comes back unchanged. The search resumes
  // after each replacement, so matches do not overlap: "aaa" with "aa" to "b" gives "ba".
  for (size_t hit = text.find(from); !from.empty() && hit != std::string_view::npos;
       hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

size_t cp_length(std::string_view text) {
  return unicode::decode(text).size();
}

std::string cp_slice(std::string_view text, size_t start, size_t count) {
  const auto cps = unicode::decode(text);
  // A start at or past the last code point gives an empty string.
  if (start >= cps.size()) return {};
  // npos means up to the end; otherwise the end is clamped to the length.
  const size_t end = count == std::string::npos ? cps.size() : std::min(cps.size(), start + count);
  std::string out;
  for (size_t i = start; i < end; ++i)
    unicode::append_utf8(out, cps[i]);
  return out;
}

std::string cp_truncate(std::string_view text, size_t n) {
  return cp_slice(text, 0, n);
}

std::string cp_pad_right(std::string_view text, size_t width) {
  // Padding is width minus the code-point length; a text already wider is returned whole, never
  // cut.
  const size_t len = cp_length(text);
  std::string out = unicode::sanitize(text);
  if (len < width) out.append(width - len, ' ');
  return out;
}

std::string cp_pad_left(std::string_view text, size_t width) {
  const size_t len = cp_length(text);
  std::string out = unicode::sanitize(text);
  if (len < width) out.insert(0, width - len, ' ');
  return out;
}

}  // namespace tulvex::platform

#include <ctime>

namespace tulvex::platform {

std::string local_time(double t, const char* format) {
  // About 3,000 years either side of 1970: wider than any date a file or a DJ program
  // records, narrow enough for every time_t and calendar.
  constexpr double kWidest = 1e11;
  if (!std::isfinite(t) || t < -kWidest || t > kWidest) return "?";
  // floor moves a fraction to the earlier second: -0.5 becomes -1, not 0.
  const auto secs = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
#if defined(_WIN32)
  if (localtime_s(&tm, &secs) != 0) return "?";
#else
  if (localtime_r(&secs, &tm) == nullptr) return "?";
#endif
  char buf[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which yields an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counting from March puts January and February in the previous year, so a leap day falls at the
  // end of its year. Worked example: 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080,
  // and 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Floor division by 400 for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A fixed number of ASCII digits at `pos`, advancing it.
std::optional<int> digits(std::string_view s, size_t& pos, size_t count) {
  // The bounds are checked before any byte is read; on failure pos is left unchanged.
  if (pos + count > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += count;
  return v;
}

bool take(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::optional<double> parse_datetime(std::string_view text) {
  std::string storage;
  const std::string_view s = trim_blanks(text, storage);
  size_t pos = 0;
  const auto year = digits(s, pos, 4);
  if (!year || !take(s, pos, '-')) return std::nullopt;
  const auto month = digits(s, pos, 2);
  if (!month || !take(s, pos, '-')) return std::nullopt;
  const auto day = digits(s, pos, 2);
  if (!day || !(take(s, pos, ' ') || take(s, pos, 'T'))) return std::nullopt;
  const auto hour = digits(s, pos, 2);
  if (!hour || !take(s, pos, ':')) return std::nullopt;
  const auto minute = digits(s, pos, 2);
  if (!minute || !take(s, pos, ':')) return std::nullopt;
  const auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  // This is only a per-month maximum, with 29 for February in every year. A second of 60 is
  // accepted and carries into the next minute.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 || *day > kMonthDays[*month - 1] || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  double fraction = 0;
  if (take(s, pos, '.')) {
    double scale = 0.1;
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // An optional blank before the zone allows "... +00:00".
  take(s, pos, ' ');
  std::optional<int64_t> offset_s;  // east of UTC
  if (take(s, pos, 'Z')) {
    offset_s = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(s, pos, 2);
    if (!oh) return std::nullopt;
    // The colon is optional, so "+0100" and "+01:00" read the same.
    take(s, pos, ':');
    const auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_s = sign * (*oh * 3600 + *om * 60);
  }
  if (pos != s.size()) return std::nullopt;

  if (offset_s) {
    const int64_t days = days_from_civil(*year, *month, *day);
    // The offset is east of UTC, so it is subtracted: 12:00 at +01:00 gives 11:00 UTC.
    const int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset_s;
    return static_cast<double>(secs) + fraction;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  tm.tm_isdst = -1;  // the zone's rules decide whether summer time applies
  const std::time_t t = std::mktime(&tm);
  // mktime also returns -1 for the valid local time 1969-12-31 23:59:59; after normalisation,
  // December 1969 is let through.
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11))
    return std::nullopt;
  // The fraction is added after mktime, which handles whole seconds only.
  return static_cast<double>(t) + fraction;
}

}  // namespace tulvex::platform
