// Reading and writing the big-endian numbers of network messages and binary files from
// outside: every read is bounds-checked and answers absent outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvex::platform {

// Reads big-endian numbers and byte runs at absolute offsets of a view it does not own.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  size_t size() const { return bytes_.size(); }
  bool has(size_t offset, size_t len) const {
    return offset <= bytes_.size() && len <= bytes_.size() - offset;
  }
  std::optional<std::string_view> bytes(size_t offset, size_t len) const {
    if (!has(offset, len)) return std::nullopt;
    return bytes_.substr(offset, len);
  }
  // A number of 1 to 4 bytes.
  std::optional<uint32_t> number(size_t offset, size_t width) const {
    auto run = bytes(offset, width);
    if (!run || width > 4) return std::nullopt;
    uint32_t value = 0;
    for (char c : *run)
      value = (value << 8) | static_cast<uint8_t>(c);
    return value;
  }
  std::optional<uint8_t> u8(size_t offset) const {
    auto v = number(offset, 1);
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
  }
  std::optional<uint16_t> u16(size_t offset) const {
    auto v = number(offset, 2);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  std::optional<uint32_t> u32(size_t offset) const { return number(offset, 4); }

 private:
  std::string_view bytes_;
};

// Appends the low `width` bytes of the value, most significant first.
inline void put_number(std::string& out, uint32_t value, size_t width) {
  for (size_t i = width; i-- > 0;)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace tulvex::platform
