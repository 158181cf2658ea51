/*
 * Checks the read-only SQLCipher VFS end to end against plain SQLite copies of the same data. A
 * suite fixture builds one plain library and its encryption once, and tests that need other
 * contents or journal modes build their own in the per-test folder. Files are opened through
 * sc::open_readonly, and read_everything and dump walk every row and page, so damage surfaces as a
 * sc::DecryptError whose reason, page, path and message are checked. Other tests call the VFS and
 * its file methods directly, rewrite files under a kept connection, swap in logs, indexes and
 * journals, and count key derivations across threads. Most tests end by checking that the files
 * read are unchanged and that nothing new appeared beside them.
 */
#include "platform/sqlcipher_vfs.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/sqlcipher_format.h"
#include "support/sqlcipher_writer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sc = tulvex::platform::sqlcipher;
using tulvex::testing::JournalMode;
using tulvex::testing::TempDir;
using Reason = sc::DecryptError::Reason;
using Bytes = std::vector<uint8_t>;

constexpr char kKey[] = "test passphrase \xc3\xbc";  // with a non-ASCII letter
// Label that heads each error message, before the path; the expected messages below are built with
// it or spell it out.
constexpr char kLabel[] = "rekordbox library";
// Page size the format fixes for the encrypted library; page N starts at byte (N - 1) * kPage.
constexpr size_t kPage = sc::format::kPageSize;

// Tracks over many pages, with an index, NULLs, non-ASCII text and blobs that overflow.
constexpr char kLibrarySql[] = R"sql(
  CREATE TABLE track (id INTEGER PRIMARY KEY, title TEXT, artist TEXT, bpm REAL, art BLOB);
  CREATE INDEX track_title ON track(title);
  CREATE TABLE playlist (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
  INSERT INTO track SELECT i, 'Title ' || i || ' – Ünïcödé',
    CASE WHEN i % 7 = 0 THEN NULL ELSE 'Artist ' || (i % 13) END, 120.0 + i / 8.0,
    CASE WHEN i % 50 = 0 THEN randomblob(9000) ELSE randomblob(i % 64) END FROM n;
  INSERT INTO playlist VALUES (1, 'Warm-up'), (2, 'Peak');
)sql";

