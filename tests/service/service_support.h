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
#include "support/serato_fixture.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace tulvex::testing {

// A free TCP port on loopback.
int free_port();

// A temporary HOME (so the data folder, the learning store and the configuration are the
// test's own) and fast watcher timing. Restores both when the test ends. Make it before any
// thread of the test starts.
struct ServiceScratch {
  TempDir dir;
  service::config::Settings saved = service::config::settings();
  std::string old_home;
  ServiceScratch();
  ~ServiceScratch();
};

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

// The `tulvex` program run as a child process with the given arguments and environment, its
// standard output read through a pipe.
class TulvexProcess {
 public:
  TulvexProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~TulvexProcess();  // interrupts and reaps a child still running
  TulvexProcess(const TulvexProcess&) = delete;
  TulvexProcess& operator=(const TulvexProcess&) = delete;

  // Reads the output until it holds `marker` or `seconds` pass; answers whether it does.
  bool read_until(const std::string& marker, double seconds);
  // Sends SIGINT, reads the rest of the output and waits; answers the exit status, or -1 when
  // the child did not exit normally.
  int interrupt_and_wait();
  const std::string& output() const { return text_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The JSON a GET of the service on loopback answers; null when it does not answer 200.
nlohmann::json get_json(int port, const std::string& path);

}  // namespace tulvex::testing
