/*
 * Writes files whole through a flushed temporary sibling, compresses and expands gzip data with
 * zlib, names exception types and tells whether a folder is a volume's root. Both write_file_whole
 * overloads end in the one taking the temporary path; nothing keeps state between calls. Write and
 * zlib failures throw std::runtime_error.
 */
#include "platform/files.h"

#include "platform/text_path.h"

#include <zlib.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace tulvex::platform {

void write_file_whole(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path tmp = path;
  // "config.json" gets the sibling "config.json.tmp".
  tmp += ".tmp";
  write_file_whole(path, content, tmp);
}

void write_file_whole(const std::filesystem::path& path, std::string_view content,
                      const std::filesystem::path& tmp) {
#if defined(_WIN32)
  std::FILE* f = _wfopen(tmp.c_str(), L"wb");
#else
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
#endif
  if (!f) throw std::runtime_error("cannot write " + path_text(tmp));
#if defined(_WIN32)
  const auto flush_to_disk = [](std::FILE* file) { return _commit(_fileno(file)) == 0; };
#else
  const auto flush_to_disk = [](std::FILE* file) { return fsync(fileno(file)) == 0; };
#endif
  // fflush hands stdio's buffer to the OS and fsync or _commit pushes it to disk, so the bytes are
  // stored before the rename makes them visible.
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size() &&
                  std::fflush(f) == 0 && flush_to_disk(f);
  std::fclose(f);
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot write " + path_text(tmp));
  }
#if defined(_WIN32)
  // Windows refuses to replace a file while anyone holds it open without sharing its
  // deletion (another export of the same file a moment earlier, the DJ program reading it,
  // a virus scanner): such holds are brief, so the replacement is tried again for a while.
  DWORD error = ERROR_SUCCESS;
  // Up to 40 attempts 25 ms apart, about a second in all; any other error ends the loop at once.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (MoveFileExW(tmp.c_str(), path.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    Sleep(25);
  }
  if (error != ERROR_SUCCESS) ec = std::error_code(static_cast<int>(error), std::system_category());
#else
  // POSIX rename replaces the target in one step, even while a reader holds the old file open.
  std::filesystem::rename(tmp, path, ec);
#endif
  if (ec) {
    // The temporary is removed on failure, but the message names only the target.
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + path_text(path));
  }
}

std::string gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer rather than a bare zlib stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot start");
  // deflateBound is the largest output the input can need, so one deflate with Z_FINISH completes
  // and resize trims to total_out.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: cannot compress");
  return out;
}

std::string gunzip(std::string_view data) {
  z_stream zs{};
  // 15 plus 32 window bits accept either a gzip or a zlib header.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) throw std::runtime_error("gunzip: cannot start");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Inflates in 64 KiB rounds until the stream ends or errs; truncated input stops short of
  // Z_STREAM_END and throws.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gunzip: damaged data");
  return out;
}

std::string type_name(const std::exception& e) {
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
#else
  // MSVC's names are readable already: "class tulvex::NotFoundError".
  std::string name = typeid(e).name();
  if (const size_t space = name.rfind(' '); space != std::string::npos) name.erase(0, space + 1);
#endif
  // Both branches leave a name such as "tulvex::NotFoundError", and what follows the last "::" is
  // returned.
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

bool is_mount_point(const std::string& path) {
#if defined(_WIN32)
  // A volume's root is the path itself when the volume path the system finds for it is it.
  const std::wstring wide = u8path(path).wstring();
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(wide.c_str(), volume, MAX_PATH)) return false;
  std::wstring a = wide, b = volume;
  // With separators trimmed, "D:\" and its volume path both become "D:" and match; "D:\Music" does
  // not.
  while (!a.empty() && (a.back() == L'\\' || a.back() == L'/'))
    a.pop_back();
  while (!b.empty() && (b.back() == L'\\' || b.back() == L'/'))
    b.pop_back();
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
#else
  struct stat self {};
  struct stat parent {};
  // lstat doesn't follow links, so a link to a mounted folder doesn't count.
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const std::string up = path + "/..";
  if (::lstat(up.c_str(), &parent) != 0) return false;
  // Another device than "path/.." marks a mount; the same inode marks the root, whose ".." is
  // itself.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
#endif
}

}  // namespace tulvex::platform
