#include "platform/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tulvex::platform {
namespace {

std::string hex_digest(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");  // only when OpenSSL itself is broken
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  return hex_digest(data, EVP_sha256());
}
std::string sha1_hex(std::string_view data) {
  return hex_digest(data, EVP_sha1());
}

}  // namespace tulvex::platform
