/*
 * Converts and classifies UTF-8 text by decoding it to code points with utf8proc_iterate, working
 * on those, and re-encoding with append_utf8. Invalid bytes are turned into U+FFFD one byte at a
 * time by decode, and sanitize, printable, strip and map rely on that, so later steps see only
 * valid UTF-8. Many functions take an ASCII fast path first, where case and whitespace are plain
 * byte tests and no decoding is needed. Normal forms and case folding go through utf8proc_map via
 * map, single code points go to utf8proc directly, and the UTF-16 pair splits and joins surrogates
 * by hand.
 */
#include "platform/unicode.h"

#include <algorithm>

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace tulvex::platform::unicode {
namespace {

// The code point written for each byte that decode cannot read.
constexpr char32_t kReplacement = 0xFFFD;

// utf8proc_map allocates its result with malloc, so the owning unique_ptr must release it with
// std::free rather than delete.
struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// True when every byte is below 0x80; an empty string counts as ASCII, so the callers' fast paths
// also cover empty input.
bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Changes only A..Z and copies every other byte, which matches full Unicode lower-casing only when
// the input is pure ASCII.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Runs utf8proc_map over text that has already been made valid UTF-8.
std::string map(std::string_view text, int options) {
  // Empty input returns at once, before utf8proc allocates anything.
  if (text.empty()) return {};
  // ASCII is its own normal form in every form; folding it is lower-casing it.
  if (is_ascii(text)) return (options & UTF8PROC_CASEFOLD) ? ascii_lower(text) : std::string(text);
  // utf8proc_map answers a negative error for invalid UTF-8, so the input is made valid first;
  // after that, allocation is the only failure left.
  const std::string valid = sanitize(text);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                              static_cast<utf8proc_ssize_t>(valid.size()), &out,
                              static_cast<utf8proc_option_t>(options));
  // Ownership of out is taken before n is checked, so the buffer is freed on the error return as
  // well as on success.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n < 0) return valid;  // only on allocation failure: valid input cannot be rejected
  // n is the byte length of the mapped text, not counting utf8proc's terminating NUL.
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace

// Writes cp in 1 to 4 bytes, chosen by its range. For example, U+00E9 is below 0x800, so it
// becomes 0xC0|0x03 = 0xC3 followed by 0x80|0x29 = 0xA9. Values from 0x10000 up take the four-byte
// branch.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reserves one code point per byte, the most there can be. When utf8proc_iterate answers zero or
// less, one U+FFFD is written and decoding resumes at the very next byte. So a three-byte sequence
// cut after two bytes at the end of the text yields two replacements.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cps.push_back(kReplacement);
      ++p;
      --left;
      continue;
    }
    cps.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return cps;
}

// Reserves one byte per code point, the least UTF-8 needs; code points that need more bytes grow
// the string further.
std::string encode(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps)
    append_utf8(out, cp);
  return out;
}

// Only scans until it finds an invalid sequence, so valid input costs one pass and one copy.
std::string sanitize(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t i = 0;
  while (i < size) {  // fast path: most text is valid
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, size - i, &cp);
    // A single invalid sequence anywhere sends the whole text through decode and encode, which
    // also replaces every other invalid byte.
    if (n <= 0) return encode(decode(text));
    i += n;
  }
  return std::string(text);
}

// Sanitizes first so that decode meets no invalid bytes, and each U+FFFD it returns was already in
// the text or came from sanitizing.
std::string printable(std::string_view text) {
  // C0 controls below 0x20, DEL at 0x7F and the C1 range 0x80..0x9F; tab and newline count as
  // controls too.
  const auto is_control = [](char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); };
  const std::string valid = sanitize(text);
  std::vector<char32_t> cps = decode(valid);
  // Text without any control character returns the sanitized copy without re-encoding.
  if (std::none_of(cps.begin(), cps.end(), is_control)) return valid;
  for (auto& cp : cps)
    if (is_control(cp)) cp = 0xFFFD;
  return encode(cps);
}

// NFKC: compatibility decomposition followed by canonical composition, through map's ASCII
// shortcut and utf8proc_map.
std::string nfkc(std::string_view text) {
  return map(text, UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE);
}

std::string nfkd(std::string_view text) {
  return map(text, UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
}

// Passes only CASEFOLD, so the folded text is not normalised; for ASCII input, map simply
// lower-cases it.
std::string casefold(std::string_view text) {
  return map(text, UTF8PROC_CASEFOLD);
}

// Only one code point can come back from this mapping, which is why the text overload handles
// U+0130 itself.
char32_t to_lower(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Does not sanitize first; invalid bytes still come out as U+FFFD because decode replaces them.
std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : decode(text)) {
    if (cp == 0x0130) {  // İ lower-cases to i + combining dot above
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, to_lower(cp));
  }
  return out;
}

