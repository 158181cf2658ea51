/*
 * Tests parsing and printing of six-byte hardware addresses, finding the address that belongs to a
 * given IPv4 address in captured ifconfig and ipconfig text, and querying this machine's own
 * interfaces. The command-output cases are fixed strings, so they run on any platform; the last
 * test needs the loopback interface at 127.0.0.1.
 */
#include "platform/netif.h"

#include <gtest/gtest.h>

using namespace tulvex::platform::netif;

namespace {
const Mac kMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
}

// Colons or dashes, in either case and with a trailing newline, are accepted; five groups, a
// non-hex digit, mixed separators and empty text are refused.
TEST(Netif, HardwareAddressTexts) {
  const struct {
    const char* text;
    std::optional<Mac> mac;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", kMac},
      {"00-1A-2B-3C-4D-5E\n", kMac},
      {"00:1a:2b:3c:4d", std::nullopt},
      {"00:1a:2b:3c:4d:5g", std::nullopt},
      {"00:1a-2b:3c:4d:5e", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mac(c.text), c.mac) << c.text;
  // Printing always gives lowercase with colons, whatever form the address was read in.
  EXPECT_EQ(mac_text(kMac), "00:1a:2b:3c:4d:5e");
}

TEST(Netif, HardwareAddressFromCommandOutput) {
  // net-tools on Linux, then the BSD/macOS form; the address must be followed by a blank.
  const std::string ifconfig =
      "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 169.254.1.20  netmask 255.255.0.0  broadcast 169.254.255.255\n"
      "        ether 00:1a:2b:3c:4d:5e  txqueuelen 1000  (Ethernet)\n"
      "wlan0     Link encap:Ethernet  HWaddr 66:77:88:99:AA:BB\n"
      "          inet addr:192.168.7.5  Bcast:192.168.7.255  Mask:255.255.255.0\n"
      "en0: flags=8863<UP> mtu 1500\n"
      "\tether 11:22:33:44:55:66\n"
      "\tinet 10.1.1.2 netmask 0xffffff00 broadcast 10.1.1.255\n";
  // The three blocks place the address line differently: after the inet line, before it on the
  // HWaddr line, and on a tab-indented ether line before it; each address must still be paired
  // with its own block.
  EXPECT_EQ(mac_from_ifconfig(ifconfig, "169.254.1.20"), kMac);
  EXPECT_EQ(mac_from_ifconfig(ifconfig, "192.168.7.5"),
            (Mac{0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}));
  EXPECT_EQ(mac_from_ifconfig(ifconfig, "10.1.1.2"), (Mac{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(mac_from_ifconfig(ifconfig, "169.254.1.2"), std::nullopt) << "a prefix is no match";

  const std::string ipconfig =
      "Windows IP Configuration\r\n"
      "\r\n"
      "Ethernet adapter Ethernet:\r\n"
      "   Physical Address. . . . . . . . . : 00-1A-2B-3C-4D-5E\r\n"
      "   IPv4 Address. . . . . . . . . . . : 169.254.1.20(Preferred)\r\n"
      "Wireless LAN adapter Wi-Fi:\r\n"
      "   Physical Address. . . . . . . . . : 66-77-88-99-AA-BB\r\n"
      "   IPv4 Address. . . . . . . . . . . : 192.168.7.5(Preferred)\r\n";
  // The IPv4 address carries a "(Preferred)" suffix, and the dash-form address on the line above
  // belongs to it.
  EXPECT_EQ(mac_from_ipconfig(ipconfig, "169.254.1.20"), kMac);
  EXPECT_EQ(mac_from_ipconfig(ipconfig, "192.168.7.5"), (Mac{0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}));
  EXPECT_EQ(mac_from_ipconfig(ipconfig, "10.0.0.1"), std::nullopt);
}

TEST(Netif, ThisComputersLoopback) {
  bool loopback = false;
  for (const auto& i : ipv4_interfaces()) {
    if (i.address != "127.0.0.1") continue;
    loopback = true;
    EXPECT_TRUE(i.loopback);
    EXPECT_EQ(i.netmask, "255.0.0.0");
    EXPECT_EQ(i.broadcast, "127.255.255.255");
  }
  EXPECT_TRUE(loopback);
  EXPECT_EQ(local_address_for("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(local_address_for("not an address"), std::nullopt);
  EXPECT_EQ(broadcast_for_ip("127.0.0.1"), "127.255.255.255");
  // An address that is on no local interface gives no broadcast address.
  EXPECT_EQ(broadcast_for_ip("203.0.113.77"), std::nullopt);
#if defined(__linux__)
  EXPECT_EQ(mac_for_ip("127.0.0.1"), (Mac{}));  // the loopback's all-zero address
#endif
  // node_id must not be the all-zero address.
  EXPECT_NE(node_id(), Mac{});
}
