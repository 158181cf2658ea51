/*
 * Builds the list of this computer's IPv4 interfaces that are up, each with address, netmask,
 * broadcast, index and hardware address, and answers questions from that list: which interface
 * faces a peer, which local address routes to it, the hardware or broadcast address belonging to
 * an address, and a stable node identifier. On Windows the adapters' table supplies every field;
 * elsewhere getifaddrs supplies the addresses and, as separate link-level entries, the hardware
 * addresses, with sysfs as a fallback on Linux. Separate parsers pull a hardware address out of
 * ifconfig or ipconfig text by cutting it into per-interface blocks and reading after a keyword.
 * Every query rebuilds the list, so nothing is cached between calls.
 */
#include "platform/netif.h"

#include <cctype>
#include <cstring>
#include <fstream>

#include "platform/digest.h"
#include "platform/net.h"
#include "platform/unicode.h"

#if defined(_WIN32)
// Winsock's headers first: the adapters' table needs their types.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <iphlpapi.h>

#include "platform/text_path.h"
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <net/if_dl.h>
#endif
#if defined(__linux__)
#include <netpacket/packet.h>
#endif
#endif

namespace tulvex::platform::netif {

namespace {

// Takes the address in network byte order, as s_addr stores it; answers empty text when it cannot
// be formatted.
std::string ipv4_text(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = network_order;
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return {};
  return buf;
}

// The value comes back in network byte order, so it can be masked against netmasks read from the
// system without conversion.
std::optional<uint32_t> ipv4_value(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

// Any character that is not a hex digit gives -1, so callers test for a negative result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six two-digit groups joined by `sep` at the start of the text.
std::optional<Mac> groups_at(std::string_view s, char sep) {
  // Seventeen characters: twelve digits and five separators, as in "aa:bb:cc:dd:ee:ff".
  constexpr size_t kLength = 6 * 2 + 5;
  if (s.size() < kLength) return std::nullopt;
  Mac mac{};
  for (size_t g = 0; g < 6; ++g) {
    // Group g starts at g*3: two digits, then the separator at g*3+2, except after the sixth
    // group, which ends at position 16.
    const size_t at = g * 3;
    const int hi = hex_digit(s[at]), lo = hex_digit(s[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (g < 5 && s[at + 2] != sep) return std::nullopt;
    mac[g] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // A longer run of groups or digits is not a hardware address.
  if (s.size() > kLength && (hex_digit(s[kLength]) >= 0 || s[kLength] == sep)) return std::nullopt;
  return mac;
}

// The output split before every line that starts with a character other than a blank.
std::vector<std::string_view> blocks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t eol = text.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    if (pos > start && next > pos && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\r' &&
        text[pos] != '\n') {
      out.push_back(text.substr(start, pos - start));
      start = pos;
    }
    pos = next;
  }
  // Whatever remains after the last break is the final block; empty text gives no blocks.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// After one of the words (any case), blanks or the given separators, then the groups.
std::optional<Mac> after_word(std::string_view block, std::initializer_list<const char*> words,
                              std::string_view skip, char sep) {
  // Lowering ASCII keeps the length, so a position found in `lower` indexes the same character in
  // `block`.
  const std::string lower = lower_ascii(block);
  for (const char* word : words) {
    const std::string w = lower_ascii(word);
    // Every occurrence of the word is tried, because the word can also appear where no address
    // follows it.
    for (size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) {
      size_t p = at + w.size();
      const size_t first = p;
      while (p < block.size() && skip.find(block[p]) != std::string_view::npos)
        ++p;
      // At least one skip character must follow the word, so "ether" inside "ethernet" is not
      // taken as the label.
      if (p == first) continue;
      if (auto mac = groups_at(block.substr(p), sep)) return mac;
    }
  }
  return std::nullopt;
}

#if !defined(_WIN32)
std::optional<Mac> sys_class_net_mac(const std::string& name) {
#if defined(__linux__)
  // On Linux each interface's sysfs entry holds its hardware address as one line of text.
  std::ifstream in("/sys/class/net/" + name + "/address");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // parse_mac trims blanks and then requires exactly 17 characters.
  return parse_mac(line);
#else
  (void)name;
  return std::nullopt;
#endif
}
#endif

bool all_zero(const Mac& m) {
  for (uint8_t b : m)
    if (b != 0) return false;
  return true;
}

}  // namespace

std::optional<Mac> parse_mac(std::string_view text) {
  const std::string t = unicode::strip(text);
  // Any other text around the address makes the length differ from 17, so the whole input must be
  // the address; colons are tried before dashes.
  if (t.size() != 17) return std::nullopt;
  if (auto m = groups_at(t, ':')) return m;
  return groups_at(t, '-');
}

std::string mac_text(const Mac& mac) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    // High nibble first, in lowercase: the byte 0xAB becomes "ab".
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

std::optional<Mac> mac_from_ifconfig(std::string_view output, const std::string& ip) {
  for (const auto block : blocks(output)) {
    if (block.find("inet " + ip + " ") == std::string_view::npos &&
        block.find("inet addr:" + ip + " ") == std::string_view::npos)
      continue;
    // The first block holding the address decides alone; if no address follows its keyword, no
    // later block is searched.
    return after_word(block, {"ether", "HWaddr"}, " \t", ':');
  }
  return std::nullopt;
}

std::optional<Mac> mac_from_ipconfig(std::string_view output, const std::string& ip) {
  for (const auto block : blocks(output)) {
    // The first block that mentions the address anywhere is the only one searched.
    if (block.find(ip) == std::string_view::npos) continue;
    // Blanks, dots and colons between the label and the value are skipped, as in "Physical
    // Address. . . : AA-BB-CC-DD-EE-FF".
    return after_word(block, {"Physical Address"}, " \t.:", '-');
  }
  return std::nullopt;
}

#if defined(_WIN32)

// Windows: the adapters' table (GetAdaptersAddresses) gives addresses, prefix lengths and
// physical addresses; an adapter is named as Windows shows it ("Ethernet 2", "Wi-Fi").
std::vector<Interface> ipv4_interfaces() {
  std::vector<Interface> out;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // A first guess of 16 KiB; when it is too small, the call writes the size it needs into `size`
  // for the next attempt.
  ULONG size = 16 * 1024;
  // The table's size is asked again when an adapter came between the two calls. Kept in
  // 8-byte units: the table's records need that alignment.
  std::vector<uint64_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // The extra element rounds the byte count up, so the buffer is never smaller than `size`.
    buf.assign(size / sizeof(uint64_t) + 1, 0);
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Any other failure, or still overflowing after four attempts, gives an empty list.
  if (rc != NO_ERROR) return out;
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  for (auto* a = list; a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (sin->sin_family != AF_INET) continue;
      Interface i;
      i.name = a->FriendlyName && *a->FriendlyName
                   ? path_text(std::filesystem::path(a->FriendlyName))
                   : std::string(a->AdapterName ? a->AdapterName : "");
      const uint32_t addr = sin->sin_addr.s_addr;
      const uint32_t mask =
          u->OnLinkPrefixLength == 0 ? 0 : htonl(~uint32_t{0} << (32 - u->OnLinkPrefixLength));
      i.index = a->IfIndex;
      i.address = ipv4_text(addr);
      i.netmask = ipv4_text(mask);
      i.broadcast = ipv4_text(addr | ~mask);
      i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      // Only six-byte physical addresses fit a Mac; other lengths leave the field absent.
      if (a->PhysicalAddressLength == 6) {
        Mac m{};
        std::memcpy(m.data(), a->PhysicalAddress, 6);
        i.mac = m;
      }
      out.push_back(std::move(i));
    }
  }
  return out;
}

#else

std::vector<Interface> ipv4_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list.
  if (getifaddrs(&list) != 0) return out;
  // Hardware addresses come with the same list, as link-level entries; read there they
  // belong to the network the calling thread is in, as the addresses do.
  std::vector<std::pair<std::string, Mac> > links;
  // The first pass collects only the link-level entries, pairing each interface name with its
  // six-byte hardware address.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
#if defined(__APPLE__)
    if (a->ifa_addr->sa_family != AF_LINK) continue;
    const auto* sdl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
    if (sdl->sdl_alen != 6) continue;
    Mac m{};
    std::memcpy(m.data(), LLADDR(sdl), 6);
    links.emplace_back(a->ifa_name, m);
#elif defined(__linux__)
    if (a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* sll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (sll->sll_halen != 6) continue;
    Mac m{};
    std::memcpy(m.data(), sll->sll_addr, 6);
    links.emplace_back(a->ifa_name, m);
#endif
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // The second pass keeps IPv4 entries of interfaces that are up; one interface with several
    // addresses yields several Interfaces.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    Interface i;
    i.name = a->ifa_name;
    const uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    const uint32_t mask =
        a->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr : 0;
    i.address = ipv4_text(addr);
    i.netmask = ipv4_text(mask);
    i.broadcast = ipv4_text(addr | ~mask);
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // if_nametoindex answers 0 when it cannot resolve the name.
    i.index = ::if_nametoindex(a->ifa_name);
    for (const auto& [name, m] : links)
      if (name == i.name) i.mac = m;
    // Only reached when the link-level entries gave nothing; outside Linux this stays absent.
    if (!i.mac) i.mac = sys_class_net_mac(i.name);
    out.push_back(std::move(i));
  }
  // Freed only after every name has been copied into a std::string, since ifa_name points into the
  // list.
  freeifaddrs(list);
  return out;
}

#endif

std::optional<std::string> local_address_for(const std::string& peer, int port) {
  const auto to = ipv4_value(peer);
  // An invalid peer, or a port outside 1 to 65535, gives absent without opening a socket.
  if (!to || port <= 0 || port > 65535) return std::nullopt;
#if defined(_WIN32)
  using socket_t = SOCKET;
  const socket_t bad = INVALID_SOCKET;
  auto close_socket = [](socket_t s) { closesocket(s); };
  using socklen = int;
#else
  using socket_t = int;
  const socket_t bad = -1;
  auto close_socket = [](socket_t s) { ::close(s); };
  using socklen = socklen_t;
#endif
  const socket_t s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == bad) return std::nullopt;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(static_cast<uint16_t>(port));
  dest.sin_addr.s_addr = *to;
  std::optional<std::string> out;
  // Connecting a datagram socket sends nothing; it only makes the system pick the route and local
  // address toward the peer.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) == 0) {
    sockaddr_in local{};
    socklen len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_addr.s_addr != 0)
      out = ipv4_text(local.sin_addr.s_addr);
  }
  close_socket(s);
  return out;
}

