#include "platform/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tulvex::platform {
namespace {

// Fetching an algorithm and making a context cost more than hashing a short text: each
// thread keeps one context, and the algorithms are fetched once.
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex_digest(std::string_view data, const EVP_MD* md, size_t max_hex = SIZE_MAX) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    throw std::runtime_error("digest failed");  // only when OpenSSL itself is broken
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t bytes = max_hex / 2 >= len ? len : (max_hex + 1) / 2;
  std::string hex(bytes * 2, '0');
  for (size_t i = 0; i < bytes; ++i) {
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 0x0F];
  }
  if (hex.size() > max_hex) hex.resize(max_hex);
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return hex_digest(data, md);
}
std::string sha256_hex(std::string_view data, size_t hex_chars) {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return hex_digest(data, md, hex_chars);
}

std::string sha1_hex(std::string_view data) {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return hex_digest(data, md);
}

}  // namespace tulvex::platform
