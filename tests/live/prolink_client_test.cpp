// The virtual player's bookkeeping, fed statuses by hand (no network).
#include "live/prolink_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/udp.h"
#include "sources/rekordbox_pdb.h"
#include "support/enginedj_fixture.h"
#include "support/fake_dbserver.h"
#include "support/fake_player.h"

using namespace tulvex::live;
using tulvex::testing::FakeDbServer;
using virtual_cdj::Options;
using virtual_cdj::VirtualCDJ;

namespace {

Options offline() {
  Options o;
  o.start_network = false;
  return o;
}

prolink::PlayerStatus playing(int player, uint32_t id, bool master = false) {
  prolink::PlayerStatus s;
  s.player = static_cast<uint8_t>(player);
  s.src_player = 2;
  s.slot = 3;
  s.track_type = prolink::TRACK_REKORDBOX;
  s.rekordbox_id = id;
  s.play_state = prolink::PLAYING_STATES[0];
  s.flags =
      static_cast<uint8_t>(prolink::F_PLAY | prolink::F_ON_AIR | (master ? prolink::F_MASTER : 0));
  s.bpm = 124.0;
  s.pitch = 1.0;
  return s;
}

std::string demo_export() {
  const auto file =
      tulvex::testing::testdata_dir() / "export-pdb" / "rekordcrate-demo_tracks-export.pdb";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(VirtualPlayer, NothingOnTheNetworkReportsNothing) {
  VirtualCDJ cdj(nullptr, nullptr, offline());
  EXPECT_TRUE(cdj.connected().empty());
  EXPECT_FALSE(cdj.poll());
  EXPECT_TRUE(cdj.decks().empty());
}

TEST(VirtualPlayer, TracksOfAStickNeedNoDatabaseServer) {
  const std::string pdb = demo_export();
  if (pdb.empty()) GTEST_SKIP() << "no shared test data";
  const auto tracks = tulvex::sources::rekordbox_pdb::PDB(pdb).tracks();
  ASSERT_GE(tracks.size(), 2u);
  const auto first = static_cast<uint32_t>(tracks[0].id);
  const auto second = static_cast<uint32_t>(tracks[1].id);

  VirtualCDJ cdj(nullptr, nullptr, offline());
  cdj.add_peer(prolink::Peer{.number = 2, .name = "CDJ-2000NXS2", .ip = "169.254.77.2"});
  cdj.add_stick(2, 3, pdb);
  EXPECT_EQ(cdj.connected(), std::vector<std::string>{"CDJ-2000NXS2 (player 2)"});

  // Live for 2.9 s: not yet; at 3.0 s it is the playing deck, reported once.
  EXPECT_FALSE(cdj.handle_status(playing(1, first), cdj.now() - 2.9)) << "known from the stick";
  EXPECT_FALSE(cdj.poll());
  cdj.handle_status(playing(1, first), cdj.now() - 2.9);
  EXPECT_FALSE(cdj.poll());

  VirtualCDJ settled(nullptr, nullptr, offline());
  settled.add_stick(2, 3, pdb);
  settled.handle_status(playing(1, first), settled.now() - 3.0);
  const auto entry = settled.poll();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->title, tracks[0].title);
  EXPECT_EQ(entry->deck, "1");
  EXPECT_EQ(entry->camelot, "4A") << "Fm";
  EXPECT_FALSE(settled.poll()) << "the same deck and track: once";
  const auto decks = settled.decks();
  ASSERT_TRUE(decks.contains("1"));
  EXPECT_EQ(decks["1"]["title"], tracks[0].title);
  EXPECT_EQ(decks["1"]["on_air"], true);
  EXPECT_EQ(decks["1"]["tempo"], 124.0);

  // Another track on that deck, live for 3 s: the new entry.
  settled.handle_status(playing(1, second), settled.now() - 3.5);
  const auto next = settled.poll();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->title, tracks[1].title);
}

TEST(VirtualPlayer, AnUnknownTrackAsksForMetadataAndAnUntitledPickReportsNothing) {
  const std::string pdb = demo_export();
  if (pdb.empty()) GTEST_SKIP() << "no shared test data";
  const auto known = static_cast<uint32_t>(tulvex::sources::rekordbox_pdb::PDB(pdb).tracks()[0].id);
  VirtualCDJ cdj(nullptr, nullptr, offline());
  cdj.add_stick(2, 3, pdb);
  // Deck 1 has a titled track from long ago; deck 2, newer and settled, has none yet.
  cdj.handle_status(playing(1, known), cdj.now() - 60);
  EXPECT_TRUE(cdj.handle_status(playing(2, 99999), cdj.now() - 10)) << "not on the stick";
  EXPECT_FALSE(cdj.poll()) << "the picked deck has no title yet";
  EXPECT_EQ(cdj.decks().size(), 1u);
}

TEST(VirtualPlayer, TheSharedClientStopsOnceNoPollerIsAttached) {
  auto stop = std::make_shared<tulvex::platform::StopEvent>();
  std::shared_ptr<VirtualCDJ> client;
  {
    virtual_cdj::NowPlaying np(stop, nullptr, nullptr, offline());
    client = np.client();
    EXPECT_EQ(virtual_cdj::get_client(nullptr, nullptr, offline()), client);
    stop->set();
  }
  // 1-second rounds plus 5 idle seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!client->stopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(client->stopped());
  EXPECT_NE(virtual_cdj::get_client(nullptr, nullptr, offline()), client) << "a new one";
  virtual_cdj::shutdown();
}

