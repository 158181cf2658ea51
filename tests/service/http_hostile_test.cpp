// The local web service under hostile and broken clients: what a careless or malicious device
// on the same wifi can send, and what a busy gig does by accident (dozens of phones keeping
// their connections open). Loopback only; every loop is bounded in count and time.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#if defined(_WIN32)
#include <windows.h>
//
#include <psapi.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/socket_sys.h"
#include "service/config.h"
#include "service/server.h"
#include "service/service_support.h"

using namespace tulvex::service;
using tulvex::testing::eventually;
using tulvex::testing::SeratoLibraryFixture;
using tulvex::testing::ServiceScratch;
using njson = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace sys = tulvex::platform::sys;

namespace {

// A client that writes raw bytes, as a broken or hostile one would.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = sys::open_socket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ != sys::kNone &&
                 ::connect(sys::native(fd_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { sys::close_socket(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends what it can; false once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
      const auto n = ::send(sys::native(fd_), bytes.data(), chunk, sys::kSendNoSignal);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until a whole answer's head is in, the peer closes, or `seconds` pass.
  std::string read_head(double seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (in_.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
      if (!read_some(end)) break;
    }
    return in_;
  }

  // The status code of the answer read so far (0 when none).
  int status() const {
    if (in_.rfind("HTTP/1.", 0) != 0 || in_.size() < 12) return 0;
    return std::atoi(in_.substr(9, 3).c_str());
  }

  // Waits up to `seconds` for the server to close the connection (reading and dropping any
  // answer); answers whether it did.
  bool closed_by_server(double seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (Clock::now() < end)
      if (!read_some(end)) return Clock::now() < end;
    return false;
  }

 private:
  // One read; false when the peer closed, reset, or time ran out.
  bool read_some(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    sys::Wait w{.handle = fd_, .read = true};
    if (sys::wait_sockets({&w, 1}, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const auto n = ::recv(sys::native(fd_), buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  sys::Handle fd_ = sys::kNone;
  bool connected_ = false;
  std::string in_;
};

// The memory the process holds now (its resident set; on Windows its working set), in KiB.
long rss_kib() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long>(counters.WorkingSetSize / 1024);
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
#endif
}

// A gzip stream of `size` zero bytes, packed without ever holding them.
std::string gzip_of_zeros(size_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);  // +16: gzip wrapper
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::string out;
  unsigned char buf[1 << 16];
  size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const size_t n = std::min(left, zeros.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string post_head(const std::string& path, const std::string& extra, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct Hostile : ::testing::Test {
  ServiceScratch scratch;
  std::unique_ptr<SeratoLibraryFixture> lib;
  Service service;
  int port = 0;
  void SetUp() override {
    config::settings().http_request_deadline_s = 3;
    lib = std::make_unique<SeratoLibraryFixture>(scratch.dir.path() / "serato");
    ASSERT_TRUE(service.start(lib->path.string()));
    port = config::settings().port;
  }
};

}  // namespace

// Every hostile request at once, while a well-behaved phone keeps polling: each gets its
// answer, the service's memory stays bounded, and the phone is answered promptly throughout.
TEST_F(Hostile, EveryAttackAtOnceWhileAPhonePolls) {
  // Warm up: the first answers build caches.
  httplib::Client phone("127.0.0.1", port);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(phone.Get("/api/state"));
  std::atomic<bool> attacking{true};
  // The attackers' payloads are made before the service's memory is read.
  const std::string deep_open = "{\"id\":" + std::string(1000000, '[');
  const std::string deep_closed =
      "{\"id\":" + std::string(500000, '[') + std::string(500000, ']') + "}";
  const std::string bomb = gzip_of_zeros(300u << 20);  // 300 MB of zeros, about 300 KB packed
  std::string many_headers = "GET /api/state HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 50000; ++i)
    many_headers += "X-H" + std::to_string(i) + ": 1\r\n";
  many_headers += "\r\n";
  const long idle_rss = rss_kib();
  std::atomic<long> peak_rss{idle_rss};
  std::thread memory([&] {
    while (attacking) {
      peak_rss = std::max(peak_rss.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // 100 idle keep-alive connections, each with one answered request behind it.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawClient>(port);
    EXPECT_TRUE(c->connected());
    c->send("GET /api/tempo HTTP/1.1\r\nHost: localhost\r\n\r\n");
    idle.push_back(std::move(c));
  }
  for (auto& c : idle) {
    c->read_head(10);
    EXPECT_EQ(c->status(), 200);
  }
  // 200 slow senders: a request line, then a header line every 2 seconds.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>(port);
    EXPECT_TRUE(c->connected());
    c->send("GET /api/state HTTP/1.1\r\n");
    slow.push_back(std::move(c));
  }
  std::thread dribble([&] {
    for (int round = 0; round < 4 && attacking; ++round) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      for (auto& c : slow)
        c->send("X-Slow: " + std::to_string(round) + "\r\n");
    }
  });

  struct Attack {
    const char* what;
    std::function<int()> run;  // answers the status code it got
    int expected;
  };
  // Sends while reading: the server answers as soon as it has seen enough, and what it never
  // reads may reset the connection, so the answer must be read before the sending ends.
  const auto exchange = [&](const std::string& bytes) {
    RawClient c(port);
    std::thread sender([&] { c.send(bytes); });
    c.read_head(30);
    sender.join();
    return c.status();
  };
  const std::vector<Attack> attacks = {
      {"JSON nested a million deep, never closed",
       [&] { return exchange(post_head("/api/pick", "", deep_open.size()) + deep_open); }, 400},
      {"JSON nested half a million deep",
       [&] { return exchange(post_head("/api/pick", "", deep_closed.size()) + deep_closed); }, 400},
      {"a 100 MB body (the first 4 MB of it sent)",
       [&] {
         return exchange(post_head("/api/pick", "", 100u << 20) + std::string(4u << 20, ' '));
       },
       413},
      {"a gzip bomb",
       [&] {
         return exchange(post_head("/api/pick", "Content-Encoding: gzip\r\n", bomb.size()) + bomb);
       },
       415},
      {"50,000 header lines", [&] { return exchange(many_headers); }, 431},
      {"a 100 MB body to a computer-only path from another site's page",
       [&] {
         return exchange(
             post_head("/api/reload_library", "Origin: http://evil.example\r\n", 100u << 20) +
             std::string(1u << 20, ' '));
       },
       403},
  };
  std::vector<int> got(attacks.size(), 0);
  std::vector<std::thread> attackers;
  for (size_t i = 0; i < attacks.size(); ++i)
    attackers.emplace_back([&, i] { got[i] = attacks[i].run(); });

  // The phone polls the whole time.
  double worst_ms = 0;
  int answers = 0, failures = 0;
  const auto until = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    auto res = phone.Get("/api/state");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!res || res->status != 200) ++failures;
    ++answers;
    worst_ms = std::max(worst_ms, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : attackers)
    t.join();
  for (size_t i = 0; i < attacks.size(); ++i)
    EXPECT_EQ(got[i], attacks[i].expected) << attacks[i].what;

  // Slow senders and idle connections are closed once the request deadline has passed.
  for (auto& c : slow)
    EXPECT_TRUE(c->closed_by_server(15)) << "a slow sender was kept open";
  for (auto& c : idle)
    EXPECT_TRUE(c->closed_by_server(15)) << "an idle connection was kept open";
  attacking = false;
  dribble.join();
  memory.join();

  EXPECT_EQ(failures, 0);
  // Well within what a phone notices. The figure itself (the target is 100 ms) is measured by
  // the HTTP benchmark; here a generous bound keeps a busy test machine from failing the test,
  // while a starved server (answers after seconds) still fails it.
  EXPECT_LT(worst_ms, 1000) << answers << " answers";
  std::printf("[ hostile ] %d answers to the phone, slowest %.1f ms; RSS %ld KiB idle, peak %ld\n",
              answers, worst_ms, idle_rss, peak_rss.load());
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps shadow memory and access histories several times the size of what
  // the service allocates: the memory bound is checked in the other builds.
  constexpr long kGrowthLimitKiB = 400 * 1024;
#else
  constexpr long kGrowthLimitKiB = 100 * 1024;
#endif
  EXPECT_LT(peak_rss.load() - idle_rss, kGrowthLimitKiB) << "memory grew past the bound";
  // The service still answers normally afterwards.
  auto res = phone.Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Requests that are merely unusual: a post without a length, methods the API doesn't have.
TEST_F(Hostile, UnusualRequestsGetTheirAnswersAtOnce) {
  RawClient c(port);
  c.send("POST /api/reset HTTP/1.1\r\nHost: localhost\r\n\r\n");
  c.read_head(10);  // an empty body at once, not after a wait for more
  EXPECT_EQ(c.status(), 200);
  EXPECT_NE(c.read_head(0).find("Content-Type: application/json"), std::string::npos);

  for (const char* method : {"HEAD", "TRACE", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT"}) {
    RawClient m(port);
    const std::string target = std::string(method) == "CONNECT" ? "localhost:7777" : "/api/state";
    m.send(std::string(method) + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    m.read_head(10);
    EXPECT_EQ(m.status(), 501) << method;
  }
}

// No page of another site may show the API's pages inside a frame (clickjacking the status
// page's computer-only buttons); streaming software loads the overlays as sources of their own.
TEST_F(Hostile, OnlyTheOverlaysMayBeFramed) {
  httplib::Client client("127.0.0.1", port);
  for (const char* path : {"/", "/status", "/api/state", "/api/status", "/nowplaying.txt",
                           "/api/qr.svg", "/no/such/page"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << path;
  }
  for (const char* path : {"/overlay", "/overlay/deck", "/overlay/tempo"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->has_header("X-Frame-Options")) << path;
    EXPECT_FALSE(res->has_header("Content-Security-Policy")) << path;
  }
}

// Old ID3 tags carry bytes that are not UTF-8, and DJ programs store them as they found them.
// One such track must not cost the DJ a single answer.
TEST(BrokenText, ALibraryWithBytesThatAreNotUtf8AnswersEveryRoute) {
  ServiceScratch scratch;
  SeratoLibraryFixture lib(scratch.dir.path() / "serato");
  // Latin-1 "Café", a lone continuation byte, a cut-off three-byte sequence, an overlong "/".
  const std::string bad_artist = "Caf\xE9 Ensemble \x80";
  const std::string bad_title = "Night \xE2\x82 Drive";
  const std::string bad_genre = "Deep \xC0\xAF House";
  const int64_t bad = lib.f->asset(
      {.artist = bad_artist, .title = bad_title, .genre = bad_genre, .location_id = 1});
  const int64_t crate = lib.f->container("Cr\xE2te \xFF");
  lib.f->member(crate, bad);
  lib.f->member(crate, lib.ids[1]);
  Service service;
  ASSERT_TRUE(service.start(lib.path.string()));
  httplib::Client client("127.0.0.1", config::settings().port);

  auto pick = client.Post("/api/pick", njson{{"id", bad}}.dump(), "application/json");
  ASSERT_TRUE(pick);
  ASSERT_EQ(pick->status, 200) << pick->body;
  const njson snap = njson::parse(pick->body);
  EXPECT_EQ(snap["current"]["artist"], "Caf\uFFFD Ensemble \uFFFD");
  EXPECT_EQ(snap["current"]["title"], "Night \uFFFD\uFFFD Drive");

  for (const char* path :
       {"/api/state", "/api/status", "/api/nowplaying", "/api/decks", "/api/crates",
        "/api/search?q=ensemble", "/api/search?q=caf%C3%A9", "/api/search?q=%FF%FE"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    EXPECT_FALSE(njson::parse(res->body, nullptr, false).is_discarded()) << path;
  }
  const njson crates = njson::parse(client.Get("/api/crates")->body)["crates"];
  EXPECT_TRUE(std::any_of(crates.begin(), crates.end(), [](const njson& c) {
    return c["name"] == "Cr\uFFFDte \uFFFD";
  })) << crates.dump();
  auto found = njson::parse(client.Get("/api/search?q=ensemble")->body);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["genre"], "Deep \uFFFD\uFFFD House");
  auto text = client.Get("/nowplaying.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->body, "Caf\uFFFD Ensemble \uFFFD - Night \uFFFD\uFFFD Drive");
}
