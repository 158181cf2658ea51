// The service on a Mixxx library: found in Mixxx's settings folder under HOME, and followed
// live as Mixxx appends plays to the set log of its launch.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/text_path.h"
#include "service/service_support.h"
#include "support/mixxx_fixture.h"

using tulvex::testing::child_environment;
using tulvex::testing::eventually;
using tulvex::testing::get_json;
using tulvex::testing::MixxxFixture;
using tulvex::testing::ServiceScratch;
using tulvex::testing::TulvexProcess;
namespace fs = std::filesystem;

namespace {

// Mixxx's settings folder for this home folder: %LOCALAPPDATA%\Mixxx on Windows (under the home,
// as ServiceScratch sets it), ~/.mixxx on Linux.
fs::path mixxx_dir(const fs::path& home) {
#if defined(_WIN32)
  return home / "AppData" / "Local" / "Mixxx";
#else
  return home / ".mixxx";
#endif
}

// The time Mixxx stores with a logged play: the wall clock, as Mixxx writes it.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(MixxxService, FollowsTheSetLogLive) {
  ServiceScratch scratch;
  const fs::path home = scratch.dir.path();
  MixxxFixture f(mixxx_dir(home) / "mixxxdb.sqlite");
  const char* keys[] = {"Am", "Em", "C", "1m"};
  std::vector<int64_t> ids;
  for (int i = 1; i <= 12; ++i) {
    const fs::path file = scratch.dir.write("music/t" + std::to_string(i) + ".mp3", "x");
    ids.push_back(f.add_track({.artist = "Artist " + std::to_string(i),
                               .title = "Title " + std::to_string(i),
                               .bpm = 122 + 0.5 * i,
                               .key = keys[i % 4],
                               .path = tulvex::platform::path_text(file)}));
  }
  f.add_crate("Warm Up", {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]});
  f.add_playlist("2026-12-16", 2, {ids[0], ids[1], ids[2]});  // an earlier night
  const int64_t tonight = f.add_playlist("2026-12-17", 2);

  const int port = tulvex::testing::free_port();
  TulvexProcess serve({"serve", "--kind", "mixxx"},
                      child_environment(home, {"TULVEX_PORT=" + std::to_string(port),
                                               "TULVEX_HOST_URL=", "TULVEX_POLL_SECONDS=0.2"}));
  ASSERT_TRUE(serve.read_until("ctrl-c to stop\n\n", 120)) << serve.output();
  EXPECT_NE(serve.output().find("loading Mixxx library ..."), std::string::npos);
  const auto status = get_json(port, "/api/status");
  ASSERT_TRUE(status.is_object()) << serve.output();
  EXPECT_EQ(status["library_kind"], "mixxx");
  EXPECT_EQ(status["tracks"], 12);

  // Mixxx logs the track it counts as played: it is current at once.
  f.log_play(tonight, ids[6], now());
  nlohmann::json state;
  EXPECT_TRUE(eventually(
      [&] {
        state = get_json(port, "/api/state");
        return state.is_object() && state["current"].is_object() &&
               state["current"]["title"] == "Title 7" && state["suggestions"].size() == 5;
      },
      60))
      << state.dump() << "\n"
      << serve.output();
  EXPECT_TRUE(serve.read_until("  mixxx: Artist 7 - Title 7\n", 30)) << serve.output();

  // A track the DJ added to Mixxx after the load joins when it plays.
  const int64_t added =
      f.add_track({.artist = "Newcomer",
                   .title = "Added Later",
                   .path = tulvex::platform::path_text(scratch.dir.write("music/new.mp3", "x"))});
  f.log_play(tonight, added, now() + 1);
  EXPECT_TRUE(eventually(
      [&] {
        state = get_json(port, "/api/state");
        return state.is_object() && state["current"].is_object() &&
               state["current"]["title"] == "Added Later";
      },
      60))
      << state.dump() << "\n"
      << serve.output();
  EXPECT_EQ(serve.interrupt_and_wait(), 0) << serve.output();
}
