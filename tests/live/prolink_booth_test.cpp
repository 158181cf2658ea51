// The virtual player in a real booth: sticks swapped at a change-over, a stick without a
// database, a player that reboots, the computer's clock stepping, rekordbox holding the
// ports, two decks at one address, and a second interface on our side. Players on loopback
// are made here; those on a network of their own are FakePlayers in a network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/prolink.h"
#include "live/prolink_client.h"
#include "platform/udp.h"
#include "sources/rekordbox_pdb.h"
#include "support/fake_nfs.h"
#include "support/fake_player.h"
#include "support/netns.h"
#include "support/pdb_builder.h"
#include "support/sockets.h"

using namespace tulvex::live;
using tulvex::testing::eventually;
using tulvex::testing::FakeNfs;
using tulvex::testing::FakeNfsOptions;
using tulvex::testing::FakeStamp;
using tulvex::testing::free_udp_port;
using tulvex::testing::NetnsPair;
using virtual_cdj::Options;
using virtual_cdj::Sticks;
using virtual_cdj::VirtualCDJ;
namespace b = tulvex::testing::pdb;
namespace rb = tulvex::sources::rekordbox_pdb;

namespace {

constexpr const char* kUsbDb = "/C/PIONEER/rekordbox/export.pdb";
constexpr const char* kSdDb = "/B/PIONEER/rekordbox/export.pdb";
constexpr uint32_t kNfs = 100003, kRead = 6;

// A medium holding these tracks (rekordbox id, title), all by "Ana"; with `genres`, a genre
// table too, which makes the file longer.
std::string stick_with(const std::vector<std::pair<uint32_t, std::string>>& tracks,
                       bool genres = false) {
  b::File f;
  std::vector<std::string> rows;
  for (const auto& [id, title] : tracks) {
    b::Track t;
    t.id = id;
    t.title = title;
    t.artist_id = 1;
    rows.push_back(b::track_row(t));
  }
  f.add_table(rb::T_TRACKS, rows);
  f.add_table(rb::T_ARTISTS, {b::artist_row(1, b::text("Ana"))});
  if (genres) f.add_table(rb::T_GENRES, {b::genre_row(1, b::text("House"))});
  return f.bytes();
}

// READ calls a file of this size takes.
int reads_of(const std::string& file) {
  return static_cast<int>((file.size() + 1279) / 1280);
}

// What the client said and reported, kept for the test's thread.
class Recorder {
 public:
  virtual_cdj::LogFn log() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  virtual_cdj::OnSticks on_sticks() {
    return [this](const Sticks& sticks) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(sticks);
    };
  }
  int said(const std::string& start) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      n += l.starts_with(start) ? 1 : 0;
    return n;
  }
  std::vector<Sticks> reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  std::string lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_)
      out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Sticks> reports_;
};

// Stops a client when it goes out of scope and waits for its threads: they call back into
// the test's recorder, which must outlive them.
struct Joined {
  VirtualCDJ& cdj;
  ~Joined() {
    cdj.set_log(nullptr);
    cdj.set_on_sticks(nullptr);
    cdj.stop_event().set();
    eventually([&] { return cdj.running_threads() == 0; }, 30);
  }
};

// A client for players on loopback: its own ports, quick rounds, NFS asked on `portmap`.
Options on_loopback(uint16_t portmap) {
  Options o;
  o.listen_s = 0.1;
  o.announce_port = free_udp_port();
  o.status_port = free_udp_port();
  o.db_query_port = free_udp_port();  // no database server: titles come from the media
  o.media_poll_s = 0.2;
  o.nfs.portmap_port = portmap;
  o.nfs.timeout_s = 0.5;
  o.nfs.retries = 2;
  return o;
}

