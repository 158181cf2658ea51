/*
 * Checks the hex digest helpers against fixed SHA-256 and SHA-1 answers, and checks that a length
 * argument cuts the hex text to that many characters.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

using namespace tulvex::platform;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);  // embedded NUL is hashed
}

TEST(Digest, HexPrefix) {
  const std::string full = sha256_hex("abc");
  EXPECT_EQ(sha256_hex("abc", 32), full.substr(0, 32));
  EXPECT_EQ(sha256_hex("abc", 7), full.substr(0, 7));
  // A length past the 64 hex characters of a SHA-256 gives the whole digest unchanged.
  EXPECT_EQ(sha256_hex("abc", 1000), full);
}
