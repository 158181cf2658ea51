// Diagnostics support can read (saved as a file from the status page, or sent with a note to
// the host), and the Ableton Link tempo shown next to the decks: one Link listener per
// process, kept running by a watcher thread of each Brain.
//
// Threads: watch_link runs on the Brain's "link" thread until the Brain stops; the other
// functions run on request threads. The process-wide listener is created once under a lock
// and never stopped while the program runs.
#pragma once

#include <filesystem>
#include <memory>

#include "live/link_listen.h"
#include "service/brain.h"

namespace tulvex::service {

inline constexpr size_t DESKTOP_LOG_TAIL_LINES = 200;

// The Brain's diagnostics plus "desktop_log_tail": the last 200 lines of "desktop.log" in the
// data folder (a note instead when it can't be read; no key without the file).
json collect_diagnostics(const Brain& brain);
// Writes "diagnostics-{stamp}.json" into the data folder (whole, through a temporary file);
// answers its path. Throws the file system's error.
std::filesystem::path write_diagnostics(const Brain& brain);

// The process-wide Link listener, once a Brain's "link" thread made it.
std::shared_ptr<live::link_listen::Listener> link_listener();

// Keeps the process-wide Link listener running (on 127.0.0.1 and the LAN address) until the
// Brain stops.
void watch_link(const std::shared_ptr<Brain>& brain);

}  // namespace tulvex::service
