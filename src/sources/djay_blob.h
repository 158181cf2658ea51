// Scans the "data" blobs of djay Pro's media library for the few records Tulvex reads (see
// djay_format.h): tagged strings, the double before a property name, the 16-bit key number,
// a history item's start time and the length of a UUID array. It does not parse blobs fully:
// it looks for values next to known property names, wherever they stand.
//
// The blobs come from outside and may be damaged or hostile: every read goes through one
// bounds-checked reader over the blob, nothing reads past its end whatever lengths or counts
// it holds, and a value whose record doesn't have the expected form is absent. Pure functions
// over bytes the caller owns; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::sources::djay_blob {

// Reads little-endian numbers and byte runs at absolute offsets of one blob; every read
// outside the blob is absent.
class BlobReader {
 public:
  explicit BlobReader(std::string_view bytes) : bytes_(bytes) {}

  size_t size() const { return bytes_.size(); }
  bool has(size_t offset, size_t len) const {
    return offset <= bytes_.size() && len <= bytes_.size() - offset;
  }
  std::optional<std::string_view> bytes(size_t offset, size_t len) const;
  std::optional<uint8_t> u8(size_t offset) const;
  std::optional<int16_t> i16(size_t offset) const;
  std::optional<uint32_t> u32(size_t offset) const;
  std::optional<double> f64(size_t offset) const;
  // Where the first occurrence of `needle` begins, at or after `from`.
  std::optional<size_t> find(std::string_view needle, size_t from = 0) const;

 private:
  std::optional<uint64_t> little_endian(size_t offset, size_t width) const;
  std::string_view bytes_;
};

// The bytes of the name record of a property: 0x08, the name, 0x00.
std::string name_record(std::string_view name);

// Every run of one or more bytes that are neither 0x00 nor 0x08, directly after a 0x08 and
// directly before a 0x00, left to right without overlap; views into `blob`.
std::vector<std::string_view> extract_strings(std::string_view blob);

// The string just before the first string equal to `name`, as valid UTF-8 (bad bytes read as
// U+FFFD); absent when the name is missing or comes first.
std::optional<std::string> value_before(const std::vector<std::string_view>& strings,
                                        std::string_view name);

// The double of the property `name`: the 8 bytes before its first name record, when the tag
// byte 11 bytes before that record is the double's.
std::optional<double> float64_before(std::string_view blob, std::string_view name);

// djay's key number: the signed 16-bit value before the first "keySignatureIndex" name
// record, when the byte 3 before that record is the 16-bit integer tag.
std::optional<int64_t> decode_key_signature_index(std::string_view blob);

// A history item's start time: the 8 bytes before the first "startTime" name record, as a
// double (seconds, as djay stores them).
std::optional<double> start_time(std::string_view blob);

// How many 34-byte UUID elements stand in the array right before the first occurrence of
// `name_record_bytes`: the first n in 0..maximum whose array tag, count and elements all fit
// exactly in front of the name record; absent when none does.
std::optional<int> array_element_count(std::string_view blob, std::string_view name_record_bytes,
                                       int maximum);

// The first string of the form 8-4-4-4-12 hexadecimal digits, or empty.
std::string first_uuid(const std::vector<std::string_view>& strings);

// The first string that begins with `prefix`, as valid UTF-8; absent when none does.
std::optional<std::string> first_with_prefix(const std::vector<std::string_view>& strings,
                                             std::string_view prefix);

}  // namespace tulvex::sources::djay_blob
