#include "platform/sqlcipher_vfs.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/sqlcipher_format.h"
#include "platform/text_path.h"

namespace tulvex::platform::sqlcipher {

namespace {

std::string describe(DecryptError::Reason reason, const std::string& label, const std::string& path,
                     uint32_t page, const std::string& detail) {
  const std::string file = label + " " + path;
  switch (reason) {
    case DecryptError::Reason::kMissing:
      return file + " does not exist";
    case DecryptError::Reason::kEmpty:
      return file + " is empty";
    case DecryptError::Reason::kNotEncrypted:
      return file + " is not encrypted";
    case DecryptError::Reason::kTruncated:
      return file + " is damaged: it ends inside page " + std::to_string(page);
    case DecryptError::Reason::kPageCheck:
      return file + " is damaged or the key is wrong (page " + std::to_string(page) + ")";
    case DecryptError::Reason::kReopen:
      return file + " was opened by rekordbox after this connection; open it again";
    case DecryptError::Reason::kUnreadable:
      return file + " can't be read (" + detail + ")";
    case DecryptError::Reason::kPageSize:
      return file + " has pages of " + detail + " bytes, not the " +
             std::to_string(format::kPageSize) + " of rekordbox's library";
    case DecryptError::Reason::kLogPageSize:
      return file + " has a write-ahead log (-wal) with pages of " + detail + " bytes, not the " +
             std::to_string(format::kPageSize) + " of rekordbox's library";
  }
  return file + " can't be read";
}

}  // namespace

DecryptError::DecryptError(Reason reason, const std::string& label, const std::string& path,
                           uint32_t page, const std::string& detail)
    : std::runtime_error(describe(reason, label, path, page, detail)),
      reason_(reason),
      path_(path),
      page_(page) {}

// ---------------------------------------------------------------------------------------
// The VFS
//
// Three kinds of files go through it: the database (decrypted page by page), its
// write-ahead log (encrypted pages behind plain frame headers; opened read-only and only
// when it exists) and its rollback journal (opened read-only, only so that SQLite can see
// whether it is hot). Everything else, temporary files above all, is refused.
//
// The write-ahead log's index ("-shm") is the lock table that rekordbox and its readers
// share: when it exists, the default VFS maps it read-only (the database is opened under
// SQLite's "readonly_shm" parameter), and SQLite either reads through it while rekordbox
// holds it or, when nobody does, reads the log into memory itself; it never writes the
// index. When it does not exist (rekordbox is closed and left none), the index is built in
// this connection's memory and no file is created; should rekordbox open the database
// meanwhile, the connection's next read fails and asks to be opened again.

namespace {

using Reason = DecryptError::Reason;
constexpr size_t kPage = format::kPageSize;

struct Failure {
  Reason reason;
  uint32_t page;
  std::string detail = {};  // see DecryptError
};

// What the opener and the opened file share: how to name the file, and the failure of the
// latest read transaction. Written on the connection's thread; read by open_readonly and
// throw_if_damaged.
class Origin {
 public:
  Origin(std::string label, std::string path) : label_(std::move(label)), path_(std::move(path)) {}
  const std::string& label() const { return label_; }
  const std::string& path() const { return path_; }
  void set(Failure f) {
    std::lock_guard lock(mu_);
    failure_ = std::move(f);
  }
  void clear() {
    std::lock_guard lock(mu_);
    failure_.reset();
  }
  std::optional<Failure> take() {
    std::lock_guard lock(mu_);
    auto f = failure_;
    failure_.reset();
    return f;
  }

