#include "desktop/desktop_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "desktop/shell_model.h"

namespace tulvex::desktop {

namespace fs = std::filesystem;

namespace {

// Whether the descriptor leads nowhere a person reads.
bool leads_nowhere(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return true;  // closed
  if (S_ISSOCK(st.st_mode)) return true;
  if (S_ISCHR(st.st_mode) && !isatty(fd)) return true;  // /dev/null
  return false;
}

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

}  // namespace tulvex::desktop