// Whole file as bytes, used to prove that files are left unchanged and to build damaged copies.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents with b, truncating anything longer that was there.
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Names directly in dir; compared before and after a read to show that no journal, log index or
// temporary file was created.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Every row of every table, each value with its type, in rowid order.
using Tables = std::map<std::string, std::vector<std::vector<std::string>>>;
// Each value carries a type letter, so integer 5 (i5) and text '5' (t5) differ, and a real is
// written as its 64-bit pattern, so two dumps match only if every double matches bit for bit
// rather than after rounding.
Tables dump(SQLite::Database& db) {
  Tables out;
  std::vector<std::string> names;
  SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (tables.executeStep())
    names.push_back(tables.getColumn(0).getString());
  for (const auto& name : names) {
    auto& rows = out[name];
    // The name is put in double quotes so that any table name reads as an identifier; rowid order
    // makes the row lists comparable between the encrypted and plain copies.
    SQLite::Statement q(db, "SELECT * FROM \"" + name + "\" ORDER BY rowid");
    while (q.executeStep()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.getColumnCount(); ++i) {
        const SQLite::Column c = q.getColumn(i);
        switch (c.getType()) {
          case SQLITE_INTEGER:
            row.push_back("i" + std::to_string(c.getInt64()));
            break;
          case SQLITE_FLOAT: {
            const double d = c.getDouble();
            uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            row.push_back("r" + std::to_string(bits));
            break;
          }
          case SQLITE_TEXT:
            row.push_back("t" + c.getString());
            break;
          case SQLITE_BLOB:
            // A blob's raw bytes, read through getString.
            row.push_back("b" + c.getString());
            break;
          default:
            // Only NULL is left, written as a bare n.
            row.push_back("n");
            break;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return out;
}

// Gives 'ok' when the check finds nothing wrong, and otherwise the first row it reports.
std::string integrity(SQLite::Database& db) {
  return db.execAndGet("PRAGMA integrity_check").getString();
}

int64_t count(SQLite::Database& db, const std::string& table) {
  // The table text is pasted into the query, so callers may pass 'track WHERE ...' as a filter.
  return db.execAndGet("SELECT count(*) FROM " + table).getInt64();
}

// Opens the file and reads every page of it, as a library load would.
void read_everything(const fs::path& file, const std::string& passphrase) {
  // The passphrase keys the connection, and kLabel heads its error messages.
  SQLite::Database db = sc::open_readonly(file.string(), passphrase, kLabel);
  // guarded returns what its lambda returns and, as the tests below expect, turns decryption
  // failures into DecryptError and adds the label and path to other SQLite errors.
  sc::guarded(db, [&] {
    dump(db);
    // The integrity check reads the index pages too; it reports pages it can't read in its
    // result rather than as an error.
    const std::string result = integrity(db);
    // Called before the comparison, so a page the check could not read throws as a DecryptError
    // instead of only making the result differ from 'ok'.
    sc::throw_if_damaged(db);
    EXPECT_EQ(result, "ok");
  });
}

class SqlcipherVfs : public ::testing::Test {
 protected:
  // One plain library and its encryption for the whole suite: deriving keys takes a while.
  static void SetUpTestSuite() {
    // Heap-allocated so that it lives from SetUpTestSuite to TearDownTestSuite across every test;
    // plain() and encrypted() need it set.
    suite_dir_ = new TempDir();
    tulvex::testing::make_plain_database(plain(), kLibrarySql);
    // encrypted() is built from plain(), so plain() is the reference for decrypted bytes in the
    // tests that compare them.
    tulvex::testing::encrypt_file(plain(), encrypted(), kKey);
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }
  static fs::path plain() { return suite_dir_->path() / "plain.db"; }
  static fs::path encrypted() { return suite_dir_->path() / "master.db"; }
  // A copy of the encrypted library in this test's folder.
  fs::path copy_of_library() {
    // copy_file fails if the file already exists, so each test calls this at most once; damage
    // goes to the copy and the shared library stays intact.
    const fs::path p = dir_.path() / "master.db";
    fs::copy_file(encrypted(), p);
    return p;
  }

  // A fresh folder for each test, since gtest makes a new fixture object per test.
  TempDir dir_;
  static TempDir* suite_dir_;
};
TempDir* SqlcipherVfs::suite_dir_ = nullptr;

TEST_F(SqlcipherVfs, EveryRowReadsBackInBothJournalModes) {
  // Both passes use the same paths, so the plain files of the first pass are removed at the end of
  // the loop body.
  for (const JournalMode mode : {JournalMode::kRollback, JournalMode::kWal}) {
    SCOPED_TRACE(mode == JournalMode::kWal ? "write-ahead log" : "rollback journal");
    const fs::path plain_db = dir_.path() / "plain.db";
    const fs::path file = dir_.path() / "master.db";
    tulvex::testing::make_plain_database(plain_db, kLibrarySql, mode);
    if (mode == JournalMode::kWal) {
      // The rows live in the log only, so reading them proves its frames are decrypted.
      EXPECT_LE(fs::file_size(plain_db), 2 * kPage);
      EXPECT_GT(fs::file_size(plain_db.string() + "-wal"), 20 * kPage);
    }
    tulvex::testing::encrypt_file(plain_db, file, kKey);
    // Taken after encryption, so that only files the reader itself would create can change it.
    const auto before = listing(dir_.path());

    {
      SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
      // The plain file, opened with SQLite's default VFS as the reference.
      SQLite::Database expected(plain_db.string());
      EXPECT_EQ(integrity(reader), "ok");
      const Tables rows = dump(reader);
      // Four hundred tracks, as the recursive insert of kLibrarySql makes.
      EXPECT_EQ(rows.at("track").size(), 400u);
      EXPECT_EQ(rows, dump(expected));
      EXPECT_EQ(reader.execAndGet("PRAGMA temp_store").getInt(), 2);  // memory
      // A sort that wants a temporary b-tree runs in memory.
      EXPECT_EQ(reader.execAndGet("SELECT count(DISTINCT coalesce(artist, '') || title) FROM track")
                    .getInt(),
                400);
      EXPECT_EQ(listing(dir_.path()), before);  // no journal, log index or temporary file
    }
    // Closed first: Windows removes no file a connection holds open.

    for (const char* s : {"", "-wal", "-shm"})
      fs::remove(plain_db.string() + s);
  }
}

TEST(SqlcipherRealLibrary, MatchesItsDecryptedCopyRowForRow) {
  const char* data = std::getenv("TULVEX_TESTDATA");
  // Runs only with an external test-data folder, since the real encrypted library and its
  // decrypted copy are not generated here.
  if (data == nullptr || *data == '\0') GTEST_SKIP() << "TULVEX_TESTDATA is not set";
  const fs::path dir = fs::path(data) / "rekordbox-masterdb";
  const fs::path locked = dir / "pyrekordbox-rb6-master_locked.db";
  const fs::path unlocked = dir / "pyrekordbox-rb6-master_unlocked.db";
  if (!fs::exists(locked) || !fs::exists(unlocked))
    GTEST_SKIP() << "the rekordbox master.db pair is not in " << dir;
  // Every rekordbox 6 and 7 installation uses this passphrase (published by the
  // open-source rekordbox readers).
  const std::string key = "402fd482c38817c35ffa8ffb8c7d93143b749e7d315df7a81732a1ff43608497";
  const auto before = listing(dir);

  {
    SQLite::Database reader = sc::open_readonly(locked.string(), key, kLabel);
    SQLite::Database expected(unlocked.string());
    EXPECT_EQ(integrity(reader), "ok");
    const Tables rows = dump(reader);
    // Counts the sample pair holds: at least 30 tables and six rows in djmdContent.
    EXPECT_GE(rows.size(), 30u);
    EXPECT_EQ(rows.at("djmdContent").size(), 6u);
    EXPECT_EQ(rows, dump(expected));
  }
  EXPECT_EQ(listing(dir), before);  // the log is in WAL mode: still nothing created
}

TEST_F(SqlcipherVfs, KeptConnectionSeesPagesRewrittenInPlace) {
  const fs::path plain_db = dir_.path() / "plain.db";
  const fs::path file = dir_.path() / "master.db";
  tulvex::testing::make_plain_database(plain_db, kLibrarySql);
  tulvex::testing::encrypt_file(plain_db, file, kKey);
  // The reader stays open across both rewrites; each time its counts must follow the file's new
  // contents rather than what it read before.
  SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
  ASSERT_EQ(count(reader, "track"), 400);

  const auto size_before = fs::file_size(file);
  // Doubling the rows with 3000-byte blobs grows the file, so the reader must also reach pages
  // past the old end.
  SQLite::Database(plain_db.string(), SQLite::OPEN_READWRITE)
      .exec("INSERT INTO track (title, art) SELECT 'new ' || id, randomblob(3000) FROM track");
  tulvex::testing::rewrite_in_place(plain_db, file, kKey);
  ASSERT_GT(fs::file_size(file), size_before);
  EXPECT_EQ(count(reader, "track"), 800);
  EXPECT_EQ(count(reader, "track WHERE title LIKE 'new %'"), 400);

  SQLite::Database(plain_db.string(), SQLite::OPEN_READWRITE)
      .exec("DELETE FROM track WHERE id > 10; VACUUM");
  tulvex::testing::rewrite_in_place(plain_db, file, kKey);
  ASSERT_LT(fs::file_size(file), size_before);
  EXPECT_EQ(count(reader, "track"), 10);
  EXPECT_EQ(integrity(reader), "ok");
}

TEST_F(SqlcipherVfs, KeptConnectionSeesNewLogFramesBesideTheLogIndex) {
  const fs::path plain_db = dir_.path() / "plain.db";
  const fs::path file = dir_.path() / "master.db";
  tulvex::testing::make_plain_database(plain_db, kLibrarySql, JournalMode::kWal);
  tulvex::testing::encrypt_file(plain_db, file, kKey);
  // rekordbox's log index exists (SQLite counts an empty file as none). Nobody holds it
  // here, so SQLite can't trust it and reads the log itself, and notices new frames there.
  write_bytes(file.string() + "-shm", Bytes(32768, 0));

  SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
  ASSERT_EQ(count(reader, "track"), 400);
  {
    // The writer stays open during rewrite_in_place, so the changes are copied while the plain
    // database still holds them in its log.
    SQLite::Database writer = tulvex::testing::open_plain(plain_db);
    writer.exec("INSERT INTO playlist VALUES (3, 'Closing')");
    writer.exec("UPDATE track SET artist = 'Changed' WHERE id = 1");
    tulvex::testing::rewrite_in_place(plain_db, file, kKey);
  }
  EXPECT_EQ(count(reader, "playlist"), 3);
  EXPECT_EQ(reader.execAndGet("SELECT artist FROM track WHERE id = 1").getString(), "Changed");

  // A damaged frame (its checksums sound) is reported under the page number it holds.
  const Bytes wal = read_bytes(file.string() + "-wal");
  // Offset of the last frame. Its first 4 bytes are the page number, big-endian, so bytes 00 00 00
  // 05 would give page 5.
  const size_t last = wal.size() - sc::format::kWalFrameSize;
  const uint32_t page = (uint32_t{wal[last]} << 24) | (uint32_t{wal[last + 1]} << 16) |
                        (uint32_t{wal[last + 2]} << 8) | wal[last + 3];
  // The frame count (log size minus header, divided by frame size) is the number of the last
  // frame, the one whose page was read above; byte 100 of it is damaged.
  tulvex::testing::damage_log_page(
      file.string() + "-wal", (wal.size() - sc::format::kWalHeaderSize) / sc::format::kWalFrameSize,
      100);
  try {
    read_everything(file, kKey);
    FAIL() << "the damaged frame was not noticed";
  } catch (const sc::DecryptError& e) {
    EXPECT_EQ(e.reason(), Reason::kPageCheck);
    EXPECT_EQ(e.page(), page);
  }
}

TEST_F(SqlcipherVfs, PrivateIndexAsksToReopenOnceRekordboxOpensTheLibrary) {
  const fs::path plain_db = dir_.path() / "plain.db";
  const fs::path file = dir_.path() / "master.db";
  tulvex::testing::make_plain_database(plain_db, kLibrarySql, JournalMode::kWal);
  tulvex::testing::encrypt_file(plain_db, file, kKey);

  SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
  EXPECT_EQ(count(reader, "track"), 400);
  // No log index existed at open, so this connection keeps a private one and writes no -shm file.
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  // An index that appears later means another program opened the library; the connection must ask
  // to be reopened rather than read on with its private one.
  write_bytes(file.string() + "-shm", Bytes(32768, 0));
  try {
    sc::guarded(reader, [&] { return count(reader, "track"); });
    FAIL() << "the private index went on";
  } catch (const sc::DecryptError& e) {
    EXPECT_EQ(e.reason(), Reason::kReopen);
    EXPECT_EQ(std::string(e.what()),
              std::string(kLabel) + " " + file.string() +
                  " was opened by rekordbox after this connection; open it again");
  }
  // A new connection shares rekordbox's index.
  EXPECT_EQ(
      count(*std::make_unique<SQLite::Database>(sc::open_readonly(file.string(), kKey, kLabel)),
            "track"),
      400);
}

TEST_F(SqlcipherVfs, BadFilesGiveClearErrorsAndStayUntouched) {
  // Whole pages in the shared library; the last page's number equals this count.
  const size_t pages = fs::file_size(encrypted()) / kPage;
  // flip(at) makes a damage step that toggles bit 0x40 of one byte. For example, flip(2 * kPage +
  // 1000) lands in page 3, which starts at byte 2 * kPage.
  auto flip = [](size_t at) { return [at](Bytes& b) { b[at] ^= 0x40; }; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // on a copy of the encrypted library
    std::function<Bytes()> content;      // instead, when set
    const char* passphrase;
    Reason reason;
    uint32_t page;
  };
  // Page 0 means no single page is at fault. That covers an empty file, a plain file and a file
  // cut at a page boundary, where both remaining pages pass their check and SQLite then finds the
  // file malformed. A 5-byte file is cut short within page 1, and removing 100 bytes cuts the last
  // page.
  const std::vector<Case> cases = {
      {"empty file", {}, [] { return Bytes{}; }, kKey, Reason::kEmpty, 0},
      {"text file",
       {},
       [] {
         return Bytes{'h', 'e', 'l', 'l', 'o'};
       },
       kKey,
       Reason::kTruncated,
       1},
      {"plain database", {}, [] { return read_bytes(plain()); }, kKey, Reason::kNotEncrypted, 0},
      {"random bytes", {}, [] { return Bytes(2 * kPage, 0x5a); }, kKey, Reason::kPageCheck, 1},
      {"wrong passphrase", {}, {}, "wrong", Reason::kPageCheck, 1},
      {"byte of the salt", flip(3), {}, kKey, Reason::kPageCheck, 1},
      {"byte of page 1", flip(200), {}, kKey, Reason::kPageCheck, 1},
      {"byte of page 3", flip(2 * kPage + 1000), {}, kKey, Reason::kPageCheck, 3},
      {"IV of page 2", flip(kPage + 4016 + 5), {}, kKey, Reason::kPageCheck, 2},
      {"HMAC of the last page",
       flip(pages * kPage - 1),
       {},
       kKey,
       Reason::kPageCheck,
       static_cast<uint32_t>(pages)},
      {"cut short",
       [](Bytes& b) { b.erase(b.end() - 100, b.end()); },
       {},
       kKey,
       Reason::kTruncated,
       static_cast<uint32_t>(pages)},
      {"cut at a page boundary",
       [](Bytes& b) { b.resize(2 * kPage); },
       {},
       kKey,
       Reason::kUnreadable,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "master.db";
    // A case supplies its whole content, or else starts from the encrypted library, which damage
    // then changes.
    Bytes bytes = c.content ? c.content() : read_bytes(encrypted());
    if (c.damage) c.damage(bytes);
    write_bytes(file, bytes);
    try {
      read_everything(file, c.passphrase);
      ADD_FAILURE() << "read without an error";
    } catch (const sc::DecryptError& e) {
      EXPECT_EQ(e.reason(), c.reason) << e.what();
      EXPECT_EQ(e.page(), c.page) << e.what();
      EXPECT_EQ(e.path(), file.string());
      if (c.reason == Reason::kPageCheck) {
        EXPECT_EQ(std::string(e.what()), "rekordbox library " + file.string() +
                                             " is damaged or the key is wrong (page " +
                                             std::to_string(c.page) + ")");
      }
      if (c.reason == Reason::kUnreadable) {  // SQLite's own words, with the file's name
        EXPECT_EQ(std::string(e.what()), "rekordbox library " + file.string() +
                                             " can't be read (database disk image is malformed)");
      }
    }
    // The failed open leaves the file byte for byte as written and creates nothing beside it.
    EXPECT_EQ(read_bytes(file), bytes);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"master.db"});
  }

  // Names that are no database file at all.
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  // An empty name and ':memory:', which SQLite itself would open as a temporary or an in-memory
  // database, are reported as missing files here.
  const struct {
    std::string path;
    Reason reason;
    std::string message;
  } names[] = {
    {(dir.path() / "master.db").string(), Reason::kMissing,
     "rekordbox library " + (dir.path() / "master.db").string() + " does not exist"},
    {"", Reason::kMissing, "rekordbox library  does not exist"},
    {":memory:", Reason::kMissing, "rekordbox library :memory: does not exist"},
#if defined(_WIN32)
    // Windows refuses to open a folder as a file; Linux opens it and fails the first read.
    {(dir.path() / "folder").string(), Reason::kUnreadable,
     "rekordbox library " + (dir.path() / "folder").string() +
         " can't be read (unable to open database file)"},
#else
    {(dir.path() / "folder").string(), Reason::kUnreadable,
     "rekordbox library " + (dir.path() / "folder").string() + " can't be read (disk I/O error)"},
#endif
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.path);
    try {
      read_everything(n.path, kKey);
      ADD_FAILURE() << "opened";
    } catch (const sc::DecryptError& e) {
      EXPECT_EQ(e.reason(), n.reason);
      EXPECT_EQ(std::string(e.what()), n.message);
    }
  }
  // Only the folder made above remains: the attempt does not create a missing name.
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"folder"});
}

