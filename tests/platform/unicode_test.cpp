/*
 * Checks the platform Unicode helpers against literal inputs. It covers normalization and case
 * folding, the whitespace test and the strip, collapse and split functions built on it, and how
 * invalid UTF-8 bytes become U+FFFD. It also covers turning text into one printable line, and
 * per-code-point queries for private use, decimal digit value and word characters. The tests share
 * no state, and each one only compares return values.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace uc = tulvex::platform::unicode;

TEST(Unicode, NormalFormsAndCaseFolding) {
  EXPECT_EQ(uc::nfkc("\uFF11\uFF12\uFF41"), "12a");  // full-width to ASCII
  EXPECT_EQ(uc::nfkd("\u00E9"), "e\u0301");          // é splits into e + accent
  EXPECT_EQ(uc::nfkc("e\u0301"), "\u00E9");
  // Folding can make the string longer, since one letter becomes two, so callers can't assume that
  // folded text keeps its byte or character count.
  EXPECT_EQ(uc::casefold("Stra\u00DFe"), "strasse");  // full folding, not lower case
  EXPECT_EQ(uc::casefold("\u00C9"), "\u00E9");        // folding alone keeps the composed form
  EXPECT_EQ(uc::to_lower("\u00C9COLE"), "\u00E9cole");
  // Lower-casing can also grow the text, here from one code point to two.
  EXPECT_EQ(uc::to_lower("\u0130"), "i\u0307");  // İ has a two-character lower case
  EXPECT_EQ(uc::to_lower("\u212A"), "k");        // Kelvin sign lower-cases to ASCII
}

TEST(Unicode, WhitespaceIsUnicodeAware) {
  // The set includes the ASCII separators 0x1C to 0x1F, NEL, the no-break space and the wide
  // spaces, so the check covers more than the C isspace set.
  for (char32_t cp : {U'\t', U'\n', U'\x1c', U'\x1f', U' ', U'\u0085', U'\u00A0', U'\u2003',
                      U'\u3000', U'\u2028'})
    EXPECT_TRUE(uc::is_space(cp)) << static_cast<uint32_t>(cp);
  // These render blank or join words, but the test requires is_space to reject them, so they
  // survive strip and split.
  for (char32_t cp : {U'a', U'\u200B', U'\u180E', U'_'})
    EXPECT_FALSE(uc::is_space(cp)) << static_cast<uint32_t>(cp);

  // The leading no-break space is trimmed like an ASCII space, and the interior "8A" is kept
  // untouched.
  EXPECT_EQ(uc::strip("\u00A0 8A\t"), "8A");
  EXPECT_EQ(uc::strip(" \t "), "");
  // A run of mixed spaces inside the text becomes one ASCII space, and the runs at both ends are
  // dropped entirely.
  EXPECT_EQ(uc::collapse_whitespace("  a \u00A0\u2003 b\n"), "a b");
  EXPECT_EQ(uc::split_whitespace(" a  b "), (std::vector<std::string>{"a", "b"}));
}

TEST(Unicode, InvalidBytesReadAsReplacementCharacter) {
  // The string is joined in two pieces because in a single literal "\xFFb" the b would be read as
  // another hex digit of the escape.
  const std::string bad = std::string("a\xFF") + "b";
  EXPECT_EQ(uc::sanitize(bad), "a\uFFFDb");
  EXPECT_EQ(uc::decode(bad), (std::vector<char32_t>{U'a', 0xFFFD, U'b'}));
  EXPECT_EQ(uc::nfkc(bad), "a\uFFFDb");  // no failure on bytes a DJ program wrote badly
  // A four-byte code point outside the Basic Multilingual Plane must round-trip through decode and
  // encode unchanged.
  EXPECT_EQ(uc::encode(uc::decode("\U0001F3B5x")), "\U0001F3B5x");
}

TEST(Unicode, PrintableTextForALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"SC6000 (USB 1) ü", "SC6000 (USB 1) ü"},   {"two\nlines", "two\uFFFDlines"},
      {"\x1b[31mred", "\uFFFD[31mred"},           {std::string("nul\0", 4), "nul\uFFFD"},
      {"del\x7f c1\u0085", "del\uFFFD c1\uFFFD"}, {"bad\xFF", "bad\uFFFD"},
  };
  // Each control character (newline, ESC, NUL, DEL, C1 NEL) and each bad byte becomes one U+FFFD,
  // while other printable non-ASCII letters pass through unchanged.
  for (const auto& [in, out] : cases)
    EXPECT_EQ(uc::printable(in), out) << in;
}

TEST(Unicode, CategoriesAndDigits) {
  // Both a BMP private-use point and one in a supplementary private-use plane must be recognized.
  EXPECT_TRUE(uc::is_private_use(U'\uE000'));
  EXPECT_TRUE(uc::is_private_use(U'\U000F0000'));
  EXPECT_FALSE(uc::is_private_use(U'a'));

  struct Case {
    char32_t cp;
    std::optional<int> value;
  } cases[] = {{U'0', 0},
               {U'7', 7},
               {U'\u0663', 3} /* Arabic-Indic */,
               {U'\u096F', 9} /* Devanagari */,
               {U'\U0001D7D9', 1} /* math double-struck */,
               {U'\u00B2', std::nullopt} /* superscript is No, not Nd */,
               {U'a', std::nullopt}};
  // decimal_value answers for any Nd digit from any script, not just ASCII, and gives nullopt
  // otherwise; the superscript case shows that other numeric categories do not count.
  for (const auto& c : cases)
    EXPECT_EQ(uc::decimal_value(c.cp), c.value) << uint32_t(c.cp);

  EXPECT_TRUE(uc::is_word_char(U'_'));
  EXPECT_TRUE(uc::is_word_char(U'\u00E9'));
  EXPECT_FALSE(uc::is_word_char(U'-'));
}
