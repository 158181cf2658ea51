// What a live poller reported, as the watcher and the Brain keep it: the now-playing entry,
// and for Serato also the history row behind it (whose end time and length decide whether the
// track is still on air). Entries are shared and never changed once made: a deck "still holds
// the same entry" when it holds the same object.
#pragma once

#include <memory>
#include <optional>

#include "sources/history_bridge.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::service {

struct LiveEntry {
  trackmodel::NowPlayingEntry np;
  std::optional<sources::history_bridge::Entry> serato;

  // Whether the entry still counts as on air; absent when the source cannot tell.
  std::optional<bool> is_live() const {
    if (serato) return serato->is_live();
    if (np.is_live) return np.is_live();
    return std::nullopt;
  }
};
using LiveEntryPtr = std::shared_ptr<const LiveEntry>;

inline LiveEntryPtr make_live_entry(trackmodel::NowPlayingEntry np) {
  return std::make_shared<const LiveEntry>(LiveEntry{std::move(np), std::nullopt});
}
inline LiveEntryPtr make_live_entry(const sources::history_bridge::Entry& e) {
  return std::make_shared<const LiveEntry>(
      LiveEntry{sources::history_bridge::to_now_playing(e), e});
}

}  // namespace tulvex::service