// SQLCipher files with the right key but pages of another size than rekordbox's say so,
// whether their size is whole 4096-byte pages or not; with the wrong key nothing can tell.
TEST_F(SqlcipherVfs, ADatabaseOfAnotherPageSizeSaysSo) {
  struct Case {
    const char* name;
    size_t page_size;
    const char* sql;
    const char* passphrase;
    Reason reason;
  };
  const std::vector<Case> cases = {
      {"1024-byte pages, half a page of 4096", 1024, "CREATE TABLE t (x)", kKey, Reason::kPageSize},
      {"8192-byte pages", 8192, kLibrarySql, kKey, Reason::kPageSize},
      {"65536-byte pages", 65536, "CREATE TABLE t (x)", kKey, Reason::kPageSize},
      {"8192-byte pages, the wrong key", 8192, "CREATE TABLE t (x)", "wrong", Reason::kPageCheck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path plain_db = dir.path() / "plain.db";
    const fs::path file = dir.path() / "master.db";
    // Always encrypted with kKey; the case's passphrase is used only to read.
    tulvex::testing::make_plain_database(plain_db, c.sql, JournalMode::kRollback, c.page_size);
    tulvex::testing::encrypt_file(plain_db, file, kKey);
    // The plain copy is removed so that the listing below expects master.db alone.
    fs::remove(plain_db);
    try {
      read_everything(file, c.passphrase);
      ADD_FAILURE() << "read without an error";
    } catch (const sc::DecryptError& e) {
      EXPECT_EQ(e.reason(), c.reason) << e.what();
      if (c.reason == Reason::kPageSize) {
        EXPECT_EQ(std::string(e.what()), "rekordbox library " + file.string() + " has pages of " +
                                             std::to_string(c.page_size) +
                                             " bytes, not the 4096 of rekordbox's library");
      }
    }
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"master.db"});
  }
}

