// Reads rekordbox's encrypted library database (SQLCipher 4 with its default settings)
// through the system SQLite. A read-only SQLite VFS checks every page's HMAC and decrypts it
// as SQLite reads it. The database and its log are never written, no file is created beside
// them, and nothing decrypted touches the disk (temporary files are refused).
//
// Locking, file sizes and change detection are those of SQLite's default VFS, so a
// connection kept open sees what rekordbox writes, exactly as a plain SQLite reader would
// (SQLite's page cache notices the changes; the VFS keeps no decrypted pages).
//
// Write-ahead log (rekordbox keeps master.db in WAL mode): the "-wal" file's frames hold
// encrypted pages and are checked and decrypted like the database's. The log is opened
// read-only when it exists, never created; a log whose header gives another page size than
// 4096 fails every read with DecryptError kLogPageSize. Its index "-shm" is the lock table
// rekordbox shares with its readers: when it exists the connection opens it read-only, as
// SQLite's "readonly_shm" reader. While rekordbox runs and holds the index, the connection
// takes its read locks and read marks there like any SQLite reader, so rekordbox never
// overwrites what the connection is reading; when nobody holds it (rekordbox closed and left
// it behind), SQLite can't trust it and reads the log itself into memory for each read
// transaction. Either way the index is never written. When it doesn't exist, the connection
// keeps a private index in memory and creates no file; should rekordbox open the database
// while such a connection is kept, that connection's next read fails with DecryptError
// kReopen and a new connection is needed.
// A hot rollback journal (rekordbox stopped mid-write) can't be rolled back by a reader:
// reads fail with DecryptError kUnreadable until rekordbox opens the database again.
//
// Threads: the VFS is registered once per process, on first use, from any thread. Any number
// of connections may be open on any threads; a connection (and throw_if_damaged on it) is
// used by one thread at a time, as SQLiteCpp's Database is. Keys derived from a passphrase
// are kept process-wide, by passphrase digest and salt, so reopening the same file costs no
// key derivation; the passphrase itself is never stored.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tulvex::platform::sqlcipher {

// The name the VFS is registered under with SQLite (never the default VFS).
inline constexpr char kVfsName[] = "tulvex-sqlcipher";

// Why an encrypted database can't be read. The message names the label and the path, e.g.
// "rekordbox library /x/master.db is damaged or the key is wrong (page 7)".
class DecryptError : public std::runtime_error {
 public:
  enum class Reason {
    kMissing,       // "{label} {path} does not exist"
    kEmpty,         // "{label} {path} is empty"
    kNotEncrypted,  // "{label} {path} is not encrypted"
    kTruncated,     // "{label} {path} is damaged: it ends inside page N"
    kPageCheck,     // "{label} {path} is damaged or the key is wrong (page N)"
    kReopen,        // "{label} {path} was opened by rekordbox after this connection;
                    //  open it again" (see the write-ahead log above)
    kUnreadable,    // "{label} {path} can't be read ({detail})": not a file, I/O errors,
                    //  and whatever else SQLite reports of the file (a page it finds
                    //  malformed, a file cut at a page boundary)
    kPageSize,      // "{label} {path} has pages of N bytes, not the 4096 of rekordbox's
                    //  library": the right key, another page size
    kLogPageSize,   // "{label} {path} has a write-ahead log (-wal) with pages of N bytes,
                    //  not the 4096 of rekordbox's library"
  };

  // `detail`: what kUnreadable names, or the page size of kPageSize and kLogPageSize.
  DecryptError(Reason reason, const std::string& label, const std::string& path, uint32_t page,
               const std::string& detail = {});

  Reason reason() const { return reason_; }
  const std::string& path() const { return path_; }
  // The 1-based page at fault; 0 when the fault is not one page's.
  uint32_t page() const { return page_; }

 private:
  Reason reason_;
  std::string path_;
  uint32_t page_;
};

