// A Pioneer player for tests, speaking the real protocols over real sockets: it announces
// itself on UDP 50000, sends its status to every device it hears there (UDP 50002), and
// serves its USB medium's export.pdb (portmapper, MOUNT and NFS v2 on UDP 111) and its
// database server (TCP 12523). Make it on a thread inside the network namespace it is to run
// in (NetnsPair::thread_in); its own threads stay there. Everything stops on destruction.
//
// It checks every keep-alive it hears as a CDJ-3000 would, and keeps what it finds wrong in
// complaints(): the frame's length and fixed bytes, a player number of 1 to 4 other than its
// own, the name "tulvex", a hardware address that is a real one, the address it names being
// the one it came from, and 0x64 in byte 0x35 (without which a CDJ-3000 set to player 5 or 6
// drops off the network). Its database server checks the requests (FakeDbServer).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live/prolink.h"

namespace tulvex::testing {

class FakeDbServer;
class FakeNfs;

// A player's status datagram: playing the track with this rekordbox id from its own USB slot,
// on air and tempo master at 128 BPM; with `loaded` false, no track loaded.
std::string player_status(int number, uint32_t rekordbox_id, bool loaded = true);

struct FakePlayerOptions {
  std::string address;    // this player's address
  std::string broadcast;  // where its keep-alive goes
  int number = 2;
  std::string name = "CDJ-2000NXS2";
  std::string export_pdb;   // the USB medium's database
  uint32_t playing_id = 0;  // the rekordbox id of the track it plays from that medium
  // Tracks its database server knows that are not in the medium's export.pdb.
  std::map<uint32_t, live::prolink::TrackMetadata> database_only;
};

class FakePlayer {
 public:
  explicit FakePlayer(FakePlayerOptions options);
  ~FakePlayer();
  FakePlayer(const FakePlayer&) = delete;
  FakePlayer& operator=(const FakePlayer&) = delete;

  // The devices it has heard (their addresses).
  std::set<std::string> heard() const;
  // The last keep-alive heard from an address, as read.
  std::optional<live::prolink::Peer> keepalive_from(const std::string& address) const;
  // What was wrong with the keep-alives heard and the database requests received.
  std::vector<std::string> complaints() const;
  // Takes the USB medium out (or puts it back): NFS no longer offers it and the deck holds
  // no track. Call it from a thread inside the player's namespace.
  void set_medium(bool in);

 private:
  void announce();
  void listen();

  void check(const std::string& frame, const std::string& from);

  FakePlayerOptions options_;
  std::unique_ptr<FakeDbServer> db_;
  std::unique_ptr<FakeNfs> nfs_;
  mutable std::mutex mu_;
  std::set<std::string> heard_;                        // guarded by mu_
  std::map<std::string, live::prolink::Peer> frames_;  // guarded by mu_
  std::vector<std::string> complaints_;                // guarded by mu_
  std::atomic<bool> stop_{false};
  std::atomic<bool> medium_in_{true};
  std::thread announcer_, listener_;
};

}  // namespace tulvex::testing