// A log whose header gives another page size would have its frames read at that size, past
// the page check: every read of such a log fails and names it, whether or not rekordbox's
// log index is there.
TEST_F(SqlcipherVfs, ALogOfAnotherPageSizeIsRefused) {
  for (const bool with_index : {false, true}) {
    SCOPED_TRACE(with_index ? "with a log index" : "without a log index");
    TempDir dir;
    const fs::path plain_db = dir.path() / "plain.db";
    const fs::path file = dir.path() / "master.db";
    tulvex::testing::make_plain_database(plain_db, kLibrarySql, JournalMode::kWal);
    tulvex::testing::encrypt_file(plain_db, file, kKey);
    // A log of 1024-byte pages, its checksums right for that size, in place of the library's.
    const fs::path small_db = dir.path() / "small.db";
    const fs::path small = dir.path() / "small-enc.db";
    tulvex::testing::make_plain_database(small_db, kLibrarySql, JournalMode::kWal, 1024);
    tulvex::testing::encrypt_file(small_db, small, kKey);
    // The log of a second library with 1024-byte pages, valid for its own page size.
    const Bytes log = read_bytes(small.string() + "-wal");
    // Over twenty 1024-byte frames, so the log holds real frames and not just a header.
    ASSERT_GT(log.size(), 20 * 1024u);
    write_bytes(file.string() + "-wal", log);
    if (with_index) write_bytes(file.string() + "-shm", Bytes(32768, 0));
    try {
      read_everything(file, kKey);
      ADD_FAILURE() << "read without an error";
    } catch (const sc::DecryptError& e) {
      EXPECT_EQ(e.reason(), Reason::kLogPageSize) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "rekordbox library " + file.string() +
                    " has a write-ahead log (-wal) with pages of 1024 bytes, not the 4096 of "
                    "rekordbox's library");
    }
    // The swapped-in log is left as written.
    EXPECT_EQ(read_bytes(file.string() + "-wal"), log);
  }
}

