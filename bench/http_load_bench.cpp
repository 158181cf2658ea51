// Load on the phone page's poll: wrk against GET /api/state of a running service over a
// 100,000-track Serato library while the watcher changes tracks every second (a DJ thread
// appends history rows the way Serato does). Prints requests per second, latency percentiles
// and failed requests as wrk reports them. Needs the `wrk` tool (bootstrap installs it).
//
// The last round links the service to a host that takes connections and never answers (a
// venue network that swallows traffic) while a phone taps a verdict every 200 ms: the poll
// must not notice. Its figures are printed beside the floor they are held to.
#include <SQLiteCpp/SQLiteCpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// A host behind a network that swallows traffic: takes every connection on loopback, reads
// what is sent and never answers, until it is stopped.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentHost() {
    stop_ = true;
    thread_.join();
    for (const int c : conns_)
      ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return accepted_; }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      for (const int c : conns_)
        fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          conns_.push_back(c);
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {  // its client gave up
          ::close(fds[i].fd);
          conns_.erase(std::find(conns_.begin(), conns_.end(), fds[i].fd));
        }
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // the serving thread's own
  std::thread thread_;
};

// One POST on loopback; answers the HTTP status, 0 without an answer.
int post(int port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "POST " + path +
                            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      char buf[64] = {};
      if (::recv(fd, buf, sizeof buf - 1, 0) > 12) status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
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

  // The host stays silent through every round; the service is linked to it only for the last.
  SilentHost silent;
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

  std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/state";
  // Floors a round is held to (printed beside its figures): requests per second and the 99th
  // percentile of the answers' latency in milliseconds.
  struct Floor {
    double per_second = 0;
    double p99_ms = 0;
  };
  const auto round = [&](const char* label, std::optional<Floor> floor) {
    std::printf("wrk: 2 threads, 16 connections, 15 s against %s%s\n", url.c_str(), label);
    const int changes_before = changes.load();
    const std::string out = run("wrk -t2 -c16 -d15s --latency " + url + " 2>&1");
    std::printf("%s", out.c_str());
    std::printf("track changes during the run: %d\n", changes.load() - changes_before);
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
      std::printf("figure%s: %s requests/s on /api/state", label, m[1].str().c_str());
      if (floor)
        std::printf(" (floor %.0f: %s)", floor->per_second,
                    std::stod(m[1].str()) >= floor->per_second ? "met" : "NOT MET");
      std::printf("\n");
    }
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s)\b)"))) {
      const double value = std::stod(m[1].str());
      const double ms = m[2] == "us" ? value / 1000 : m[2] == "s" ? value * 1000 : value;
      std::printf("figure%s: p99 latency %s%s", label, m[1].str().c_str(), m[2].str().c_str());
      if (floor)
        std::printf(" (floor below %.0f ms: %s)", floor->p99_ms,
                    ms < floor->p99_ms ? "met" : "NOT MET");
      std::printf("\n");
    }
    if (std::regex_search(out, m, std::regex(R"(Latency\s+\S+\s+\S+\s+([0-9.]+\w+))")))
      std::printf("figure%s: slowest answer %s\n", label, m[1].str().c_str());
    const bool failures =
        out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos;
    std::printf("figure%s: %s\n", label,
                failures ? "some requests FAILED (see above)" : "no failed request");
  };
  round("", std::nullopt);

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
  round(" (300 idle sockets open)", std::nullopt);
  for (const int fd : idle)
    ::close(fd);
  done = true;
  dj.join();
  const auto current = svc.brain()->current_id();
  std::printf("current track id at the end: %s\n", current ? current->str().c_str() : "none");
  svc.stop();
  svc.shutdown_threads(10);

  // The same library linked to a silent host: the library sync, the request page, every
  // suggestion asked and every verdict sent wait on it, while the DJ plays on and a phone
  // taps verdicts.
  s.port = free_port();
  s.host_url = "http://127.0.0.1:" + std::to_string(silent.port());
  s.host_secret = "bench-account-key";
  s.host_machine_id = "bench";
  s.sync_retry_s = {};
  url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/state";
  int verdicts = 0;
  int verdicts_answered = 0;
  {
    // Never destroyed: its threads still wait on the silent host when the benchmark ends.
    service::Service& linked = *new service::Service;
    if (!linked.start((dir / "master.sqlite").string())) {
      std::printf("the library did not load\n");
      return 1;
    }
    done = false;
    dj = std::thread([&] {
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
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::thread phone([&] {
      std::mt19937_64 taps(11);
      while (!done) {
        const std::string body = "{\"id\":" + std::to_string(1 + taps() % kTracks) +
                                 ",\"verdict\":\"" + (taps() % 2 ? "yes" : "no") + "\"}";
        ++verdicts;
        if (post(s.port, "/api/rate", body) == 200) ++verdicts_answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    round(" (host silent, verdicts tapped)", Floor{5000, 50});
    done = true;
    phone.join();
    dj.join();
    std::printf(
        "verdicts tapped during the run: %d, answered: %d; connections the silent host "
        "holds or held: %d\n",
        verdicts, verdicts_answered, silent.connections());
    const auto began = std::chrono::steady_clock::now();
    linked.stop();
    std::printf("figure: stop with the host silent took %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  f.reset();
  fs::remove_all(dir);
  std::fflush(nullptr);
  // Threads still waiting on the silent host are not waited for.
  std::_Exit(0);
}
