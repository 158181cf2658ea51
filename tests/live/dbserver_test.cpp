/*
 * Drives DBServer against a FakeDbServer on loopback, and against a bare socket that never
 * answers. Each DBServer gets a host, player number 3, a time-out in seconds and a query port, and
 * the tests call open() before metadata(). Protocol faults surface as DbError, while network
 * trouble and stops surface as tcp::Error.
 */
#include "live/dbserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/threads.h"

#include "support/fake_dbserver.h"

using tulvex::live::DBServer;
using tulvex::testing::FakeDbServer;
namespace pl = tulvex::live::prolink;

namespace {

// The only track the fake offers; 118 is requested below, 999 is not in the map.
const std::map<uint32_t, pl::TrackMetadata> kTracks = {
    {118, pl::TrackMetadata{.title = "Demo Track 1",
                            .artist = "Loopmasters",
                            .genre = "Electronica",
                            .key = "Fm",
                            .duration_s = 172,
                            .bpm = 128.0}},
};

}  // namespace

TEST(DbServer, ReadsTheMetadataOfALoadedTrack) {
  FakeDbServer player(kTracks);
  DBServer db("127.0.0.1", 3, 5.0, player.query_port());
  db.open();
  const auto meta = db.metadata(3, 118);
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, kTracks.at(118));
  EXPECT_FALSE(db.metadata(3, 999)) << "a track the player does not offer";
  EXPECT_TRUE(db.metadata(3, 118)) << "the connection goes on after a refusal";
  db.close();
  db.close();
  // One setup for three queries shows the connection is reused, and the second close() must not
  // throw.
  EXPECT_EQ(player.setups(), 1);
}

TEST(DbServer, APlayerThatMisbehavesGivesAClearError) {
  const struct {
    FakeDbServer::Fault fault;
    const char* message;
  } cases[] = {
      {FakeDbServer::Fault::kRefuseNumber, "dbserver refused our player number (0x4302)"},
      {FakeDbServer::Fault::kBadGreeting, "unexpected dbserver greeting"},
      {FakeDbServer::Fault::kCloseMidMessage, "dbserver closed the connection"},
  };
  for (const auto& c : cases) {
    // Each fault makes the fake break the exchange at a different point, and the exact DbError
    // text is checked.
    FakeDbServer player(kTracks, c.fault);
    DBServer db("127.0.0.1", 3, 5.0, player.query_port());
    try {
      db.open();
      db.metadata(3, 118);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const pl::DbError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Nobody listening: a network error, quickly.
  uint16_t closed_port = 0;
  {
    // The fake is destroyed at the end of the block, leaving a port nobody listens on.
    FakeDbServer gone(kTracks);
    closed_port = gone.query_port();
  }
  DBServer db("127.0.0.1", 3, 2.0, closed_port);
  EXPECT_THROW(db.open(), tulvex::platform::tcp::Error);
}

// A player that takes the connection but never answers: the wait ends when the virtual
// player stops, not at the time-out.
TEST(DbServer, AStopEndsTheWaitForASilentPlayer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system choose, and getsockname then reads the chosen
  // port.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog, unanswered
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  tulvex::platform::StopEvent stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.set();
  });
  // The 60 s time-out is far beyond the 300 ms stop, so an early error can only come from the
  // stop.
  DBServer db("127.0.0.1", 3, 60.0, ntohs(a.sin_port), &stop);
  try {
    db.open();
    ADD_FAILURE() << "no error";
  } catch (const tulvex::platform::tcp::Error& e) {
    EXPECT_EQ(std::string(e.what()), "receive: stopped");
  }
  stopper.join();
  ::close(listener);
}