// The log index beside a library in WAL mode is opened read-only: reading the library, and
// keeping a connection while rekordbox writes, leave it as it was.
TEST_F(SqlcipherVfs, TheLogIndexIsNeverWritten) {
  const fs::path plain_db = dir_.path() / "plain.db";
  const fs::path file = dir_.path() / "master.db";
  tulvex::testing::make_plain_database(plain_db, kLibrarySql, JournalMode::kWal);
  tulvex::testing::encrypt_file(plain_db, file, kKey);
  // An index that nobody holds, as rekordbox leaves one behind: not one SQLite trusts.
  Bytes index(32768);
  // The pattern i * 7 wraps at 256, so a write anywhere in the index shows; for example, byte 40
  // holds 280 - 256 = 24.
  for (size_t i = 0; i < index.size(); ++i)
    index[i] = static_cast<uint8_t>(i * 7);
  const fs::path shm = file.string() + "-shm";
  write_bytes(shm, index);
  const auto before = listing(dir_.path());

  // Checked after a full read and again with a connection still open, since either could touch the
  // index.
  read_everything(file, kKey);
  EXPECT_EQ(read_bytes(shm), index);
  SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
  EXPECT_EQ(count(reader, "track"), 400);
  EXPECT_EQ(read_bytes(shm), index);
  EXPECT_EQ(listing(dir_.path()), before);
}

