// The service's answers about the program around it: "/api/quit" and "/api/login_item", and
// their entries in the status, with and without a library loaded.
#include <httplib.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>

#include "service/server.h"
#include "service/service_support.h"

namespace tulvex::service {
namespace {

using njson = nlohmann::json;
using testing::eventually;

// Opens a fresh client to the loopback port for each call and posts the body as JSON text. A
// failed request yields a null json, and a body that is not JSON yields a discarded value instead
// of an exception, so either shows up as a failed comparison.
njson post(int port, const std::string& path, const njson& body) {
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Post(path, body.dump(), "application/json");
  return res ? njson::parse(res->body, nullptr, false) : njson();
}

// Stands in for the platform's login-item hooks with two flags the test can flip from its own
// thread. The lambdas capture this, so the object must stay alive until the service holding them
// is stopped.
struct LoginItemDouble {
  std::atomic<bool> enabled{false};
  std::atomic<bool> fail{false};
  ShellHooks hooks(std::function<void()> quit) {
    return {.quit = std::move(quit),
            .login_item_supported = [] { return true; },
            .login_item_enabled = [this] { return enabled.load(); },
            .set_login_item =
                [this](bool on) {
                  // Throws before touching enabled, so a failing set keeps the old value, and the
                  // exception text is what the service returns as its error.
                  if (fail) throw std::runtime_error("the autostart folder is read-only");
                  enabled = on;
                }};
  }
};

// With no hooks set, the status reports an empty quit label and an unsupported, disabled login
// item, and both endpoints answer ok false.
TEST(ShellHooks, WithoutHooksQuitRefusesAndLoginItemIsUnsupported) {
  testing::ServiceScratch scratch;
  testing::SeratoLibraryFixture lib(scratch.dir.path() / "_Serato_");
  Service service;
  service.start(lib.path.string());
  const int port = service.port();
  const njson status = testing::get_json(port, "/api/status");
  EXPECT_EQ(status["quit"], "");
  EXPECT_EQ(status["login_item"], (njson{{"supported", false}, {"enabled", false}}));
  EXPECT_EQ(post(port, "/api/quit", njson::object()),
            (njson{{"ok", false}, {"error", "quit from the menu bar or tray"}}));
  EXPECT_EQ(post(port, "/api/login_item", {{"enabled", true}})["ok"], false);
  service.stop();
}

TEST(ShellHooks, QuitAndLoginItemWithAndWithoutALibrary) {
  // Runs the same checks once with a real library and once with a path to a file that does not
  // exist, which the status marks with no_library; the hooks must answer either way.
  for (const bool with_library : {true, false}) {
    testing::ServiceScratch scratch;
    // Set before start, so the status reports this label as the quit entry.
    config::settings().quit_label = "Quit Tulvex";
    testing::SeratoLibraryFixture lib(scratch.dir.path() / "_Serato_");
    Service service;
    LoginItemDouble login;
    std::atomic<int> quits{0};
    std::string quit_thread;
    std::mutex mu;
    // Records the name of the thread the quit hook runs on, under mu because it runs off the test
    // thread. The 16-byte buffer is the size pthread names fit in, terminator included.
    service.set_shell_hooks(login.hooks([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(mu);
      quit_thread = name;
      ++quits;
    }));
    service.start(with_library
                      ? std::optional<std::string>(lib.path.string())
                      : std::optional<std::string>((scratch.dir.path() / "none.sqlite").string()));
    const int port = service.port();
    njson status = testing::get_json(port, "/api/status");
    EXPECT_EQ(status.contains("no_library"), !with_library) << status.dump();
    EXPECT_EQ(status["quit"], "Quit Tulvex");
    EXPECT_EQ(status["login_item"], (njson{{"supported", true}, {"enabled", false}}));

    EXPECT_EQ(post(port, "/api/login_item", {{"enabled", true}}),
              (njson{{"ok", true}, {"supported", true}, {"enabled", true}}));
    EXPECT_EQ(testing::get_json(port, "/api/status")["login_item"]["enabled"], true);
    login.fail = true;
    EXPECT_EQ(post(port, "/api/login_item", {{"enabled", false}}),
              (njson{{"ok", false}, {"error", "the autostart folder is read-only"}}));
    EXPECT_TRUE(login.enabled);

    EXPECT_EQ(post(port, "/api/quit", njson::object()), (njson{{"ok", true}}));
    // The hook may run after the response has arrived, so the count is polled rather than read at
    // once.
    EXPECT_TRUE(eventually([&] { return quits == 1; }, 30));
    {
      std::lock_guard<std::mutex> lock(mu);
      // The hook ran on a thread named quit rather than on the test thread.
      EXPECT_EQ(quit_thread, "quit");
    }
    service.stop();
  }
}

}  // namespace
}  // namespace tulvex::service
