// The service on a rekordbox library: found in rekordbox's own place under HOME, loaded from
// its encrypted database, followed live as rekordbox writes its history, and given up on (the
// server still answering) when rekordbox holds the database too long.
#include <gtest/gtest.h>
#include <httplib.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/text_path.h"
#include "service/service_support.h"
#include "support/rekordbox_fixture.h"

using tulvex::testing::child_environment;
using tulvex::testing::eventually;
using tulvex::testing::get_json;
using tulvex::testing::rekordbox_time;
using tulvex::testing::RekordboxFixture;
using tulvex::testing::ServiceScratch;
using tulvex::testing::TulvexProcess;
namespace fs = std::filesystem;

namespace {

// Where rekordbox keeps its "rekordbox" folder (master.db) by default for this home folder:
// %APPDATA%\Pioneer on Windows (under the home, as ServiceScratch sets it),
// "Library/Pioneer" elsewhere (macOS).
fs::path pioneer_dir(const fs::path& home) {
#if defined(_WIN32)
  return home / "AppData" / "Roaming" / "Pioneer";
#else
  return home / "Library" / "Pioneer";
#endif
}

// SQLite's lock bytes of a database (the pending byte, the reserved byte and the shared range)
// held by this process, as a writer holds them: no other process can read it meanwhile.
class WriterLock {
 public:
  explicit WriterLock(const fs::path& db) {
#if defined(_WIN32)
    file_ = CreateFileW(db.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    at.Offset = kFirstByte;
    held_ = LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kBytes, 0,
                       &at) != 0;
#else
    fd_ = ::open(db.c_str(), O_RDWR);
    if (fd_ < 0) return;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kFirstByte;
    lock.l_len = kBytes;
    held_ = ::fcntl(fd_, F_SETLK, &lock) == 0;
#endif
  }
  ~WriterLock() {
    release();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  bool held() const {
    return held_;
  }
  // Closes the file, which lets the locks go.
  void release() {
#if defined(_WIN32)
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
    held_ = false;
  }

 private:
  static constexpr unsigned kFirstByte = 0x40000000;
  static constexpr unsigned kBytes = 512;
#if defined(_WIN32)
  HANDLE file_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

// A small library where rekordbox keeps it for the HOME of the scratch folder.
struct RekordboxHome {
  fs::path db;
  std::unique_ptr<RekordboxFixture> f;
  explicit RekordboxHome(const fs::path& home) {
    const fs::path pioneer = pioneer_dir(home);
    fs::create_directories(pioneer / "rekordbox");
    db = pioneer / "rekordbox" / "master.db";
    f = std::make_unique<RekordboxFixture>(home / "plain.db");
    const char* keys[] = {"8A", "9A", "8B", "7A"};
    for (int i = 1; i <= 12; ++i)
      f->add_track(
          {.id = std::to_string(i),
           .title = "Title " + std::to_string(i),
           .artist = "Artist " + std::to_string(i),
           .genre = "House",
           .key = keys[i % 4],
           .bpm = 12200 + 50 * i,
           .length = 300,
           .path = tulvex::platform::path_text(home / ("t" + std::to_string(i) + ".mp3"))});
    f->add_track({.id = "13",
                  .title = "Streamed",
                  .artist = "Cloud",
                  .genre = "House",
                  .key = "8A",
                  .bpm = 12400,
                  .length = 280,
                  .path = "streaming://1",
                  .ext_info = R"({"StreamingInfo":{"service":"tidal"}})"});
    f->add_playlist("100", "Warm Up");
    for (int i = 1; i <= 6; ++i)
      f->add_to_playlist("100", std::to_string(i), i);
    f->add_history("h1", "1", rekordbox_time(0));
    f->encrypt_to(db);
    for (int i = 1; i <= 12; ++i)  // the files are there, so the tracks count as attached
      std::ofstream(home / ("t" + std::to_string(i) + ".mp3")) << "x";
  }
};

}  // namespace

TEST(RekordboxService, FollowsTheEncryptedHistoryLive) {
  ServiceScratch scratch;
  RekordboxHome library(scratch.dir.path());
  const int port = tulvex::testing::free_port();
  TulvexProcess serve(
      {"serve"}, child_environment(scratch.dir.path(),
                                   {"TULVEX_PORT=" + std::to_string(port), "TULVEX_HOST_URL=",
                                    "TULVEX_LIBRARY_KIND=rekordbox", "TULVEX_POLL_SECONDS=0.2"}));
  ASSERT_TRUE(serve.read_until("ctrl-c to stop\n\n", 120)) << serve.output();
  EXPECT_NE(serve.output().find("loading Rekordbox library ..."), std::string::npos);
  const auto status = get_json(port, "/api/status");
  ASSERT_TRUE(status.is_object()) << serve.output();
  EXPECT_EQ(status["library_kind"], "rekordbox");
  EXPECT_EQ(status["tracks"], 12);

  // rekordbox writes a history row for the track the DJ loads, rewriting pages in place. The
  // watcher takes the newest row it first sees as its starting point, so the row is written
  // again (as when the DJ reloads the track) until the watcher has started and reports it.
  nlohmann::json state;
  int64_t at = 300;
  EXPECT_TRUE(eventually(
      [&] {
        library.f->add_history("h1", "7", rekordbox_time(at += 60));
        library.f->rewrite(library.db);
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
  EXPECT_TRUE(serve.read_until("  rekordbox: Artist 7 - Title 7\n", 30)) << serve.output();

  // A streaming track is not in the library until it plays: it is fetched by its id.
  library.f->add_history("h1", "13", rekordbox_time(at += 60));
  library.f->rewrite(library.db);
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

TEST(RekordboxService, ABusyDatabaseIsABootErrorAndTheServerAnswers) {
  ServiceScratch scratch;
  RekordboxHome library(scratch.dir.path());
  // rekordbox holds the database as a writer would: the lock bytes SQLite uses, taken by
  // this process so the child can't read.
  WriterLock lock(library.db);
  ASSERT_TRUE(lock.held());

  const int port = tulvex::testing::free_port();
  TulvexProcess serve({"serve", "--kind", "rekordbox", tulvex::platform::path_text(library.db)},
                      child_environment(scratch.dir.path(),
                                        {"TULVEX_PORT=" + std::to_string(port),
                                         "TULVEX_HOST_URL=", "TULVEX_REKORDBOX_LOAD_TIMEOUT_S=1"}));
  ASSERT_TRUE(serve.read_until("ctrl-c to stop\n\n", 120)) << serve.output();
  const std::string message =
      "Rekordbox didn't respond within 1s -- it's probably still busy (analyzing your library, "
      "for example). Let it finish, then try again.";
  EXPECT_NE(serve.output().find(message), std::string::npos) << serve.output();
  const auto status = get_json(port, "/api/status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["no_library"], true);
  EXPECT_EQ(status["boot_failed_kind"], "rekordbox");
  EXPECT_NE(status["boot_error"].get<std::string>().find(message), std::string::npos);

  lock.release();  // rekordbox is done; the late load ends on its own
  EXPECT_EQ(serve.interrupt_and_wait(), 0) << serve.output();
}