TEST_F(SqlcipherVfs, HotJournalIsLeftForRekordbox) {
  // rekordbox stopped in the middle of a write: only a writer may roll the journal back.
  const fs::path file = copy_of_library();
  // SQLite treats a non-empty journal with a non-zero first byte and no lock held as hot, and
  // rolling it back would write both files.
  const Bytes journal(2048, 0xd9);
  write_bytes(file.string() + "-journal", journal);
  const Bytes before = read_bytes(file);
  try {
    read_everything(file, kKey);
    ADD_FAILURE() << "read past a hot journal";
  } catch (const sc::DecryptError& e) {
    EXPECT_EQ(e.reason(), Reason::kUnreadable);
    EXPECT_NE(std::string(e.what()).find("in the middle of a write"), std::string::npos);
  }
  // The refused read leaves the library and its journal as they were.
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(read_bytes(file.string() + "-journal"), journal);
  EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"master.db", "master.db-journal"}));
}

TEST_F(SqlcipherVfs, ConnectionKeepsWorkingAfterADamagedPage) {
  int64_t root = 0;
  {
    SQLite::Database plain_db(plain().string());
    // Root page of playlist, taken from the plain copy, whose page layout the encryption keeps.
    root = plain_db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'playlist'")
               .getInt64();
  }
  ASSERT_GT(root, 1);
  const fs::path file = copy_of_library();
  Bytes bytes = read_bytes(file);
  // Page root starts at byte (root - 1) * kPage, and flipping byte 10 there spoils that page's
  // check. For example, root 3 flips byte 8202.
  bytes[static_cast<size_t>(root - 1) * kPage + 10] ^= 0x01;
  write_bytes(file, bytes);

  SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
  // Counting track does not touch the damaged page, so it still succeeds.
  EXPECT_EQ(count(reader, "track"), 400);
  try {
    sc::guarded(reader, [&] { return count(reader, "playlist"); });
    FAIL() << "the damaged page was read";
  } catch (const sc::DecryptError& e) {
    EXPECT_EQ(e.page(), root);
  }
  // The failure leaves the connection usable for sound pages.
  EXPECT_EQ(sc::guarded(reader, [&] { return count(reader, "track"); }), 400);
  // Later errors of another kind stay what they are, and name the file.
  try {
    sc::guarded(reader, [&] { return count(reader, "no_such_table"); });
    FAIL() << "no error";
  } catch (const SQLite::Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string(kLabel) + " " + file.string() + ": no such table: no_such_table");
    EXPECT_EQ(e.getErrorCode(), SQLITE_ERROR);
  }
}

