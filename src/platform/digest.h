// Message digests over OpenSSL, as lowercase hexadecimal text. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tulvex::platform {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);

}  // namespace tulvex::platform
