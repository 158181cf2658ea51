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
int serve(const std::optional<std::string>& library_path, bool demo = false);

}  // namespace tulvex::app