 private:
  const std::string label_;
  const std::string path_;
  std::mutex mu_;
  std::optional<Failure> failure_;  // GUARDED_BY(mu_)
};

// An open in progress on this thread: the VFS takes its passphrase and origin when SQLite
// opens the main database file inside sqlite3_open_v2. Lives on open_readonly's stack.
struct PendingOpen {
  std::string_view passphrase;
  std::shared_ptr<Origin> origin;
  bool claimed = false;
};
thread_local PendingOpen* t_pending = nullptr;

enum class ShmMode { kUnmapped, kShared, kPrivate };

// The name the default VFS opens the database under: the database's own, with SQLite's
// "readonly_shm" parameter, so that the log index is opened read-only and never written.
// Kept until the default VFS's file is closed (it keeps the pointer).
struct FilenameFree {
  void operator()(const char* name) const { sqlite3_free_filename(name); }
};
using BaseFilename = std::unique_ptr<const char, FilenameFree>;

BaseFilename readonly_shm_name(const char* name) {
  static const char* params[] = {"readonly_shm", "1"};
  return BaseFilename(sqlite3_create_filename(name, sqlite3_filename_journal(name),
                                              sqlite3_filename_wal(name), 1, params));
}

// State of an open database file, shared with its write-ahead log. Used by SQLite on the
// connection's thread.
struct FileState {
  FileState(std::shared_ptr<Origin> o, const std::string& name, const detail::Keys& keys,
            BaseFilename base)
      : origin(std::move(o)),
        shm_name(name + "-shm"),
        base_name(std::move(base)),
        decryptor(keys) {}
  ~FileState() { crypto::wipe(plain); }

  std::shared_ptr<Origin> origin;
  std::string shm_name;  // the log index beside the file
  BaseFilename base_name;
  detail::PageDecryptor decryptor;
  std::array<uint8_t, format::kWalFrameSize> stored{};  // a page or a frame as on disk
  std::array<uint8_t, kPage> plain{};  // one decrypted page, for reads of part of a page
  int lock = SQLITE_LOCK_NONE;
  ShmMode shm = ShmMode::kUnmapped;
  std::vector<std::unique_ptr<uint8_t[]>> private_shm;  // ShmMode::kPrivate regions
};

// What SQLite allocates per file (szOsFile): ours, then the default VFS's file.
struct CipherFile {
  sqlite3_file base;
  FileState* state;  // the database's owns it, its log borrows it, a journal has none
  const char* name;  // the log's name (SQLite keeps it until the file is closed)
  bool real_open;    // the log: the default VFS's file is open (the log exists)
  sqlite3_file* real() {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + sizeof(CipherFile));
  }
};
static_assert(sizeof(CipherFile) % 8 == 0, "the default VFS's file follows, aligned");

CipherFile* cf(sqlite3_file* f) {
  return reinterpret_cast<CipherFile*>(f);
}
sqlite3_vfs* g_base = nullptr;  // the default VFS, set once by register_vfs

bool file_exists(const std::string& name) {
  int exists = 0;
  return g_base->xAccess(g_base, name.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK &&
         exists != 0;
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A read with no lock held (SQLite reads the header once that way when it opens the file)
// may meet a page that rekordbox is writing at that moment; it is read again before the page
// counts as damaged. With a lock held, nobody writes what this connection reads.
constexpr int kUnlockedRereads = 3;
constexpr auto kRereadPause = std::chrono::milliseconds(2);

// A database whose page 1 checks at another page size than rekordbox's is SQLCipher's with
// the right key but not rekordbox's library: that size, or 0 when no size checks (damaged,
// or the wrong key).
size_t other_page_size(sqlite3_file* real, detail::PageDecryptor& decryptor) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return 0;
  std::vector<uint8_t> page;
  for (size_t n = format::kMinPageSize; n <= format::kMaxPageSize; n *= 2) {
    if (n == kPage || static_cast<uint64_t>(size) < n) continue;
    page.resize(n);
    if (real->pMethods->xRead(real, page.data(), static_cast<int>(n), 0) != SQLITE_OK) continue;
    if (decryptor.check(1, page.data(), n) == detail::PageResult::kOk) return n;
  }
  return 0;
}

// Reads, checks and decrypts database page `page_no` into `dest` (kPage bytes).
// SQLITE_IOERR_SHORT_READ: the page lies past the end of the file.
int load_page(CipherFile* f, uint32_t page_no, uint8_t* dest) {
  FileState& s = *f->state;
  sqlite3_file* real = f->real();
  const auto at = static_cast<sqlite3_int64>(page_no - 1) * static_cast<sqlite3_int64>(kPage);
  for (int attempt = 0;; ++attempt) {
    const int rc = real->pMethods->xRead(real, s.stored.data(), static_cast<int>(kPage), at);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      sqlite3_int64 size = 0;
      if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
      if (size <= at) return SQLITE_IOERR_SHORT_READ;
      s.origin->set({Reason::kTruncated, page_no});
      return SQLITE_IOERR_DATA;
    }
    if (rc != SQLITE_OK) return rc;
    const auto result = s.decryptor.decrypt(page_no, s.stored.data(), kPage, dest);
    if (result == detail::PageResult::kOk) return SQLITE_OK;
    if (result != detail::PageResult::kBadHmac) return SQLITE_IOERR_READ;
    if (s.lock == SQLITE_LOCK_NONE && attempt < kUnlockedRereads) {
      std::this_thread::sleep_for(kRereadPause);
      continue;
    }
    const size_t other = page_no == 1 ? other_page_size(real, s.decryptor) : 0;
    if (other != 0)
      s.origin->set({Reason::kPageSize, 0, std::to_string(other)});
    else
      s.origin->set({Reason::kPageCheck, page_no});
    return SQLITE_IOERR_DATA;
  }
}

// --- methods every kind shares

int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}
int refuse_truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}
int refuse_sync(sqlite3_file*, int) {
  return SQLITE_READONLY;
}

