/*
 * Finds the home folder from the environment, falling back to the system's user record and then to
 * the current folder; the data folder is derived from the home folder. env_text reads variables as
 * UTF-8 text on every platform.
 */
#include "platform/paths.h"

#include "platform/text_path.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace tulvex::platform {

std::optional<std::string> env_text(const char* name) {
#if defined(_WIN32)
  // The name is converted to UTF-16 and read with _wgetenv, so values outside the ANSI code page
  // survive; path_text turns the value back into UTF-8.
  const int wide_name_size = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (wide_name_size <= 0) return std::nullopt;
  std::wstring wide_name(static_cast<size_t>(wide_name_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name.data(), wide_name_size);
  const wchar_t* value = _wgetenv(wide_name.c_str());
  // An empty variable counts as unset, on both platforms.
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return path_text(std::filesystem::path(value));
#else
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
#endif
}

std::filesystem::path home_dir() {
#if defined(_WIN32)
  // The profile folder is home on Windows; HOME is set only by Unix-like shells.
  if (auto profile = env_text("USERPROFILE")) return u8path(*profile);
  if (auto home = env_text("HOME")) return u8path(*home);
#else
  if (auto home = env_text("HOME")) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  // The last resort is the current folder.
  return std::filesystem::current_path();
}

std::filesystem::path data_dir() {
  return home_dir() / ".tulvex";
}

}  // namespace tulvex::platform
