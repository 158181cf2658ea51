// Diagnostics saved from the status page, and the Ableton Link tempo of a session on this
// computer reaching the API, through a real service on loopback.
#include "service/diagnostics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "live/link_listen.h"
#include "platform/paths.h"
#include "platform/udp.h"
#include "service/config.h"
#include "service/server.h"
#include "service/service_support.h"
#include "support/enginedj_fixture.h"

using namespace tulvex::service;
using tulvex::testing::eventually;
using tulvex::testing::SeratoLibraryFixture;
using tulvex::testing::ServiceScratch;
using njson = nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Diagnostics : ::testing::Test {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  Service service;
  std::shared_ptr<Brain> brain;
  httplib::Client client{"127.0.0.1", config::settings().port};
  void SetUp() override {
    // Keys the DJ set: none of them may reach the file.
    config::settings().host_secret = "acct-KEY-5f2e9c";
    config::settings().remote_secret = "relay-KEY-77d1a0";
    // A port of this process's own, apart from other tests' Link sessions on this computer.
    // The listener is made once per process (the first library's), so the port is too.
    static const int link_port = [] {
      tulvex::platform::udp::Socket probe("127.0.0.1", 0);
      return static_cast<int>(probe.local_port());
    }();
    config::settings().link_port = link_port;
    brain = service.start(lib.path.string());
    ASSERT_TRUE(brain);
  }
};

}  // namespace

TEST_F(Diagnostics, TheStatusPageSavesAFileWithoutSecrets) {
  brain->note("a note support should see");
  const auto log = tulvex::platform::data_dir() / "desktop.log";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    for (int i = 1; i <= 500; ++i)
      out << "line " << i << (i == 250 ? "\xff" : "") << "\n";
  }
  auto res = client.Post("/api/diagnostics", "{}", "application/json");
  ASSERT_TRUE(res);
  const njson answer = njson::parse(res->body);
  ASSERT_EQ(answer["ok"], true) << res->body;
  const fs::path path = answer["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), tulvex::platform::data_dir());
  EXPECT_TRUE(path.filename().string().starts_with("diagnostics-"));
  const std::string text = tulvex::testing::read_text(path);
  for (const char* secret : {"acct-KEY-5f2e9c", "relay-KEY-77d1a0"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const njson d = njson::parse(text);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : ordered.items())
    keys.push_back(k);
  const std::vector<std::string> expected = {
      "version",         "commit",         "library_kind",      "generated_at",
      "uptime_seconds",  "played_tonight", "took_suggestions",  "added_dates",
      "pick_stats",      "compiler",       "platform",          "db_path",
      "tracks",          "curated_crates", "full_trust",        "source",
      "current",         "remote_enabled", "remote_last_error", "host_enabled",
      "host_last_error", "recent_log",     "desktop_log_tail"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(d["library_kind"], "serato");
  EXPECT_EQ(d["tracks"], 16);
  EXPECT_EQ(d["remote_enabled"], false);
  EXPECT_TRUE(d["host_last_error"].is_null());
  EXPECT_NE(d["recent_log"].dump().find("a note support should see"), std::string::npos);
  ASSERT_EQ(d["desktop_log_tail"].size(), 200u);
  EXPECT_EQ(d["desktop_log_tail"][0], "line 301");
  EXPECT_EQ(d["desktop_log_tail"][199], "line 500");

  // Without a desktop log there is no tail.
  fs::remove(log);
  EXPECT_FALSE(collect_diagnostics(*brain).contains("desktop_log_tail"));
}

TEST_F(Diagnostics, ALinkSessionOnThisComputerReachesTheTempoRoutes) {
  // Nothing heard: no tempo, an empty text feed.
  EXPECT_EQ(njson::parse(client.Get("/api/tempo")->body), (njson{{"bpm", nullptr}, {"peers", 0}}));
  EXPECT_EQ(client.Get("/tempo.txt")->body, "");

  // A Link peer on loopback at 123.456 BPM: 486,000 µs per beat, rounded by the routes.
  namespace ll = tulvex::live::link_listen;
  const auto be = [](uint64_t v, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i)
      out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  const std::string hello = std::string(ll::HEADER) + char(ll::ALIVE) + std::string(3, '\0') +
                            std::string(8, 'p') + "tmln" + be(24, 4) + be(486000, 8) +
                            std::string(16, '\0') + "sess" + be(8, 4) + std::string(8, 's');
  tulvex::platform::udp::Socket peer;
  peer.set_multicast_interface("127.0.0.1");
  njson tempo;
  EXPECT_TRUE(eventually(
      [&] {
        // The port of the listener the process made (an earlier test's, in a whole run).
        const auto listener = link_listener();
        if (!listener) return false;
        peer.send_to(ll::GROUP, listener->port(), hello);
        tempo = njson::parse(client.Get("/api/tempo")->body);
        return tempo["bpm"].is_number();
      },
      30))
      << tempo.dump();
  EXPECT_EQ(tempo, (njson{{"bpm", 123.46}, {"peers", 1}}));
  EXPECT_EQ(client.Get("/tempo.txt")->body, "123.5");
  EXPECT_EQ(njson::parse(client.Get("/api/decks")->body)["link"], tempo);

  // The peer leaves: the session is gone at once.
  peer.send_to(
      ll::GROUP, link_listener()->port(),
      std::string(ll::HEADER) + char(ll::BYEBYE) + std::string(3, '\0') + std::string(8, 'p'));
  EXPECT_TRUE(eventually([&] { return client.Get("/tempo.txt")->body.empty(); }, 30));
}