// A player (or the decks of one unit) at 127.0.0.1: announces each of its numbers to the
// client every 100 ms and sends each deck's status, playing a track from its own USB slot.
class LoopbackPlayer {
 public:
  LoopbackPlayer(const Options& client, std::vector<int> numbers)
      : announce_port_(client.announce_port), status_port_(client.status_port) {
    for (int n : numbers)
      playing_[n] = 0;
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackPlayer() {
    stop_ = true;
    thread_.join();
  }
  // The rekordbox id deck `number` plays (0: nothing loaded).
  void play(int number, uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    playing_[number] = id;
  }
  // Quiet: neither keep-alives nor statuses (unplugged, rebooting).
  void set_silent(bool silent) { silent_ = silent; }

 private:
  void run() {
    tulvex::platform::udp::Socket out;
    while (!stop_) {
      if (!silent_) {
        std::map<int, uint32_t> decks;
        {
          std::lock_guard<std::mutex> lock(mu_);
          decks = playing_;
        }
        for (const auto& [number, id] : decks) {
          try {
            out.send_to("127.0.0.1", announce_port_,
                        prolink::build_keepalive(static_cast<uint8_t>(number),
                                                 std::array<uint8_t, 6>{2, 0, 0, 0, 0, 1},
                                                 "127.0.0.1", "XDJ-XZ"));
            out.send_to("127.0.0.1", status_port_,
                        tulvex::testing::player_status(number, id, id != 0));
          } catch (const std::exception&) {
            // The client's listener is not up yet: the next round goes.
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  uint16_t announce_port_, status_port_;
  std::mutex mu_;
  std::map<int, uint32_t> playing_;  // guarded by mu_
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A NFS server at 127.0.0.1 serving these files (path -> bytes, stamped {100, own id}).
std::unique_ptr<FakeNfs> serve(std::vector<std::string> exports,
                               std::map<std::string, std::string> files) {
  FakeNfsOptions o;
  o.exports = std::move(exports);
  for (const auto& [path, bytes] : files)
    o.stamps[path] = FakeStamp{100, 0};
  o.files = std::move(files);
  return std::make_unique<FakeNfs>(std::move(o));
}

// Waits until the client polls an entry, and answers its title ("" when none came).
std::string next_title(VirtualCDJ& cdj, double seconds = 30) {
  std::optional<virtual_cdj::NowPlayingEntry> entry;
  eventually([&] { return (entry = cdj.poll()).has_value(); }, seconds);
  return entry ? entry->title : "";
}

// Waits for `n` more rounds of the media thread (and of the keep-alive thread).
bool more_rounds(VirtualCDJ& cdj, int n) {
  const int media = cdj.media_rounds(), keepalive = cdj.keepalive_rounds();
  return eventually(
      [&] { return cdj.media_rounds() >= media + n && cdj.keepalive_rounds() >= keepalive + n; },
      60);
}

}  // namespace

// A stick pulled and another put in between two media rounds: rekordbox ids start at 1 on
// every stick, so the deck playing id 1 now plays another track. The new medium is read, its
// titles replace the old ones, and the track is reported as new, whatever told the two media
// apart.
TEST(VirtualPlayerBooth, AStickSwappedBetweenTwoRoundsIsReadAgain) {
  const std::string first = stick_with({{1, "Old Night"}});
  const struct {
    const char* name;
    std::string second;
    FakeStamp stamp;
  } cases[] = {
      {"same size, newer modification time", stick_with({{1, "New Dawn"}}), {200, 0}},
      {"same size and time, another file id", stick_with({{1, "New Dawn"}}), {100, 77}},
      {"another size", stick_with({{1, "New Dawn"}}, true), {100, 0}},
  };
  ASSERT_EQ(first.size(), cases[0].second.size()) << "the media of the first cases look alike";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nfs = serve({"/C/"}, {{kUsbDb, first}});
    Recorder rec;
    const Options o = on_loopback(nfs->portmap_port());
    VirtualCDJ cdj(rec.log(), rec.on_sticks(), o);
    Joined joined{cdj};
    LoopbackPlayer player(o, {2});
    player.play(2, 1);
    ASSERT_EQ(next_title(cdj), "Old Night") << rec.lines();

    nfs->set_file(kUsbDb, c.second, c.stamp);
    EXPECT_EQ(next_title(cdj), "New Dawn") << rec.lines();
    EXPECT_EQ(cdj.sticks(), (Sticks{{{2, 3}, c.second}}));
    ASSERT_FALSE(rec.reports().empty());
    EXPECT_EQ(rec.reports().back(), (Sticks{{{2, 3}, c.second}}));
    EXPECT_EQ(cdj.decks()["2"]["title"], "New Dawn");
    EXPECT_EQ(rec.said("Pro DJ Link: read 1 tracks from player 2's USB"), 2);
  }
}

// A plain USB stick (no rekordbox database), or one whose database can't be read, leaves the
// player's SD card readable; the broken one is said once and not downloaded again until it
// changes, and then it is read.
TEST(VirtualPlayerBooth, EachSlotIsReadOnItsOwn) {
  const std::string sd = stick_with({{1, "From The Card"}});
  const std::string usb = stick_with({{1, "From The Stick"}, {2, "Second"}});
  const std::string damaged(8192, '\0');
  const struct {
    const char* name;
    std::map<std::string, std::string> usb_files;
    int usb_reads;  // READ calls the USB stick costs while it stays as it is
  } cases[] = {
      {"a stick that never saw rekordbox", {{"/C/Music/song.mp3", "mp3"}}, 0},
      {"a damaged database", {{kUsbDb, damaged}}, reads_of(damaged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = c.usb_files;
    files[kSdDb] = sd;
    auto nfs = serve({"/B/", "/C/"}, files);
    Recorder rec;
    const Options o = on_loopback(nfs->portmap_port());
    VirtualCDJ cdj(rec.log(), rec.on_sticks(), o);
    Joined joined{cdj};
    LoopbackPlayer player(o, {2});
    ASSERT_TRUE(eventually([&] { return cdj.sticks() == Sticks{{{2, 2}, sd}}; })) << rec.lines();
    ASSERT_TRUE(more_rounds(cdj, 3));
    EXPECT_EQ(cdj.sticks(), (Sticks{{{2, 2}, sd}}));
    EXPECT_EQ(rec.said("Pro DJ Link: couldn't read player 2's USB: "), 1) << rec.lines();
    EXPECT_EQ(nfs->calls(kNfs, kRead), reads_of(sd) + c.usb_reads) << "read once, not each round";

    // The stick changes: now it is read.
    nfs->set_file(kUsbDb, usb, FakeStamp{300, 0});
    EXPECT_TRUE(eventually([&] {
      return cdj.sticks() == Sticks{{{2, 2}, sd}, {{2, 3}, usb}};
    })) << rec.lines();
  }
}

// A player that goes quiet for longer than its time-out (a reboot, a cable out) is forgotten,
// but its media are kept for the grace period: back within it, nothing was dropped, reported
// or read again, so the service keeps its library. Back after it, its media went and are
// read again.
TEST(VirtualPlayerBooth, APlayerGoneAWhileKeepsItsMediaForTheGracePeriod) {
  const std::string usb = stick_with({{1, "Warm Up"}});
  const struct {
    const char* name;
    double grace_s;
    bool dropped;
  } cases[] = {
      {"back within the grace period", 60, false},
      {"back after the grace period", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nfs = serve({"/C/"}, {{kUsbDb, usb}});
    Recorder rec;
    Options o = on_loopback(nfs->portmap_port());
    o.peer_timeout_s = 1;
    o.departed_grace_s = c.grace_s;
    VirtualCDJ cdj(rec.log(), rec.on_sticks(), o);
    Joined joined{cdj};
    LoopbackPlayer player(o, {2});
    player.play(2, 1);
    ASSERT_EQ(next_title(cdj), "Warm Up") << rec.lines();

    player.set_silent(true);
    ASSERT_TRUE(eventually([&] { return cdj.connected().empty(); })) << "forgotten";
    if (c.dropped) {
      EXPECT_TRUE(eventually([&] {
        const auto reports = rec.reports();
        return !reports.empty() && reports.back().empty();
      })) << rec.lines();
      EXPECT_TRUE(cdj.sticks().empty());
      EXPECT_TRUE(cdj.decks().empty()) << "its deck went with it";
    } else {
      ASSERT_TRUE(more_rounds(cdj, 3));
    }
    player.set_silent(false);
    ASSERT_TRUE(eventually([&] { return !cdj.connected().empty(); }));
    ASSERT_TRUE(eventually([&] { return cdj.sticks() == Sticks{{{2, 3}, usb}}; }));
    ASSERT_TRUE(more_rounds(cdj, 3));
    const auto reports = rec.reports();
    EXPECT_EQ(reports.size(), c.dropped ? 3u : 1u) << "read, (dropped, read again)";
    EXPECT_EQ(nfs->calls(kNfs, kRead), reads_of(usb) * (c.dropped ? 2 : 1));
    if (!c.dropped) {
      EXPECT_FALSE(cdj.poll()) << "the same deck and track: not reported again";
    }
  }
}

// The clock leaps an hour ahead, then an hour back (as the time of day does when a laptop
// joins the venue's network): no player is forgotten while it talks, no medium is dropped,
// a track loaded afterwards is reported after its settling time rather than an hour later,
// and a player that goes quiet is still forgotten after its time-out.
TEST(VirtualPlayerBooth, TheClockSteppingForgetsNoPlayerAndHoldsUpNothing) {
  const std::string usb = stick_with({{1, "Before"}, {2, "After"}});
  auto nfs = serve({"/C/"}, {{kUsbDb, usb}});
  Recorder rec;
  Options o = on_loopback(nfs->portmap_port());
  o.peer_timeout_s = 2;
  std::atomic<double> offset{0};
  o.clock = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           offset.load();
  };
  VirtualCDJ cdj(rec.log(), rec.on_sticks(), o);
  Joined joined{cdj};
  LoopbackPlayer player(o, {2});
  player.play(2, 1);
  ASSERT_EQ(next_title(cdj), "Before") << rec.lines();

  // Watches, until the player goes quiet, that it stays known.
  std::atomic<bool> lost{false};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      if (cdj.connected().empty()) lost = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Stop {
    std::atomic<bool>& watching;
    std::thread& watcher;
    ~Stop() {
      watching = false;
      if (watcher.joinable()) watcher.join();
    }
  } stop_watching{watching, watcher};
  offset = 3600.0;
  ASSERT_TRUE(more_rounds(cdj, 3));
  EXPECT_FALSE(cdj.poll()) << "nothing new";

  // A track loaded just before the clock goes back still settles in its three seconds.
  player.play(2, 2);
  ASSERT_TRUE(eventually([&] {
    return cdj.decks().value("2", nlohmann::ordered_json()).value("title", "") == "After";
  }));
  offset = 0.0;
  EXPECT_EQ(next_title(cdj), "After") << "settled after its seconds, not an hour later";
  ASSERT_TRUE(more_rounds(cdj, 3));
  watching = false;
  watcher.join();
  EXPECT_FALSE(lost) << "the player stayed known throughout";
  EXPECT_EQ(rec.said("Pro DJ Link: found "), 1);
  EXPECT_EQ(rec.reports().size(), 1u) << "its medium was never dropped";

  player.set_silent(true);
  EXPECT_TRUE(eventually([&] { return cdj.connected().empty(); })) << "forgotten in time";
}

// rekordbox holds both ports when the client starts; once it lets them go, the client gets
// them without a restart and hears the players.
TEST(VirtualPlayerBooth, PortsHeldByAnotherProgramAreTakenOnceFreed) {
  Recorder rec;
  Options o = on_loopback(free_udp_port());
  o.media_poll_s = 600;
  std::optional<tulvex::platform::udp::Socket> held_announce, held_status;
  held_announce.emplace("0.0.0.0", o.announce_port);
  held_status.emplace("0.0.0.0", o.status_port);
  VirtualCDJ cdj(rec.log(), rec.on_sticks(), o);
  Joined joined{cdj};
  const std::string held = "Pro DJ Link: can't listen on UDP ";
  ASSERT_TRUE(eventually([&] {
    return rec.said(held + std::to_string(o.announce_port) + " (") == 1 &&
           rec.said(held + std::to_string(o.status_port) + " (") == 1;
  })) << rec.lines();

  held_announce.reset();
  held_status.reset();
  cdj.add_stick(2, 3, stick_with({{1, "Freed"}}));
  LoopbackPlayer player(o, {2});
  player.play(2, 1);
  EXPECT_EQ(next_title(cdj), "Freed") << rec.lines();
  EXPECT_EQ(cdj.connected(), std::vector<std::string>{"XDJ-XZ (player 2)"});
  EXPECT_EQ(rec.said("Pro DJ Link: listening on UDP "), 2) << rec.lines();
}

// Two player numbers at one address (the two decks of an XDJ-XZ) share their media: the
// database is fetched once and held under both numbers.
TEST(VirtualPlayerBooth, TwoDecksAtOneAddressFetchTheirMediumOnce) {
  const std::string usb = stick_with({{1, "One"}, {2, "Two"}});
  auto nfs = serve({"/C/"}, {{kUsbDb, usb}});
  Recorder rec;
  const Options o = on_loopback(nfs->portmap_port());
  VirtualCDJ cdj(rec.log(), rec.on_sticks(), o);
  Joined joined{cdj};
  LoopbackPlayer unit(o, {1, 2});
  ASSERT_TRUE(eventually([&] {
    return cdj.sticks() == Sticks{{{1, 3}, usb}, {{2, 3}, usb}};
  })) << rec.lines();
  ASSERT_TRUE(more_rounds(cdj, 3));
  EXPECT_EQ(nfs->calls(kNfs, kRead), reads_of(usb));
  EXPECT_EQ(rec.said("Pro DJ Link: read "), 1) << rec.lines();
  EXPECT_EQ(rec.said("Pro DJ Link: joining as player 4"), 1);
}

namespace {

// The client, made on a thread inside namespace `ns` so that its threads live there too.
std::unique_ptr<VirtualCDJ> client_in(const NetnsPair& net, const std::string& ns, Recorder& rec) {
  std::unique_ptr<VirtualCDJ> cdj;
  net.thread_in(ns,
                [&] {
                  Options o;
                  o.listen_s = 0.5;
                  o.media_poll_s = 0.5;
                  o.nfs.timeout_s = 0.5;
                  o.nfs.retries = 2;
                  cdj = std::make_unique<VirtualCDJ>(rec.log(), rec.on_sticks(), o);
                })
      .join();
  return cdj;
}

std::unique_ptr<tulvex::testing::FakePlayer> player_in(
    const NetnsPair& net, const std::string& broadcast, const std::string& medium, uint32_t playing,
    std::map<uint32_t, prolink::TrackMetadata> database_only = {}) {
  std::unique_ptr<tulvex::testing::FakePlayer> player;
  net.thread_in(net.a(),
                [&] {
                  player = std::make_unique<tulvex::testing::FakePlayer>(
                      tulvex::testing::FakePlayerOptions{.address = NetnsPair::kAddressA,
                                                         .broadcast = broadcast,
                                                         .number = 2,
                                                         .export_pdb = medium,
                                                         .playing_id = playing,
                                                         .database_only = database_only});
                })
      .join();
  return player;
}

std::string mac_text(const std::array<uint8_t, 6>& mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return buf;
}

}  // namespace

// Our side has a second interface whose route catches the player's address (a Thunderbolt
// bridge in the same link-local range): the routing table points the wrong way. The player
// is answered on the interface its keep-alive came in on: our keep-alive names our address
// and hardware address there and goes out there, the player hears it and sends its status,
// and its medium is read over that interface too.
TEST(VirtualPlayerNetwork, APlayerIsAnsweredOnTheInterfaceItCameIn) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  const char* kDecoy = "169.254.77.100";
  ASSERT_TRUE(net.add_interface(net.b(), std::string(kDecoy) + "/24", "02:7e:57:00:88:01"))
      << net.why_not();
  const std::string medium = stick_with({{5, "Through The Bridge"}});
  auto player = player_in(net, NetnsPair::kBroadcast, medium, 5);
  ASSERT_TRUE(player);
  Recorder rec;
  auto cdj = client_in(net, net.b(), rec);
  ASSERT_TRUE(cdj);
  Joined joined{*cdj};

  EXPECT_EQ(next_title(*cdj, 60), "Through The Bridge") << rec.lines();
  const auto ours = player->keepalive_from(NetnsPair::kAddressB);
  ASSERT_TRUE(ours) << rec.lines();
  EXPECT_EQ(mac_text(ours->mac), NetnsPair::kMacB);
  EXPECT_EQ(ours->number, 4);
  EXPECT_EQ(ours->name, "tulvex");
  EXPECT_FALSE(player->keepalive_from(kDecoy)) << "nothing went out of the other interface";
  EXPECT_EQ(player->complaints(), std::vector<std::string>{});
  EXPECT_EQ(cdj->sticks(), (Sticks{{{2, 3}, medium}}));
  EXPECT_EQ(rec.said("Pro DJ Link: player 2 at "), 0) << "no hint: the subnets match";
}

// The same bridge, and a track only the player's database server knows: the connection to it
// leaves by the interface the player reached us by too.
TEST(VirtualPlayerNetwork, TheDatabaseServerIsAskedOnTheInterfaceThePlayerCameIn) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  ASSERT_TRUE(net.add_interface(net.b(), "169.254.77.100/24", "02:7e:57:00:88:01"))
      << net.why_not();
  auto player =
      player_in(net, NetnsPair::kBroadcast, stick_with({{5, "On The Stick"}}), 900,
                {{900, prolink::TrackMetadata{.title = "Over The Cable", .artist = "Bo"}}});
  ASSERT_TRUE(player);
  Recorder rec;
  auto cdj = client_in(net, net.b(), rec);
  ASSERT_TRUE(cdj);
  Joined joined{*cdj};

  EXPECT_EQ(next_title(*cdj, 60), "Over The Cable") << rec.lines();
  EXPECT_EQ(player->complaints(), std::vector<std::string>{});
}

// Our only interface toward the players has an address outside their subnet (a DHCP address
// where the players use link-local ones): the DJ is told so, once. The keep-alive still
// names that interface's address and hardware address.
TEST(VirtualPlayerNetwork, AnAddressOutsideThePlayersSubnetIsPointedOut) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  ASSERT_TRUE(net.readdress(net.b(), "10.77.0.2/24")) << net.why_not();
  auto player = player_in(net, "255.255.255.255", stick_with({{5, "Elsewhere"}}), 5);
  ASSERT_TRUE(player);
  Recorder rec;
  auto cdj = client_in(net, net.b(), rec);
  ASSERT_TRUE(cdj);
  Joined joined{*cdj};

  const std::string hint =
      "Pro DJ Link: player 2 at 169.254.77.1 is outside the subnet of our address 10.77.0.2";
  EXPECT_TRUE(eventually([&] { return rec.said(hint) == 1; }, 60)) << rec.lines();
  EXPECT_TRUE(eventually([&] { return player->keepalive_from("10.77.0.2").has_value(); }, 60));
  if (const auto ours = player->keepalive_from("10.77.0.2")) {
    EXPECT_EQ(mac_text(ours->mac), NetnsPair::kMacB);
  }
  ASSERT_TRUE(more_rounds(*cdj, 3));
  EXPECT_EQ(rec.said(hint), 1) << "said once";
  EXPECT_EQ(player->complaints(), std::vector<std::string>{});
}

// A track the medium's database doesn't hold comes from the player's database server across
// the link; the player finds nothing wrong with what we sent it, keep-alives and requests.
TEST(VirtualPlayerNetwork, ATrackOffTheMediumComesFromThePlayersDatabaseServer) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  auto player = player_in(net, NetnsPair::kBroadcast, stick_with({{5, "On The Stick"}}), 900,
                          {{900, prolink::TrackMetadata{.title = "Only Asked", .artist = "Ana"}}});
  ASSERT_TRUE(player);
  Recorder rec;
  auto cdj = client_in(net, net.b(), rec);
  ASSERT_TRUE(cdj);
  Joined joined{*cdj};

  EXPECT_EQ(next_title(*cdj, 60), "Only Asked") << rec.lines();
  EXPECT_TRUE(player->keepalive_from(NetnsPair::kAddressB).has_value());
  EXPECT_EQ(player->complaints(), std::vector<std::string>{});
}
