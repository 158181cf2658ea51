// This computer's IPv4 network interfaces, as the Pro DJ Link player needs them: which of our
// addresses faces a peer, the hardware address of the interface holding an address, and that
// interface's broadcast address. Reads the system's tables on every call; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::platform::netif {

using Mac = std::array<uint8_t, 6>;

struct Interface {
  std::string name;
  unsigned index = 0;     // the system's interface index (as a datagram's arrival names it)
  std::string address;    // "169.254.12.3"
  std::string netmask;    // "255.255.0.0"
  std::string broadcast;  // the subnet's broadcast address ("169.254.255.255")
  std::optional<Mac> mac;
  bool loopback = false;

  // Whether the address lies in this interface's subnet.
  bool contains(const std::string& ip) const;
};

// Every interface that is up and has an IPv4 address (one entry per address).
std::vector<Interface> ipv4_interfaces();

// Our address on the interface with this index that faces the peer: the one whose subnet
// holds the peer, else `preferred` when the interface holds it, else its first; absent when
// no interface has that index or it has no IPv4 address.
std::optional<Interface> interface_toward(unsigned index, const std::string& peer,
                                          const std::string& preferred = {});

// Our address toward a peer: the one the system picks for a datagram to (peer, port), found
// by connecting a datagram socket, which sends nothing. Absent when there is no route.
std::optional<std::string> local_address_for(const std::string& peer, int port = 50000);

// The hardware address of the interface holding the address: from the system's interface
// table (Linux: the interface's packet address, else /sys/class/net/NAME/address; macOS: the
// link-level address; Windows: the adapter's physical address); absent when no interface
// holds it or it has none.
std::optional<Mac> mac_for_ip(const std::string& ip);

// The broadcast address of the interface holding the address; absent when none holds it.
std::optional<std::string> broadcast_for_ip(const std::string& ip);

// The machine's 48-bit node identifier: the first non-zero hardware address of an interface
// that is not loopback; else six bytes of the host name's digest with the multicast bit set
// (as identifiers not taken from hardware are marked).
Mac node_id();

// "00:1a:2b:3c:4d:5e" (also with "-" between the groups, any case) as six bytes.
std::optional<Mac> parse_mac(std::string_view text);
std::string mac_text(const Mac& mac);

// The hardware address that `ifconfig` output gives for the address: the first block (a
// block starts at a line that does not start with a blank) holding "inet {ip} " or
// "inet addr:{ip} ", and in it "ether" or "HWaddr" (any case) followed by blanks and six
// two-digit groups joined by ":". A fallback for systems without an interface table.
std::optional<Mac> mac_from_ifconfig(std::string_view output, const std::string& ip);
// The same for Windows' `ipconfig /all`: the first block holding the address text, and in it
// "Physical Address" followed by blanks, dots or colons and six groups joined by "-".
std::optional<Mac> mac_from_ipconfig(std::string_view output, const std::string& ip);

}  // namespace tulvex::platform::netif
