// platform/crypto.h over Windows' CNG (bcrypt.dll).
//
// Opening an algorithm provider is slow, so each is opened once per process, on first use,
// and kept open for the life of the process; CNG lets any number of threads use an algorithm
// handle at once. Hash and key handles are never shared: each HmacSha512 or Aes256Cbc object
// owns its own (the keyed HMAC state, the key schedule), and is used by one thread at a time.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace tulvex::platform::crypto {
namespace {

// CNG takes sizes as ULONG (32 bits on Windows).
constexpr size_t kMaxUlong = ULONG_MAX;

std::string status_text(NTSTATUS status) {
  char code[32];
  std::snprintf(code, sizeof code, "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
  return code;
}

[[noreturn]] void fail(const char* call, NTSTATUS status) {
  throw std::runtime_error(std::string("CNG: ") + call + " failed (" + status_text(status) + ")");
}

void check(NTSTATUS status, const char* call) {
  if (!BCRYPT_SUCCESS(status)) fail(call, status);
}

ULONG ulong_size(size_t n, const char* what) {
  if (n > kMaxUlong) throw std::runtime_error(std::string(what) + " too long");
  return static_cast<ULONG>(n);
}

// CNG takes its inputs through non-const pointers but doesn't write them. An empty input
// may come with a null pointer, which some calls refuse.
PUCHAR input(ByteView v) {
  static UCHAR nothing = 0;
  return v.data() != nullptr ? const_cast<PUCHAR>(v.data()) : &nothing;
}

BCRYPT_ALG_HANDLE open_algorithm(LPCWSTR id, ULONG flags, const char* name) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  const NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, id, nullptr, flags);
  if (!BCRYPT_SUCCESS(status)) {
    throw std::runtime_error(std::string("CNG: no ") + name +
                             " (BCryptOpenAlgorithmProvider: " + status_text(status) + ")");
  }
  return alg;
}

// The algorithm handles, opened on first use (a failed open is tried again by the next call).
BCRYPT_ALG_HANDLE sha1_algorithm() {
  static const BCRYPT_ALG_HANDLE alg = open_algorithm(BCRYPT_SHA1_ALGORITHM, 0, "SHA-1");
  return alg;
}
BCRYPT_ALG_HANDLE sha256_algorithm() {
  static const BCRYPT_ALG_HANDLE alg = open_algorithm(BCRYPT_SHA256_ALGORITHM, 0, "SHA-256");
  return alg;
}
BCRYPT_ALG_HANDLE hmac_sha512_algorithm() {
  static const BCRYPT_ALG_HANDLE alg =
      open_algorithm(BCRYPT_SHA512_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, "HMAC-SHA512");
  return alg;
}
// Set to CBC before any key is made from it, so every key is CBC; never changed after.
BCRYPT_ALG_HANDLE aes_cbc_algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE aes = open_algorithm(BCRYPT_AES_ALGORITHM, 0, "AES");
    const NTSTATUS status =
        BCryptSetProperty(aes, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                          sizeof(BCRYPT_CHAIN_MODE_CBC), 0);
    if (!BCRYPT_SUCCESS(status)) {
      BCryptCloseAlgorithmProvider(aes, 0);
      fail("BCryptSetProperty(ChainingModeCBC)", status);
    }
    return aes;
  }();
  return alg;
}

void hash_data(BCRYPT_HASH_HANDLE hash, ByteView data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxUlong);
    check(BCryptHashData(hash, input(data), static_cast<ULONG>(n), 0), "BCryptHashData");
    data = data.subspan(n);
  }
}

template <size_t N>
std::array<uint8_t, N> digest(BCRYPT_ALG_HANDLE alg, ByteView data) {
  std::array<uint8_t, N> out{};
  if (data.size() <= kMaxUlong) {
    check(BCryptHash(alg, nullptr, 0, input(data), static_cast<ULONG>(data.size()), out.data(),
                     static_cast<ULONG>(N)),
          "BCryptHash");
    return out;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  try {
    hash_data(hash, data);
    check(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(N), 0), "BCryptFinishHash");
  } catch (...) {
    BCryptDestroyHash(hash);
    throw;
  }
  BCryptDestroyHash(hash);
  return out;
}

}  // namespace

std::array<uint8_t, kSha1Size> sha1(ByteView data) {
  return digest<kSha1Size>(sha1_algorithm(), data);
}

std::array<uint8_t, kSha256Size> sha256(ByteView data) {
  return digest<kSha256Size>(sha256_algorithm(), data);
}

// A reusable keyed hash object: BCryptFinishHash leaves it ready for the next message under
// the same key. A call that fails halfway leaves it holding a message half hashed, so it is made
// anew from the kept key before the next one.
struct HmacSha512::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<uint8_t> key;
  bool ready = false;

  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    wipe(key);
  }

  void remake() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
    check(BCryptCreateHash(hmac_sha512_algorithm(), &hash, nullptr, 0, input(key),
                           ulong_size(key.size(), "HMAC key"), BCRYPT_HASH_REUSABLE_FLAG),
          "BCryptCreateHash(HMAC-SHA512)");
    ready = true;
  }
};

