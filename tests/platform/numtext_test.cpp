/*
 * Tests numeric and text helpers: modulo and division that round down, decimal rounding with ties
 * to even, thousands separators, shortest float text, fixed decimals that match printf at any
 * length, local time shown as "?" for unusable times, strict number parsing, and string length,
 * slicing and padding counted in code points. Most tests run a table of inputs against literal
 * expected text; the long fixed-decimal test compares with snprintf itself.
 */
#include "platform/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

using namespace tulvex::platform;

TEST(NumText, FloorModAndDiv) {
  // The result takes the divisor's sign: -1 mod 12 is 11, where % would give -1.
  EXPECT_EQ(floor_mod(int64_t{-1}, 12), 11);
  EXPECT_EQ(floor_mod(int64_t{13}, 12), 1);
  EXPECT_EQ(floor_mod(int64_t{-12}, 12), 0);
  EXPECT_DOUBLE_EQ(floor_mod(-0.5, 12.0), 11.5);
  // Quotients round toward minus infinity: -1 / 5 is -1, not 0.
  EXPECT_EQ(floor_div(int64_t{-1}, 5), -1);
  EXPECT_EQ(floor_div(int64_t{189}, 5), 37);
  EXPECT_EQ(floor_div(int64_t{-10}, 5), -2);
}

TEST(NumText, RoundingIsCorrectAndTiesToEven) {
  struct Case {
    double x;
    int decimals;
    const char* text;
  } cases[] = {
      {2.675, 2, "2.67"},  // the double lies just below 2.675
      {0.125, 2, "0.12"},  // exact tie goes to even
      {0.375, 2, "0.38"}, {1.005, 2, "1.00"}, {128.0, 2, "128.00"},
      {-2.5, 0, "-2"},    {3.5, 0, "4"},      {0.8684, 3, "0.868"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.x, c.decimals), c.text) << c.x;
    // The numeric rounding must agree with the text rounding for every case.
    EXPECT_EQ(round_to(c.x, c.decimals), std::stod(c.text)) << c.x;
  }
  EXPECT_EQ(round_half_even(2.5), 2);
  EXPECT_EQ(round_half_even(3.5), 4);
  EXPECT_EQ(round_half_even(-0.5), 0);
  // 0.125 gives a tie at 12.5, which goes to the even 12; 8020/12345 is about 64.96, giving 65.
  EXPECT_EQ(whole_percent(0.125), "12");
  EXPECT_EQ(whole_percent(0.135), "14");
  EXPECT_EQ(whole_percent(8020.0 / 12345.0), "65");
}

TEST(NumText, ThousandsSeparators) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1,000"},
               {12345, "12,345"},
               {100000, "100,000"},
               {1234567, "1,234,567"},
               {-1234, "-1,234"},
               {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases)
    EXPECT_EQ(with_thousands(c.n), c.text);
}

// Whole values keep ".0"; 1e15 and 0.0001 stay in fixed notation while 1e16 and 1.5e-5 switch to
// an exponent of at least two digits; 0.30000000000000004 keeps all the digits it needs to read
// back as the same double.
TEST(NumText, ShortestFloatText) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {{128.0, "128.0"},
               {123.97, "123.97"},
               {0.1, "0.1"},
               {-2.5, "-2.5"},
               {1e16, "1e+16"},
               {1.5e-5, "1.5e-05"},
               {0.0001, "0.0001"},
               {0.0, "0.0"},
               {1e15, "1000000000000000.0"},
               {0.30000000000000004, "0.30000000000000004"},
               {-0.00015, "-0.00015"},
               {-128.0, "-128.0"},
               {-1e16, "-1e+16"},
               {-1.5e-5, "-1.5e-05"},
               {5e-324, "5e-324"},
               {-1.7976931348623157e308, "-1.7976931348623157e+308"}};
  for (const auto& c : cases)
    EXPECT_EQ(float_text(c.x), c.text);
  EXPECT_EQ(float_text(std::nan("")), "nan");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(NumText, FixedDecimalsAsPrintfWritesThemAlsoWhenLong) {
  // Longer than the short buffer: the whole exact expansion, as printf gives it.
  const struct {
    double x;
    int decimals;
  } cases[] = {
      {1e300, 100},   {-1.7976931348623157e308, 20}, {0.1, 500},
      {5e-324, 1100}, {2.675, -1},                   {-0.0, 3},
  };
  for (const auto& c : cases) {
    // Sizing with a null buffer first, then writing with room for the NUL and trimming it, gives
    // printf's exact text at any length.
    const int n = std::snprintf(nullptr, 0, "%.*f", c.decimals, c.x);
    std::string expected(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(expected.data(), expected.size(), "%.*f", c.decimals, c.x);
    expected.resize(static_cast<size_t>(n));
    EXPECT_EQ(format_fixed(c.x, c.decimals), expected) << c.x << " " << c.decimals;
  }
}

TEST(NumText, LocalTimeShowsAQuestionMarkForTimesNoCalendarHolds) {
  EXPECT_EQ(local_time(962409600.0, "%Y"), "2000");  // 1 July 2000, in every time zone
  // NaN, infinities and values too large for a calendar must all give "?" rather than a date.
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9.3e18})
    EXPECT_EQ(local_time(t, "%Y-%m-%d %H:%M:%S"), "?") << t;
}

// Blanks, including a no-break space, may surround the number; an optional sign, digits with at
// most one point, and an exponent with digits are accepted, and anything else refuses the whole
// text.
TEST(NumText, ParseNumberAcceptsOnlyPlainDecimals) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"128", 128.0},
      {" 127.5 ", 127.5},
      {"+3", 3.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e2", 100.0},
      {"1E-1", 0.1},
      {"\u00A0 90\t", 90.0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1e", std::nullopt},
      {"12 bpm", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_number(c.text), c.value) << c.text;
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("-7"), -7);
  // A decimal point is refused even when the value is whole.
  EXPECT_EQ(parse_int("4.0"), std::nullopt);
  EXPECT_EQ(parse_int("+-5"), std::nullopt);
  EXPECT_EQ(parse_int(""), std::nullopt);
}

TEST(NumText, CodePointLengthsSlicesAndPadding) {
  const std::string text = "Ca\u0301fe\u0301 \U0001F3B5";  // combining accents and an emoji
  // Code points, not bytes or visible characters: C, a, accent, f, e, accent, space and the emoji
  // make 8.
  EXPECT_EQ(cp_length(text), 8u);
  // Three code points cut between the a and the e, keeping the a's combining accent.
  EXPECT_EQ(cp_truncate(text, 3), "Ca\u0301");
  EXPECT_EQ(cp_truncate("\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9");  // never cuts a sequence
  EXPECT_EQ(cp_truncate("ab", 10), "ab");
  // The slice starts at code point 1 and takes 3; a start past the end gives empty text.
  EXPECT_EQ(cp_slice("h\u00E9llo", 1, 3), "\u00E9ll");
  EXPECT_EQ(cp_slice("abc", 5), "");
  // Padding counts é as one, although it is two bytes in UTF-8, and text already wider than the
  // width is left unchanged.
  EXPECT_EQ(cp_pad_right("\u00E9", 3), "\u00E9  ");
  EXPECT_EQ(cp_pad_left("\u00E9", 3), "  \u00E9");
  EXPECT_EQ(cp_pad_right("abcd", 2), "abcd");
}
