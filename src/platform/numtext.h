// Number and text helpers with the exact behaviour the product's texts need: floor modulo,
// correctly rounded decimals (ties to even), thousands separators, the shortest float text,
// strict number parsing, and lengths, slices and padding counted in code points.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvex::platform {

// a mod n with the result in 0..n-1 (n > 0), also for negative a.
constexpr int64_t floor_mod(int64_t a, int64_t n) {
  return ((a % n) + n) % n;
}
double floor_mod(double a, double n);
// a / n rounded toward minus infinity (n > 0).
constexpr int64_t floor_div(int64_t a, int64_t n) {
  return a / n - ((a % n != 0) && ((a < 0) != (n < 0)) ? 1 : 0);
}

// x written with `decimals` digits after the point, the exact binary value correctly rounded,
// ties to even ("%.2f": 2.675 -> "2.67", 0.125 -> "0.12").
std::string format_fixed(double x, int decimals);
// The double nearest to format_fixed(x, decimals).
double round_to(double x, int decimals);
// Whole number nearest to x, ties to even.
int64_t round_half_even(double x);
// ratio as a whole percentage without the sign: 0.125 -> "12".
std::string whole_percent(double ratio);

// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string with_thousands(int64_t n);

// The shortest text that reads back as the same double, with ".0" when it has no fraction;
// exponent form below 1e-4 and from 1e16 ("1e+16"), "nan", "inf", "-inf".
std::string float_text(double x);

// A plain decimal literal: optional blanks, optional sign, digits with an optional point and
// fraction, optional exponent, optional blanks. NaN, infinities, hex and "1_000" are not
// numbers.
std::optional<double> parse_number(std::string_view text);
// An optional sign and decimal digits, with optional surrounding blanks.
std::optional<int64_t> parse_int(std::string_view text);

// "%41" escapes decoded, as in a file URL; bytes that do not form UTF-8 read as U+FFFD.
std::string percent_decode(std::string_view text);

// Every occurrence of `from` (non-empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Text measured in Unicode code points.
size_t cp_length(std::string_view text);
// The first n code points (never cuts inside a UTF-8 sequence).
std::string cp_truncate(std::string_view text, size_t n);
// Code points [start, start + count) of the text.
std::string cp_slice(std::string_view text, size_t start, size_t count = std::string::npos);
// Padded with spaces to `width` code points (on the right, or on the left).
std::string cp_pad_right(std::string_view text, size_t width);
std::string cp_pad_left(std::string_view text, size_t width);

}  // namespace tulvex::platform

namespace tulvex::platform {

// A time (seconds since the epoch) in the machine's local time zone, in strftime's format;
// "?" for a time no calendar can show (not finite, or thousands of years away).
std::string local_time(double t, const char* format);

// "2024-03-01 22:15:07", with an optional fraction of a second (".123") and an optional zone
// ("Z", "+01:00", " +00:00", "+0100"), a "T" allowed between date and time: seconds since the
// epoch. A time without a zone is read as the machine's local time. Absent for anything else
// (a missing part, a month 13, trailing text).
std::optional<double> parse_datetime(std::string_view text);

}  // namespace tulvex::platform
