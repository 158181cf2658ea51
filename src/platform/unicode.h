// Unicode text helpers over utf8proc: normal forms, case, whitespace, categories and
// code-point iteration. Text is UTF-8 in std::string; invalid byte sequences in the input
// are read as U+FFFD so that no function here fails on bad bytes from a DJ program's files.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::platform::unicode {

// Decodes UTF-8 into code points; each invalid byte becomes U+FFFD.
std::vector<char32_t> decode(std::string_view text);
// Encodes code points as UTF-8.
std::string encode(const std::vector<char32_t>& cps);
void append_utf8(std::string& out, char32_t cp);
// The text with every invalid byte replaced by U+FFFD (valid text comes back unchanged).
std::string sanitize(std::string_view text);
// Valid text for one line of a log: invalid bytes and control characters (a newline, ESC,
// DEL, the C1 range) become U+FFFD, so a name a device sends can't forge or garble lines.
std::string printable(std::string_view text);

// UTF-16 code units, as the DJ programs' and devices' formats hold them.
enum class Endian { kBig, kLittle };
// UTF-16 bytes as UTF-8; an unpaired surrogate and a lone trailing byte become U+FFFD.
std::string from_utf16(std::string_view bytes, Endian endian);
// UTF-8 text as UTF-16 bytes (invalid input bytes as U+FFFD), without a byte-order mark.
std::string to_utf16(std::string_view text, Endian endian);

// Normal forms.
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// Full case folding (ß -> "ss"), without normalising the result.
std::string casefold(std::string_view text);
// Unicode lower case, with the full mapping where it is longer than one code point (İ).
std::string to_lower(std::string_view text);
char32_t to_lower(char32_t cp);

// Whitespace as str.isspace() counts it: Zs, the bidi classes B, S and WS (including
// U+001C..U+001F and U+0085).
bool is_space(char32_t cp);
// The text without leading and trailing whitespace.
std::string strip(std::string_view text);
// Words separated by runs of whitespace; no empty words.
std::vector<std::string> split_whitespace(std::string_view text);
// The text stripped, every inner run of whitespace replaced by one U+0020.
std::string collapse_whitespace(std::string_view text);

// Every letter that starts the text or follows a non-letter in title case, every other letter
// in lower case: "hip-hop" -> "Hip-Hop", "r&b" -> "R&B".
std::string title_case(std::string_view text);

// General category "Co" (private use).
bool is_private_use(char32_t cp);
// Value 0..9 of a decimal digit (category Nd) of any script; absent for other characters.
std::optional<int> decimal_value(char32_t cp);
// True for letters (L*), digits and numbers (N*) and "_": what a regular expression's \w matches.
bool is_word_char(char32_t cp);

}  // namespace tulvex::platform::unicode
