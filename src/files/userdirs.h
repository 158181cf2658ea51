// The user's standard folders ("Music", "Documents"), where DJ software keeps its libraries
// and where plans are exported: every place such a folder may be, for callers to test.
// Reads the environment; safe from any thread that does not change the environment meanwhile.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "files/os.h"

namespace tulvex::files {

// Where the user folder `name` may be, best first, whether it exists or not: the folder of
// that name in the home folder; on Windows also the folder of that name inside each OneDrive
// folder the environment names ("OneDrive", "OneDriveConsumer", "OneDriveCommercial", in this
// order; an empty value names none). Each path is listed once.
std::vector<std::filesystem::path> user_folder(std::string_view name, Os os = kHostOs);

}  // namespace tulvex::files
