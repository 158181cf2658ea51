// Load on the phone page's poll: wrk against GET /api/state of a running service over a
// 100,000-track Serato library while the watcher changes tracks every second (a DJ thread
// appends history rows the way Serato does). Prints requests per second, latency percentiles
// and failed requests as wrk reports them. Needs the `wrk` tool (bootstrap installs it).
#include <SQLiteCpp/SQLiteCpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "service/server.h"
#include "support/serato_fixture.h"

using namespace tulvex;
namespace fs = std::filesystem;

namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p))
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("tulvex-http-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "usb");
  std::ofstream(dir / "usb" / "database V2") << "x";
  ::setenv("HOME", (dir / "home").c_str(), 1);

  constexpr int kTracks = 100000;
  std::printf("building a %d-track Serato library ...\n", kTracks);
  auto f = std::make_unique<testing::SeratoFixture>(dir / "master.sqlite",
                                                    testing::SeratoFixture::Options{.wal = true});
  f->db().exec("BEGIN");
  f->location(1, (dir / "usb" / "database V2").string());
  f->space(1, "Serato Library");
  std::mt19937_64 rng(7);
  const char* keys[] = {"8A", "Am", "5B", "Fm", "12A", "C#m", "Bb", "10B"};
  const char* genres[] = {"House", "Deep House", "Techno", "Disco", "Hip-Hop", "Afro House"};
  for (int i = 0; i < kTracks; ++i)
    f->asset({.artist = "Artist " + std::to_string(i % 20000),
              .title = "Title " + std::to_string(i),
              .bpm = 118.0 + static_cast<double>(rng() % 1400) / 100.0,
              .key = keys[rng() % 8],
              .genre = genres[rng() % 6],
              .length_sec = 180 + static_cast<int64_t>(rng() % 300),
              .location_id = 1,
              .spaces = {1}});
  for (int c = 0; c < 300; ++c) {
    const auto id = f->container("Crate " + std::to_string(c));
    for (int k = 0; k < 40; ++k)
      f->member(id, 1 + static_cast<int64_t>(rng() % kTracks), k);
  }
  const int64_t session = f->session("Tonight", wall_now() - 3600, std::nullopt);
  f->db().exec("COMMIT");

  auto& s = service::config::settings();
  s.port = free_port();
  s.poll_seconds = 0.2;
  s.serato_settle_s = 0.3;
  s.host_url.clear();
  // The idle sockets below stay open through a whole measuring round.
  s.http_request_deadline_s = 60;
  s.ui_dir = fs::path(TULVEX_SOURCE_DIR) / "ui";
  service::Service svc;
  if (!svc.start((dir / "master.sqlite").string())) {
    std::printf("the library did not load\n");
    return 1;
  }

  // The DJ: a new track on the other deck every second, the previous one ended.
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread dj([&] {
    int64_t previous = 0;
    for (int n = 0; !done; ++n) {
      const int i = static_cast<int>(rng() % kTracks);
      if (previous) f->end_play(previous, wall_now());
      previous = f->play({.session = session,
                          .artist = "Artist " + std::to_string(i % 20000),
                          .title = "Title " + std::to_string(i),
                          .start = wall_now(),
                          .deck = n % 2 ? "2" : "1"});
      ++changes;
      for (int k = 0; k < 10 && !done; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the first track settles

  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/state";
  const auto round = [&](const char* label) {
    std::printf("wrk: 2 threads, 16 connections, 15 s against %s%s\n", url.c_str(), label);
    const int changes_before = changes.load();
    const std::string out = run("wrk -t2 -c16 -d15s --latency " + url + " 2>&1");
    std::printf("%s", out.c_str());
    std::printf("track changes during the run: %d\n", changes.load() - changes_before);
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
      std::printf("figure%s: %s requests/s on /api/state\n", label, m[1].str().c_str());
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+\w+))")))
      std::printf("figure%s: p99 latency %s\n", label, m[1].str().c_str());
    if (std::regex_search(out, m, std::regex(R"(Latency\s+\S+\s+\S+\s+([0-9.]+\w+))")))
      std::printf("figure%s: slowest answer %s\n", label, m[1].str().c_str());
    const bool failures =
        out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos;
    std::printf("figure%s: %s\n", label,
                failures ? "some requests FAILED (see above)" : "no failed request");
  };
  round("");

  // Phones that keep their connection open between polls, and clients that opened one and
  // went quiet: 300 sockets, each with one answered request behind it, held open.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    const std::string req = "GET /api/tempo HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      char buf[4096];
      ::recv(fd, buf, sizeof buf, 0);
    }
    idle.push_back(fd);
  }
  std::printf("%zu idle keep-alive sockets open\n", idle.size());
  round(" (300 idle sockets open)");
  for (const int fd : idle)
    ::close(fd);
  done = true;
  dj.join();
  const auto current = svc.brain()->current_id();
  std::printf("current track id at the end: %s\n", current ? current->str().c_str() : "none");
  svc.stop();
  svc.shutdown_threads(10);
  f.reset();
  fs::remove_all(dir);
  return 0;
}
