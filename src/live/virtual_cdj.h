// The virtual player's decisions about the decks, kept apart from its sockets and threads:
// which player number it takes, how a status updates what it knows of a deck, and which deck
// is playing now. Pure functions over plain records; safe from any thread (the caller guards
// the map it passes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "live/prolink.h"

namespace tulvex::live::virtual_cdj {

// A deck must have been live this long before it can be picked as playing.
inline constexpr double SETTLE_S = 3.0;
// Decks that went live within this span of the newest one are tied.
inline constexpr double TIE_S = 2.0;

// What the virtual player knows of one deck.
struct PlayerTrack {
  prolink::PlayerStatus status;
  std::optional<double> playing_since;  // the client's time; absent while not live
  std::optional<prolink::TrackMetadata> metadata;
};
using Tracks = std::map<int, PlayerTrack>;  // player number -> deck

// Seconds that never go back, made from readings of a clock that might: a reading below the
// one before adds nothing, and time goes on from there. So no interval measured on it turns
// negative or waits for the clock to come back to where it was. Not locked: the caller
// guards it.
class ForwardTime {
 public:
  double read(double reading) {
    if (!last_) {
      now_ = reading;
    } else if (reading > *last_) {
      now_ += reading - *last_;
    }
    last_ = reading;
    return now_;
  }

 private:
  std::optional<double> last_;
  double now_ = 0;
};

// The first of 4, 3, 2, 1 that no device uses, or 7 when all four are taken (a player
// numbered above 4 may not ask the players' databases for titles).
int choose_player_number(const std::set<int>& in_use);

// Takes a status into the deck map. A status is live when its track is loaded and playing
// and, with a mixer on the network (`require_on_air`), its channel is on air. A new track on a
// deck starts a new record; a deck that stays live keeps the time it went live.
void update_player(Tracks& tracks, const prolink::PlayerStatus& status, double now,
                   bool require_on_air);

// The deck playing now: among the decks live for at least `settle` seconds, those that went
// live within TIE_S of the newest; of these the tempo master, else the one that went live
// last. Absent when no deck has settled.
std::optional<std::pair<int, PlayerTrack>> choose_now_playing(const Tracks& tracks, double now,
                                                              double settle = SETTLE_S);

}  // namespace tulvex::live::virtual_cdj
