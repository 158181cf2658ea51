// The two-host test network itself: a broadcast from one namespace reaches a listener in the
// other, which is what every Pro DJ Link test on it relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/udp.h"
#include "support/netns.h"

using tulvex::testing::NetnsPair;

TEST(TestNetwork, ABroadcastCrossesTheVethPair) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  std::atomic<bool> listening{false};
  std::optional<tulvex::platform::udp::Datagram> got;
  auto listener = net.thread_in(net.a(), [&] {
    tulvex::platform::udp::Socket s("0.0.0.0", 50000);
    listening = true;
    got = s.receive(20);
  });
  auto sender = net.thread_in(net.b(), [&] {
    tulvex::platform::udp::Socket s;
    s.set_broadcast(true);
    for (int i = 0; i < 200 && !listening; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 5; ++i) {
      s.send_to(NetnsPair::kBroadcast, 50000, "hello");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  sender.join();
  listener.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "hello");
  EXPECT_EQ(got->address, NetnsPair::kAddressB);
}
