// Keys and pages of the encrypted library format: key derivation (and the process-wide
// cache of derived keys), and checking and decrypting one page. Pure functions and small
// objects over platform/crypto; KeyCache is safe from any thread, a PageDecryptor belongs to
// one.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/sqlcipher_format.h"
#include "platform/sqlcipher_vfs.h"

namespace tulvex::platform::sqlcipher {

namespace detail {

Keys::~Keys() {
  crypto::wipe(page_key);
  crypto::wipe(hmac_key);
}

namespace {
std::atomic<uint64_t> g_derivations{0};

// The latest databases' keys. A slot is made under the cache's lock; its keys are derived
// under the slot's own lock, so other databases' opens don't wait for a derivation.
class KeyCache {
 public:
  std::shared_ptr<const Keys> get(std::string_view passphrase, const uint8_t* salt) {
    Id id{};
    const auto digest = crypto::sha256(crypto::bytes(passphrase));
    std::memcpy(id.data(), digest.data(), digest.size());
    std::memcpy(id.data() + digest.size(), salt, format::kSaltSize);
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
  using Id = std::array<uint8_t, crypto::kSha256Size +
                                     format::kSaltSize>;  // SHA-256 of the passphrase, salt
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
  try {
    crypto::pbkdf2_hmac_sha512(crypto::bytes(passphrase), {salt, format::kSaltSize},
                               format::kKdfIterations, keys->page_key);
    crypto::pbkdf2_hmac_sha512(keys->page_key, hmac_salt, format::kHmacKdfIterations,
                               keys->hmac_key);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("key derivation failed: ") + e.what());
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

// The keyed cipher and HMAC, kept from page to page (the key schedules are made once).
struct PageDecryptor::Contexts {
  crypto::Aes256Cbc cipher;
  crypto::HmacSha512 mac;
  explicit Contexts(const Keys& keys) : cipher(keys.page_key), mac(keys.hmac_key) {}
};

PageDecryptor::PageDecryptor(const Keys& keys) {
  try {
    ctx_ = std::make_unique<Contexts>(keys);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("could not set up the page cipher: ") + e.what());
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
  std::array<uint8_t, format::kHmacSize> tag;
  try {
    tag = ctx_->mac.mac({{in + start, tag_at - start}, page_le});
  } catch (const std::exception&) {  // nothing may escape into SQLite
    return PageResult::kCryptoError;
  }
  if (!crypto::same_bytes(tag, {in + tag_at, format::kHmacSize})) return PageResult::kBadHmac;
  return PageResult::kOk;
}

PageResult PageDecryptor::decrypt(uint32_t page_no, const uint8_t* in, size_t page_size,
                                  uint8_t* out) {
  if (const PageResult checked = check(page_no, in, page_size); checked != PageResult::kOk)
    return checked;
  const size_t start = format::encrypted_offset(page_no);
  const size_t iv = format::iv_offset(page_size);
  const size_t size = format::ciphertext_size(page_size, page_no);
  try {
    ctx_->cipher.decrypt({in + iv, format::kIvSize}, {in + start, size}, out + start);
  } catch (const std::exception&) {  // nothing may escape into SQLite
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
