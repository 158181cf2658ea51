// A file's times as the operating system reports them, above all its birth (creation) time,
// which only some systems and file systems record: macOS (st_birthtimespec), Windows (the
// creation time) and Linux through statx(2) where the file system keeps one (ext4, btrfs,
// xfs, tmpfs; not NFS or older kernels). Pure lookups of the file system; safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tulvex::platform {

// What one status call tells about a file, following symbolic links. Times are seconds
// since the epoch.
struct FileTimes {
  bool regular = false;          // a regular file (not a folder, device or pipe)
  std::optional<double> birth;   // absent when the system or file system records none
  std::optional<double> change;  // the status-change time; on Windows the creation time,
                                 // which Windows reports in its place
};

// The times of the file at `path` (UTF-8); absent when it can't be examined: missing,
// unreadable, or a path the system can't take (empty, holding a NUL byte, not UTF-8 on
// Windows).
std::optional<FileTimes> file_times(const std::string& path);

// What tells a file apart and says whether it changed: its modification time, size and
// identity (device and inode; on Windows the volume's serial number and the file's index),
// following symbolic links.
struct FileStamp {
  int64_t mtime_ns = 0;  // nanoseconds since the epoch
  uintmax_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The stamp of the file at `path`; absent when it can't be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace tulvex::platform
