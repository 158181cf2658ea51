/*
 * Tests the Service that loads a DJ library into a Brain and serves it over HTTP on loopback, and
 * also the `serve` command run as a child process. Every test here first makes a ServiceScratch,
 * which gives it its own settings, home folder and free port. The get and status_json helpers read
 * the port from those settings, so they only work once the scratch exists. The cases cover
 * refusing a second copy, the status JSON, booting without a library, switches and reloads that
 * keep the night's state, switches racing with requests, and a clean Ctrl-C stop.
 */
#include "service/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "platform/text_path.h"
#include "service/config.h"
#include "service/service_support.h"

using namespace tulvex::service;
using tulvex::testing::eventually;
using tulvex::testing::SeratoLibraryFixture;
using tulvex::testing::ServiceScratch;
using tulvex::trackmodel::LocalId;

namespace {

// When a request gets no response at all, every field keeps its default: status 0 and an empty
// body and type.
struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

// Each call makes a new client on the port ServiceScratch chose, so it reaches whichever service
// or child holds that port. A failed request answers the default Answer instead of throwing, so
// status 0 shows up in the assertions.
Answer get(const std::string& path) {
  httplib::Client client("127.0.0.1", config::settings().port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get(path.c_str());
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// When nothing answers, the body is empty and parse throws, which fails the calling test.
nlohmann::json status_json() {
  return nlohmann::json::parse(get("/api/status").body);
}

}  // namespace

// Both copies point at the same library. The second start must throw AlreadyRunning with the tray
// message and leave its brain empty.
TEST(Service, ASecondCopyIsRefused) {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  Service first;
  ASSERT_TRUE(first.start(lib.path.string()));
  Service second;
  try {
    second.start(lib.path.string());
    FAIL() << "a second copy started";
  } catch (const AlreadyRunning& e) {
    EXPECT_STREQ(e.what(), "Tulvex is already running - it's in your menu bar / system tray.");
  }
  EXPECT_FALSE(second.brain());
}

TEST(Service, ServesTheStatusOfTheLoadedLibrary) {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  // start(std::nullopt) takes the Serato path saved here in the configuration.
  config::update_config("library_paths", {{"serato", lib.path.string()}});
  Service service;
  auto brain = service.start(std::nullopt);  // the saved path
  ASSERT_TRUE(brain);
  EXPECT_EQ(brain->library_kind(), "serato");
  // A hand-picked track counts as played tonight (played_tonight 1), but live stays false.
  brain->set_current(LocalId(lib.ids[2]), "manual");
  const auto answer = get("/api/status");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.type, "application/json");
  const auto j = nlohmann::json::parse(answer.body);
  EXPECT_EQ(j["library_kind"], "serato");
  // 16 is the fixture's default track count, and the one curated crate is its "Warm Up" crate of
  // the first six tracks.
  EXPECT_EQ(j["tracks"], 16);
  EXPECT_EQ(j["played_tonight"], 1);
  EXPECT_EQ(j["live"], false);  // picked by hand
  EXPECT_EQ(j["current"]["title"], "Title 2");
  EXPECT_EQ(j["curated_crates"], 1);
  EXPECT_EQ(j["machine_id"], "test-machine");
  EXPECT_EQ(j["library_paths"]["serato"], lib.path.string());
  EXPECT_EQ(j["overlay_url"], "http://localhost:" + std::to_string(service.port()) + "/overlay");
  EXPECT_EQ(get("/no/such/page").status, 404);
}

// A library that is not there is no failed kind; a kind that fails to load is. Either way the
// server answers and the status says why.
TEST(Service, BootWithoutALibraryKeepsServing) {
  // A missing library is expected in both cases, so failed_kind is null for each; only a kind that
  // fails to load would set it.
  const struct {
    std::string kind;
    std::string error;
    nlohmann::json failed_kind;
  } cases[] = {
      {"serato",
       "No Serato library found. Pass the path to master.sqlite explicitly if your install is "
       "somewhere unusual.",
       nullptr},
      {"djay", "no djay Pro library found under ~/Music/djay", nullptr},
  };
  for (const auto& c : cases) {
    ServiceScratch scratch;
    // No library exists under the fresh scratch home, so start answers an empty brain and leaves
    // the reason in boot_state.
    config::settings().library_kind = c.kind;
    Service service;
    EXPECT_FALSE(service.start(std::nullopt));
    EXPECT_EQ(service.boot_state().error, c.error);
    const auto j = status_json();
    EXPECT_EQ(j["no_library"], true);
    EXPECT_EQ(j["boot_error"], c.error);
    EXPECT_EQ(j["boot_failed_kind"], c.failed_kind);
    EXPECT_TRUE(j["library_kind"].is_null());
    EXPECT_EQ(j["available_kinds"], (nlohmann::json{"engine", "prolink"}));
    const auto other = get("/api/state");
    // While no library is loaded, other API routes answer 503 with a hint to browse for one.
    EXPECT_EQ(other.status, 503);
    EXPECT_EQ(other.body,
              "tulvex hasn't found a DJ library yet -- open /status and browse for one");
  }
}

TEST(Service, ASavedPathThatIsGoneIsABootErrorWithoutAFailedKind) {
  ServiceScratch scratch;
  // Nothing ever creates this folder, so the saved path is missing from the start.
  const std::string gone = (scratch.dir.path() / "gone" / "master.sqlite").string();
  config::update_config("library_kind", "serato");
  config::update_config("library_paths", {{"serato", gone}});
  Service service;
  EXPECT_FALSE(service.start(std::nullopt));
  EXPECT_EQ(service.boot_state().error, "No such file: " + gone);
  // A missing file is a boot error, not a failure of the serato kind.
  EXPECT_FALSE(service.boot_state().failed_kind);
}

TEST(Service, AFailedSwitchLeavesTheOldBrainServing) {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  Service service;
  auto brain = service.start(lib.path.string());
  ASSERT_TRUE(brain);
  EXPECT_THROW(service.switch_library("serato", (scratch.dir.path() / "nope.sqlite").string()),
               std::exception);
  // Neither the missing file nor the rekordbox kind loads; each switch throws before the old brain
  // is touched.
  EXPECT_THROW(service.switch_library("rekordbox", std::nullopt), std::exception);
  EXPECT_EQ(service.brain(), brain);
  EXPECT_FALSE(brain->stopped());
  EXPECT_EQ(status_json()["library_kind"], "serato");

  // A switch that works replaces the Brain and stops the old one.
  auto engine = service.switch_library("engine", std::nullopt);
  EXPECT_EQ(service.brain(), engine);
  EXPECT_TRUE(brain->stopped());
  EXPECT_EQ(status_json()["library_kind"], "engine");
}

TEST(Service, ReloadKeepsTheNight) {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  Service service;
  auto old = service.start(lib.path.string());
  ASSERT_TRUE(old);
  old->set_current(LocalId(lib.ids[0]), "manual");
  old->set_current(LocalId(lib.ids[1]), "manual");
  // Three picks make the night: two by hand and the last from serato on deck 2. The reload must
  // carry the source and deck over.
  old->set_current(LocalId(lib.ids[2]), "serato", "2");
  old->set_deck_entry("2", make_live_entry(tulvex::trackmodel::NowPlayingEntry{
                               .display = "Artist 2 - Title 2", .artist = "Artist 2"}));
  // A track added to the library meanwhile shows up after the reload.
  lib.f->asset({.artist = "New", .title = "Arrival", .location_id = 1});

  auto fresh = service.reload_library();
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(old->stopped());
  EXPECT_EQ(fresh->library().all_tracks().size(), 17u);
  EXPECT_EQ(fresh->current_id(), LocalId(lib.ids[2]));
  EXPECT_EQ(fresh->source(), "serato");
  EXPECT_EQ(fresh->deck(), "2");
  EXPECT_EQ(fresh->counters(), old->counters());
  EXPECT_EQ(fresh->decks().count("2"), 1u);
  const auto snap = fresh->snapshot();
  // The three tracks set current count as played, so none of the five suggestions may be one of
  // them.
  EXPECT_EQ(snap["played"], 3);
  EXPECT_EQ(snap["suggestions"].size(), 5u);
  for (const auto& s : snap["suggestions"])
    for (int i : {0, 1, 2})
      EXPECT_NE(s["id"], lib.ids[i]);  // earlier tracks of the night stay played
  EXPECT_NE(fresh->recent_log().back().find("library reloaded: 17 tracks"), std::string::npos);
}

TEST(Service, ReloadWithoutALibraryFails) {
  ServiceScratch scratch;
  // The kind is set but no library exists, so start fails and leaves nothing to reload.
  config::settings().library_kind = "serato";
  Service service;
  service.start(std::nullopt);
  try {
    service.reload_library();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no library loaded yet");
  }
}

// Suggestions keep computing on the Brain a request took while switches replace it.
TEST(Service, SwitchWhileSuggestionsCompute) {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  Service service;
  ASSERT_TRUE(service.start(lib.path.string()));
  std::atomic<bool> done{false};
  // Each pass takes whatever brain is current and works on it. i % 16 stays within the fixture's
  // 16 ids.
  std::thread requests([&] {
    for (int i = 0; !done; ++i) {
      auto brain = service.brain();
      brain->set_current(LocalId(lib.ids[i % 16]), "manual");
      brain->snapshot();
    }
  });
  // Three switches and a reload replace the brain while the thread still uses earlier ones.
  for (int i = 0; i < 3; ++i)
    service.switch_library("serato", lib.path.string());
  service.reload_library();
  // done is set only after every replacement, so the thread overlaps all of them; join comes
  // before the final check.
  done = true;
  requests.join();
  EXPECT_FALSE(service.brain()->stopped());
}

// `tulvex serve` on a fixture library prints its addresses, serves, and stops cleanly on
// Ctrl-C.
TEST(Headless, ServeStopsCleanlyOnInterrupt) {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  // The child gets the scratch port through TULVEX_PORT, so status_json in this process reaches
  // it. TULVEX_HOST_URL is passed empty.
  const int port = config::settings().port;
  tulvex::testing::TulvexProcess serve(
      {"serve", tulvex::platform::path_text(lib.path)},
      tulvex::testing::child_environment(
          scratch.dir.path(), {"TULVEX_PORT=" + std::to_string(port), "TULVEX_HOST_URL="}));
  // Up to 120 seconds for the banner, which ends with this line, to appear.
  EXPECT_TRUE(serve.read_until("ctrl-c to stop\n\n", 120));
  const std::string& text = serve.output();
  EXPECT_NE(text.find("\n  On this computer:  http://localhost:" + std::to_string(port) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  On your phone: http://"), std::string::npos);
  EXPECT_NE(text.find("\n  OBS browser source: http://localhost:" + std::to_string(port) +
                      "/overlay\n\n  (same wifi. add to home screen for full-screen.)\n"),
            std::string::npos);
  EXPECT_EQ(status_json()["tracks"], 16);

  // text is a reference to the process's output, so after the interrupt reads the rest it also
  // holds the closing "stopped" line checked below.
  EXPECT_EQ(serve.interrupt_and_wait(), 0) << text;
  EXPECT_NE(text.find("\nstopped\n"), std::string::npos) << text;
}
