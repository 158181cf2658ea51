/*
 * Tests the updater: parsing dotted version text, turning a fetched manifest into a status and a
 * release record, reporting each failure as an error, and the background watcher that polls on an
 * interval until a stop event is set. An HTTP double serves the manifest, either as one fixed
 * reply or computed per request, and records the requests so the user agent and the number of
 * polls can be checked.
 */
#include "online/updater.h"

#include "support/http_double.h"
#include "support/sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tulvex::online::updater {
namespace {

using testing::HttpDouble;
using testing::Reply;

TEST(UpdaterVersion, ParsesDottedText) {
  const struct {
    const char* text;
    std::vector<long long> parts;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v2.0-beta", {2, 0}},
      {"1..4", {1, 0, 4}},
      {"  0.3.79 ", {0, 3, 79}},
      {"", {0}},
      {"x", {0}},
  };
  // Text after the first non-numeric part is dropped, surrounding spaces are ignored, an empty
  // part reads as 0, and text with no number gives {0}.
  for (const auto& c : cases)
    EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
  // Versions compare part by part as numbers: a longer version sharing the same prefix is newer,
  // and 7 is less than 79 although "7" is a prefix of "79".
  EXPECT_LT(parse_version("0.3.79"), parse_version("0.3.79.1"));
  EXPECT_LT(parse_version("0.3.7"), parse_version("0.3.79"));
}

Options options_for(const HttpDouble& host) {
  Options o;
  o.manifest_url = host.url() + "/updates/manifest.json";
  // Sent back as the User-Agent tulvex/0.3.79 and compared with each manifest's version.
  o.version = "0.3.79";
  o.timeout_s = 5;
  return o;
}

TEST(UpdaterCheck, AnswersFromTheManifest) {
  HttpDouble host;
  // "available" needs a newer version and an entry for this platform that carries a url; a numeric
  // version such as 0.4 is taken as its text, and a manifest that is not a JSON object is an
  // error.
  const struct {
    const char* manifest;
    const char* status;
    const char* version;
  } cases[] = {
      {R"({"version":"0.3.79","win":{"url":"u"},"mac":{"url":"u"}})", "current", nullptr},
      {R"({"version":"0.3.80","win":{"url":"u"},"mac":{"url":"u"}})", "available", "0.3.80"},
      {R"({"version":"0.3.79.1","win":{"url":"u"},"mac":{"url":"u"}})", "available", "0.3.79.1"},
      {R"({"version":"0.3.7","win":{"url":"u"},"mac":{"url":"u"}})", "current", nullptr},
      {R"({"version":0.4,"win":{"url":"u"},"mac":{"url":"u"}})", "available", "0.4"},
      {R"({"version":"0.4.0"})", "current", nullptr},  // nothing for this platform
      {R"({"version":"0.4.0","win":{"sha256":"x"},"mac":{"sha256":"x"}})", "current", nullptr},
      {R"({"version":"","win":{"url":"u"},"mac":{"url":"u"}})", "current", nullptr},
      {R"({"version":"0.4.0","win":"oops","mac":7})", "current", nullptr},
      {R"(not json)", "error", nullptr},
      {R"([1,2])", "error", nullptr},
  };
  for (const auto& c : cases) {
    host.answer_all(Reply{200, c.manifest});
    const Status s = check_update_status(options_for(host));
    EXPECT_EQ(s.status, c.status) << c.manifest;
    EXPECT_EQ(s.version.value_or("(none)"), c.version ? c.version : "(none)") << c.manifest;
  }
  const auto received = host.received("/updates/manifest.json");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].header("User-Agent"), "tulvex/0.3.79");
}

TEST(UpdaterCheck, TheReleaseRecordCarriesUrlChecksumAndNotes) {
  HttpDouble host;
  host.answer_all(Reply{200, R"({"version":"1.0","notes":"new things",
      "win":{"url":"https://x/win.exe","sha256":"ab"},"mac":{"url":"https://x/mac.dmg"}})"});
  const auto release = check_for_update(options_for(host));
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.0");
  EXPECT_EQ(release->notes, "new things");
  // Only the Windows entry carries a checksum, so url and sha256 are checked on that platform
  // alone.
  if (platform_key() == "win") {
    EXPECT_EQ(release->url, "https://x/win.exe");
    EXPECT_EQ(release->sha256, "ab");
  }
}

TEST(UpdaterCheck, FailuresReportError) {
  HttpDouble host;
  Options o = options_for(host);
  host.answer_all(Reply{500, R"({"error":"down"})"});
  EXPECT_EQ(check_update_status(o).status, "error");
  host.answer_all(Reply{200, R"({"version":"9"})", 0, true});  // cut short
  EXPECT_EQ(check_update_status(o).status, "error");
  // A reply delayed 3 seconds against a 0.5 second time-out must fail well before that reply would
  // have arrived.
  host.answer_all(Reply{200, R"({"version":"9","win":{"url":"u"}})", 3.0});
  o.timeout_s = 0.5;  // slower than the time-out
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check_update_status(o).status, "error");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  host.stop();  // refused
  EXPECT_EQ(check_update_status(options_for(host)).status, "error");
  EXPECT_FALSE(check_for_update(options_for(host)));
}

TEST(UpdaterWatch, AnnouncesEachNewVersionOnceAndStops) {
  HttpDouble host;
  // Atomic because the double's handler reads it on the double's own thread while the test changes
  // it.
  std::atomic<int> version{80};
  host.fallback([&](const testing::Received&) {
    const std::string v = "0.3." + std::to_string(version.load());
    return Reply{200, R"({"version":")" + v + R"(","win":{"url":"u"},"mac":{"url":"u"}})"};
  });
  Options o = options_for(host);
  o.first_delay_s = 0.01;
  o.interval_s = 0.05;
  std::mutex mu;
  std::vector<std::string> announced;
  platform::StopEvent stop;
  std::thread watcher([&] {
    watch_for_updates(
        o,
        [&](const std::string& v) {
          std::lock_guard lock(mu);
          announced.push_back(v);
          // The throw checks that a failing callback does not end the watch: later polls still run
          // and announce 0.3.81.
          throw std::runtime_error("the callback's failure is ignored");
        },
        &stop);
  });
  // Three polls of 0.3.80 must give a single announcement; after the switch, three more polls must
  // give just one for 0.3.81.
  ASSERT_TRUE(testing::eventually([&] { return host.count("/updates/manifest.json") >= 3; }));
  version = 81;
  const size_t seen = host.count("/updates/manifest.json");
  ASSERT_TRUE(
      testing::eventually([&] { return host.count("/updates/manifest.json") >= seen + 3; }));
  stop.set();
  watcher.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(announced, (std::vector<std::string>{"0.3.80", "0.3.81"}));
}

TEST(UpdaterWatch, StopDuringTheFirstDelayEndsAtOnce) {
  Options o;
  o.manifest_url = "http://127.0.0.1:9/none";
  o.version = "1";
  platform::StopEvent stop;
  // Set before the call, so the watcher must return within the bound checked below instead of
  // waiting out its first delay.
  stop.set();
  const auto started = std::chrono::steady_clock::now();
  watch_for_updates(
      o, [](const std::string&) {}, &stop);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tulvex::online::updater
