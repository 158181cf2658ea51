// The Ableton Link listener: discovery messages built here from their layout, fed by hand
// with a clock, then sent as real multicast on loopback and between two network namespaces.
#include "live/link_listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/netif.h"
#include "platform/udp.h"
#include "support/netns.h"
#include "support/sockets.h"

using tulvex::testing::eventually;
using tulvex::testing::free_udp_port;
using namespace tulvex::live::link_listen;
using tulvex::testing::NetnsPair;

namespace {

std::string be(uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string entry(const std::string& key, const std::string& value) {
  return key + be(value.size(), 4) + value;
}

// A discovery message: the header, type, three unread bytes, the node id, the entries.
std::string message(uint8_t type, char node, const std::string& entries) {
  return std::string(HEADER) + static_cast<char>(type) + std::string(3, '\0') +
         std::string(8, node) + entries;
}

std::string alive(char node, int64_t micros_per_beat, char session) {
  return message(
      ALIVE, node,
      entry("tmln", be(static_cast<uint64_t>(micros_per_beat), 8) + std::string(16, '\0')) +
          entry("sess", std::string(8, session)));
}

}  // namespace

TEST(LinkParse, ReadsTheLayout) {
  const std::string good = alive('n', 500000, 's');
  struct Case {
    std::string what;
    std::string datagram;
    bool decodes;
    std::optional<double> tempo;
    bool session;
  } cases[] = {
      {"a whole message", good, true, 120.0, true},
      {"19 bytes", good.substr(0, 19), false, std::nullopt, false},
      {"header version 2", std::string("_asdp_v\x02", 8) + good.substr(8), false, std::nullopt,
       false},
      {"no entries", good.substr(0, 20), true, std::nullopt, false},
      {"a tempo of 0", message(ALIVE, 'n', entry("tmln", be(0, 8))), true, std::nullopt, false},
      {"a negative tempo", message(ALIVE, 'n', entry("tmln", be(uint64_t(-500000), 8))), true,
       std::nullopt, false},
      {"a session id of 7 bytes", message(ALIVE, 'n', entry("sess", std::string(7, 's'))), true,
       std::nullopt, false},
      {"an entry cut short ends the parse, earlier ones count",
       message(ALIVE, 'n', entry("tmln", be(500000, 8)) + "sess" + be(8, 4) + "abc"), true, 120.0,
       false},
      {"unknown entries are skipped",
       message(ALIVE, 'n', entry("mep4", "1234") + entry("tmln", be(600000, 8))), true, 100.0,
       false},
  };
  for (const auto& c : cases) {
    const auto m = parse(c.datagram);
    ASSERT_EQ(m.has_value(), c.decodes) << c.what;
    if (!m) continue;
    EXPECT_EQ(m->tempo, c.tempo) << c.what;
    EXPECT_EQ(m->session.has_value(), c.session) << c.what;
    EXPECT_EQ(m->node, (Id{'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n'})) << c.what;
  }
  // Every truncation decodes or not, without reading past the end.
  for (size_t n = 0; n < good.size(); ++n)
    parse(good.substr(0, n));
}

TEST(LinkListener, PeersSessionsAndTimeOuts) {
  Listener l;
  EXPECT_FALSE(l.state(100));
  l.feed(alive('a', 500000, 'X'), 100);
  l.feed(alive('b', 500000, 'X'), 100);
  l.feed(alive('c', 480000, 'Y'), 101);
  const auto s = l.state(101);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bpm, 125.0) << "the tempo of the peer heard last";
  EXPECT_EQ(s->peers, 1) << "only the peers of its session";

  l.feed(message(BYEBYE, 'c', ""), 101.5);
  EXPECT_EQ(l.state(102)->peers, 2);
  EXPECT_EQ(l.state(102)->bpm, 120.0);
  l.feed(message(ALIVE, 'a', ""), 103);  // no tempo: changes nothing
  l.feed(std::string(40, 'x'), 103);     // no Link message at all
  EXPECT_EQ(l.state(105)->peers, 2);
  EXPECT_FALSE(l.state(105.5)) << "peers heard 5.5 s ago are gone";
}

TEST(LinkListener, AFloodOfPeersKeepsTheTableSmall) {
  Listener l;
  // A session's real peer, then thousands of made-up ones in another session.
  l.feed(alive('r', 500000, 'R'), 100);
  for (int i = 0; i < 5000; ++i) {
    std::string d = alive('x', 480000, 'F');
    d[format::NODE_OFFSET] = static_cast<char>(i & 0xFF);
    d[format::NODE_OFFSET + 1] = static_cast<char>(i >> 8);
    l.feed(d, 100 + i * 0.0001);
  }
  EXPECT_LE(l.peer_count(), MAX_PEERS);
  // The flood stopped; the real peer keeps announcing and is alone once the others time out.
  l.feed(alive('r', 500000, 'R'), 106);
  EXPECT_EQ(l.peer_count(), 1u);
  EXPECT_EQ(l.state(106)->bpm, 120.0);
}

