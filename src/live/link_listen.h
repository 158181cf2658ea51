// Listens, without ever sending, to the discovery messages of an Ableton Link session on this
// computer and the local network, and tells the session's tempo and how many peers share it.
// It never joins the session.
//
// Threads: a started listener runs "link-listen", which ends within about a second of `stop`
// (and of the listener's destruction). `feed` and `state` may be called from any thread; the
// peer map is guarded by the listener's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace tulvex::live::link_listen {

inline constexpr const char* GROUP = "224.76.78.75";
inline constexpr uint16_t PORT = 20808;
inline constexpr std::string_view HEADER{"_asdp_v\x01", 8};
inline constexpr uint8_t ALIVE = 1, RESPONSE = 2, BYEBYE = 3;
inline constexpr double PEER_TIMEOUT_S = 5.0;
// Peers remembered at most (a session has a handful): past this the one heard longest ago
// goes, so a flood of made-up peers can't grow the table.
inline constexpr size_t MAX_PEERS = 64;
inline constexpr double REOPEN_WAIT_S = 10.0;
// How often the interfaces are looked at again, to join the group on those that came up.
inline constexpr double INTERFACES_EVERY_S = 5.0;

// Where a discovery message keeps its parts.
namespace format {
inline constexpr size_t TYPE_OFFSET = 8;
inline constexpr size_t NODE_OFFSET = 12;
inline constexpr size_t ID_LEN = 8;
inline constexpr size_t PAYLOAD_OFFSET = 20;
inline constexpr size_t ENTRY_HEAD_LEN = 8;  // 4-byte key, 4-byte size
inline constexpr std::string_view TIMELINE_KEY = "tmln";
inline constexpr std::string_view SESSION_KEY = "sess";
inline constexpr size_t TIMELINE_TEMPO_LEN = 8;  // signed microseconds per beat
}  // namespace format

using Id = std::array<uint8_t, format::ID_LEN>;

struct Message {
  uint8_t type = 0;
  Id node{};
  std::optional<double> tempo;  // BPM
  std::optional<Id> session;
};

// One discovery datagram; absent when it is no Link discovery message.
std::optional<Message> parse(std::string_view datagram);

struct State {
  double bpm = 0;
  int peers = 0;  // peers in the session of the peer heard last, itself included
};

class Listener {
 public:
  // Joins the group on each of these interface addresses (order kept, repeats and empty ones
  // dropped). None given: on every IPv4 interface of this computer, and on interfaces that
  // come up later (a booth network has no default route, so no single address is "ours").
  explicit Listener(std::vector<std::string> interfaces = {}, uint16_t port = PORT,
                    double reopen_wait_s = REOPEN_WAIT_S);
  ~Listener();  // stops and waits for the thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the receiving thread unless it runs.
  void start();
  void stop();
  // Takes one datagram as heard at `now` (monotonic seconds; default: now).
  void feed(std::string_view datagram, std::optional<double> now = std::nullopt);
  // The session of the peer heard last, after dropping peers silent for over 5 s; absent
  // when none is left.
  std::optional<State> state(std::optional<double> now = std::nullopt);
  // Peers in the table now, gone ones included until the next datagram or state().
  size_t peer_count() const;
  // The last socket failure; empty once the socket opened.
  std::string error() const;
  // The addresses given (empty: every interface).
  const std::vector<std::string>& interfaces() const { return interfaces_; }
  uint16_t port() const { return port_; }

 private:
  struct Peer {
    double tempo = 0;
    std::optional<Id> session;
    double heard = 0;
  };
  void run(std::shared_ptr<platform::StopEvent> stop);

  std::vector<std::string> interfaces_;
  uint16_t port_;
  double reopen_wait_s_;

  // The addresses to join the group on now.
  std::vector<std::string> wanted_interfaces() const;

  mutable std::mutex mu_;
  std::map<Id, Peer> peers_;  // guarded by mu_
  std::string error_;         // guarded by mu_

  std::mutex thread_mu_;  // start and stop
  std::shared_ptr<platform::StopEvent> stop_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace tulvex::live::link_listen