// The ASCII members are tab through carriage return, 0x1C..0x1F and the space; the default branch
// adds the range U+2000..U+200A.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The ASCII path trims bytes directly, since each byte is its own code point. Otherwise it trims
// decoded code points. When nothing was trimmed it returns sanitize(text), which equals valid
// input, and avoids re-encoding.
std::string strip(std::string_view text) {
  if (is_ascii(text)) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_space(static_cast<char32_t>(text[b])))
      ++b;
    while (e > b && is_space(static_cast<char32_t>(text[e - 1])))
      --e;
    return std::string(text.substr(b, e - b));
  }
  const auto cps = decode(text);
  size_t b = 0;
  size_t e = cps.size();
  while (b < e && is_space(cps[b]))
    ++b;
  while (e > b && is_space(cps[e - 1]))
    --e;
  if (b == 0 && e == cps.size()) return sanitize(text);
  return encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(b),
                                      cps.begin() + static_cast<std::ptrdiff_t>(e)));
}

// Each run of whitespace ends the current word, and an empty word is never pushed, so leading,
// trailing and repeated whitespace adds no entries: '  a  b ' gives a and b.
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  if (is_ascii(text)) {
    for (char c : text) {
      if (is_space(static_cast<char32_t>(c))) {
        // A moved-from string is in a valid but unspecified state, so it is cleared before it is
        // reused.
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
  }
  // This path re-encodes each kept code point, so invalid bytes show up as U+FFFD inside words.
  for (char32_t cp : decode(text)) {
    if (is_space(cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      append_utf8(cur, cp);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Joins the words with single spaces: ' a \t b ' becomes 'a b', and text made only of whitespace
// becomes empty.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (const auto& w : split_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

namespace {
bool is_letter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}
}  // namespace

// A letter is title-cased when the previous code point was not a letter and lower-cased otherwise.
// Digits and punctuation reset the flag, so o'neil gives O'Neil and 2pac gives 2Pac. Each mapping
// is a single code point from utf8proc.
std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_letter = false;
  for (char32_t cp : decode(text)) {
    const bool letter = is_letter(cp);
    if (letter) {
      const auto mapped = after_letter ? utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))
                                       : utf8proc_totitle(static_cast<utf8proc_int32_t>(cp));
      append_utf8(out, static_cast<char32_t>(mapped));
    } else {
      append_utf8(out, cp);
    }
    after_letter = letter;
  }
  return out;
}

bool is_private_use(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CO;
}

// ASCII digits are answered directly. Any other Nd character walks back to the start of its run of
// Nd code points and takes the distance mod 10. For example, U+0663 walks back to U+0660 and gives
// 3.
std::optional<int> decimal_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  const auto nd = [](char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
  };
  if (!nd(cp)) return std::nullopt;
  // Decimal digits are encoded in runs of ten, zero first, and runs that touch each other
  // start on a multiple of ten from the first one: the offset in the block gives the value.
  char32_t first = cp;
  while (first > 0 && nd(first - 1))
    --first;
  return static_cast<int>((cp - first) % 10);
}

// The underscore is accepted by hand; other connector punctuation is not.
bool is_word_char(char32_t cp) {
  if (cp == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

namespace {

// Writes one 16-bit unit as two bytes, high byte first for big-endian; only the low 16 bits of u
// are used.
void put_unit(std::string& out, char32_t u, Endian endian) {
  const char hi = static_cast<char>((u >> 8) & 0xFF);
  const char lo = static_cast<char>(u & 0xFF);
  out.push_back(endian == Endian::kBig ? hi : lo);
  out.push_back(endian == Endian::kBig ? lo : hi);
}

}  // namespace

// Pairs a high surrogate with the low surrogate that follows it into one code point. For example,
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string from_utf16(std::string_view bytes, Endian endian) {
  std::string out;
  // Reserves 1.5 bytes of UTF-8 per input byte, the most BMP text needs, since two input bytes
  // become at most three.
  out.reserve(bytes.size() + bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  const auto unit = [&](size_t i) {
    const auto a = static_cast<uint8_t>(bytes[2 * i]);
    const auto b = static_cast<uint8_t>(bytes[2 * i + 1]);
    return static_cast<char32_t>(endian == Endian::kBig ? (a << 8) | b : (b << 8) | a);
  };
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    // A high surrogate in the last unit has no partner, so it falls through to the replacement
    // below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : u);
  }
  if (bytes.size() % 2 != 0) append_utf8(out, U'\uFFFD');
  return out;
}

// Splits code points from U+10000 up into a surrogate pair. For example, U+1F600 gives v = 0xF600,
// a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
std::string to_utf16(std::string_view text, Endian endian) {
  std::string out;
  // decode() never yields surrogates: they are invalid UTF-8 and read as U+FFFD.
  for (const char32_t cp : decode(text)) {
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_unit(out, 0xD800 + (v >> 10), endian);
      put_unit(out, 0xDC00 + (v & 0x3FF), endian);
    } else {
      put_unit(out, cp, endian);
    }
  }
  return out;
}

}  // namespace tulvex::platform::unicode