HmacSha512::HmacSha512(ByteView key) : state_(std::make_unique<State>()) {
  state_->key.assign(key.begin(), key.end());
  state_->remake();
}

HmacSha512::~HmacSha512() = default;

std::array<uint8_t, kSha512Size> HmacSha512::mac(std::initializer_list<ByteView> pieces) {
  if (!state_->ready) state_->remake();
  state_->ready = false;
  std::array<uint8_t, kSha512Size> out{};
  for (ByteView piece : pieces)
    hash_data(state_->hash, piece);
  check(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0),
        "BCryptFinishHash(HMAC-SHA512)");
  state_->ready = true;
  return out;
}

void pbkdf2_hmac_sha512(ByteView password, ByteView salt, uint32_t iterations,
                        std::span<uint8_t> out) {
  if (iterations == 0) throw std::runtime_error("PBKDF2 needs at least one iteration");
  check(BCryptDeriveKeyPBKDF2(hmac_sha512_algorithm(), input(password),
                              ulong_size(password.size(), "PBKDF2 password"), input(salt),
                              ulong_size(salt.size(), "PBKDF2 salt"), iterations, out.data(),
                              ulong_size(out.size(), "PBKDF2 output"), 0),
        "BCryptDeriveKeyPBKDF2");
}

// A CBC key, and what is needed to make it anew. Windows starts every call from the IV it is
// given; Wine's bcrypt only does when that IV differs from the one of the key's previous
// call, and otherwise goes on from where that call's chaining ended. So a call with the same
// IV as the previous one gets a key made anew (on Windows a needless but harmless key
// schedule; pages have random IVs, so it is rare), and both give the same bytes.
struct Aes256Cbc::State {
  BCRYPT_KEY_HANDLE key = nullptr;
  std::array<uint8_t, kAesKeySize> secret{};
  // What the key's previous call left behind: nothing (a key just made), its IV in last_iv,
  // or an unknown state (it failed).
  enum class Last { kNothing, kIv, kUnknown } last = Last::kNothing;
  std::array<UCHAR, kAesBlockSize> last_iv{};

  ~State() {
    if (key != nullptr) BCryptDestroyKey(key);
    wipe(secret);
  }

  void make_key() {
    if (key != nullptr) BCryptDestroyKey(key);
    key = nullptr;
    check(BCryptGenerateSymmetricKey(aes_cbc_algorithm(), &key, nullptr, 0, secret.data(),
                                     static_cast<ULONG>(secret.size()), 0),
          "BCryptGenerateSymmetricKey(AES-256)");
    last = Last::kNothing;
  }

  // BCryptEncrypt and BCryptDecrypt leave the last ciphertext block in the IV buffer they are
  // given: they get a copy, so the caller's IV stays as it was.
  template <class Call>
  void run(Call call, const char* name, ByteView iv, ByteView in, uint8_t* out) {
    if (iv.size() != kAesBlockSize) throw std::runtime_error("AES-256-CBC needs a 16-byte IV");
    if (in.size() % kAesBlockSize != 0)
      throw std::runtime_error("AES-256-CBC without padding needs whole 16-byte blocks");
    if (in.empty()) return;
    const ULONG size = ulong_size(in.size(), "AES-256-CBC input");
    if (last == Last::kUnknown ||
        (last == Last::kIv && std::equal(iv.begin(), iv.end(), last_iv.begin()))) {
      make_key();
    }
    last = Last::kUnknown;
    std::copy(iv.begin(), iv.end(), last_iv.begin());
    std::array<UCHAR, kAesBlockSize> chain = last_iv;
    ULONG written = 0;
    check(call(key, input(in), size, nullptr, chain.data(), static_cast<ULONG>(chain.size()), out,
               size, &written, 0),
          name);
    if (written != size)
      throw std::runtime_error(std::string("CNG: ") + name + " wrote too little");
    last = Last::kIv;
  }
};

Aes256Cbc::Aes256Cbc(ByteView key) : state_(std::make_unique<State>()) {
  if (key.size() != kAesKeySize) throw std::runtime_error("AES-256 needs a 32-byte key");
  std::copy(key.begin(), key.end(), state_->secret.begin());
  state_->make_key();
}

Aes256Cbc::~Aes256Cbc() = default;

void Aes256Cbc::encrypt(ByteView iv, ByteView in, uint8_t* out) {
  state_->run(BCryptEncrypt, "BCryptEncrypt", iv, in, out);
}

void Aes256Cbc::decrypt(ByteView iv, ByteView in, uint8_t* out) {
  state_->run(BCryptDecrypt, "BCryptDecrypt", iv, in, out);
}

void random_bytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min(out.size(), kMaxUlong);
    check(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG),
          "BCryptGenRandom");
    out = out.subspan(n);
  }
}

void wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size());
}

bool same_bytes(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones were.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace tulvex::platform::crypto
