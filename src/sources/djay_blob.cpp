/*
 * Implements the bounds-checked BlobReader and the scanners built on it, which search a djay blob
 * for property name records and read the bytes at fixed distances before them. The numeric readers
 * all go through little_endian, which goes through bytes and has, so an offset or width past the
 * end yields an absent value instead of a read. extract_strings splits a blob into tagged string
 * runs that value_before, first_uuid and first_with_prefix then search. The record sizes and tag
 * bytes come from djay_format, so layout changes belong there.
 */
#include "sources/djay_blob.h"

#include <cstring>

#include "platform/unicode.h"
#include "sources/djay_format.h"

namespace tulvex::sources::djay_blob {

namespace fmt = djay_format;

std::optional<std::string_view> BlobReader::bytes(size_t offset, size_t len) const {
  if (!has(offset, len)) return std::nullopt;
  return bytes_.substr(offset, len);
}

// Each byte is shifted in from the highest offset down, so the first byte is the least
// significant: bytes 0x34 0x12 with width 2 give 0x1234.
std::optional<uint64_t> BlobReader::little_endian(size_t offset, size_t width) const {
  const auto run = bytes(offset, width);
  if (!run || width > 8) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;)
    value = (value << 8) | static_cast<uint8_t>((*run)[i]);
  return value;
}

std::optional<uint8_t> BlobReader::u8(size_t offset) const {
  const auto v = little_endian(offset, 1);
  return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}

std::optional<int16_t> BlobReader::i16(size_t offset) const {
  const auto v = little_endian(offset, 2);
  if (!v) return std::nullopt;
  // Two's complement, without relying on a narrowing conversion.
  const auto raw = static_cast<int32_t>(*v);
  // A raw value of 0xFFFE (65534) is at least 0x8000, so it becomes 65534 - 65536 = -2.
  return static_cast<int16_t>(raw >= 0x8000 ? raw - 0x10000 : raw);
}

std::optional<uint32_t> BlobReader::u32(size_t offset) const {
  const auto v = little_endian(offset, 4);
  return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}

std::optional<double> BlobReader::f64(size_t offset) const {
  const auto v = little_endian(offset, 8);
  if (!v) return std::nullopt;
  double d = 0;
  static_assert(sizeof d == sizeof *v);
  // Copies the assembled 64-bit pattern into the double instead of converting the integer's value.
  std::memcpy(&d, &*v, sizeof d);
  return d;
}

