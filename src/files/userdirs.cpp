#include "files/userdirs.h"

#include <algorithm>
#include <array>

#include "platform/paths.h"
#include "platform/text_path.h"

namespace tulvex::files {

namespace {

// Windows moves the user's folders into OneDrive when folder backup is on; these variables
// name the OneDrive folders of a personal and of a work account.
constexpr std::array<const char*, 3> kOneDriveVariables = {"OneDrive", "OneDriveConsumer",
                                                           "OneDriveCommercial"};

}  // namespace

std::vector<std::filesystem::path> user_folder(std::string_view name, Os os) {
  std::vector<std::filesystem::path> out{platform::home_dir() / platform::u8path(name)};
  if (os != Os::kWindows) return out;
  for (const char* variable : kOneDriveVariables) {
    const auto value = platform::env_text(variable);
    if (!value) continue;
    std::filesystem::path candidate = platform::u8path(*value) / platform::u8path(name);
    if (std::find(out.begin(), out.end(), candidate) == out.end())
      out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace tulvex::files
