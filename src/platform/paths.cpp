#include "platform/paths.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace tulvex::platform {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
#if defined(_WIN32)
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
#else
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return std::filesystem::current_path();
}

std::filesystem::path data_dir() {
  return home_dir() / ".tulvex";
}

}  // namespace tulvex::platform
