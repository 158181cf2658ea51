// The watcher: the thread that follows what the DJ plays and makes it the Brain's current
// track. One per Brain, for the Brain's library kind; every kind shares the loop in `watch`,
// and what differs per kind is its WatcherRow (kinds.h).
//
// Threads: `watch` runs on the Brain's watcher thread until the Brain's stop event is set; it
// touches the Brain only through its locked operations. The row functions run on that thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/kinds.h"

namespace tulvex::service::watchers {

// The rows of the library kinds.
WatcherRow serato_row();
WatcherRow engine_row();
WatcherRow rekordbox_row();
WatcherRow djay_row();
WatcherRow prolink_row();
WatcherRow virtualdj_row();
WatcherRow mixxx_row();

// Follows the decks until the Brain is stopped.
void watch(const std::shared_ptr<Brain>& brain, const std::string& kind);
// The same loop with a row of the caller's (tests give it pollers of their own).
void watch(const std::shared_ptr<Brain>& brain, const std::string& kind, WatcherRow row);

// An entry with the length of the library track filled in, when it is a Serato history entry
// whose length was not recorded; every other entry unchanged.
LiveEntryPtr fill_length(const Brain& brain, const trackmodel::LocalId& id,
                         const LiveEntryPtr& entry);

// Adds the Engine DJ-style live track an entry describes ("live:" + its identity).
std::optional<trackmodel::LocalId> live_lookup_engine(Brain& brain, const LiveEntry& entry);

}  // namespace tulvex::service::watchers
