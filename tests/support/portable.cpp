/*
 * Puts the environment, UTC time and path calls whose form differs between Windows and POSIX
 * behind one interface. ScopedEnv records each variable's old value before set_env changes it and
 * puts the old values back when it is destroyed.
 */
#include "support/portable.h"

#include <cstdlib>
#include <filesystem>

#include "platform/text_path.h"

namespace tulvex::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
  // Names and values are UTF-8, so on Windows they are converted to wide text before the call.
  const std::wstring wide_name = platform::u8path(name).wstring();
  const std::wstring wide_value = value ? platform::u8path(*value).wstring() : std::wstring();
  _wputenv_s(wide_name.c_str(), wide_value.c_str());  // an empty value removes it
#else
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
#endif
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  saved_.emplace_back(name, platform::env_text(name.c_str()));
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Values are restored newest first, so a name set twice ends with the value it had before the
  // first set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    set_env(it->first, it->second);
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

const char* home_variable() {
#if defined(_WIN32)
  return "USERPROFILE";
#else
  return "HOME";
#endif
}

std::filesystem::path native_path(std::filesystem::path path) {
  path.make_preferred();
  return path;
}

std::string native(std::filesystem::path path) {
  return platform::path_text(native_path(std::move(path)));
}

}  // namespace tulvex::testing
