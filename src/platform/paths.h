// Where Tulvex keeps its own files. Pure lookups of the environment; safe from any thread.
#pragma once

#include <filesystem>

namespace tulvex::platform {

// The user's home folder: $HOME, else the password database's entry (on Windows
// %USERPROFILE%, else $HOME).
std::filesystem::path home_dir();
// The data folder: ".tulvex" in the home folder (not created here).
std::filesystem::path data_dir();

}  // namespace tulvex::platform
