// Keys and pages of the encrypted library format: key derivation (and the process-wide
// cache of derived keys), and checking and decrypting one page. Pure functions and small
// objects over OpenSSL; KeyCache is safe from any thread, a PageDecryptor belongs to one.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sqlcipher_format.h"
#include "platform/sqlcipher_vfs.h"

namespace tulvex::platform::sqlcipher {

namespace detail {

Keys::~Keys() {
  OPENSSL_cleanse(page_key.data(), page_key.size());
  OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
}

namespace {
std::atomic<uint64_t> g_derivations{0};

// The latest databases' keys. A slot is made under the cache's lock; its keys are derived
// under the slot's own lock, so other databases' opens don't wait for a derivation.
class KeyCache {
 public:
  std::shared_ptr<const Keys> get(std::string_view passphrase, const uint8_t* salt) {
    Id id{};
    unsigned int len = 0;
    if (EVP_Digest(passphrase.data(), passphrase.size(), id.data(), &len, EVP_sha256(), nullptr) !=
            1 ||
        len != 32) {
      throw std::runtime_error("SHA-256 failed");
    }
    std::memcpy(id.data() + 32, salt, format::kSaltSize);
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it =
          std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first == id; });
      if (it != slots_.end()) {
        slot = it->second;
        slots_.erase(it);
      } else {
        slot = std::make_shared<Slot>();
      }
      slots_.emplace_back(id, slot);  // most recent last
      if (slots_.size() > kMaxSlots) slots_.erase(slots_.begin());
    }
    std::lock_guard lock(slot->mu);
    if (!slot->keys) slot->keys = derive_keys(passphrase, salt);
    return slot->keys;
  }

 private:
  static constexpr size_t kMaxSlots = 8;
  using Id = std::array<uint8_t, 32 + format::kSaltSize>;  // SHA-256 of the passphrase, salt
  struct Slot {
    std::mutex mu;
    std::shared_ptr<const Keys> keys;  // GUARDED_BY(mu)
  };
  std::mutex mu_;
  std::vector<std::pair<Id, std::shared_ptr<Slot>>> slots_;  // GUARDED_BY(mu_)
};

bool valid_page_size(size_t page_size) {
  return page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0;
}
}  // namespace

std::shared_ptr<const Keys> derive_keys(std::string_view passphrase, const uint8_t* salt) {
  if (passphrase.size() > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("passphrase too long");
  auto keys = std::make_shared<Keys>();
  std::memcpy(keys->salt.data(), salt, format::kSaltSize);
  std::array<uint8_t, format::kSaltSize> hmac_salt{};
  for (size_t i = 0; i < format::kSaltSize; ++i)
    hmac_salt[i] = salt[i] ^ format::kHmacSaltMask;
  ++g_derivations;
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                        format::kSaltSize, format::kKdfIterations, EVP_sha512(), format::kKeySize,
                        keys->page_key.data()) != 1 ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(keys->page_key.data()), format::kKeySize,
                        hmac_salt.data(), format::kSaltSize, format::kHmacKdfIterations,
                        EVP_sha512(), format::kKeySize, keys->hmac_key.data()) != 1) {
    throw std::runtime_error("key derivation failed");
  }
  return keys;
}

std::shared_ptr<const Keys> cached_keys(std::string_view passphrase, const uint8_t* salt) {
  static KeyCache cache;
  return cache.get(passphrase, salt);
}

uint64_t derivation_count() {
  return g_derivations.load();
}

struct PageDecryptor::Contexts {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ~Contexts() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
  }
};

PageDecryptor::PageDecryptor(const Keys& keys) : ctx_(std::make_unique<Contexts>()) {
  // Fetched once per process; the contexts keep the key schedules from page to page.
  static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!aes || !hmac) throw std::runtime_error("OpenSSL lacks AES-256-CBC or HMAC");
  ctx_->cipher = EVP_CIPHER_CTX_new();
  ctx_->mac = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA512";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx_->cipher || !ctx_->mac ||
      EVP_DecryptInit_ex2(ctx_->cipher, aes, keys.page_key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_->cipher, 0) != 1 ||
      EVP_MAC_init(ctx_->mac, keys.hmac_key.data(), keys.hmac_key.size(), params) != 1) {
    throw std::runtime_error("OpenSSL could not set up the page cipher");
  }
}

PageDecryptor::~PageDecryptor() = default;

PageResult PageDecryptor::check(uint32_t page_no, const uint8_t* in, size_t page_size) {
  if (page_no == 0 || !valid_page_size(page_size)) return PageResult::kBadSize;
  const size_t start = format::encrypted_offset(page_no);
  const size_t tag_at = format::hmac_offset(page_size);

  // The HMAC covers ciphertext and IV, then the page number.
  const uint8_t page_le[format::kPageNumberSize] = {
      static_cast<uint8_t>(page_no), static_cast<uint8_t>(page_no >> 8),
      static_cast<uint8_t>(page_no >> 16), static_cast<uint8_t>(page_no >> 24)};
  uint8_t tag[format::kHmacSize];
  size_t tag_len = 0;
  if (EVP_MAC_init(ctx_->mac, nullptr, 0, nullptr) != 1 ||  // same key, fresh state
      EVP_MAC_update(ctx_->mac, in + start, tag_at - start) != 1 ||
      EVP_MAC_update(ctx_->mac, page_le, sizeof page_le) != 1 ||
      EVP_MAC_final(ctx_->mac, tag, &tag_len, sizeof tag) != 1 || tag_len != sizeof tag) {
    return PageResult::kCryptoError;
  }
  if (CRYPTO_memcmp(tag, in + tag_at, sizeof tag) != 0) return PageResult::kBadHmac;
  return PageResult::kOk;
}

PageResult PageDecryptor::decrypt(uint32_t page_no, const uint8_t* in, size_t page_size,
                                  uint8_t* out) {
  if (const PageResult checked = check(page_no, in, page_size); checked != PageResult::kOk)
    return checked;
  const size_t start = format::encrypted_offset(page_no);
  const size_t iv = format::iv_offset(page_size);
  const size_t size = format::ciphertext_size(page_size, page_no);
  int written = 0;
  if (EVP_DecryptInit_ex2(ctx_->cipher, nullptr, nullptr, in + iv, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx_->cipher, out + start, &written, in + start, static_cast<int>(size)) !=
          1 ||
      static_cast<size_t>(written) != size) {
    return PageResult::kCryptoError;
  }
  if (page_no == 1) std::memcpy(out, format::kSqliteMagic, format::kSqliteMagicSize);
  std::memcpy(out + iv, in + iv, format::kReserveSize);
  return PageResult::kOk;
}

PageResult decrypt_page(const Keys& keys, uint32_t page_no, const uint8_t* in, size_t page_size,
                        uint8_t* out) {
  PageDecryptor decryptor(keys);
  return decryptor.decrypt(page_no, in, page_size, out);
}

}  // namespace detail

}  // namespace tulvex::platform::sqlcipher
