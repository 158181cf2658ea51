// A Pioneer player for tests, speaking the real protocols over real sockets: it announces
// itself on UDP 50000, sends its status to every device it hears there (UDP 50002), and
// serves its USB medium's export.pdb (portmapper, MOUNT and NFS v2 on UDP 111) and its
// database server (TCP 12523). Make it on a thread inside the network namespace it is to run
// in (NetnsPair::thread_in); its own threads stay there. Everything stops on destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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
  std::string export_pdb;  // the USB medium's database
  uint32_t playing_id = 0;  // the rekordbox id of the track it plays from that medium
};

class FakePlayer {
 public:
  explicit FakePlayer(FakePlayerOptions options);
  ~FakePlayer();
  FakePlayer(const FakePlayer&) = delete;
  FakePlayer& operator=(const FakePlayer&) = delete;

  // The devices it has heard (their addresses).
  std::set<std::string> heard() const;
  // Takes the USB medium out (or puts it back): NFS no longer offers it and the deck holds
  // no track. Call it from a thread inside the player's namespace.
  void set_medium(bool in);

 private:
  void announce();
  void listen();

  FakePlayerOptions options_;
  std::unique_ptr<FakeDbServer> db_;
  std::unique_ptr<FakeNfs> nfs_;
  mutable std::mutex mu_;
  std::set<std::string> heard_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::atomic<bool> medium_in_{true};
  std::thread announcer_, listener_;
};

}  // namespace tulvex::testing
