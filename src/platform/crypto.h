// The few cryptographic primitives Tulvex needs: digests, HMAC-SHA512, PBKDF2-HMAC-SHA512,
// AES-256-CBC without padding, random bytes, and wiping and comparing secrets. Over OpenSSL 3
// on Linux and over Windows' own CNG (bcrypt.dll) on Windows; both give the same bytes.
//
// Every failure of the underlying library, and every misuse (a key or IV of the wrong size,
// data that isn't whole blocks), throws std::runtime_error naming what failed.
//
// Threads: the functions are safe from any thread. An HmacSha512 or Aes256Cbc object keeps its
// key ready from call to call and belongs to one thread at a time; make one per thread. The
// algorithms themselves are looked up once per process, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace tulvex::platform::crypto {

using ByteView = std::span<const uint8_t>;

// The bytes of a text, as they are.
inline ByteView bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline constexpr size_t kSha1Size = 20;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;
inline constexpr size_t kAesKeySize = 32;  // AES-256
inline constexpr size_t kAesBlockSize = 16;

std::array<uint8_t, kSha1Size> sha1(ByteView data);
std::array<uint8_t, kSha256Size> sha256(ByteView data);

// HMAC-SHA512 under one key, any number of times.
class HmacSha512 {
 public:
  explicit HmacSha512(ByteView key);
  ~HmacSha512();  // wipes the key it kept
  HmacSha512(const HmacSha512&) = delete;
  HmacSha512& operator=(const HmacSha512&) = delete;

  // The HMAC of `pieces` one after another, as if they were one byte string.
  std::array<uint8_t, kSha512Size> mac(std::initializer_list<ByteView> pieces);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// PBKDF2 with HMAC-SHA512: fills `out` (any length) from the password and salt. `iterations`
// must be at least 1.
void pbkdf2_hmac_sha512(ByteView password, ByteView salt, uint32_t iterations,
                        std::span<uint8_t> out);

// AES-256 in CBC mode without padding, under one key, any number of times in either
// direction. `iv`: 16 bytes, left as it is; each call starts from the IV it is given. `in`:
// whole 16-byte blocks; `out` receives as many bytes, and may be `in` itself but must not
// overlap it otherwise.
class Aes256Cbc {
 public:
  explicit Aes256Cbc(ByteView key);  // 32 bytes
  ~Aes256Cbc();
  Aes256Cbc(const Aes256Cbc&) = delete;
  Aes256Cbc& operator=(const Aes256Cbc&) = delete;

  void encrypt(ByteView iv, ByteView in, uint8_t* out);
  void decrypt(ByteView iv, ByteView in, uint8_t* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fills `out` from the system's cryptographically secure generator.
void random_bytes(std::span<uint8_t> out);

// Zeroes `secret` in a way the compiler may not drop as a dead store.
void wipe(std::span<uint8_t> secret);

// Whether `a` and `b` hold the same bytes, in a time that depends only on their sizes (for
// comparing MACs).
bool same_bytes(ByteView a, ByteView b);

}  // namespace tulvex::platform::crypto
