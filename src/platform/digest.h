// Message digests (platform/crypto), as lowercase hexadecimal text. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tulvex::platform {

std::string sha256_hex(std::string_view data);
// The first `hex_chars` hexadecimal digits of the SHA-256 digest.
std::string sha256_hex(std::string_view data, size_t hex_chars);
std::string sha1_hex(std::string_view data);

}  // namespace tulvex::platform
