// platform/crypto.h over OpenSSL 3 (Linux). Algorithms are fetched once per process; the
// objects keep their OpenSSL contexts, and so their key schedules, from call to call.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "platform/crypto.h"

namespace tulvex::platform::crypto {
namespace {

// Turns a failed OpenSSL step into std::runtime_error: fail("RAND_bytes") throws "OpenSSL:
// RAND_bytes failed".
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

// PKCS5_PBKDF2_HMAC and EVP_CipherUpdate take int lengths, so anything above INT_MAX is refused
// before the cast.
void check_int_size(size_t n, const char* what) {
  if (n > static_cast<size_t>(INT_MAX)) throw std::runtime_error(std::string(what) + " too long");
}

// An empty input may come with a null pointer, which some OpenSSL calls refuse.
const uint8_t* nonnull(ByteView v) {
  // A static byte gives an empty view an address that stays valid for every call.
  static const uint8_t kNothing = 0;
  return v.data() != nullptr ? v.data() : &kNothing;
}

const EVP_MD* fetched_md(const char* name) {
  // The callers keep the result in a function-local static, so this throw happens during that
  // static's initialization and a failed fetch is tried again on their next call.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("OpenSSL lacks ") + name);
  return md;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Making a context costs more than hashing a short text: each thread keeps one.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, ByteView data, const char* what) {
  // One context per thread, freed by MdCtxDeleter when the thread ends; if EVP_MD_CTX_new gave
  // null, every digest on that thread fails.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_DigestInit_ex2 resets the reused context on each call, so nothing left by an earlier
  // failed call carries over; a length other than N also counts as failure.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) {
    fail(what);
  }
  return out;
}

const EVP_CIPHER* aes_256_cbc() {
  // A null result is stored rather than thrown during initialization, so every later call throws
  // without fetching again.
  static const EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (aes == nullptr) throw std::runtime_error("OpenSSL lacks AES-256-CBC");
  return aes;
}

}  // namespace

std::array<uint8_t, kSha1Size> sha1(ByteView data) {
  static const EVP_MD* const md = fetched_md("SHA1");
  return digest<kSha1Size>(md, data, "SHA-1");
}

std::array<uint8_t, kSha256Size> sha256(ByteView data) {
  static const EVP_MD* const md = fetched_md("SHA256");
  return digest<kSha256Size>(md, data, "SHA-256");
}

struct HmacSha512::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }  // OpenSSL wipes the key it holds
};

HmacSha512::HmacSha512(ByteView key) : state_(std::make_unique<State>()) {
  // Shared by every HmacSha512; as in aes_256_cbc, a failed fetch stays null and each later
  // construction throws.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) throw std::runtime_error("OpenSSL lacks HMAC");
  // Writable because the parameter constructor takes a non-const char*; size 0 lets OpenSSL take
  // the length up to the terminating NUL.
  char digest_name[] = "SHA512";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  state_->ctx = EVP_MAC_CTX_new(hmac);
  // Sets digest and key once; mac() re-initialises with null key and params to keep them. If this
  // throws, state_ is already built and its destructor frees ctx.
  if (state_->ctx == nullptr || EVP_MAC_init(state_->ctx, nonnull(key), key.size(), params) != 1) {
    fail("HMAC-SHA512 key setup");
  }
}

HmacSha512::~HmacSha512() = default;

std::array<uint8_t, kSha512Size> HmacSha512::mac(std::initializer_list<ByteView> pieces) {
  std::array<uint8_t, kSha512Size> out{};
  // Same key, fresh state: a call that failed halfway leaves nothing behind.
  if (EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) != 1) fail("HMAC-SHA512");
  for (ByteView piece : pieces) {
    if (EVP_MAC_update(state_->ctx, piece.data(), piece.size()) != 1) fail("HMAC-SHA512");
  }
  size_t len = 0;
  if (EVP_MAC_final(state_->ctx, out.data(), &len, out.size()) != 1 || len != out.size())
    fail("HMAC-SHA512");
  return out;
}

