#include "files/userdirs.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/paths.h"

namespace tulvex::files {

namespace {

// Windows moves the user's folders into OneDrive when folder backup is on; these variables
// name the OneDrive folders of a personal and of a work account.
constexpr std::array<const char*, 3> kOneDriveVariables = {"OneDrive", "OneDriveConsumer",
                                                           "OneDriveCommercial"};

}  // namespace

std::vector<std::filesystem::path> user_folder(std::string_view name, Os os) {
  std::vector<std::filesystem::path> out{platform::home_dir() / name};
  if (os != Os::kWindows) return out;
  for (const char* variable : kOneDriveVariables) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::filesystem::path candidate = std::filesystem::path(value) / name;
    if (std::find(out.begin(), out.end(), candidate) == out.end())
      out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace tulvex::files
