// Shared by the service tests: a scratch home and settings for one test, a small Serato
// library on disk, and waiting for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config.h"
#include "support/portable.h"
#include "support/serato_fixture.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace tulvex::testing {

// A free TCP port on loopback.
int free_port();

// A temporary home folder (so the data folder, the learning store and the configuration are
// the test's own; on Windows also the application data folders, where DJ programs keep their
// libraries, under it) and fast watcher timing. Restores both when the test ends. Make it
// before any thread of the test starts.
struct ServiceScratch {
  TempDir dir;
  service::config::Settings saved = service::config::settings();
  ScopedEnv env;
  ServiceScratch();
  ~ServiceScratch();
};

// A child's environment ("NAME=value" entries): `entries`, and those that make `home` its home
// folder: HOME, or on Windows USERPROFILE with APPDATA and LOCALAPPDATA under it, as
// ServiceScratch sets them.
std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           std::vector<std::string> entries);

// A Serato library of `count` tracks (artists "Artist N", titles "Title N", tempos around 124,
// keys 8A/9A) on one attached drive, in a "Warm Up" crate of the first six, with a history
// session open for live plays. The database is in write-ahead-log mode, as a running Serato
// keeps it.
struct SeratoLibraryFixture {
  explicit SeratoLibraryFixture(const std::filesystem::path& folder, int count = 16);
  std::filesystem::path path;
  std::unique_ptr<SeratoFixture> f;
  std::vector<int64_t> ids;
  int64_t session = 0;
  // Appends a history row as Serato does when a track is loaded on a deck; answers its id.
  int64_t load(int index, const std::string& deck, double start);
};

// The `tulvex` program run as a child process with the given arguments and environment
// ("NAME=value" entries; on Windows added to this process's own, which the system's libraries
// need), its standard output read through a pipe (as text: "\r\n" is read as "\n").
class TulvexProcess {
 public:
  TulvexProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~TulvexProcess();  // interrupts and reaps a child still running
  TulvexProcess(const TulvexProcess&) = delete;
  TulvexProcess& operator=(const TulvexProcess&) = delete;

  // Reads the output until it holds `marker` or `seconds` pass; answers whether it does.
  bool read_until(const std::string& marker, double seconds);
  // Interrupts the child as Ctrl-C does (SIGINT; on Windows the console's Ctrl-C event), reads
  // the rest of the output and waits; answers the exit status, or -1 when the child did not
  // exit normally.
  int interrupt_and_wait();
  const std::string& output() const { return text_; }

 private:
  // Reads what the pipe has within `ms` milliseconds (negative: however long it takes); false
  // at its end, on failure or time-out.
  bool read_some(int ms);

#if defined(_WIN32)
  void* process_ = nullptr;  // HANDLE
  void* out_ = nullptr;      // HANDLE of the pipe's reading end
#else
  int pid_ = -1;
  int out_ = -1;
#endif
  std::string raw_;  // as read, "\r\n" on Windows
  std::string text_;
};

// The JSON a GET of the service on loopback answers; null when it does not answer 200.
nlohmann::json get_json(int port, const std::string& path);

}  // namespace tulvex::testing
