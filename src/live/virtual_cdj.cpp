/*
 * Puts the deck decisions into code: choosing a free player number, folding each status into the
 * deck map, and picking the deck to report as playing. update_player has to see each status so
 * that playing_since stays current. choose_now_playing then reads only playing_since and the
 * master flag from that map.
 */
#include "live/virtual_cdj.h"

#include <algorithm>
#include <tuple>

namespace tulvex::live::virtual_cdj {

namespace {
// When all of 1-4 are taken: a number the players accept on the network but that may not ask
// their databases for titles.
constexpr int kOverflowNumber = 7;
}  // namespace

int choose_player_number(const std::set<int>& in_use) {
  // Tries the highest number first, so in_use {4, 3} gives 2, and {1, 2, 3, 4} falls through to
  // the overflow number.
  for (const int n : {4, 3, 2, 1})
    if (!in_use.count(n)) return n;
  return kOverflowNumber;
}

void update_player(Tracks& tracks, const prolink::PlayerStatus& status, double now,
                   bool require_on_air) {
  const bool live = status.loaded() && status.playing() && (status.on_air() || !require_on_air);
  auto it = tracks.find(status.player);
  // A deck not yet in the map, or one whose track_key changed, gets a whole new record, which
  // drops its metadata and the old playing_since.
  if (it == tracks.end() || it->second.status.track_key() != status.track_key()) {
    PlayerTrack fresh;
    fresh.status = status;
    if (live) fresh.playing_since = now;
    tracks[status.player] = std::move(fresh);
    return;
  }
  PlayerTrack& deck = it->second;
  deck.status = status;
  if (!live)
    deck.playing_since.reset();
  else if (!deck.playing_since)
    deck.playing_since = now;
}

std::optional<std::pair<int, PlayerTrack>> choose_now_playing(const Tracks& tracks, double now,
                                                              double settle) {
  std::optional<double> newest;
  for (const auto& [number, deck] : tracks)
    if (deck.playing_since && now - *deck.playing_since >= settle)
      newest = newest ? std::max(*newest, *deck.playing_since) : *deck.playing_since;
  if (!newest) return std::nullopt;
  const std::pair<const int, PlayerTrack>* best_entry = nullptr;
  for (const auto& entry : tracks) {
    const PlayerTrack& deck = entry.second;
    if (!deck.playing_since || now - *deck.playing_since < settle) continue;
    // Example with settle 3 at now 10: decks live since 2 and 6.5 have both settled, newest is
    // 6.5, and the deck at 2 lies 4.5 behind, past TIE_S, so it drops out. Decks live since 5 and
    // 6.5 are tied: the master wins, else the one at 6.5.
    if (*newest - *deck.playing_since > TIE_S) continue;
    if (!best_entry ||
        std::make_tuple(deck.status.master(), *deck.playing_since) >
            std::make_tuple(best_entry->second.status.master(), *best_entry->second.playing_since))
      best_entry = &entry;
  }
  // best_entry is set here, because the deck that gave `newest` passes both filters.
  return std::make_pair(best_entry->first, best_entry->second);
}

}  // namespace tulvex::live::virtual_cdj