int pass_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods->xFileSize(real, size);
}
int pass_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods->xLock(real, level);
}
int pass_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods->xUnlock(real, level);
}
int pass_check_reserved(sqlite3_file* file, int* out) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods->xCheckReservedLock(real, out);
}
int pass_sector_size(sqlite3_file* file) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods->xSectorSize(real);
}
int pass_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods->xDeviceCharacteristics(real);
}

// Only the file controls that neither write nor map the file reach the default VFS.
int file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = cf(file)->real();
  switch (op) {
    case SQLITE_FCNTL_LOCKSTATE:
    case SQLITE_FCNTL_LAST_ERRNO:
    case SQLITE_FCNTL_HAS_MOVED:
    case SQLITE_FCNTL_LOCK_TIMEOUT:
      return real->pMethods ? real->pMethods->xFileControl(real, op, arg) : SQLITE_NOTFOUND;
    case SQLITE_FCNTL_VFSNAME:
      *static_cast<char**>(arg) = sqlite3_mprintf("%s", kVfsName);
      return SQLITE_OK;
    default:
      return SQLITE_NOTFOUND;
  }
}

// --- the database

int main_close(sqlite3_file* file) {
  CipherFile* f = cf(file);
  sqlite3_file* real = f->real();
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  delete f->state;
  f->state = nullptr;
  return rc;
}

int main_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CipherFile* f = cf(file);
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t left = static_cast<size_t>(amount);
  uint64_t pos = static_cast<uint64_t>(offset);
  while (left > 0) {
    const uint64_t index = pos / kPage;
    const size_t in_page = static_cast<size_t>(pos % kPage);
    const size_t n = std::min(left, kPage - in_page);
    int rc = SQLITE_IOERR_SHORT_READ;  // past any page a 32-bit page number names
    if (index < UINT32_MAX) {
      const bool whole = in_page == 0 && n == kPage;
      uint8_t* dest = whole ? out : f->state->plain.data();
      rc = load_page(f, static_cast<uint32_t>(index + 1), dest);
      if (rc == SQLITE_OK && !whole) std::memcpy(out, dest + in_page, n);
    }
    if (rc != SQLITE_OK) {
      // Past the end the rest reads as zeros; on errors nothing decrypted is handed out.
      if (rc == SQLITE_IOERR_SHORT_READ)
        std::memset(out, 0, left);
      else
        std::memset(buf, 0, static_cast<size_t>(amount));
      return rc;
    }
    out += n;
    pos += n;
    left -= n;
  }
  return SQLITE_OK;
}