bool Interface::contains(const std::string& ip) const {
  const auto a = ipv4_value(address), m = ipv4_value(netmask), other = ipv4_value(ip);
  return a && m && other && (*a & *m) == (*other & *m);
}

std::optional<Interface> interface_toward(unsigned index, const std::string& peer,
                                          const std::string& preferred) {
  std::optional<Interface> first, chosen;
  for (auto& i : ipv4_interfaces()) {
    // One interface index can carry several IPv4 addresses; only those of the given index compete.
    if (i.index != index) continue;
    // An address whose subnet holds the peer wins at once; failing that, the preferred address;
    // failing that, the first address of the index.
    if (i.contains(peer)) return i;
    // `chosen` copies the entry before the next line may move that same entry into `first`.
    if (!chosen && !preferred.empty() && i.address == preferred) chosen = i;
    if (!first) first = std::move(i);
  }
  return chosen ? chosen : first;
}

std::optional<Mac> mac_for_ip(const std::string& ip) {
  for (const auto& i : ipv4_interfaces())
    if (i.address == ip) return i.mac;
  return std::nullopt;
}

std::optional<std::string> broadcast_for_ip(const std::string& ip) {
  for (const auto& i : ipv4_interfaces())
    if (i.address == ip) return i.broadcast;
  return std::nullopt;
}

Mac node_id() {
  for (const auto& i : ipv4_interfaces())
    if (!i.loopback && i.mac && !all_zero(*i.mac)) return *i.mac;
  // The fallback turns the first twelve hex digits of the host name's digest into six bytes, so
  // the same host name always gives the same identifier.
  const std::string digest = sha256_hex(host_name());
  Mac m{};
  for (size_t k = 0; k < m.size(); ++k)
    m[k] = static_cast<uint8_t>(hex_digit(digest[2 * k]) * 16 + hex_digit(digest[2 * k + 1]));
  // Setting the lowest bit of the first byte turns 0x3a into 0x3b.
  m[0] |= 0x01;  // multicast bit: not a hardware address
  return m;
}

}  // namespace tulvex::platform::netif
