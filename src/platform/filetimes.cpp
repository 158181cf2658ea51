/*
 * Reads a file's kind with its birth and status-change times as seconds since the Unix epoch, and
 * a stamp of modification time in nanoseconds, size, device and file number, using each platform's
 * own call. Both lookups follow symbolic links, keep no state and return nullopt when the path
 * can't be examined. Windows gives no separate change time here, so the creation time fills both
 * fields; systems without a birth time leave birth as FileTimes starts it.
 */
#include "platform/filetimes.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cstdint>

namespace tulvex::platform {

namespace {

bool takeable(const std::string& path) {
  // Empty paths and ones with an embedded NUL are refused, since the system calls would read the
  // name only up to the first NUL.
  return !path.empty() && path.find('\0') == std::string::npos;
}

#if defined(_WIN32)

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
constexpr double kTicksPerSecond = 1e7;
constexpr double kSecondsFrom1601To1970 = 11644473600.0;

std::optional<double> seconds_of(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks == 0) return std::nullopt;  // the file system keeps no such time
  // Ticks 116444736000000000 give 0 seconds; each further 10000000 ticks adds a second.
  return static_cast<double>(ticks) / kTicksPerSecond - kSecondsFrom1601To1970;
}

std::optional<std::wstring> wide(const std::string& utf8) {
  // MultiByteToWideChar takes an int length; the first call sizes the buffer, the second fills it,
  // and MB_ERR_INVALID_CHARS makes malformed UTF-8 fail rather than be replaced.
  if (utf8.size() > 0x7fffffff) return std::nullopt;
  const int in = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n)
    return std::nullopt;
  return out;
}

#endif

}  // namespace

std::optional<FileTimes> file_times(const std::string& path) {
  if (!takeable(path)) return std::nullopt;
  FileTimes times;
#if defined(_WIN32)
  const auto name = wide(path);
  if (!name) return std::nullopt;
  // Opening for attributes only (no read access) follows links like stat does, and backup
  // semantics lets a folder be opened too so that it can be told apart.
  HANDLE h = CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILETIME created{};
  const bool ok =
      GetFileInformationByHandle(h, &info) != 0 && GetFileTime(h, &created, nullptr, nullptr) != 0;
  // Only a disk file that isn't a folder counts as regular; pipes and devices don't.
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  times.regular = disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  times.birth = seconds_of(created);
  times.change = times.birth;
#elif defined(__APPLE__)
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto seconds = [](const struct timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  times.regular = S_ISREG(st.st_mode);
  times.birth = seconds(st.st_birthtimespec);
  times.change = seconds(st.st_ctimespec);
#elif defined(__linux__) && defined(STATX_BTIME)
  struct statx st {};
  // Flags 0 follow symbolic links like stat; the mask asks for type, change and birth time only.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_CTIME | STATX_BTIME, &st) != 0)
    return std::nullopt;
  const auto seconds = [](const struct statx_timestamp& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  // The mask says which fields the file system filled in: no STATX_BTIME, no birth time.
  times.regular = (st.stx_mask & STATX_TYPE) != 0 && S_ISREG(st.stx_mode);
  if ((st.stx_mask & STATX_BTIME) != 0) times.birth = seconds(st.stx_btime);
  if ((st.stx_mask & STATX_CTIME) != 0) times.change = seconds(st.stx_ctime);
#else
  // A system whose file status has no birth time: the type and status-change time only.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  times.regular = S_ISREG(st.st_mode);
  // st_ctime is whole seconds, so any fraction is lost on this branch, and birth is never set
  // here.
  times.change = static_cast<double>(st.st_ctime);
#endif
  return times;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
#if defined(_WIN32)
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  const uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
  // 100-nanosecond ticks since 1601 to nanoseconds since 1970.
  constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;
  FileStamp stamp;
  // A last-write of 116444736000000001 ticks gives 100 ns; times before 1970 come out negative.
  stamp.mtime_ns = (static_cast<int64_t>(ticks) - kTicksFrom1601To1970) * 100;
  // Size is joined from its two 32-bit halves, as is the file index below.
  stamp.size = (static_cast<uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
#if defined(__APPLE__)
  // Seconds scaled to nanoseconds plus the nanosecond part: 2 s and 5 ns give 2000000005.
  stamp.mtime_ns =
      static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  stamp.size = static_cast<uintmax_t>(st.st_size);
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  return stamp;
#endif
}

}  // namespace tulvex::platform