// A reader needs no more than a shared lock; refusing more keeps SQLite from trying to
// checkpoint or delete rekordbox's log when this connection closes.
int main_lock(sqlite3_file* file, int level) {
  CipherFile* f = cf(file);
  if (level > SQLITE_LOCK_SHARED) return SQLITE_BUSY;
  sqlite3_file* real = f->real();
  const int rc = real->pMethods->xLock(real, level);
  if (rc == SQLITE_OK && f->state->lock == SQLITE_LOCK_NONE) {
    f->state->origin->clear();  // a new read transaction
    f->state->lock = level;
  }
  return rc;
}

int main_unlock(sqlite3_file* file, int level) {
  CipherFile* f = cf(file);
  sqlite3_file* real = f->real();
  const int rc = real->pMethods->xUnlock(real, level);
  if (rc == SQLITE_OK) f->state->lock = std::min(f->state->lock, level);
  return rc;
}

int main_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  CipherFile* f = cf(file);
  FileState& s = *f->state;
  if (s.shm == ShmMode::kUnmapped)
    s.shm = file_exists(s.shm_name) ? ShmMode::kShared : ShmMode::kPrivate;
  if (s.shm == ShmMode::kShared) {
    sqlite3_file* real = f->real();
    return real->pMethods->xShmMap(real, region, size, extend, out);
  }
  // Private: every region asked for exists (SQLite asks for no more than it uses).
  if (region < 0 || size <= 0) return SQLITE_IOERR_SHMMAP;
  try {
    if (s.private_shm.size() <= static_cast<size_t>(region))
      s.private_shm.resize(static_cast<size_t>(region) + 1);
    auto& r = s.private_shm[static_cast<size_t>(region)];
    if (!r) r = std::make_unique<uint8_t[]>(static_cast<size_t>(size));  // zeroed
    *out = r.get();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int main_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  CipherFile* f = cf(file);
  FileState& s = *f->state;
  const bool begins_read = flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED);
  if (s.shm == ShmMode::kShared) {
    sqlite3_file* real = f->real();
    const int rc = real->pMethods->xShmLock(real, offset, n, flags);
    if (rc == SQLITE_OK && begins_read) s.origin->clear();
    return rc;
  }
  if (begins_read) {
    s.origin->clear();
    // rekordbox has opened the database since: this connection's private index can't
    // follow its log.
    if (file_exists(s.shm_name)) {
      s.origin->set({Reason::kReopen, 0});
      return SQLITE_IOERR_SHMLOCK;
    }
  }
  return SQLITE_OK;
}

void main_shm_barrier(sqlite3_file* file) {
  CipherFile* f = cf(file);
  if (f->state->shm == ShmMode::kShared) {
    sqlite3_file* real = f->real();
    real->pMethods->xShmBarrier(real);
  }
  // A private index is this connection's alone: nobody to order memory against.
}

int main_shm_unmap(sqlite3_file* file, int /*delete_flag*/) {
  CipherFile* f = cf(file);
  FileState& s = *f->state;
  int rc = SQLITE_OK;
  if (s.shm == ShmMode::kShared) {
    sqlite3_file* real = f->real();
    rc = real->pMethods->xShmUnmap(real, 0);  // never deletes rekordbox's index
  }
  s.private_shm.clear();
  s.shm = ShmMode::kUnmapped;
  return rc;
}

