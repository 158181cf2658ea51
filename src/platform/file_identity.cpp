#include "platform/file_identity.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace tulvex::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
#if defined(_WIN32)
  // Attributes only (no read access, every sharing mode): never in the way of the program
  // that writes the file, and a folder opens too (backup semantics).
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // The index alone may be reused once a file is gone (and ReFS gives only part of its
  // 128-bit id here); the creation time tells such a file apart. A file created under the
  // name of one just removed may inherit its creation time (tunnelling), never its index.
  id.created =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftCreationTime.dwHighDateTime) << 32) |
                           info.ftCreationTime.dwLowDateTime);
  return id;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.file = static_cast<uint64_t>(st.st_ino);
  return id;
#endif
}

}  // namespace tulvex::platform
