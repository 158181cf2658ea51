/*
 * Encodes and parses the lines exchanged with the audio reader. escape and unescape convert text
 * fields to and from "%XX" form; fields splits a line at single spaces; whole reads strict decimal
 * numbers with overflow checks. The parse functions refuse any line off the grammar, with a wrong
 * field count, a bad number, a bad escape or a size beyond the limits, rather than guessing.
 */
#include "platform/audio_protocol.h"

#include <limits>

namespace tulvex::platform::audio {

namespace {

// escape writes upper-case digits; hex_value accepts either case.
constexpr char kHex[] = "0123456789ABCDEF";
// The longest length a reader may report: far beyond any recording (about 31 years).
constexpr int64_t kMaxLengthMs = int64_t{1} << 40;

bool needs_escape(unsigned char c) {
  // Space and control bytes, DEL, '%' and '=' are escaped, because a space separates fields, '='
  // separates a name from its value and '%' starts an escape; bytes of 0x80 and above pass
  // through.
  return c < 0x21 || c == 0x7F || c == '%' || c == '=';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The fields of a line split at single spaces; an empty field (two spaces, a leading or a
// trailing space) is kept as empty so that the callers refuse it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(' ', start);
    // With npos the rest of the line is taken; "a  b" gives "a", "" and "b".
    out.push_back(line.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Plain decimal digits with an optional leading '-' when `sign` is allowed; nothing else.
template <class T>
std::optional<T> whole(std::string_view text, bool sign) {
  bool negative = false;
  if (sign && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // A lone "-" leaves empty text and is refused; more than 20 characters are refused before the
  // loop, and leading zeros are accepted.
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Checked before multiplying, so v * 10 + digit always fits in unsigned long long.
    if (v > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (negative) {
    if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return std::nullopt;
    // Negation happens only after the magnitude is known to fit T, so it cannot overflow.
    return static_cast<T>(-static_cast<T>(v));
  }
  if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(v);
}

std::string stamp_text(const FileStamp& s) {
  // {1234, -5} becomes "1234:-5", the request's form of a stamp.
  return std::to_string(s.size) + ":" + std::to_string(s.mtime_ns);
}

std::optional<FileStamp> parse_stamp(std::string_view size, std::string_view mtime) {
  // The size must be unsigned text, while mtime may carry a minus sign.
  const auto s = whole<uint64_t>(size, false);
  const auto m = whole<int64_t>(mtime, true);
  if (!s || !m) return std::nullopt;
  return FileStamp{*s, *m};
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needs_escape(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    // A space (0x20) becomes "%20".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      // A raw space, control byte, DEL or '=' means the peer broke the protocol.
      if (needs_escape(c)) return std::nullopt;
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the '%': "%4" at the end is refused.
    if (text.size() - i < 3) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte may be anything, NUL included; parse_request refuses NUL in a path.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string encode(const Request& r) {
  std::string out = r.ask == Ask::kTags ? "t " : "k ";
  out += r.unreadable ? stamp_text(*r.unreadable) : "-";
  out += ' ';
  out += escape(r.path);
  return out;
}

std::string encode(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::kNotAFile:
      return "x";
    case Answer::Kind::kUnchanged:
      return "u";
    case Answer::Kind::kStamp:
      // The answer's stamp takes two fields, unlike the request's "size:mtime".
      return "s " + std::to_string(answer.stamp.size) + " " + std::to_string(answer.stamp.mtime_ns);
    case Answer::Kind::kNoTags:
      return "n";
    case Answer::Kind::kTags: {
      std::string out = "t ";
      out += answer.tags.length_ms ? std::to_string(*answer.tags.length_ms) : "-";
      for (const auto& [name, value] : answer.tags.properties) {
        out += ' ';
        out += escape(name);
        out += '=';
        out += escape(value);
      }
      return out;
    }
  }
  return "n";
}

std::optional<Request> parse_request(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  const auto f = fields(line);
  // Exactly three fields: spaces inside a path arrive escaped, so they cannot add fields.
  if (f.size() != 3) return std::nullopt;
  Request r;
  if (f[0] == "t")
    r.ask = Ask::kTags;
  else if (f[0] == "k")
    r.ask = Ask::kKey;
  else
    return std::nullopt;
  if (f[1] != "-") {
    const size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The split is at the first colon: "12:-3" gives size 12 and mtime -3, and a second colon
    // lands in the mtime text, where whole refuses it.
    r.unreadable = parse_stamp(f[1].substr(0, colon), f[1].substr(colon + 1));
    if (!r.unreadable) return std::nullopt;
  }
  auto path = unescape(f[2]);
  // An empty path, or one holding NUL, cannot name a file.
  if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
  r.path = std::move(*path);
  return r;
}

std::optional<Answer> parse_answer(std::string_view line) {
  // Empty lines are refused here, so the bare kind letters below never match an empty first field.
  if (line.size() > kMaxLineBytes || line.empty()) return std::nullopt;
  const auto f = fields(line);
  if (f[0] == "x" && f.size() == 1) return Answer::not_a_file();
  if (f[0] == "u" && f.size() == 1) return Answer::unchanged();
  if (f[0] == "n" && f.size() == 1) return Answer::no_tags();
  if (f[0] == "s" && f.size() == 3) {
    const auto s = parse_stamp(f[1], f[2]);
    if (!s) return std::nullopt;
    return Answer::of_stamp(*s);
  }
  // f.size() < 2 is tested first, so f.size() - 2, the number of properties, cannot wrap.
  if (f[0] != "t" || f.size() < 2 || f.size() - 2 > kMaxProperties) return std::nullopt;
  Tags t;
  if (f[1] != "-") {
    const auto ms = whole<int64_t>(f[1], false);
    // A length must be unsigned digits no larger than kMaxLengthMs.
    if (!ms || *ms > kMaxLengthMs) return std::nullopt;
    t.length_ms = *ms;
  }
  for (size_t i = 2; i < f.size(); ++i) {
    const size_t eq = f[i].find('=');
    // An '=' at 0 means an empty name; a raw '=' in the value after the first one is refused by
    // unescape.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    auto name = unescape(f[i].substr(0, eq));
    auto value = unescape(f[i].substr(eq + 1));
    // The value is limited after unescaping, the name only by the line limit.
    if (!name || !value || value->size() > kMaxValueBytes) return std::nullopt;
    t.properties.emplace_back(std::move(*name), std::move(*value));
  }
  return Answer::of_tags(std::move(t));
}

}  // namespace tulvex::platform::audio