// Version 2: shared memory for the write-ahead log, no memory mapping of the file (pages
// must pass through main_read).
const sqlite3_io_methods kMainMethods = {
    .iVersion = 2,
    .xClose = main_close,
    .xRead = main_read,
    .xWrite = refuse_write,
    .xTruncate = refuse_truncate,
    .xSync = refuse_sync,
    .xFileSize = pass_file_size,
    .xLock = main_lock,
    .xUnlock = main_unlock,
    .xCheckReservedLock = pass_check_reserved,
    .xFileControl = file_control,
    .xSectorSize = pass_sector_size,
    .xDeviceCharacteristics = pass_device_characteristics,
    .xShmMap = main_shm_map,
    .xShmLock = main_shm_lock,
    .xShmBarrier = main_shm_barrier,
    .xShmUnmap = main_shm_unmap,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// --- the write-ahead log: opened when it exists (rekordbox may create it later)

bool wal_open(CipherFile* f) {
  if (f->real_open) return true;
  int flags = 0;
  sqlite3_file* real = f->real();
  real->pMethods = nullptr;
  if (!file_exists(f->name) ||
      g_base->xOpen(g_base, f->name, real, SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL, &flags) !=
          SQLITE_OK) {
    if (real->pMethods) real->pMethods->xClose(real);
    real->pMethods = nullptr;
    return false;
  }
  f->real_open = true;
  return true;
}

int wal_close(sqlite3_file* file) {
  CipherFile* f = cf(file);
  sqlite3_file* real = f->real();
  const int rc = f->real_open ? real->pMethods->xClose(real) : SQLITE_OK;
  f->real_open = false;
  return rc;
}

// Fails a read of the log.
int wal_refuse(CipherFile* f, void* buf, size_t amount, Failure failure) {
  std::memset(buf, 0, amount);
  f->state->origin->set(std::move(failure));
  return SQLITE_IOERR_DATA;
}

// The page size the log's header gives; 0 when the header can't be read.
uint32_t wal_page_size(sqlite3_file* real) {
  std::array<uint8_t, format::kWalHeaderSize> header{};
  if (real->pMethods->xRead(real, header.data(), static_cast<int>(header.size()), 0) != SQLITE_OK)
    return 0;
  return get_be32(header.data() + format::kWalPageSizeOffset);
}

int wal_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CipherFile* f = cf(file);
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  if (!wal_open(f)) {  // no log: it reads as empty
    std::memset(buf, 0, static_cast<size_t>(amount));
    return SQLITE_IOERR_SHORT_READ;
  }
  sqlite3_file* real = f->real();
  const auto n = static_cast<size_t>(amount);
  const auto at = static_cast<uint64_t>(offset);

  // The header, read to recover the log: its page size must be rekordbox's, else every frame
  // would be read at another size, past the page check.
  if (at == 0 && n <= format::kWalHeaderSize) {
    const int rc = real->pMethods->xRead(real, buf, amount, offset);
    if (rc != SQLITE_OK || n < format::kWalPageSizeOffset + 4) return rc;
    const uint32_t size = get_be32(static_cast<uint8_t*>(buf) + format::kWalPageSizeOffset);
    if (size == kPage) return SQLITE_OK;
    return wal_refuse(f, buf, n, {Reason::kLogPageSize, 0, std::to_string(size)});
  }
  // Past the header: whole frames (SQLite checks their checksums) and the pages in them,
  // each at its place for 4096-byte pages. Anything else is a log of another page size.
  const uint64_t in_frame =
      at >= format::kWalHeaderSize ? (at - format::kWalHeaderSize) % format::kWalFrameSize : 1;
  const bool frame_read = in_frame == 0 && n == format::kWalFrameSize;
  const bool page_read = in_frame == format::kWalFrameHeaderSize && n == kPage;
  if (!frame_read && !page_read) {
    const uint32_t size = wal_page_size(real);
    if (size != kPage && size != 0)
      return wal_refuse(f, buf, n, {Reason::kLogPageSize, 0, std::to_string(size)});
    // The log's header is rekordbox's; the index rekordbox shares gave another page size.
    return wal_refuse(f, buf, n,
                      {Reason::kUnreadable, 0, "its write-ahead log index does not match the log"});
  }
  if (frame_read) return real->pMethods->xRead(real, buf, amount, offset);

  // A page as SQLite will use it: check and decrypt it under the page number in its frame.
  const uint64_t data_at = at - format::kWalFrameHeaderSize;
  FileState& s = *f->state;
  int rc = real->pMethods->xRead(real, s.stored.data(), static_cast<int>(format::kWalFrameSize),
                                 static_cast<sqlite3_int64>(data_at));
  if (rc == SQLITE_OK) {
    const uint32_t page_no = get_be32(s.stored.data());
    const auto result = s.decryptor.decrypt(page_no, s.stored.data() + format::kWalFrameHeaderSize,
                                            kPage, static_cast<uint8_t*>(buf));
    if (result == detail::PageResult::kOk) return SQLITE_OK;
    s.origin->set({Reason::kPageCheck, page_no});
    rc = SQLITE_IOERR_DATA;
  } else if (rc == SQLITE_IOERR_SHORT_READ) {
    rc = SQLITE_IOERR_DATA;  // SQLite reads only frames its index lists
  }
  std::memset(buf, 0, static_cast<size_t>(amount));
  return rc;
}

