/*
 * Hashes text through platform/crypto and spells the digest in lowercase hex, optionally cut to a
 * number of digits.
 */
#include "platform/digest.h"

#include <cstdint>
#include <span>

#include "platform/crypto.h"

namespace tulvex::platform {
namespace {

std::string hex(std::span<const uint8_t> digest, size_t max_hex = SIZE_MAX) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Converts only the bytes needed: max_hex 5 converts 3 bytes into 6 digits, then the resize
  // keeps 5; SIZE_MAX converts all.
  const size_t bytes = max_hex / 2 >= digest.size() ? digest.size() : (max_hex + 1) / 2;
  std::string text(bytes * 2, '0');
  for (size_t i = 0; i < bytes; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  if (text.size() > max_hex) text.resize(max_hex);
  return text;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  return hex(crypto::sha256(crypto::bytes(data)));
}
std::string sha256_hex(std::string_view data, size_t hex_chars) {
  return hex(crypto::sha256(crypto::bytes(data)), hex_chars);
}

std::string sha1_hex(std::string_view data) {
  return hex(crypto::sha1(crypto::bytes(data)));
}

}  // namespace tulvex::platform
