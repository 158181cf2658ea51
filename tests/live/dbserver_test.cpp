#include "live/dbserver.h"

#include <gtest/gtest.h>

#include "support/fake_dbserver.h"

using tulvex::live::DBServer;
using tulvex::testing::FakeDbServer;
namespace pl = tulvex::live::prolink;

namespace {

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
    FakeDbServer gone(kTracks);
    closed_port = gone.query_port();
  }
  DBServer db("127.0.0.1", 3, 2.0, closed_port);
  EXPECT_THROW(db.open(), tulvex::platform::tcp::Error);
}
