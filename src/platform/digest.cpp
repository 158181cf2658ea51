#include "platform/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace tulvex::platform {
namespace {

// Fetching an algorithm and making a context cost more than hashing a short text: each
// thread keeps one context, and the algorithms are fetched once.
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex_digest(std::string_view data, const EVP_MD* md) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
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
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return hex_digest(data, md);
}
std::string sha1_hex(std::string_view data) {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return hex_digest(data, md);
}

}  // namespace tulvex::platform