// The VFS's file as SQLite holds it, to call its methods directly.
sqlite3_file* file_of(SQLite::Database& db) {
  // Left null if SQLITE_FCNTL_FILE_POINTER fails, which callers assert against.
  sqlite3_file* f = nullptr;
  sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &f);
  return f;
}

TEST_F(SqlcipherVfs, ReadsAnySliceOfTheDecryptedFile) {
  const fs::path file = copy_of_library();
  SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
  sqlite3_file* f = file_of(reader);
  ASSERT_NE(f, nullptr);
  const Bytes plain_bytes = read_bytes(plain());
  const auto size = static_cast<int64_t>(plain_bytes.size());
  // Decrypted, the file is the plain one but for the reserved bytes (IV and HMAC).
  auto same_outside_reserve = [&](const Bytes& got, int64_t offset) {
    for (size_t i = 0; i < got.size(); ++i) {
      const auto pos = static_cast<size_t>(offset) + i;
      // Bytes in the last kReserveSize of each page are skipped. For example, the slice 4000+200
      // runs into page 1's reserve and on into page 2.
      if (pos % kPage >= kPage - sc::format::kReserveSize) continue;
      if (got[i] != plain_bytes[pos]) return false;
    }
    return true;
  };
  struct Slice {
    int64_t offset;
    int amount;
  };
  // Slices within a page, across a page edge, a whole page, two whole pages, and the last byte.
  for (const Slice s : {Slice{0, 100}, Slice{24, 16}, Slice{4000, 200}, Slice{0, int(kPage)},
                        Slice{int64_t(kPage) * 3, int(kPage) * 2}, Slice{size - 1, 1}}) {
    SCOPED_TRACE(std::to_string(s.offset) + "+" + std::to_string(s.amount));
    Bytes got(static_cast<size_t>(s.amount), 0xee);
    ASSERT_EQ(f->pMethods->xRead(f, got.data(), s.amount, s.offset), SQLITE_OK);
    EXPECT_TRUE(same_outside_reserve(got, s.offset));
  }
  // The plain file starts with SQLite's header string, so the first slice showed that the
  // decrypted page 1 starts with it too.
  EXPECT_EQ(std::memcmp(plain_bytes.data(), "SQLite format 3", 16), 0);

  // Past the end: what exists, then zeros.
  Bytes tail(100, 0xee);
  // Reading 100 bytes at size - 10 gives the 10 bytes that exist and zero-fills the other 90,
  // returning SQLITE_IOERR_SHORT_READ as SQLite requires of a short read.
  ASSERT_EQ(f->pMethods->xRead(f, tail.data(), 100, size - 10), SQLITE_IOERR_SHORT_READ);
  EXPECT_TRUE(same_outside_reserve(Bytes(tail.begin(), tail.begin() + 10), size - 10));
  EXPECT_EQ(Bytes(tail.begin() + 10, tail.end()), Bytes(90, 0));
  // Wholly past the end, so all 100 bytes are zero.
  ASSERT_EQ(f->pMethods->xRead(f, tail.data(), 100, size + 5 * kPage), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(tail, Bytes(100, 0));
}

TEST_F(SqlcipherVfs, RefusesEveryWriteAndTemporaryFile) {
  const fs::path file = copy_of_library();
  const Bytes before = read_bytes(file);
  SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
  sqlite3_file* f = file_of(reader);
  ASSERT_NE(f, nullptr);
  const Bytes page(kPage, 0);
  EXPECT_EQ(f->pMethods->xWrite(f, page.data(), int(kPage), 0), SQLITE_READONLY);
  EXPECT_EQ(f->pMethods->xTruncate(f, 0), SQLITE_READONLY);
  EXPECT_EQ(f->pMethods->xSync(f, SQLITE_SYNC_NORMAL), SQLITE_READONLY);
  // A reserved lock comes before any write, so it must not be granted.
  EXPECT_NE(f->pMethods->xLock(f, SQLITE_LOCK_RESERVED), SQLITE_OK);
  EXPECT_THROW(reader.exec("INSERT INTO playlist VALUES (9, 'x')"), SQLite::Exception);
  // A temp table needs a temporary file, which the VFS refuses too.
  EXPECT_THROW(reader.exec("CREATE TEMP TABLE t (x)"), SQLite::Exception);

  sqlite3_vfs* vfs = sqlite3_vfs_find(sc::kVfsName);
  ASSERT_NE(vfs, nullptr);
  // szOsFile is the size the VFS asks for its file object; this storage is only handed to xOpen,
  // which must fail.
  std::vector<char> storage(static_cast<size_t>(vfs->szOsFile));
  auto* temp = reinterpret_cast<sqlite3_file*>(storage.data());
  const std::string temp_name = (dir_.path() / "temp").string();
  for (const int kind : {SQLITE_OPEN_TEMP_DB, SQLITE_OPEN_TEMP_JOURNAL, SQLITE_OPEN_TRANSIENT_DB,
                         SQLITE_OPEN_SUBJOURNAL}) {
    // Each temporary kind is tried with no name and with a name in the test folder, and both must
    // fail.
    const int flags = kind | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE;
    EXPECT_EQ(vfs->xOpen(vfs, nullptr, temp, flags, nullptr), SQLITE_CANTOPEN);
    EXPECT_EQ(vfs->xOpen(vfs, temp_name.c_str(), temp, flags, nullptr), SQLITE_CANTOPEN);
  }
  // Opened without open_readonly there is no key: nothing opens.
  EXPECT_THROW(SQLite::Database(file.string(), SQLite::OPEN_READONLY, 0, sc::kVfsName),
               SQLite::Exception);

  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(listing(dir_.path()), std::set<std::string>{"master.db"});
}

TEST_F(SqlcipherVfs, ThreadsOpeningOneFileDeriveItsKeysOnce) {
  const fs::path plain_db = dir_.path() / "plain.db";
  const fs::path file = dir_.path() / "master.db";
  tulvex::testing::make_plain_database(plain_db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  tulvex::testing::encrypt_file(plain_db, file, kKey);  // a new salt
  // The counter is process-wide, so only its growth over this test is checked.
  const uint64_t before = sc::detail::derivation_count();
  std::vector<std::thread> threads;
  std::vector<int64_t> counts(4, -1);
  for (size_t i = 0; i < counts.size(); ++i) {
    // Four threads each open the file three times, making twelve opens of one salt and passphrase,
    // and only one of them may derive keys.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        SQLite::Database reader = sc::open_readonly(file.string(), kKey, kLabel);
        counts[i] = count(reader, "t");
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Each slot is written only by its own thread, and all threads are joined before this check.
  EXPECT_EQ(counts, std::vector<int64_t>(4, 1));
  EXPECT_EQ(sc::detail::derivation_count() - before, 1u);
}

TEST_F(SqlcipherVfs, PageDecryptorChecksBeforeItDecrypts) {
  const Bytes stored = read_bytes(encrypted());
  const Bytes plain_bytes = read_bytes(plain());
  // Keys come from the passphrase and the salt at the start of the stored file.
  const auto keys = sc::detail::cached_keys(kKey, stored.data());
  sc::detail::PageDecryptor decryptor(*keys);
  Bytes out(kPage);
  for (uint32_t page : {1u, 2u, 5u}) {
    SCOPED_TRACE(page);
    // Page N starts at byte (N - 1) * kPage, so page 5 starts at byte 16384.
    const uint8_t* in = stored.data() + (page - 1) * kPage;
    ASSERT_EQ(decryptor.decrypt(page, in, kPage, out.data()), sc::detail::PageResult::kOk);
    // Only bytes before the reserve are compared, since the reserve holds no plain data.
    const size_t usable = kPage - sc::format::kReserveSize;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + usable),
              Bytes(plain_bytes.begin() + (page - 1) * kPage,
                    plain_bytes.begin() + (page - 1) * kPage + usable));
    // The page number is part of what the HMAC covers: a page moved elsewhere fails.
    Bytes untouched(kPage, 0x77);
    EXPECT_EQ(decryptor.decrypt(page + 1, in, kPage, untouched.data()),
              sc::detail::PageResult::kBadHmac);
    // The output buffer stays untouched on failure, so nothing is decrypted before the HMAC
    // passes.
    EXPECT_EQ(untouched, Bytes(kPage, 0x77));
  }
  // Any size other than one page, from zero up to 131072, is refused before any check.
  for (size_t bad_size : {0u, 100u, 1000u, 4095u, 131072u}) {
    EXPECT_EQ(sc::detail::decrypt_page(*keys, 2, stored.data(), bad_size, out.data()),
              sc::detail::PageResult::kBadSize);
  }
  // Page numbers start at 1, and page 0 is refused as a bad size too.
  EXPECT_EQ(decryptor.decrypt(0, stored.data(), kPage, out.data()),
            sc::detail::PageResult::kBadSize);
}

}  // namespace
