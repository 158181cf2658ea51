// IPv4 UDP sockets: one RAII socket that binds, broadcasts, sends to a host and port, and
// receives one datagram with a time-out; and a wait over several sockets at once.
//
// Threads: one Socket is used by one thread at a time (sending from one thread while another
// receives is fine with the system's sockets, but nothing here locks). Failures of the system
// calls throw std::system_error with the call's name and errno; a time-out is not a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tulvex::platform::udp {

// The largest datagram IPv4 can carry (65,535 minus the IP and UDP headers), rounded up.
inline constexpr size_t kMaxDatagram = 65536;

// Where a datagram came in: told by the system when the socket asks for it
// (Socket::set_receive_arrival), so that a computer with several interfaces can answer a peer
// on the interface the peer reached it by.
struct Arrival {
  unsigned interface_index = 0;  // the interface it came in on
  // Our address on that interface as the system picks it for an answer (Linux); empty where
  // the system does not say (Windows): look the interface up by its index.
  std::string local_address;
  std::string destination;  // the address it was sent to: ours, or a broadcast address
};

// One received datagram and who sent it.
struct Datagram {
  std::string bytes;
  std::string address;             // sender's IPv4 address as text, "192.168.1.20"
  uint16_t port = 0;               // sender's UDP port
  std::optional<Arrival> arrival;  // when the socket asked for it and the system told
};

// The IPv4 address of `host` (a literal such as "10.0.0.2", or a name the resolver knows) as
// dotted text; absent when it has none.
std::optional<std::string> resolve_ipv4(const std::string& host);

class Socket {
 public:
  // An unbound IPv4 datagram socket; the system picks an address and port on the first send.
  Socket();
  // A socket bound to `address` ("" or "0.0.0.0" = every interface) and `port` (0 = any).
  Socket(const std::string& address, uint16_t port);
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Binds to `address` ("" or "0.0.0.0" = every interface) and `port` (0 = any).
  void bind(const std::string& address, uint16_t port);
  // Allows sending to broadcast addresses.
  void set_broadcast(bool on);
  // Lets several sockets bind the same port (SO_REUSEADDR), as listeners of broadcasts do.
  void set_reuse_address(bool on);
  // Lets several processes bind the same port (SO_REUSEPORT, where the system has it).
  void set_reuse_port(bool on);
  // Asks the system to tell, with every datagram received, where it came in (IP_PKTINFO).
  void set_receive_arrival(bool on);

  // Joins a multicast group ("224.76.78.75") on the interface holding `interface_address`.
  void join_group(const std::string& group, const std::string& interface_address);
  // Sends multicast out of the interface holding the address, and back to this computer's
  // own listeners too.
  void set_multicast_interface(const std::string& interface_address);

  // The bound port (0 before the socket is bound or has sent anything).
  uint16_t local_port() const;
  // The bound address as text ("0.0.0.0" for every interface).
  std::string local_address() const;

  // Sends one datagram to host:port. Throws std::system_error when the system refuses it,
  // std::invalid_argument when the host has no IPv4 address.
  void send_to(const std::string& host, uint16_t port, std::string_view bytes);
  // The same, out of the interface with this index and from our address `source` on it
  // (empty: the system picks), whatever the routing table would choose: a broadcast reaches
  // the peers on that interface only. Where the system can't be told (neither Linux nor
  // Windows), it is sent as send_to sends it.
  void send_via(unsigned interface_index, const std::string& source, const std::string& host,
                uint16_t port, std::string_view bytes);

  // Waits up to `timeout_s` seconds (0 = only what is already there) for one datagram of at
  // most `max_bytes` bytes (a longer one is cut); absent on time-out. With
  // set_receive_arrival on, the datagram says where it came in.
  std::optional<Datagram> receive(double timeout_s, size_t max_bytes = kMaxDatagram);

  // Closes the socket now (the destructor does it otherwise); later calls throw.
  void close();
  bool is_open() const { return fd_ >= 0; }
  // The system's handle (a file descriptor, or a Winsock SOCKET), -1 when closed.
  std::intptr_t native_handle() const { return fd_; }

 private:
  std::intptr_t fd_ = -1;
  bool arrival_ = false;  // set_receive_arrival is on
};

// Waits up to `timeout_s` seconds until one of the sockets has a datagram waiting; answers the
// index of the first such socket, absent on time-out. Closed sockets are never ready.
std::optional<size_t> wait_readable(std::span<Socket* const> sockets, double timeout_s);

}  // namespace tulvex::platform::udp
