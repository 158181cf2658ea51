// The desktop program's log: "desktop.log" in the data folder, moved to "desktop.log.1" when
// it has grown above LOG_ROTATE_BYTES at start. Standard output and standard error go there
// when they lead nowhere a person reads: closed, /dev/null, or a socket (a desktop session's
// journal). A terminal, a pipe or a file keeps them. Call from the main thread before any
// other thread starts.
#pragma once

#include <filesystem>

namespace tulvex::desktop {

// Answers whether the output now goes to the log.
bool redirect_output_to_log(const std::filesystem::path& data_dir);
// Moves an overgrown log aside (replacing the older one); answers whether it did.
bool rotate_log(const std::filesystem::path& log_file);

}  // namespace tulvex::desktop