namespace {

// Free UDP ports on loopback for a client's listeners (bound and released at once).
uint16_t free_udp_port() {
  tulvex::platform::udp::Socket s("127.0.0.1", 0);
  return s.local_port();
}

}  // namespace

// Garbage and strangers on the client's ports change nothing, a player whose media can't be
// read is reported once however often it fails, and the client goes on hearing players.
TEST(VirtualPlayer, KeepsGoingThroughGarbageAndSilentPlayers) {
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  o.listen_s = 0.2;
  o.announce_port = free_udp_port();
  o.status_port = free_udp_port();
  o.media_poll_s = 0.2;
  o.nfs.timeout_s = 0.05;
  o.nfs.retries = 1;
  o.nfs.portmap_port = free_udp_port();  // nobody answers there
  VirtualCDJ cdj(
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(line);
      },
      nullptr, o);

  tulvex::platform::udp::Socket out;
  const std::string keepalive = prolink::build_keepalive(
      2, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}, "127.0.0.1", "CDJ-3000");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto failures = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Pro DJ Link: couldn't read player 2's media: ");
    });
  };
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until && (failures() == 0 || rounds < 30)) {
    out.send_to("127.0.0.1", o.announce_port, "garbage");
    out.send_to("127.0.0.1", o.status_port, std::string(300, '\xff'));
    out.send_to("127.0.0.1", o.status_port, std::string(prolink::MAGIC) + "junk");
    out.send_to("127.0.0.1", o.announce_port, keepalive);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++rounds;
  }
  EXPECT_EQ(cdj.connected(), std::vector<std::string>{"CDJ-3000 (player 2)"});
  EXPECT_EQ(failures(), 1) << "reported once while it keeps failing";
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Pro DJ Link: found CDJ-3000 (player 2) at 127.0.0.1"),
      lines.end());
}

// Titles from a player's database server, through the client: a track the server knows
// becomes the playing entry; a server that refuses our number is reported once per track and
// not asked again for 30 s; a status naming a player nobody heard asks nobody.
TEST(VirtualPlayer, TitlesFromThePlayersDatabaseServer) {
  for (const auto fault : {FakeDbServer::Fault::kNone, FakeDbServer::Fault::kRefuseNumber}) {
    SCOPED_TRACE(fault == FakeDbServer::Fault::kNone ? "answers" : "refuses");
    FakeDbServer db({{41, prolink::TrackMetadata{.title = "Night Drive",
                                                 .artist = "Ana",
                                                 .key = "8A",
                                                 .duration_s = 300,
                                                 .bpm = 124.0}}},
                    fault);
    std::mutex mu;
    std::vector<std::string> lines;
    Options o;
    o.listen_s = 0.1;
    o.announce_port = free_udp_port();
    o.status_port = free_udp_port();
    o.db_query_port = db.query_port();
    o.media_poll_s = 600;
    o.nfs.portmap_port = free_udp_port();
    o.nfs.timeout_s = 0.05;
    o.nfs.retries = 1;
    VirtualCDJ cdj(
        [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.push_back(line);
        },
        nullptr, o);
    tulvex::platform::udp::Socket out;
    const std::string keepalive = prolink::build_keepalive(
        2, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}, "127.0.0.1", "CDJ-3000");
    auto said = [&](const std::string& start) {
      std::lock_guard<std::mutex> lock(mu);
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(start); });
    };
    // A deck of a player nobody heard, loaded from that player's medium: not the tempo
    // master, so the known deck stays the one playing.
    std::string stranger = tulvex::testing::player_status(9, 7);
    stranger[prolink::format::status::kFlags] =
        static_cast<char>(stranger[prolink::format::status::kFlags] & ~prolink::F_MASTER);
    std::optional<virtual_cdj::NowPlayingEntry> entry;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      out.send_to("127.0.0.1", o.announce_port, keepalive);
      out.send_to("127.0.0.1", o.status_port, tulvex::testing::player_status(2, 41));
      out.send_to("127.0.0.1", o.status_port, stranger);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!entry) entry = cdj.poll();
      if (fault == FakeDbServer::Fault::kNone ? entry.has_value()
                                              : said("Pro DJ Link: couldn't read track info") > 0)
        break;
    }
    if (fault == FakeDbServer::Fault::kNone) {
      ASSERT_TRUE(entry) << "no title arrived: " << cdj.decks().dump();
      EXPECT_EQ(entry->display(), "Ana - Night Drive");
      EXPECT_EQ(entry->deck, "2");
      EXPECT_EQ(entry->camelot, "8A");
    } else {
      // More statuses of the same track for a second: no second attempt, no second line.
      for (int i = 0; i < 10; ++i) {
        out.send_to("127.0.0.1", o.status_port, tulvex::testing::player_status(2, 41));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(said("Pro DJ Link: couldn't read track info from player 2: dbserver refused our "
                     "player number (0x4302) - will retry every 30s"),
                1);
      EXPECT_EQ(db.setups(), 1);
      EXPECT_FALSE(cdj.poll()) << "no title, no entry";
    }
    EXPECT_EQ(said("Pro DJ Link: joining as player 4"), 1);
    EXPECT_EQ(said("Pro DJ Link: couldn't read track info from player 9"), 0);
    // What the player's database server was asked, as a player checks it: our number at
    // setup, then the track by its id with our number, the data menu, its slot and type.
    EXPECT_EQ(db.complaints(), std::vector<std::string>{});
    EXPECT_EQ(db.numbers(), std::vector<uint32_t>{4});
    if (fault == FakeDbServer::Fault::kNone) {
      EXPECT_EQ(db.asked(), std::vector<uint32_t>{41});
    }
  }
}
