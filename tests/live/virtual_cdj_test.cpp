/*
 * Checks the pure functions behind the virtual player: picking a free player number, keeping a
 * per-player record of the loaded track and since when it has been live, and choosing which deck
 * counts as now playing. Each test builds statuses with the helper below and passes them to the
 * free functions. The Tracks map is the only state carried from one call to the next.
 */
#include "live/virtual_cdj.h"

#include <gtest/gtest.h>

using namespace tulvex::live;
using virtual_cdj::Tracks;

namespace {

// A status of `player` with a track loaded from player 2's USB (slot 3), playing or not, on
// air or not, master or not.
prolink::PlayerStatus status(int player, uint32_t rekordbox_id, bool playing, bool on_air = true,
                             bool master = false) {
  // Only the player number, track id and the play, on-air and master bits vary here; the source
  // player, slot and track type stay fixed, so two statuses differ only where a test means them
  // to.
  prolink::PlayerStatus s;
  s.player = static_cast<uint8_t>(player);
  s.src_player = 2;
  s.slot = 3;
  s.track_type = 1;
  s.rekordbox_id = rekordbox_id;
  // The play state and the F_PLAY bit are set together, so the status reads as playing whichever
  // of the two playing() looks at.
  s.play_state = playing ? prolink::PLAYING_STATES[0] : 0;
  s.flags = static_cast<uint8_t>((playing ? prolink::F_PLAY : 0) |
                                 (on_air ? prolink::F_ON_AIR : 0) |
                                 (master ? prolink::F_MASTER : 0));
  return s;
}

}  // namespace

// The expected numbers show the rule: take the highest free number from 4 down to 1 and ignore
// numbers outside 1 to 4, such as 33. Once all four are taken the answer is 7. For example, {4, 3,
// 33} leaves 2 as the highest free number.
TEST(VirtualCdj, PlayerNumber) {
  const struct {
    std::set<int> in_use;
    int expected;
  } cases[] = {
      {{}, 4}, {{4}, 3}, {{4, 3, 33}, 2}, {{1, 2, 3}, 4}, {{4, 3, 2}, 1}, {{1, 2, 3, 4}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(virtual_cdj::choose_player_number(c.in_use), c.expected);
}

TEST(VirtualCdj, DeckUpdates) {
  ASSERT_TRUE(status(1, 5, true).playing()) << "the test's status must read as playing";
  Tracks tracks;
  // The third argument is the time of the status, which becomes playing_since when the deck turns
  // live; the last says whether a mixer is on the network.
  virtual_cdj::update_player(tracks, status(1, 5, true), 100, false);
  EXPECT_EQ(tracks[1].playing_since, 100);
  // Metadata is set by hand so the steps below can check that staying on the same track keeps it
  // and that loading a new track clears it.
  tracks[1].metadata = prolink::TrackMetadata{.title = "A"};

  // Staying live keeps the first time and the metadata.
  virtual_cdj::update_player(tracks, status(1, 5, true), 105, false);
  EXPECT_EQ(tracks[1].playing_since, 100);
  EXPECT_TRUE(tracks[1].metadata);
  // Paused: not live; playing again starts a new time.
  virtual_cdj::update_player(tracks, status(1, 5, false), 110, false);
  EXPECT_FALSE(tracks[1].playing_since);
  virtual_cdj::update_player(tracks, status(1, 5, true), 120, false);
  EXPECT_EQ(tracks[1].playing_since, 120);
  // Another track: a new record without metadata.
  virtual_cdj::update_player(tracks, status(1, 6, true), 130, false);
  EXPECT_EQ(tracks[1].playing_since, 130);
  EXPECT_FALSE(tracks[1].metadata);

  // With a mixer on the network a deck only counts while its channel is on air.
  virtual_cdj::update_player(tracks, status(2, 7, true, false), 140, true);
  EXPECT_FALSE(tracks[2].playing_since);
  virtual_cdj::update_player(tracks, status(2, 7, true, false), 141, false);
  EXPECT_EQ(tracks[2].playing_since, 141) << "without a mixer the on-air bit is ignored";
}

TEST(VirtualCdj, NowPlaying) {
  // Builds a deck that is live from since, or stopped when since is empty, with the master bit as
  // given.
  auto deck = [](bool master, std::optional<double> since) {
    virtual_cdj::PlayerTrack t;
    t.status = status(1, 1, since.has_value(), true, master);
    t.playing_since = since;
    return t;
  };
  // Read from the cases: a deck counts only once it has been live for at least 3 s, so 97 counts
  // at now 100 and 98 does not. Starts 2 s apart or less are a tie that the master wins; otherwise
  // the later start wins, and between two non-masters the later start wins.
  const struct {
    const char* name;
    Tracks tracks;
    double now;
    std::optional<int> expected;
  } cases[] = {
      {"nothing live", {{1, deck(false, std::nullopt)}}, 100, std::nullopt},
      {"not settled for 3 s", {{1, deck(false, 98)}}, 100, std::nullopt},
      {"settled exactly", {{1, deck(false, 97)}}, 100, 1},
      {"the later of two far apart", {{1, deck(true, 50)}, {2, deck(false, 90)}}, 100, 2},
      {"a tie goes to the master", {{1, deck(true, 89)}, {2, deck(false, 90)}}, 100, 1},
      {"2 s apart is still a tie", {{1, deck(true, 88)}, {2, deck(false, 90)}}, 100, 1},
      {"equal masters: the later", {{1, deck(false, 89)}, {2, deck(false, 90)}}, 100, 2},
      {"an unsettled newer deck does not count", {{1, deck(false, 90)}, {2, deck(true, 99)}},
       100, 1},
  };
  for (const auto& c : cases) {
    const auto got = virtual_cdj::choose_now_playing(c.tracks, c.now);
    // choose_now_playing answers a pair whose first member is the player number, or nothing; only
    // the number is compared.
    EXPECT_EQ(got ? std::optional<int>(got->first) : std::nullopt, c.expected) << c.name;
  }
}