void pbkdf2_hmac_sha512(ByteView password, ByteView salt, uint32_t iterations,
                        std::span<uint8_t> out) {
  if (iterations == 0) throw std::runtime_error("PBKDF2 needs at least one iteration");
  // Every size and the iteration count are checked before the int casts below, so none is
  // truncated on the way in.
  check_int_size(password.size(), "PBKDF2 password");
  check_int_size(salt.size(), "PBKDF2 salt");
  check_int_size(out.size(), "PBKDF2 output");
  if (iterations > static_cast<uint32_t>(INT_MAX))
    throw std::runtime_error("PBKDF2 iteration count too large");
  static const EVP_MD* const sha512 = fetched_md("SHA512");
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonnull(password)),
                        static_cast<int>(password.size()), nonnull(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), sha512,
                        static_cast<int>(out.size()), out.data()) != 1) {
    fail("PBKDF2-HMAC-SHA512");
  }
}

struct Aes256Cbc::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  // Kept so the key schedule can be rebuilt whenever the direction changes; cleansed when State is
  // destroyed.
  std::array<uint8_t, kAesKeySize> key{};
  int direction = -1;  // what ctx is set up for: 1 encrypt, 0 decrypt, -1 nothing yet
  ~State() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key.data(), key.size());
  }

  void run(int encrypt, ByteView iv, ByteView in, uint8_t* out) {
    if (iv.size() != kAesBlockSize) throw std::runtime_error("AES-256-CBC needs a 16-byte IV");
    if (in.size() % kAesBlockSize != 0)
      throw std::runtime_error("AES-256-CBC without padding needs whole 16-byte blocks");
    check_int_size(in.size(), "AES-256-CBC input");
    // The key schedule is made when the direction changes; otherwise only the IV is set.
    const bool same = direction == encrypt;
    // Reset before setup so that a failed setup or update leaves -1, and the next call rebuilds
    // cipher and key.
    direction = -1;
    // Two encrypts in a row pass null cipher and key and only reset the IV; encrypt then decrypt
    // passes both, rebuilding the schedule for the other direction.
    if (EVP_CipherInit_ex2(ctx, same ? nullptr : aes_256_cbc(), same ? nullptr : key.data(),
                           iv.data(), encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      fail("AES-256-CBC setup");
    }
    int written = 0;
    // Empty input is still set up and recorded as the direction, but skips the update.
    if (!in.empty() &&
        (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(in.size())) != 1 ||
         static_cast<size_t>(written) != in.size())) {
      fail(encrypt ? "AES-256-CBC encryption" : "AES-256-CBC decryption");
    }
    direction = encrypt;
  }
};

Aes256Cbc::Aes256Cbc(ByteView key) : state_(std::make_unique<State>()) {
  if (key.size() != kAesKeySize) throw std::runtime_error("AES-256 needs a 32-byte key");
  std::copy(key.begin(), key.end(), state_->key.begin());
  // direction stays -1, so the first encrypt or decrypt loads cipher and key into this context.
  state_->ctx = EVP_CIPHER_CTX_new();
  if (state_->ctx == nullptr) fail("AES-256-CBC setup");
}

Aes256Cbc::~Aes256Cbc() = default;

void Aes256Cbc::encrypt(ByteView iv, ByteView in, uint8_t* out) {
  state_->run(1, iv, in, out);
}

void Aes256Cbc::decrypt(ByteView iv, ByteView in, uint8_t* out) {
  state_->run(0, iv, in, out);
}

void random_bytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // Filled in chunks of at most INT_MAX bytes, the most one RAND_bytes call takes.
    const size_t n = std::min(out.size(), static_cast<size_t>(INT_MAX));
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("RAND_bytes");
    out = out.subspan(n);
  }
}

void wipe(std::span<uint8_t> secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
}

bool same_bytes(ByteView a, ByteView b) {
  // Different lengths return false at once; equal ones are compared by CRYPTO_memcmp over all
  // a.size() bytes whatever they hold.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tulvex::platform::crypto
