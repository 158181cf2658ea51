// The headless service: `tulvex serve [LIBRARY_PATH]` runs the service in a terminal until
// Ctrl-C or SIGTERM, then stops it in order. `tulvex serve --demo` (and `tulvex demo`) runs it
// on the demo library instead, with the simulated DJ playing a set into it. Call it from the
// main thread before any other thread exists (it blocks the two signals for every thread it
// starts).
#pragma once

#include <optional>
#include <string>

namespace tulvex::app {

// Answers the exit status.
// `kind` names the library kind of the path (or of the saved library when there is no path);
// without it a path is a Serato database and no path loads the saved or detected kind.
int serve(const std::optional<std::string>& library_path, bool demo = false,
          const std::optional<std::string>& kind = std::nullopt);

}  // namespace tulvex::app
