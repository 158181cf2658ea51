// Tulvex with Pioneer players on the network, end to end: a player in one network namespace,
// `tulvex serve --kind prolink` in the other, joined by a veth pair as a booth network of
// link-local addresses without a default route. The virtual player joins, reads the
// player's USB medium over NFS, the service switches to that library, and the track the
// player plays becomes the current track with suggestions and shows on the deck view.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "live/prolink.h"
#include "service/service_support.h"
#include "sources/rekordbox_pdb.h"
#include "support/fake_player.h"
#include "support/netns.h"
#include "support/pdb_builder.h"

using tulvex::testing::eventually;
using tulvex::testing::FakePlayer;
using tulvex::testing::get_json;
using tulvex::testing::NetnsPair;
using tulvex::testing::ServiceScratch;
using tulvex::testing::TulvexProcess;

TEST(ProlinkNetwork, APlayersTrackBecomesCurrentWithSuggestionsFromItsMedium) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  ServiceScratch scratch;

  tulvex::testing::pdb::Library shape;
  shape.tracks = 60;
  const std::string export_pdb = tulvex::testing::pdb::synthetic_export(shape);
  const auto tracks = tulvex::sources::rekordbox_pdb::PDB(export_pdb).tracks();
  ASSERT_GT(tracks.size(), 10u);
  const auto& played = tracks[7];

  std::unique_ptr<FakePlayer> player;
  net.thread_in(net.a(),
                [&] {
                  player = std::make_unique<FakePlayer>(tulvex::testing::FakePlayerOptions{
                      .address = NetnsPair::kAddressA,
                      .broadcast = NetnsPair::kBroadcast,
                      .number = 2,
                      .export_pdb = export_pdb,
                      .playing_id = static_cast<uint32_t>(played.id)});
                })
      .join();
  ASSERT_TRUE(player);

  const int port = 7790;
  std::unique_ptr<TulvexProcess> serve;
  net.thread_in(net.b(),
                [&] {
                  serve = std::make_unique<TulvexProcess>(
                      std::vector<std::string>{"serve", "--kind", "prolink"},
                      std::vector<std::string>{"TULVEX_PORT=" + std::to_string(port),
                                               "HOME=" + scratch.dir.path().string(),
                                               "TULVEX_HOST_URL=", "TULVEX_POLL_SECONDS=0.3"});
                })
      .join();
  ASSERT_TRUE(serve);
  ASSERT_TRUE(serve->read_until("ctrl-c to stop\n\n", 120)) << serve->output();

  nlohmann::json state, decks;
  bool done = false;
  net.thread_in(net.b(),
                [&] {
                  done = eventually(
                      [&] {
                        state = get_json(port, "/api/state");
                        decks = get_json(port, "/api/decks");
                        return state.is_object() && state["library_kind"] == "prolink" &&
                               state["current"].is_object() &&
                               state["current"]["title"] == played.title &&
                               state["suggestions"].size() == 5;
                      },
                      120);
                })
      .join();
  EXPECT_TRUE(done) << state.dump() << "\n" << decks.dump() << "\n" << serve->output();
  EXPECT_TRUE(serve->read_until("Pro DJ Link: joining as player 4", 5)) << serve->output();
  const std::string& out = serve->output();
  EXPECT_NE(out.find("Pro DJ Link: found CDJ-2000NXS2 (player 2) at 169.254.77.1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Pro DJ Link: read 60 tracks from player 2's USB"), std::string::npos) << out;
  EXPECT_TRUE(player->heard().count(NetnsPair::kAddressB)) << "the player heard our keep-alive";
  EXPECT_NE(decks.dump().find(played.title), std::string::npos) << decks.dump();

  // The player's medium comes out: it leaves the stick cache at the next media poll.
  const auto stick = scratch.dir.path() / ".tulvex" / "prolink" / "sticks" / "p2-s3";
  EXPECT_TRUE(std::filesystem::exists(stick / "export.pdb"));
  net.thread_in(net.a(), [&] { player->set_medium(false); }).join();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(stick); }, 90)) << serve->output();
  EXPECT_EQ(serve->interrupt_and_wait(), 0) << serve->output();
}