TEST(LinkListener, HearsASessionOnLoopback) {
  const uint16_t port = free_udp_port();
  Listener l({"127.0.0.1", "", "127.0.0.1"}, port);
  EXPECT_EQ(l.interfaces(), std::vector<std::string>{"127.0.0.1"});
  l.start();
  l.start();  // already running: nothing more
  tulvex::platform::udp::Socket peer;
  peer.set_multicast_interface("127.0.0.1");
  const std::string hello = alive('p', 483871, 'S');  // 124.0 BPM
  ASSERT_TRUE(eventually([&] {
    peer.send_to(GROUP, port, hello);
    const auto s = l.state();
    return s && std::abs(s->bpm - 124.0) < 0.01 && s->peers == 1;
  })) << l.error();
  EXPECT_EQ(l.error(), "");
  peer.send_to(GROUP, port, message(BYEBYE, 'p', ""));
  EXPECT_TRUE(eventually([&] { return !l.state(); }));
  l.stop();
  // Started again after a stop, it hears the session again.
  l.start();
  EXPECT_TRUE(eventually([&] {
    peer.send_to(GROUP, port, hello);
    return l.state().has_value();
  }));
}

TEST(LinkListener, WithoutAnInterfaceToJoinItSaysWhyAndKeepsTrying) {
  // An address no interface of this computer holds.
  Listener l({"192.0.2.77"}, free_udp_port(), 0.2);
  l.start();
  EXPECT_TRUE(
      eventually([&] { return l.error() == "couldn't join the Link group on any interface"; }));
  EXPECT_FALSE(l.state());
}

TEST(LinkListener, HearsAPeerOnAnotherHost) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  std::unique_ptr<Listener> l;
  net.thread_in(net.b(),
                [&] {
                  l = std::make_unique<Listener>(
                      std::vector<std::string>{"127.0.0.1", NetnsPair::kAddressB});
                  l->start();
                })
      .join();
  bool heard = false;
  net.thread_in(net.a(),
                [&] {
                  tulvex::platform::udp::Socket peer;
                  peer.set_multicast_interface(NetnsPair::kAddressA);
                  heard = eventually([&] {
                    peer.send_to(GROUP, PORT, alive('q', 500000, 'T'));
                    const auto s = l->state();
                    return s && s->bpm == 120.0;
                  });
                })
      .join();
  EXPECT_TRUE(heard) << l->error();
  l.reset();
}

TEST(LinkListener, JoinsOnEveryInterfaceIncludingOnesThatComeUpLater) {
  // A cabled booth: the listener's host has no default route, and its cable's address only
  // arrives after the listener started (a link-local address takes a few seconds).
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  std::string cable;
  net.thread_in(net.b(),
                [&] {
                  for (const auto& i : tulvex::platform::netif::ipv4_interfaces())
                    if (i.address == NetnsPair::kAddressB) cable = i.name;
                })
      .join();
  ASSERT_FALSE(cable.empty());
  const std::string with_mask = std::string(NetnsPair::kAddressB) + "/16";
  ASSERT_EQ(
      tulvex::testing::run_command({"ip", "-n", net.b(), "addr", "del", with_mask, "dev", cable}),
      0);
  std::unique_ptr<Listener> l;
  net.thread_in(net.b(),
                [&] {
                  l = std::make_unique<Listener>();
                  l->start();
                })
      .join();
  EXPECT_TRUE(l->interfaces().empty());
  // Give the listener its first look at the interfaces (loopback only), then the address.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(tulvex::testing::run_command({"ip", "-n", net.b(), "addr", "add", with_mask,
                                          "broadcast", NetnsPair::kBroadcast, "dev", cable}),
            0);
  bool heard = false;
  net.thread_in(net.a(),
                [&] {
                  tulvex::platform::udp::Socket peer;
                  peer.set_multicast_interface(NetnsPair::kAddressA);
                  heard = eventually([&] {
                    peer.send_to(GROUP, PORT, alive('r', 500000, 'U'));
                    const auto s = l->state();
                    return s && s->bpm == 120.0;
                  });
                })
      .join();
  EXPECT_TRUE(heard) << l->error();
  l.reset();
}