int wal_file_size(sqlite3_file* file, sqlite3_int64* size) {
  CipherFile* f = cf(file);
  if (!wal_open(f)) {
    *size = 0;
    return SQLITE_OK;
  }
  return pass_file_size(file, size);
}

// SQLite locks the log through its index, never the file.
int wal_lock(sqlite3_file*, int) {
  return SQLITE_OK;
}
int wal_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int wal_sector_size(sqlite3_file* file) {
  CipherFile* f = cf(file);
  return f->real_open ? pass_sector_size(file) : 4096;
}
int wal_device_characteristics(sqlite3_file* file) {
  CipherFile* f = cf(file);
  return f->real_open ? pass_device_characteristics(file) : 0;
}

const sqlite3_io_methods kWalMethods = {
    .iVersion = 1,
    .xClose = wal_close,
    .xRead = wal_read,
    .xWrite = refuse_write,
    .xTruncate = refuse_truncate,
    .xSync = refuse_sync,
    .xFileSize = wal_file_size,
    .xLock = wal_lock,
    .xUnlock = wal_lock,
    .xCheckReservedLock = wal_check_reserved,
    .xFileControl = file_control,
    .xSectorSize = wal_sector_size,
    .xDeviceCharacteristics = wal_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// --- a rollback journal

int journal_close(sqlite3_file* file) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}

int journal_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = cf(file)->real();
  return real->pMethods->xRead(real, buf, amount, offset);
}

