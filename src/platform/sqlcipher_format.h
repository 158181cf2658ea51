// Byte layout of a SQLCipher 4 database with its default settings, as rekordbox 6 and 7
// write their library database. Constants only.
//
// The file is a SQLite database whose pages are encrypted one by one:
//
//   page 1:  salt (16) | ciphertext (page size - 16 - 80) | IV (16) | HMAC-SHA512 (64)
//   page n:  ciphertext (page size - 80)                   | IV (16) | HMAC-SHA512 (64)
//
// Decrypted, page 1 reads "SQLite format 3\0" in place of the salt, and the SQLite header
// names the 80 reserved bytes per page (offset 20) that hold the IV and the HMAC.
//
// In write-ahead-log mode the "-wal" file holds the same encrypted pages, each behind a plain
// frame header; SQLite's frame checksums cover the encrypted bytes:
//
//   wal header (32) | frame header (24) | encrypted page | frame header (24) | ...
#pragma once

#include <cstddef>
#include <cstdint>

namespace tulvex::platform::sqlcipher::format {

inline constexpr size_t kPageSize = 4096;
// The page sizes SQLite and SQLCipher allow (powers of two); rekordbox uses kPageSize.
inline constexpr size_t kMinPageSize = 512;
inline constexpr size_t kMaxPageSize = 65536;

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kIvSize = 16;
inline constexpr size_t kHmacSize = 64;  // HMAC-SHA512
// IV, then HMAC, at the end of every page; SQLite sees them as the reserved bytes.
inline constexpr size_t kReserveSize = kIvSize + kHmacSize;  // 80
// AES-256-CBC: a key of 32 bytes, blocks of 16 bytes, no padding.
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kBlockSize = 16;

// Page key = PBKDF2-HMAC-SHA512(passphrase, salt, kKdfIterations, kKeySize).
inline constexpr int kKdfIterations = 256000;
// HMAC key = PBKDF2-HMAC-SHA512(page key, salt ^ kHmacSaltMask per byte,
//                               kHmacKdfIterations, kKeySize).
inline constexpr uint8_t kHmacSaltMask = 0x3a;
inline constexpr int kHmacKdfIterations = 2;

// The HMAC covers the page from the start of its encrypted area through the IV, then the
// page number (1-based) as 4 bytes, least significant first.
inline constexpr size_t kPageNumberSize = 4;

// Where the encrypted area starts: page 1 keeps the salt in front of it.
constexpr size_t encrypted_offset(uint32_t page_no) {
  return page_no == 1 ? kSaltSize : 0;
}
// Ciphertext bytes of a page of `page_size` bytes.
constexpr size_t ciphertext_size(size_t page_size, uint32_t page_no) {
  return page_size - kReserveSize - encrypted_offset(page_no);
}
constexpr size_t iv_offset(size_t page_size) {
  return page_size - kReserveSize;
}
constexpr size_t hmac_offset(size_t page_size) {
  return page_size - kHmacSize;
}

// The SQLite database header inside the decrypted page 1.
inline constexpr char kSqliteMagic[] = "SQLite format 3";  // 15 characters and a NUL: 16 bytes
inline constexpr size_t kSqliteMagicSize = 16;
inline constexpr size_t kSqliteHeaderSize = 100;
inline constexpr size_t kPageSizeOffset = 16;       // 2 bytes, big-endian (1 means 65536)
inline constexpr size_t kWriteVersionOffset = 18;   // 1 rollback journal, 2 write-ahead log
inline constexpr size_t kReadVersionOffset = 19;    // likewise
inline constexpr size_t kReservedBytesOffset = 20;  // 1 byte: kReserveSize here
inline constexpr size_t kChangeCounterOffset = 24;  // 4 bytes, big-endian
inline constexpr uint8_t kWalVersion = 2;

// The write-ahead log ("-wal" beside the database). Its header:
//   magic (4) | format version (4) | page size (4, big-endian) | checkpoint sequence (4) |
//   salts (8) | checksum (8)
inline constexpr size_t kWalHeaderSize = 32;
inline constexpr size_t kWalPageSizeOffset = 4 + 4;  // 8
inline constexpr size_t kWalFrameHeaderSize = 24;    // page number (4, big-endian) first
inline constexpr size_t kWalFrameSize = kWalFrameHeaderSize + kPageSize;
// Where frame `frame_no` (1-based) starts.
constexpr uint64_t wal_frame_offset(uint64_t frame_no) {
  return kWalHeaderSize + (frame_no - 1) * kWalFrameSize;
}

}  // namespace tulvex::platform::sqlcipher::format
