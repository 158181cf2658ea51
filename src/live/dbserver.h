// One connection to one player's database server ("dbserver"): asks the player which port it
// serves on, greets it, announces our player number, and reads one track's metadata menu.
// Fresh connections per fetch; the calls block, each bounded by the time-out. Used by one
// thread at a time (the virtual player's metadata threads each make their own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live/prolink.h"
#include "platform/tcp.h"

namespace tulvex::live {

class DBServer {
 public:
  // With a stop event, every wait also ends within a quarter of a second of it being set.
  // `via_interface`: the interface the player reached us by (0: as the routing table says).
  DBServer(std::string player_ip, int our_number, double timeout_s = 5.0,
           uint16_t query_port = prolink::DB_QUERY_PORT, const platform::StopEvent* stop = nullptr,
           unsigned via_interface = 0);
  ~DBServer();
  DBServer(const DBServer&) = delete;
  DBServer& operator=(const DBServer&) = delete;

  // Port query, connection, greeting and our number. Throws platform::tcp::Error for the
  // network, prolink::DbError for the player's answers ("unexpected dbserver greeting",
  // "dbserver refused our player number (0x...)").
  void open();
  // May be called any number of times.
  void close();
  // The loaded track's metadata; absent when the player does not offer the track. Throws as
  // open does.
  std::optional<prolink::TrackMetadata> metadata(uint8_t slot, uint32_t rekordbox_id,
                                                 uint8_t track_type = prolink::TRACK_REKORDBOX);

 private:
  prolink::DbMessage read_message();

  std::string ip_;
  unsigned via_interface_ = 0;
  int number_;
  double timeout_s_;
  uint16_t query_port_;
  const platform::StopEvent* stop_;
  platform::tcp::Stream stream_;
  std::string leftover_;
  std::vector<prolink::DbMessage> queued_;
  size_t next_queued_ = 0;
  uint32_t transaction_ = 0;
};

}  // namespace tulvex::live