const sqlite3_io_methods kJournalMethods = {
    .iVersion = 1,
    .xClose = journal_close,
    .xRead = journal_read,
    .xWrite = refuse_write,
    .xTruncate = refuse_truncate,
    .xSync = refuse_sync,
    .xFileSize = pass_file_size,
    .xLock = pass_lock,
    .xUnlock = pass_unlock,
    .xCheckReservedLock = pass_check_reserved,
    .xFileControl = file_control,
    .xSectorSize = pass_sector_size,
    .xDeviceCharacteristics = pass_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// --- the VFS

int fail_open(CipherFile* f, PendingOpen* pending, std::optional<Failure> failure, int rc) {
  sqlite3_file* real = f->real();
  if (real->pMethods) real->pMethods->xClose(real);
  f->base.pMethods = nullptr;
  if (failure) pending->origin->set(*failure);
  return rc;
}

int open_main(const char* name, CipherFile* f, int* out_flags) {
  PendingOpen* pending = t_pending;
  if (!pending || pending->claimed) return SQLITE_CANTOPEN;  // opened without a key
  pending->claimed = true;
  BaseFilename base = readonly_shm_name(name);
  if (!base) return SQLITE_NOMEM;
  sqlite3_file* real = f->real();
  int flags = 0;
  int rc = g_base->xOpen(g_base, base.get(), real,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_URI, &flags);
  if (rc != SQLITE_OK) return fail_open(f, pending, std::nullopt, rc);

  sqlite3_int64 size = 0;
  rc = real->pMethods->xFileSize(real, &size);
  if (rc != SQLITE_OK) return fail_open(f, pending, std::nullopt, rc);
  if (size == 0) return fail_open(f, pending, Failure{Reason::kEmpty, 0}, SQLITE_CANTOPEN);
  const auto pages = static_cast<uint64_t>(size) / kPage;
  const auto cut_short =
      Failure{Reason::kTruncated, static_cast<uint32_t>(std::min<uint64_t>(pages + 1, UINT32_MAX))};
  if (static_cast<uint64_t>(size) < format::kSaltSize)
    return fail_open(f, pending, cut_short, SQLITE_CANTOPEN);
  std::array<uint8_t, format::kSaltSize> salt{};
  rc = real->pMethods->xRead(real, salt.data(), static_cast<int>(salt.size()), 0);
  if (rc != SQLITE_OK) return fail_open(f, pending, std::nullopt, rc);
  if (std::memcmp(salt.data(), format::kSqliteMagic, format::kSqliteMagicSize) == 0)
    return fail_open(f, pending, Failure{Reason::kNotEncrypted, 0}, SQLITE_CANTOPEN);

  std::unique_ptr<FileState> state;
  try {
    const auto keys = detail::cached_keys(pending->passphrase, salt.data());
    state = std::make_unique<FileState>(pending->origin, name, *keys, std::move(base));
  } catch (const std::bad_alloc&) {
    return fail_open(f, pending, std::nullopt, SQLITE_NOMEM);
  } catch (const std::exception&) {
    return fail_open(f, pending, std::nullopt, SQLITE_CANTOPEN);
  }
  if (static_cast<uint64_t>(size) % kPage != 0) {
    // Not whole pages of rekordbox's size: pages of another size, or a file cut short.
    const size_t other = other_page_size(real, state->decryptor);
    return fail_open(f, pending,
                     other != 0 ? Failure{Reason::kPageSize, 0, std::to_string(other)} : cut_short,
                     SQLITE_CANTOPEN);
  }
  f->state = state.release();
  f->base.pMethods = &kMainMethods;
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB;
  return SQLITE_OK;
}

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  CipherFile* f = cf(file);
  f->base.pMethods = nullptr;
  f->state = nullptr;
  f->name = nullptr;
  f->real_open = false;
  f->real()->pMethods = nullptr;
  if (name == nullptr) return SQLITE_CANTOPEN;  // temporary files: nothing decrypted on disk
  if (flags & SQLITE_OPEN_MAIN_DB) return open_main(name, f, out_flags);
  if (flags & SQLITE_OPEN_WAL) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db == nullptr || db->pMethods != &kMainMethods) return SQLITE_CANTOPEN;
    f->state = cf(db)->state;
    f->name = name;
    f->base.pMethods = &kWalMethods;
    if (out_flags) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL;
    return SQLITE_OK;
  }
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
    // SQLite looks whether it is hot, then reports that a reader can't roll it back.
    int got = 0;
    const int rc = g_base->xOpen(g_base, name, f->real(),
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL, &got);
    if (rc != SQLITE_OK) {
      if (f->real()->pMethods) f->real()->pMethods->xClose(f->real());
      f->real()->pMethods = nullptr;
      return rc;
    }
    f->base.pMethods = &kJournalMethods;
    if (out_flags) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL;
    return SQLITE_OK;
  }
  // Temporary databases and journals, sub-journals, super-journals.
  return SQLITE_CANTOPEN;
}

int vfs_delete(sqlite3_vfs*, const char*, int) {
  return SQLITE_IOERR_DELETE;
}

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) {
  return g_base->xDlOpen(g_base, name);
}
void vfs_dl_error(sqlite3_vfs*, int n, char* out) {
  g_base->xDlError(g_base, n, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base->xDlSym(g_base, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) {
  g_base->xDlClose(g_base, handle);
}
int vfs_randomness(sqlite3_vfs*, int n, char* out) {
  return g_base->xRandomness(g_base, n, out);
}
int vfs_sleep(sqlite3_vfs*, int microseconds) {
  return g_base->xSleep(g_base, microseconds);
}
int vfs_current_time(sqlite3_vfs*, double* out) {
  return g_base->xCurrentTime(g_base, out);
}
int vfs_get_last_error(sqlite3_vfs*, int n, char* out) {
  return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, out) : 0;
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64)
    return g_base->xCurrentTimeInt64(g_base, out);
  double day = 0;
  const int rc = g_base->xCurrentTime(g_base, &day);
  *out = static_cast<sqlite3_int64>(day * 86400000.0);
  return rc;
}

