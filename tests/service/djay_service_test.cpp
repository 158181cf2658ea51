// The service on a djay Pro library: found in djay's place under HOME, loaded, and followed
// live as djay adds rows to its play history, including a streamed title that joins the
// library when it plays.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/text_path.h"
#include "service/service_support.h"
#include "support/djay_fixture.h"

using tulvex::testing::child_environment;
using tulvex::testing::djay_uuid;
using tulvex::testing::DjayLibraryFixture;
using tulvex::testing::eventually;
using tulvex::testing::get_json;
using tulvex::testing::ServiceScratch;
using tulvex::testing::TulvexProcess;
namespace fs = std::filesystem;

namespace {

// A folder as djay names it: "file:///home/dj/music", "file:///C:/Users/dj/music".
std::string file_url(const fs::path& folder) {
  const std::string text = tulvex::platform::generic_path_text(folder);
  return text.starts_with("/") ? "file://" + text : "file:///" + text;
}

// Twelve tracks with files, a playlist and one old play, where djay keeps
// its library for the HOME of the scratch folder.
struct DjayHome {
  std::unique_ptr<DjayLibraryFixture> f;
  explicit DjayHome(const fs::path& home) {
    f = std::make_unique<DjayLibraryFixture>(
        home / "Music" / "djay" / "djay Media Library.djayMediaLibrary" / "MediaLibrary.db");
    f->add_genre(djay_uuid(100), "House");
    const int16_t keys[] = {1, 15, 0, 11};  // 8A, 9A, 8B, 7A
    for (int i = 1; i <= 12; ++i) {
      const fs::path file = home / "music" / ("Track " + std::to_string(i) + ".mp3");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "x";
      f->add_item(
          {.uuid = djay_uuid(i),
           .title = "Title " + std::to_string(i),
           .artist = "Artist " + std::to_string(i),
           .duration = 300.5,
           .bpm = 122.0 + 0.5 * i,
           .key_index = keys[i % 4],
           .genre_uuids = {djay_uuid(100)},
           .location = file_url(home / "music") + "/Track%20" + std::to_string(i) + ".mp3"});
    }
    f->add_playlist("PL-1", "Warm Up");
    for (int i = 1; i <= 6; ++i)
      f->add_playlist_item("PL-1", djay_uuid(i));
    f->add_history("Title 1", "Artist 1", "SESSION-1", 1.7e9);
  }
};

}  // namespace

TEST(DjayService, FollowsTheHistoryLive) {
  ServiceScratch scratch;
  DjayHome library(scratch.dir.path());
  const int port = tulvex::testing::free_port();
  TulvexProcess serve({"serve"}, child_environment(scratch.dir.path(),
                                                   {"TULVEX_PORT=" + std::to_string(port),
                                                    "TULVEX_HOST_URL=", "TULVEX_LIBRARY_KIND=djay",
                                                    "TULVEX_POLL_SECONDS=0.2"}));
  ASSERT_TRUE(serve.read_until("ctrl-c to stop\n\n", 120)) << serve.output();
  EXPECT_NE(serve.output().find("loading djay Pro library ..."), std::string::npos);
  const auto status = get_json(port, "/api/status");
  ASSERT_TRUE(status.is_object()) << serve.output();
  EXPECT_EQ(status["library_kind"], "djay");
  EXPECT_EQ(status["tracks"], 12);

  // djay adds a history row for the track the DJ loads. The watcher takes the newest row it
  // first sees as its starting point, so rows are added (as when the DJ loads the track
  // again) until the watcher has started and reports one.
  nlohmann::json state;
  double at = 1.7e9;
  EXPECT_TRUE(eventually(
      [&] {
        library.f->add_history("Title 7", "Artist 7", "SESSION-1", at += 60);
        return eventually(
            [&] {
              state = get_json(port, "/api/state");
              return state.is_object() && state["current"].is_object() &&
                     state["current"]["title"] == "Title 7" && state["suggestions"].size() == 5;
            },
            5);
      },
      90))
      << state.dump() << "\n"
      << serve.output();
  EXPECT_TRUE(serve.read_until("  djay: Artist 7 - Title 7\n", 30)) << serve.output();

  // A title streamed since the library was loaded is not in it: the live lookup adds it
  // when it plays.
  library.f->add_title(djay_uuid(50), "Streamed", "Cloud", 281.0);
  library.f->add_history("Streamed", "Cloud", "SESSION-1", at += 60);
  EXPECT_TRUE(eventually(
      [&] {
        state = get_json(port, "/api/state");
        return state.is_object() && state["current"].is_object() &&
               state["current"]["title"] == "Streamed";
      },
      60))
      << state.dump() << "\n"
      << serve.output();

  // A play nobody knows is said so, and changes nothing.
  library.f->add_history("Nothing", "Nobody", "SESSION-1", at += 60);
  EXPECT_TRUE(serve.read_until("  (couldn't match: Nobody - Nothing)\n", 30)) << serve.output();
  EXPECT_EQ(get_json(port, "/api/state")["current"]["title"], "Streamed");
  EXPECT_EQ(serve.interrupt_and_wait(), 0) << serve.output();
}
