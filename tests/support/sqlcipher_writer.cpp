#include "support/sqlcipher_writer.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/crypto.h"

namespace tulvex::testing {
namespace {

namespace fs = std::filesystem;
namespace crypto = platform::crypto;
using Bytes = std::vector<uint8_t>;

// SQLCipher 4 defaults; the page size is the plain database's.
constexpr size_t kSalt = 16;
constexpr size_t kIv = 16;
constexpr size_t kHmac = 64;
constexpr size_t kReserve = kIv + kHmac;
constexpr int kIterations = 256000;
// SQLite's write-ahead log.
constexpr size_t kWalHeader = 32;
constexpr size_t kFrameHeader = 24;
// The write-ahead log index: two copies of its header, then the checkpoint information
// whose read marks and lock bytes belong to the readers of that index.
constexpr size_t kShmReadMarksBegin = 48 * 2 + 4;
constexpr size_t kShmReadMarksEnd = kShmReadMarksBegin + 5 * 4 + 8;

struct Keys {
  std::array<uint8_t, kSalt> salt{};
  std::array<uint8_t, 32> page{};
  std::array<uint8_t, 32> hmac{};
};

Keys keys_for(const std::string& passphrase, const uint8_t* salt) {
  // Deriving costs a quarter of a second; tests encrypt the same file again and again.
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, Keys> cache;
  const std::pair<std::string, std::string> id{
      passphrase, std::string(reinterpret_cast<const char*>(salt), kSalt)};
  std::lock_guard lock(mu);
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  Keys k;
  std::memcpy(k.salt.data(), salt, kSalt);
  std::array<uint8_t, kSalt> mask{};
  for (size_t i = 0; i < kSalt; ++i)
    mask[i] = salt[i] ^ 0x3a;
  crypto::pbkdf2_hmac_sha512(crypto::bytes(passphrase), {salt, kSalt}, kIterations, k.page);
  crypto::pbkdf2_hmac_sha512(k.page, mask, 2, k.hmac);
  cache.emplace(id, k);
  return k;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The keys of one database, made ready for its pages.
struct Sealer {
  const Keys& keys;
  crypto::Aes256Cbc aes{keys.page};
  crypto::HmacSha512 hmac{keys.hmac};
};

// One stored page: [salt on page 1] ciphertext | IV | HMAC(ciphertext | IV | page number LE).
// The IV is random, or `iv` when given.
void encrypt_page(Sealer& s, uint32_t page_no, const uint8_t* plain, uint8_t* out, size_t page_size,
                  const uint8_t* iv = nullptr) {
  const size_t start = page_no == 1 ? kSalt : 0;
  const size_t iv_at = page_size - kReserve;
  if (iv != nullptr)
    std::memcpy(out + iv_at, iv, kIv);
  else
    crypto::random_bytes({out + iv_at, kIv});
  s.aes.encrypt({out + iv_at, kIv}, {plain + start, iv_at - start}, out + start);
  if (page_no == 1) std::memcpy(out, s.keys.salt.data(), kSalt);
  uint8_t page_le[4];
  for (int i = 0; i < 4; ++i)
    page_le[i] = static_cast<uint8_t>(page_no >> (8 * i));
  const auto mac = s.hmac.mac({{out + start, page_size - kHmac - start}, page_le});
  std::memcpy(out + page_size - kHmac, mac.data(), kHmac);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Writes `bytes` over the start of the existing file, but for the bytes from `skip_begin` to
// `skip_end`; then cuts the file to their size when `cut`.
void overwrite_file(const fs::path& p, const Bytes& bytes, bool cut = true, size_t skip_begin = 0,
                    size_t skip_end = 0) {
  {
    std::fstream io(p, std::ios::binary | std::ios::in | std::ios::out);
    if (!io) throw std::runtime_error("cannot open " + p.string());
    auto put = [&](size_t from, size_t to) {
      if (from >= to) return;
      io.seekp(static_cast<std::streamoff>(from));
      io.write(reinterpret_cast<const char*>(bytes.data() + from),
               static_cast<std::streamsize>(to - from));
    };
    put(0, std::min(skip_begin, bytes.size()));
    put(std::min(skip_end, bytes.size()), bytes.size());
    io.flush();
    if (!io) throw std::runtime_error("cannot write " + p.string());
  }
  if (cut && fs::file_size(p) > bytes.size()) fs::resize_file(p, bytes.size());
}

// The page size in a plain database's header (2 bytes, big-endian; 1 means 65536).
size_t page_size_of(const Bytes& plain) {
  if (plain.size() < 100) throw std::runtime_error("not a plain database");
  const size_t size = size_t{plain[16]} << 8 | plain[17];
  return size == 1 ? 65536 : size;
}

Bytes encrypt_db(const Bytes& plain, const Keys& k) {
  const size_t page = page_size_of(plain);
  if (page < 512 || plain.size() % page != 0 || plain[20] != kReserve)
    throw std::runtime_error("not a plain database with 80 reserved bytes per page");
  Bytes out(plain.size());
  Sealer s{k};
  for (size_t i = 0; i < plain.size() / page; ++i)
    encrypt_page(s, static_cast<uint32_t>(i + 1), plain.data() + i * page, out.data() + i * page,
                 page);
  return out;
}

// The IV of a log frame: taken from its place and its plain bytes, so that a frame stays as
// stored while neither changes, as a frame SQLCipher wrote stays until the log restarts.
// Readers that keep their own copy of the log's index check the frames appended after the
// ones they know against the checksums of those they know.
std::array<uint8_t, kIv> frame_iv(Sealer& s, size_t at, const uint8_t* frame, size_t n) {
  uint8_t at_le[8];
  for (size_t i = 0; i < 8; ++i)
    at_le[i] = static_cast<uint8_t>(static_cast<uint64_t>(at) >> (8 * i));
  const auto mac = s.hmac.mac({at_le, {frame, n}});
  std::array<uint8_t, kIv> iv{};
  std::memcpy(iv.data(), mac.data(), kIv);
  return iv;
}

// Takes the checksum chain of a log's frames anew over what is stored, from the header's
// checksum on: frames of pages of `page` bytes.
void checksum_frames(Bytes& log, size_t page) {
  const bool big_endian = (be32(log.data()) & 1) != 0;
  uint32_t s1 = be32(log.data() + 24);
  uint32_t s2 = be32(log.data() + 28);
  auto sum = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      s1 += (big_endian ? be32(p + i) : le32(p + i)) + s2;
      s2 += (big_endian ? be32(p + i + 4) : le32(p + i + 4)) + s1;
    }
  };
  for (size_t at = kWalHeader; at + kFrameHeader + page <= log.size(); at += kFrameHeader + page) {
    uint8_t* frame = log.data() + at;
    sum(frame, 8);
    sum(frame + kFrameHeader, page);
    put_be32(frame + 16, s1);
    put_be32(frame + 20, s2);
  }
}

// The page size in a log's header; 0 when it has none SQLite would read.
size_t log_page_size(const Bytes& log) {
  if (log.size() < kWalHeader) return 0;
  const size_t page = be32(log.data() + 8);
  return page < 512 ? 0 : page;
}

// The log with every frame's page encrypted and the checksum chain taken over what is stored.
Bytes encrypt_wal(const Bytes& plain, const Keys& k) {
  Bytes out = plain;
  const size_t page = log_page_size(plain);
  if (page == 0) return out;
  Sealer s{k};
  for (size_t at = kWalHeader; at + kFrameHeader + page <= plain.size();
       at += kFrameHeader + page) {
    uint8_t* frame = out.data() + at;
    const auto iv = frame_iv(s, at, plain.data() + at, kFrameHeader + page);
    encrypt_page(s, be32(frame), plain.data() + at + kFrameHeader, frame + kFrameHeader, page,
                 iv.data());
  }
  checksum_frames(out, page);
  return out;
}

fs::path sibling(const fs::path& p, const char* suffix) {
  return fs::path(p.string() + suffix);
}

}  // namespace

void make_plain_database(const fs::path& path, const std::string& sql, JournalMode mode,
                         size_t page_size) {
  for (const char* s : {"", "-wal", "-shm", "-journal"})
    fs::remove(sibling(path, s));
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  int reserve = static_cast<int>(kReserve);
  sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  db.exec("PRAGMA page_size = " + std::to_string(page_size));
  if (mode == JournalMode::kWal) {
    db.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
    sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  } else {
    db.exec("PRAGMA journal_mode = DELETE");
  }
  db.exec(sql);
}

SQLite::Database open_plain(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  db.exec("PRAGMA wal_autocheckpoint = 0");
  sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

void encrypt_file(const fs::path& plain, const fs::path& out, const std::string& passphrase) {
  std::array<uint8_t, kSalt> salt{};
  crypto::random_bytes(salt);
  const Keys k = keys_for(passphrase, salt.data());
  for (const char* s : {"-wal", "-shm", "-journal"})
    fs::remove(sibling(out, s));
  write_file(out, encrypt_db(read_file(plain), k));
  if (fs::exists(sibling(plain, "-wal")))
    write_file(sibling(out, "-wal"), encrypt_wal(read_file(sibling(plain, "-wal")), k));
}

void rewrite_in_place(const fs::path& plain, const fs::path& encrypted,
                      const std::string& passphrase) {
  const Bytes stored = read_file(encrypted);
  if (stored.size() < kSalt)
    throw std::runtime_error("not an encrypted database: " + encrypted.string());
  const Keys k = keys_for(passphrase, stored.data());
  // The log first, then its index, then the database: a reader that sees the new index
  // finds the frames it lists.
  const fs::path plain_wal = sibling(plain, "-wal");
  const fs::path wal = sibling(encrypted, "-wal");
  if (fs::exists(plain_wal)) {
    const Bytes frames = encrypt_wal(read_file(plain_wal), k);
    if (fs::exists(wal))
      overwrite_file(wal, frames);
    else
      write_file(wal, frames);
    const fs::path shm = sibling(encrypted, "-shm");
    if (fs::exists(shm) && fs::exists(sibling(plain, "-shm")))
      overwrite_file(shm, read_file(sibling(plain, "-shm")), false, kShmReadMarksBegin,
                     kShmReadMarksEnd);
  } else {
    fs::remove(wal);
  }
  overwrite_file(encrypted, encrypt_db(read_file(plain), k));
}

void damage_log_page(const fs::path& wal, size_t frame, size_t at) {
  Bytes log = read_file(wal);
  const size_t page = log_page_size(log);
  const size_t pos = kWalHeader + (frame - 1) * (kFrameHeader + page) + kFrameHeader + at;
  if (page == 0 || frame == 0 || at >= page || pos >= log.size())
    throw std::runtime_error("no such frame in " + wal.string());
  log[pos] ^= 0x01;
  checksum_frames(log, page);
  write_file(wal, log);
}

}  // namespace tulvex::testing
