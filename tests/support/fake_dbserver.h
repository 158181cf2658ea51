// A player's database server for tests: answers the port query and the dbserver protocol on
// two loopback TCP ports, serving the metadata of the tracks it is given, or misbehaving on
// purpose. It checks every request as a player would: the number announced at setup, and the
// arguments of each metadata and render request (the request-origin word naming that number,
// the data menu, the tracks' slot and type; the rekordbox id; the item counts it offered);
// what it finds wrong is kept in complaints(). Its thread ends on destruction; the accessors
// may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/prolink.h"

namespace tulvex::testing {

class FakeDbServer {
 public:
  enum class Fault {
    kNone,
    kRefuseNumber,     // the setup is answered with another kind than "available"
    kCloseMidMessage,  // the menu is cut off halfway through a message
    kBadGreeting,      // the greeting comes back different
  };
  // Listens on `address`: the port query on `query_port` (0: one the system picks), the
  // database on a port the system picks. The tracks lie in `slot` as rekordbox tracks.
  explicit FakeDbServer(std::map<uint32_t, live::prolink::TrackMetadata> tracks,
                        Fault fault = Fault::kNone, const std::string& address = "127.0.0.1",
                        uint16_t query_port = 0, uint8_t slot = 3);
  ~FakeDbServer();
  FakeDbServer(const FakeDbServer&) = delete;
  FakeDbServer& operator=(const FakeDbServer&) = delete;

  uint16_t query_port() const { return query_port_; }
  // Connections that announced a player number.
  int setups() const { return setups_; }
  // The player numbers announced, and the rekordbox ids asked for, in order.
  std::vector<uint32_t> numbers() const;
  std::vector<uint32_t> asked() const;
  // What was wrong with the requests received.
  std::vector<std::string> complaints() const;

 private:
  void run();
  void serve_query(int fd);
  void serve_db(int fd);
  void complain(const std::string& what);

  std::map<uint32_t, live::prolink::TrackMetadata> tracks_;
  Fault fault_;
  uint8_t slot_;
  mutable std::mutex mu_;
  std::vector<uint32_t> numbers_;        // guarded by mu_
  std::vector<uint32_t> asked_;          // guarded by mu_
  std::vector<std::string> complaints_;  // guarded by mu_
  int query_fd_ = -1, db_fd_ = -1;
  uint16_t query_port_ = 0, db_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> setups_{0};
  std::thread thread_;
};

}  // namespace tulvex::testing
