// Published known answers for the primitives under the encrypted-library reader and the
// digests: the same bytes must come out of OpenSSL (Linux) and CNG (Windows, or Wine).
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace crypto = tulvex::platform::crypto;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two lowercase hex characters per byte, so "0b" gives 0x0b; the loop bound skips a trailing
// odd character, and every hex text in this file is lowercase.
Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// Writes each byte high nibble first, so 0xA5 becomes "a5", in lowercase to match the expected
// strings.
std::string to_hex(crypto::ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// Copies text byte for byte, for keys written as words rather than hex.
Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// 56 bytes; adding padding's marker byte and the 8-byte length gives 65 bytes, so SHA-1 and
// SHA-256 both process two 64-byte blocks.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// Each case carries its digest as a std::function, so both algorithms share one loop and one
// failure message.
TEST(Crypto, DigestsGiveTheKnownAnswers) {
  // FIPS 180 examples, and the digests of nothing.
  const struct {
    const char* name;
    std::function<std::string(crypto::ByteView)> digest;
    std::string input;
    const char* hex;
  } cases[] = {
      {"SHA-1", [](auto d) { return to_hex(crypto::sha1(d)); }, "abc",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-1", [](auto d) { return to_hex(crypto::sha1(d)); }, "",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"SHA-1", [](auto d) { return to_hex(crypto::sha1(d)); }, kTwoBlocks,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"SHA-256", [](auto d) { return to_hex(crypto::sha256(d)); }, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-256", [](auto d) { return to_hex(crypto::sha256(d)); }, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA-256", [](auto d) { return to_hex(crypto::sha256(d)); }, kTwoBlocks,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // The empty input checks the digest of zero bytes.
  for (const auto& c : cases)
    EXPECT_EQ(c.digest(crypto::bytes(c.input)), c.hex) << c.name << " of \"" << c.input << '"';
}

// Each case builds one HmacSha512 and calls mac many times, with the message split into different
// lists of pieces; every call must give the same answer.
TEST(Crypto, HmacSha512IsTheSameHoweverTheMessageIsCutAndHoweverOftenTheKeyIsUsed) {
  // RFC 4231, test cases 1 and 2.
  const struct {
    Bytes key;
    std::string message;
    const char* hex;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {to_bytes("Jefe"), "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& c : cases) {
    crypto::HmacSha512 hmac(c.key);
    const crypto::ByteView m = crypto::bytes(c.message);
    // One object, every cut: each answer starts from a fresh state under the same key.
    for (size_t cut = 0; cut <= m.size(); ++cut) {
      EXPECT_EQ(to_hex(hmac.mac({m.first(cut), m.subspan(cut)})), c.hex)
          << c.message << " cut at " << cut;
    }
    EXPECT_EQ(to_hex(hmac.mac({m})), c.hex) << c.message;
    // Empty pieces before, between and after the halves must change nothing.
    EXPECT_EQ(to_hex(hmac.mac({{}, m.first(3), {}, m.subspan(3), {}})), c.hex) << c.message;
  }
}

// The output buffer is sized from the expected hex, so each case also sets how many bytes are
// derived.
TEST(Crypto, Pbkdf2HmacSha512GivesTheKnownAnswers) {
  const struct {
    std::string password;
    std::string salt;
    uint32_t iterations;
    const char* hex;  // its length is the length asked for
  } cases[] = {
      {"password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
       "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
      {"password", "salt", 2,
       "e1dbfccc7a1174db5b7ab3e89ec67803dcf2845898a42c3a5dea505afe0e9146"
       "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
      {"password", "salt", 4096,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5"
       "143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71"
       "115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82bd4daea9724a3d3b8"},
      // Shorter than one HMAC, as the library's keys are: the start of the same answer.
      {"password", "salt", 2, "e1dbfccc7a1174db5b7ab3e89ec67803dcf2845898a42c3a5dea505afe0e9146"},
      // Longer than one HMAC: the second block follows the first.
      {"password", "salt", 2,
       "e1dbfccc7a1174db5b7ab3e89ec67803dcf2845898a42c3a5dea505afe0e9146"
       "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"
       "473e311ad827b68945f4e2dddb204c78e40e2495141e411cd272d020640d673cd34aa29f"},
  };
  for (const auto& c : cases) {
    // 128 hex characters ask for 64 bytes, one SHA-512 block; the 64-character case asks for 32
    // bytes; the last case's 200 characters ask for 100 bytes, that is two blocks with the second
    // cut to 36.
    Bytes out(std::string_view(c.hex).size() / 2);
    crypto::pbkdf2_hmac_sha512(crypto::bytes(c.password), crypto::bytes(c.salt), c.iterations, out);
    EXPECT_EQ(to_hex(out), c.hex) << c.password << " / " << c.salt << " / " << c.iterations
                                  << " iterations, " << out.size() << " bytes";
  }
}

TEST(Crypto, Aes256CbcGivesTheKnownAnswersBothWaysFromTheIvItIsGiven) {
  // NIST SP 800-38A F.2.5 (encrypt) and F.2.6 (decrypt): four blocks, and parts of them each
  // started from the block before them as IV.
  const std::string key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  const std::string plain[] = {
      "6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
      "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};
  const std::string cipher[] = {
      "f58c4c04d6e5f1ba779eabfb5f7bfbd6", "9cfc4e967edb808d679f777bc6702c7d",
      "39f23369a9d9bacfa530e26304231461", "b2eb05e2c39be9fcda6c19078c6a9d1b"};
  // In the third case, block three is encrypted with ciphertext block two as its IV, as CBC chains
  // blocks, so it must reproduce the tail of the four-block answer.
  const struct {
    std::string iv, plain, cipher;
  } cases[] = {
      {iv, plain[0] + plain[1] + plain[2] + plain[3],
       cipher[0] + cipher[1] + cipher[2] + cipher[3]},
      {iv, plain[0], cipher[0]},
      {cipher[1], plain[2] + plain[3], cipher[2] + cipher[3]},
  };
  // A single key schedule is used by every case and round.
  crypto::Aes256Cbc aes(from_hex(key));
  for (const auto& c : cases) {
    const Bytes iv_bytes = from_hex(c.iv);
    const Bytes plain_bytes = from_hex(c.plain);
    const Bytes cipher_bytes = from_hex(c.cipher);
    // Twice each way on one object: no call carries its chaining into the next.
    for (int round = 0; round < 2; ++round) {
      // The output is expected to be exactly as long as the input, with no padding block, so out
      // can also take the decryption.
      Bytes out(plain_bytes.size());
      aes.encrypt(iv_bytes, plain_bytes, out.data());
      EXPECT_EQ(to_hex(out), c.cipher) << "round " << round;
      aes.decrypt(iv_bytes, cipher_bytes, out.data());
      EXPECT_EQ(to_hex(out), c.plain) << "round " << round;
    }
    // Decrypting with input and output in the same buffer must still give the plaintext.
    Bytes in_place = cipher_bytes;
    aes.decrypt(iv_bytes, in_place, in_place.data());
    EXPECT_EQ(to_hex(in_place), c.plain);
    EXPECT_EQ(to_hex(iv_bytes), c.iv);  // the IV given is left as it was
  }
}

// Each call must throw std::runtime_error: keys one byte either side of 32, a 15-byte IV, 17 bytes
// of data (not a whole number of 16-byte blocks), and zero iterations.
TEST(Crypto, MisuseIsRefused) {
  const Bytes key(32, 1);
  const Bytes block(16, 2);
  uint8_t out[32];
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"a 31-byte AES key", [] { crypto::Aes256Cbc{Bytes(31)}; }},
      {"a 33-byte AES key", [] { crypto::Aes256Cbc{Bytes(33)}; }},
      {"a 15-byte IV", [&] { crypto::Aes256Cbc(key).decrypt(Bytes(15), block, out); }},
      {"a block cut short", [&] { crypto::Aes256Cbc(key).encrypt(block, Bytes(17), out); }},
      {"no PBKDF2 iterations",
       [&] { crypto::pbkdf2_hmac_sha512(crypto::bytes("p"), crypto::bytes("s"), 0, out); }},
  };
  for (const auto& c : cases)
    EXPECT_THROW(c.call(), std::runtime_error) << c.what;
}

// Each buffer holds 8 guard bytes past the n handed to random_bytes; they must still be kUntouched
// afterwards.
TEST(Crypto, RandomBytesFillWhatIsAskedAndDifferEachTime) {
  constexpr uint8_t kUntouched = 0xA5;
  for (size_t n : {size_t{16}, size_t{33}, size_t{1000}}) {
    Bytes first(n + 8, kUntouched);
    Bytes second(n + 8, kUntouched);
    crypto::random_bytes(std::span(first).first(n));
    crypto::random_bytes(std::span(second).first(n));
    // The guard bytes match in both buffers, so any difference must come from the filled part.
    EXPECT_NE(first, second) << n << " bytes";
    EXPECT_EQ(Bytes(first.begin() + n, first.end()), Bytes(8, kUntouched)) << n << " bytes";
    // A fill of all zeros would show that nothing was written.
    EXPECT_NE(Bytes(first.begin(), first.begin() + n), Bytes(n, 0)) << n << " bytes";
  }
}

// Lengths that differ compare false even when one input is a prefix of the other, and two empty
// inputs compare equal.
TEST(Crypto, SameBytesLooksAtEveryByteAndTheSizes) {
  const struct {
    Bytes a, b;
    bool same;
  } cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {0, 2, 3}, false},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{1, 2}, {1, 2, 3}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::same_bytes(c.a, c.b), c.same) << to_hex(c.a) << " / " << to_hex(c.b);
}

TEST(Crypto, WipeZeroesTheWholeBuffer) {
  Bytes secret(37, 0x5c);
  // All 37 bytes must be zero afterwards, not only a leading part.
  crypto::wipe(secret);
  EXPECT_EQ(secret, Bytes(37, 0));
}

}  // namespace