// The database file of a connection from open_readonly, or null for other connections.
CipherFile* main_file(const SQLite::Database& db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &kMainMethods) {
    return nullptr;
  }
  return cf(file);
}

}  // namespace

void register_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("SQLite failed to start");
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) throw std::runtime_error("SQLite has no default VFS");
    g_base = base;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(CipherFile)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_get_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
      throw std::runtime_error("SQLite refused the decrypting VFS");
  });
}

void throw_if_damaged(const SQLite::Database& db) {
  CipherFile* f = main_file(db);
  if (f == nullptr || f->state == nullptr) return;
  Origin& origin = *f->state->origin;
  if (auto failure = origin.take())
    throw DecryptError(failure->reason, origin.label(), origin.path(), failure->page,
                       failure->detail);
  if (sqlite3_extended_errcode(db.getHandle()) == SQLITE_READONLY_ROLLBACK) {
    throw DecryptError(Reason::kUnreadable, origin.label(), origin.path(), 0,
                       "rekordbox stopped in the middle of a write; opening it in rekordbox "
                       "repairs it");
  }
}

void rethrow_named(const SQLite::Database& db, const SQLite::Exception& e) {
  throw_if_damaged(db);
  CipherFile* f = main_file(db);
  if (f == nullptr || f->state == nullptr) throw e;
  const Origin& origin = *f->state->origin;
  throw SQLite::Exception(origin.label() + " " + origin.path() + ": " + e.what(), e.getErrorCode());
}

SQLite::Database open_readonly(const std::string& path, const std::string& passphrase,
                               const std::string& label, int busy_timeout_ms) {
  register_vfs();
  if (path.empty()) throw DecryptError(Reason::kMissing, label, path, 0);
  PendingOpen pending{passphrase, std::make_shared<Origin>(label, path)};
  std::optional<SQLite::Database> db;
  {
    struct Scope {
      explicit Scope(PendingOpen* p) : saved(t_pending) { t_pending = p; }
      ~Scope() { t_pending = saved; }
      PendingOpen* saved;
    } scope(&pending);
    try {
      // An absolute path, so that SQLite never takes a name for a URI or ":memory:".
      std::error_code ec;
      const auto full = std::filesystem::absolute(u8path(path), ec);
      db.emplace(ec ? path : path_text(full), SQLite::OPEN_READONLY, busy_timeout_ms, kVfsName);
    } catch (const SQLite::Exception& e) {
      if (auto failure = pending.origin->take())
        throw DecryptError(failure->reason, label, path, failure->page, failure->detail);
      std::error_code ec;
      if (!std::filesystem::exists(u8path(path), ec) && !ec)
        throw DecryptError(Reason::kMissing, label, path, 0);
      throw DecryptError(Reason::kUnreadable, label, path, 0, e.what());
    }
  }
  if (main_file(*db) == nullptr)  // never expected: SQLite opened something else
    throw DecryptError(Reason::kUnreadable, label, path, 0, "not a database file");
  try {
    // Sorts and temporary tables stay in memory (the VFS refuses temporary files anyway).
    db->exec("PRAGMA temp_store = MEMORY; PRAGMA query_only = ON");
    SQLite::Statement schema(*db, "SELECT count(*) FROM sqlite_master");
    schema.executeStep();
  } catch (const SQLite::Exception& e) {
    throw_if_damaged(*db);
    throw DecryptError(Reason::kUnreadable, label, path, 0, e.what());
  }
  return std::move(*db);
}

}  // namespace tulvex::platform::sqlcipher
