// Writes databases the way SQLCipher 4 with its default settings does, as rekordbox 6 and 7
// write their library: for tests of the decrypting reader (platform/sqlcipher_vfs). This is
// a second, independent implementation of the format (it shares no code with the reader).
// Pure functions over files the caller owns; safe from any thread.
//
// Plain databases to encrypt must have 80 reserved bytes per page, where the encrypted pages
// keep their IV and HMAC: make them with make_plain_database. rekordbox's pages have 4096
// bytes; a test may make others to see them refused.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace tulvex::testing {

enum class JournalMode { kRollback, kWal };

// Creates (replacing) a plain database at `path` with room for encryption and pages of
// `page_size` bytes, then runs `sql` on it. In WAL mode the log keeps its frames: no
// automatic checkpoint, none on close.
void make_plain_database(const std::filesystem::path& path, const std::string& sql,
                         JournalMode mode = JournalMode::kRollback, size_t page_size = 4096);

// A connection that changes a plain database made by make_plain_database; in WAL mode it
// leaves its frames in the log, like the first connection.
SQLite::Database open_plain(const std::filesystem::path& path);

// Encrypts the plain database into `out` (replacing it), at its page size, with a fresh
// random salt and random IVs. A plain "-wal" beside it is encrypted into "-wal" beside `out`, its
// frame checksums taken over the encrypted bytes, as SQLCipher writes them.
void encrypt_file(const std::filesystem::path& plain, const std::filesystem::path& out,
                  const std::string& passphrase);

// Re-encrypts the plain database into the existing encrypted one in place, as rekordbox
// updates its library: same salt, same file (no rename), new IVs; the file grows or shrinks
// to the plain one's size. The plain "-wal" is mirrored the same way (an encrypted "-wal"
// without a plain one is removed); a frame whose place and plain bytes are unchanged is
// stored as it was, as SQLCipher leaves the frames it wrote. When the encrypted database has
// a "-shm", the plain log index is copied into it, all but its read marks, so that a reader
// sharing that index sees the new frames as it would see rekordbox's.
// Takes no SQLite locks: call it while no reader is inside a read transaction. Closing its
// file handles also drops the POSIX locks this process holds on those files.
void rewrite_in_place(const std::filesystem::path& plain, const std::filesystem::path& encrypted,
                      const std::string& passphrase);

// Flips the lowest bit of byte `at` of the page in frame `frame` (1-based) of an encrypted
// log, and takes the checksums of the frames anew, as a log written with that page would have
// them: SQLite takes the frame as sound, and only the page check finds the damage.
void damage_log_page(const std::filesystem::path& wal, size_t frame, size_t at);

}  // namespace tulvex::testing
