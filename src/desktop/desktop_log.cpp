#include "desktop/desktop_log.h"

#include <cstdio>
#include <system_error>

#include "desktop/shell_model.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tulvex::desktop {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)

// Whether the stream leads nowhere a person reads: a program without a console has no
// standard handles (unless its caller gave it a file or a pipe), and NUL is a character
// device that is not a console.
bool leads_nowhere(FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return true;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return true;
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE:
      return false;
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      return !GetConsoleMode(handle, &mode);
    }
    default:
      return true;
  }
}

#else

// Whether the descriptor leads nowhere a person reads.
bool leads_nowhere(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return true;  // closed
  if (S_ISSOCK(st.st_mode)) return true;
  if (S_ISCHR(st.st_mode) && !isatty(fd)) return true;  // /dev/null
  return false;
}

#endif

}  // namespace

bool rotate_log(const fs::path& log_file) {
  std::error_code ec;
  const auto size = fs::file_size(log_file, ec);
  if (ec || size <= LOG_ROTATE_BYTES) return false;
  fs::path older = log_file;
  older += ".1";
  fs::rename(log_file, older, ec);
  return !ec;
}

#if defined(_WIN32)

bool redirect_output_to_log(const fs::path& data_dir) {
  const bool out = leads_nowhere(stdout);
  const bool err = leads_nowhere(stderr);
  if (!out && !err) return false;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path log = data_dir / "desktop.log";
  rotate_log(log);
  // Opened once to see that it can be; each stream then appends to it by its own wide name
  // (a narrow one would be read in the ANSI code page).
  FILE* probe = _wfopen(log.c_str(), L"ab");
  if (!probe) return false;
  std::fclose(probe);
  std::fflush(nullptr);
  bool redirected = false;
  if (out && _wfreopen(log.c_str(), L"ab", stdout)) {
    // Every line reaches the file as it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    redirected = true;
  }
  if (err && _wfreopen(log.c_str(), L"ab", stderr)) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    redirected = true;
  }
  return redirected;
}

#else

bool redirect_output_to_log(const fs::path& data_dir) {
  const bool out = leads_nowhere(STDOUT_FILENO);
  const bool err = leads_nowhere(STDERR_FILENO);
  if (!out && !err) return false;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path log = data_dir / "desktop.log";
  rotate_log(log);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::fflush(nullptr);
  if (out) ::dup2(fd, STDOUT_FILENO);
  if (err) ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // Every line reaches the file as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return true;
}

#endif

}  // namespace tulvex::desktop
