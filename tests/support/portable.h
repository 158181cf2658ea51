// The few system calls the test fixtures need that differ between Linux and Windows.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tulvex::testing {

// Sets (or, with no value, removes) an environment variable of this process; UTF-8 text.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Environment variables set for a scope: each gets its old value (or absence) back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // oldest first
};

// The calendar time in UTC.
std::tm utc_time(std::time_t t);

// The name of the variable that holds the home folder: USERPROFILE on Windows, HOME elsewhere.
const char* home_variable();

// A path written with forward slashes ("Music/Tracks/a.mp3" joined to a folder) as the
// system writes it: backslashes on Windows. UTF-8 text.
std::string native(std::filesystem::path path);

// The same as a path.
std::filesystem::path native_path(std::filesystem::path path);

}  // namespace tulvex::testing