// Opens the encrypted database at `path` read-only through the VFS, with a busy timeout,
// temp_store=MEMORY and query_only, and reads its schema. `label` names the file in errors
// ("rekordbox library"). The passphrase is used as text (SQLCipher's PRAGMA key = '...').
// Throws DecryptError, naming the file, for every failure: missing, empty, not encrypted, cut
// short, pages of another size, a page read so far that fails its check (a wrong passphrase
// fails on page 1), and whatever SQLite reports while opening it and reading its schema
// (kUnreadable with SQLite's message, e.g. "database disk image is malformed" for a file cut
// at a page boundary, or "database is locked").
SQLite::Database open_readonly(const std::string& path, const std::string& passphrase,
                               const std::string& label, int busy_timeout_ms = 5000);

// Call after an SQLite::Exception from a statement on a connection from open_readonly (or
// after a statement that reports unreadable pages in its result, like PRAGMA
// integrity_check): throws the DecryptError for the page that failed in the connection's
// latest read transaction, if one did, and forgets it; returns otherwise (the caller then
// rethrows its own error). Does nothing on connections not opened by open_readonly.
void throw_if_damaged(const SQLite::Database& db);

// What guarded throws for SQLite's error `e` on `db`: the DecryptError of throw_if_damaged,
// else `e` as an SQLite::Exception (same result code) whose message starts with the label and
// path of the file ("rekordbox library /x/master.db: no such table: t"); `e` itself on
// connections not opened by open_readonly.
[[noreturn]] void rethrow_named(const SQLite::Database& db, const SQLite::Exception& e);

// Runs `work` (reads through `db`); a page that fails its check while it runs surfaces as
// DecryptError instead of SQLite's "disk I/O error", and SQLite's other errors name the file.
template <class Work>
decltype(auto) guarded(const SQLite::Database& db, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const SQLite::Exception& e) {
    rethrow_named(db, e);
  }
}

// Registers the VFS with SQLite unless it already is. open_readonly calls it; safe from any
// thread.
void register_vfs();

// The page cipher under the VFS, for tests and the fuzz target.
namespace detail {

// The keys of one database (one salt). Wiped when released.
struct Keys {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 32> page_key{};  // AES-256
  std::array<uint8_t, 32> hmac_key{};  // HMAC-SHA512
  Keys() = default;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys();
};

// PBKDF2-HMAC-SHA512 as SQLCipher 4 derives its keys from a passphrase and the 16-byte salt
// (slow on purpose: 256,000 iterations). Pure; safe from any thread. Throws
// std::runtime_error when OpenSSL fails.
std::shared_ptr<const Keys> derive_keys(std::string_view passphrase, const uint8_t* salt);
// derive_keys through the process-wide cache (by passphrase digest and salt; the latest few
// databases): the same keys again without deriving. Safe from any thread; concurrent calls
// for the same keys derive them once.
std::shared_ptr<const Keys> cached_keys(std::string_view passphrase, const uint8_t* salt);
// How many times this process derived keys (through either function).
uint64_t derivation_count();

enum class PageResult {
  kOk,
  kBadSize,      // page size not a power of two from 512 to 65536, or page number 0
  kBadHmac,      // the stored HMAC does not match: damaged, or the wrong key
  kCryptoError,  // OpenSSL failed
};

// Checks and decrypts the pages of one database. Keeps its OpenSSL contexts from page to
// page. One thread at a time.
class PageDecryptor {
 public:
  explicit PageDecryptor(const Keys& keys);  // throws std::runtime_error when OpenSSL fails
  ~PageDecryptor();
  PageDecryptor(const PageDecryptor&) = delete;
  PageDecryptor& operator=(const PageDecryptor&) = delete;

  // `in`: the `page_size` stored bytes of page `page_no` (1-based). Checks the HMAC first;
  // only then writes the `page_size` bytes of the plain page to `out` (page 1 starting with
  // the SQLite magic text, the reserved bytes as stored). `out` must not overlap `in`.
  PageResult decrypt(uint32_t page_no, const uint8_t* in, size_t page_size, uint8_t* out);
  // Only the check of decrypt: kOk when the HMAC of the page matches. Nothing is decrypted.
  PageResult check(uint32_t page_no, const uint8_t* in, size_t page_size);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
};

// One page with a decryptor made for it.
PageResult decrypt_page(const Keys& keys, uint32_t page_no, const uint8_t* in, size_t page_size,
                        uint8_t* out);

}  // namespace detail
}  // namespace tulvex::platform::sqlcipher