std::optional<size_t> BlobReader::find(std::string_view needle, size_t from) const {
  // A start past the end is absent rather than left to string_view::find.
  if (from > bytes_.size()) return std::nullopt;
  const size_t at = bytes_.find(needle, from);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string name_record(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(static_cast<char>(fmt::kStringTag));
  out.append(name);
  out.push_back(static_cast<char>(fmt::kStringEnd));
  return out;
}

std::vector<std::string_view> extract_strings(std::string_view blob) {
  std::vector<std::string_view> out;
  const BlobReader in(blob);
  size_t i = 0;
  while (i < in.size()) {
    if (in.u8(i) != fmt::kStringTag) {
      ++i;
      continue;
    }
    // Scans until a terminator or until a new tag cuts the run short.
    size_t j = i + 1;
    while (j < in.size()) {
      const uint8_t b = *in.u8(j);
      if (b == fmt::kStringEnd || b == fmt::kStringTag) break;
      ++j;
    }
    // A tag with no terminator before the end means no later string can be complete either.
    if (j >= in.size()) break;  // ran off the end: no terminator follows
    // An empty run (0x08 directly followed by 0x00) and a run cut off by another 0x08 are both
    // skipped: 08 08 'x' 00 yields only "x".
    if (j > i + 1 && in.u8(j) == fmt::kStringEnd) out.push_back(*in.bytes(i + 1, j - i - 1));
    // The 0x00 is not consumed; a 0x08 that ended the run may open the next string.
    i = j;
  }
  return out;
}

std::optional<std::string> value_before(const std::vector<std::string_view>& strings,
                                        std::string_view name) {
  for (size_t i = 0; i < strings.size(); ++i) {
    // Only the first string equal to the name is used; a match at index 0 stops the search even if
    // the name appears again.
    if (strings[i] != name) continue;
    if (i == 0) return std::nullopt;
    return platform::unicode::sanitize(strings[i - 1]);
  }
  return std::nullopt;
}

std::optional<double> float64_before(std::string_view blob, std::string_view name) {
  const BlobReader in(blob);
  const auto at = in.find(name_record(name));
  // The whole record must fit before the name; the tag stands first and the double ends right
  // where the name record begins.
  if (!at || *at < fmt::kDoubleRecordBytes) return std::nullopt;
  if (in.u8(*at - fmt::kDoubleRecordBytes) != fmt::kDoubleTag) return std::nullopt;
  return in.f64(*at - fmt::kDoubleBytes);
}

std::optional<int64_t> decode_key_signature_index(std::string_view blob) {
  const BlobReader in(blob);
  const auto at = in.find(name_record(fmt::kKeySignatureIndex));
  if (!at || *at < fmt::kInt16RecordBytes) return std::nullopt;
  if (in.u8(*at - fmt::kInt16RecordBytes) != fmt::kInt16Tag) return std::nullopt;
  // The two value bytes sit directly in front of the name record.
  const auto v = in.i16(*at - 2);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

std::optional<double> start_time(std::string_view blob) {
  const BlobReader in(blob);
  const auto at = in.find(name_record(fmt::kStartTime));
  if (!at || *at < fmt::kStartTimeBytes) return std::nullopt;
  // No tag byte is checked here, only that the fixed span fits before the name.
  return in.f64(*at - fmt::kStartTimeBytes);
}

std::optional<int> array_element_count(std::string_view blob, std::string_view name_record_bytes,
                                       int maximum) {
  const BlobReader in(blob);
  const auto at = in.find(name_record_bytes);
  if (!at) return std::nullopt;
  // The smallest fitting n wins; each larger n places the array tag further back.
  for (int n = 0; n <= maximum; ++n) {
    const size_t span = fmt::kArrayHeaderBytes + fmt::kArrayElementBytes * static_cast<size_t>(n);
    // The span only grows with n, so once it passes the name's offset no larger n can fit.
    if (span > *at) break;  // the tag would stand before the blob's start
    const size_t tag = *at - span;
    if (in.u8(tag) != fmt::kArrayTag) continue;
    if (in.u32(tag + fmt::kArrayCountOffset) != static_cast<uint32_t>(n)) continue;
    bool elements_ok = true;
    for (int k = 0; k < n && elements_ok; ++k) {
      const size_t start = tag + fmt::kArrayHeaderBytes + fmt::kArrayElementBytes * k;
      elements_ok = in.u8(start) == fmt::kStringTag &&
                    in.u8(start + fmt::kArrayElementBytes - 1) == fmt::kStringEnd;
    }
    // The last element ends at tag + span, which is the name record by construction.
    if (elements_ok) return n;
  }
  return std::nullopt;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_uuid(std::string_view s) {
  // Eight, four, four, four and twelve hexadecimal digits joined by "-".
  constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  constexpr size_t kUuidChars = 36;
  // The length check comes first, so the indexing below stays within the string.
  if (s.size() != kUuidChars) return false;
  size_t at = 0;
  for (size_t g = 0; g < std::size(kGroups); ++g) {
    if (g > 0 && s[at++] != '-') return false;
    for (size_t k = 0; k < kGroups[g]; ++k)
      if (!is_hex(s[at++])) return false;
  }
  return true;
}

}  // namespace

std::string first_uuid(const std::vector<std::string_view>& strings) {
  for (const auto s : strings)
    if (is_uuid(s)) return std::string(s);
  return {};
}

std::optional<std::string> first_with_prefix(const std::vector<std::string_view>& strings,
                                             std::string_view prefix) {
  for (const auto s : strings)
    if (s.substr(0, prefix.size()) == prefix) return platform::unicode::sanitize(s);
  return std::nullopt;
}

}  // namespace tulvex::sources::djay_blob
