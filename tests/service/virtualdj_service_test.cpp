// The service on a VirtualDJ library: found in VirtualDJ's home folder under HOME, loaded from
// its database.xml, and followed live as VirtualDJ appends lines to its history file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/text_path.h"
#include "service/service_support.h"

using tulvex::testing::child_environment;
using tulvex::testing::eventually;
using tulvex::testing::get_json;
using tulvex::testing::ServiceScratch;
using tulvex::testing::TulvexProcess;
namespace fs = std::filesystem;

namespace {

// VirtualDJ's home folder for this home folder: %LOCALAPPDATA%\VirtualDJ on Windows (under the
// home, as ServiceScratch sets it), ~/VirtualDJ on Linux.
fs::path vdj_dir(const fs::path& home) {
#if defined(_WIN32)
  return home / "AppData" / "Local" / "VirtualDJ";
#else
  return home / "VirtualDJ";
#endif
}

// Twelve analysed songs whose files are there, in VirtualDJ's home folder for this HOME.
fs::path write_home(const fs::path& home) {
  const fs::path vdj = vdj_dir(home);
  fs::create_directories(vdj / "Playlists");
  fs::create_directories(home / "music");
  const char* keys[] = {"8A", "9A", "8B", "7A"};
  std::string songs;
  std::string list;
  for (int i = 1; i <= 12; ++i) {
    const fs::path path = home / "music" / ("t" + std::to_string(i) + ".mp3");
    const std::string file = tulvex::platform::path_text(path);
    std::ofstream(path) << "x";
    songs += "<Song FilePath=\"" + file + "\" FileSize=\"1\"><Tags Author=\"Artist " +
             std::to_string(i) + "\" Title=\"Title " + std::to_string(i) +
             "\" Genre=\"House\" Key=\"" + keys[i % 4] + "\" /><Scan Bpm=\"" +
             std::to_string(60.0 / (122 + 0.5 * i)) + "\" /><Infos SongLength=\"300\" /></Song>\n";
    if (i <= 6) list += file + "\n";
  }
  std::ofstream(vdj / "database.xml") << "<VirtualDJ_Database>\n"
                                      << songs << "</VirtualDJ_Database>\n";
  std::ofstream(vdj / "settings.xml") << "<settings><historyDelay>0</historyDelay></settings>";
  std::ofstream(vdj / "Playlists" / "Warm Up.m3u") << list;
  return vdj;
}

// One history line as VirtualDJ writes it.
void play(const fs::path& vdj, const std::string& path, const std::string& artist,
          const std::string& title) {
  fs::create_directories(vdj / "History");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::ofstream(vdj / "History" / "2026-12-16.m3u", std::ios::app)
      << "#EXTVDJ:<lastplaytime>" << now << "</lastplaytime><artist>" << artist
      << "</artist><title>" << title << "</title><songlength>300</songlength>\n"
      << path << "\n";
}

}  // namespace

TEST(VirtualDJService, FollowsTheHistoryFileLive) {
  ServiceScratch scratch;
  const fs::path vdj = write_home(scratch.dir.path());
  const int port = tulvex::testing::free_port();
  TulvexProcess serve(
      {"serve", "--kind", "virtualdj"},
      child_environment(scratch.dir.path(), {"TULVEX_PORT=" + std::to_string(port),
                                             "TULVEX_HOST_URL=", "TULVEX_POLL_SECONDS=0.2"}));
  ASSERT_TRUE(serve.read_until("ctrl-c to stop\n\n", 120)) << serve.output();
  EXPECT_NE(serve.output().find("loading VirtualDJ library ..."), std::string::npos);
  const auto status = get_json(port, "/api/status");
  ASSERT_TRUE(status.is_object()) << serve.output();
  EXPECT_EQ(status["library_kind"], "virtualdj");
  EXPECT_EQ(status["tracks"], 12);

  // VirtualDJ writes its history line for the track the DJ plays; the line names the file.
  play(vdj, tulvex::platform::path_text(scratch.dir.path() / "music" / "t7.mp3"), "Artist 7",
       "Title 7");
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
  EXPECT_TRUE(serve.read_until("  virtualdj: Artist 7 - Title 7\n", 30)) << serve.output();

  // A streamed song is not in the library: it joins it when it plays.
  play(vdj, "https://stream.example/track/9", "Cloud", "Streamed");
  EXPECT_TRUE(eventually(
      [&] {
        state = get_json(port, "/api/state");
        return state.is_object() && state["current"].is_object() &&
               state["current"]["title"] == "Streamed";
      },
      60))
      << state.dump() << "\n"
      << serve.output();
  EXPECT_EQ(serve.interrupt_and_wait(), 0) << serve.output();
}
