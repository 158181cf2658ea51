// The inside of the virtual player (prolink_client.h), shared by the files that make it up:
// its state and the threads that work on it. prolink_client.cpp holds the decks, the
// metadata and the shared client; prolink_keepalive.cpp the keep-alives heard and sent;
// prolink_media.cpp the media read over NFS.
//
// Threads: every field of State below `mu` is guarded by it; the threads take it only for
// short updates and never across a network exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/prolink.h"
#include "live/prolink_client.h"
#include "live/prolink_nfs.h"
#include "live/virtual_cdj.h"
#include "platform/netif.h"
#include "platform/threads.h"
#include "platform/udp.h"

namespace tulvex::live::virtual_cdj {

namespace detail {

// A medium read from a player: its database, the index of it, and what told it apart.
struct Stick {
  std::string bytes;
  std::shared_ptr<const std::map<int64_t, prolink::TrackMetadata>> index;
  // Its export.pdb's stamp when it was read; absent for a medium given by hand.
  std::optional<prolink_nfs::FileStamp> stamp;
  std::string address;  // of the player it was read from
};

// Our side of an interface facing players: what our keep-alive says there and where it goes.
struct Face {
  unsigned index = 0;  // the interface; 0 when not known
  std::string name;
  std::string ip;
  std::string broadcast;
  platform::netif::Mac mac{};
};

// A device heard, and how it reaches us.
struct Heard {
  prolink::Peer peer;     // its `seen` is the client's time of its last keep-alive
  int silent_rounds = 0;  // our keep-alive rounds since its last keep-alive
  // Where its keep-alive came in: the interface and our address there (0 and empty when the
  // system didn't say).
  unsigned via_index = 0;
  std::string via_address;
  // Our side toward it, as the keep-alive thread last worked it out (absent until then).
  std::optional<Face> face;
};

using StickKey = std::pair<int, int>;  // (player number, slot)

// Datagrams are read up to this size, with this wait so that a listener sees the stop event.
inline constexpr size_t kMaxDatagram = 2048;
inline constexpr double kReceiveWait = 1.0;

inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The slot's name in log lines ("USB"), or "slot {n}".
std::string slot_text(int slot);

}  // namespace detail

struct VirtualCDJ::State {
  platform::StopEvent stop;
  Options options;
  std::atomic<int> running{0};
  std::atomic<int> keepalive_rounds{0};
  std::atomic<int> media_rounds{0};

  std::mutex mu;  // guards everything below
  LogFn log;
  OnSticks on_sticks;
  std::map<int, detail::Heard> peers;
  // Players forgotten (or whose media outlived them), with the time they went: their media
  // stay until Options::departed_grace_s has passed.
  std::map<int, double> departed;
  Tracks tracks;
  std::optional<int> number;
  std::map<std::string, detail::Face> faces;  // by our address on it
  std::map<detail::StickKey, detail::Stick> sticks;
  // How often each slot's medium was replaced or dropped: part of a track's identity.
  std::map<detail::StickKey, uint64_t> generation;
  std::map<prolink::TrackKey, prolink::TrackMetadata> meta_cache;  // empty: in flight/untitled
  std::map<prolink::TrackKey, double> retry_at;
  std::vector<std::pair<std::weak_ptr<int>, std::shared_ptr<const platform::StopEvent>>> views;
  ForwardTime time;

  // The client's time; requires mu.
  double now_locked() {
    return time.read(options.clock ? options.clock() : detail::steady_seconds());
  }
  double now() {
    std::lock_guard<std::mutex> lock(mu);
    return now_locked();
  }
  uint64_t generation_locked(const detail::StickKey& key) const {
    const auto it = generation.find(key);
    return it == generation.end() ? 0 : it->second;
  }

  void say(const std::string& line) {
    LogFn f;
    {
      std::lock_guard<std::mutex> lock(mu);
      f = log;
    }
    if (f) f(line);
  }
};

namespace detail {

using State = VirtualCDJ::State;

// Binds a listener of `port` on every address (shared with other listeners of it); while the
// port is held by a program that doesn't share it (rekordbox), says so once and asks again
// every BIND_RETRY_S until it gets the port or the client stops (then absent).
std::optional<platform::udp::Socket> listen_on(State& s, uint16_t port, bool arrival);

// The threads.
void announce_loop(const std::shared_ptr<State>& s);
void keepalive_loop(const std::shared_ptr<State>& s);
void media_loop(const std::shared_ptr<State>& s);

// Forgets the medium in a slot and every title learnt from it (cached titles, retry times,
// the decks' titles); its slot's generation moves on. Requires mu.
void forget_medium_locked(State& s, const StickKey& key);
// Forgets what came from players gone for the grace period: their media, titles and decks.
// True when a medium went. Requires mu.
bool drop_departed_locked(State& s, double now);
// Player and slot -> database bytes of every medium held. Requires mu.
Sticks sticks_locked(const State& s);

}  // namespace detail

}  // namespace tulvex::live::virtual_cdj
