// Which file a name stands for right now, to notice a file replaced under the same name (a
// backup restored, a copy renamed over it) by a reader that keeps the old one open: on POSIX
// the device and inode number, on Windows the volume's serial number, the file's index and
// its creation time. Pure lookups of the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tulvex::platform {

struct FileIdentity {
  uint64_t device = 0;  // st_dev; on Windows the volume's serial number
  uint64_t file = 0;    // st_ino; on Windows the file index (the volume's file id)
  int64_t created = 0;  // on Windows the creation time (100-nanosecond ticks); 0 elsewhere

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, following symbolic links; absent when there is no such
// file or it can't be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace tulvex::platform
