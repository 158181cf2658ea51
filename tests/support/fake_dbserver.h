// A player's database server for tests: answers the port query and the dbserver protocol on
// two loopback TCP ports, serving the metadata of the tracks it is given, or misbehaving on
// purpose. Its thread ends on destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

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
  // database on a port the system picks.
  explicit FakeDbServer(std::map<uint32_t, live::prolink::TrackMetadata> tracks,
                        Fault fault = Fault::kNone, const std::string& address = "127.0.0.1",
                        uint16_t query_port = 0);
  ~FakeDbServer();
  FakeDbServer(const FakeDbServer&) = delete;
  FakeDbServer& operator=(const FakeDbServer&) = delete;

  uint16_t query_port() const { return query_port_; }
  // Connections that announced a player number.
  int setups() const { return setups_; }

 private:
  void run();
  void serve_query(int fd);
  void serve_db(int fd);

  std::map<uint32_t, live::prolink::TrackMetadata> tracks_;
  Fault fault_;
  int query_fd_ = -1, db_fd_ = -1;
  uint16_t query_port_ = 0, db_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> setups_{0};
  std::thread thread_;
};

}  // namespace tulvex::testing
