/*
 * Tests the HTTP layer of the service in two ways. The guard helpers and the QR drawing are called
 * directly. The `Api` fixture starts a real `Service` on a Serato fixture library and talks to it
 * over loopback with an httplib client on the configured port. Most tests read `service.brain()`
 * after a request and compare it with the brain `SetUp` got: the same pointer means a choice was
 * only saved, and a new one means the library was switched or reloaded. The last two tests start a
 * `Service` with no library and with a page file removed.
 */
#include "service/http_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/net.h"
#include "platform/qr.h"
#include "service/config.h"
#include "service/http_guard.h"
#include "service/server.h"
#include "service/service_support.h"

using namespace tulvex::service;
using tulvex::testing::SeratoLibraryFixture;
using tulvex::testing::ServiceScratch;
using njson = nlohmann::json;

// Every case is checked against the machine name "dj-laptop.example.net". An empty Host, loopback
// names and addresses, address literals, the bare machine name, its ".local" form and its full
// name in any case all pass. Other names fail, even those that start with the machine name or
// "localhost" as a label.
TEST(HttpGuard, HostHeader) {
  const struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"LOCALHOST:7777", true},
      {"127.0.0.1:7777", true},
      {"192.168.1.20:7777", true},
      {"[::1]:7777", true},
      {"[fe80::1]", true},
      {"dj-laptop", true},
      {"dj-laptop.local:7777", true},
      {"DJ-Laptop.example.net", true},
      {"evil.example", false},
      {"evil.example:7777", false},
      {"dj-laptop.evil.example", false},
      {"localhost.evil.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http_guard::host_ok(c.host, "dj-laptop.example.net"), c.ok) << c.host;
}

// The Origin's host and port must equal the Host, ignoring case. An empty Origin passes, while
// another port or the literal "null" fails. Only IPv4 and IPv6 loopback peers count as this
// computer, and only some paths, such as quit, are kept to it.
TEST(HttpGuard, OriginAndPeer) {
  EXPECT_TRUE(http_guard::origin_ok("", "localhost:7777"));
  EXPECT_TRUE(http_guard::origin_ok("http://LocalHost:7777", "localhost:7777"));
  EXPECT_FALSE(http_guard::origin_ok("http://localhost:8080", "localhost:7777"));
  EXPECT_FALSE(http_guard::origin_ok("https://evil.example", "localhost:7777"));
  EXPECT_FALSE(http_guard::origin_ok("null", "localhost:7777"));
  EXPECT_TRUE(http_guard::from_this_computer("127.0.0.1"));
  EXPECT_TRUE(http_guard::from_this_computer("::1"));
  EXPECT_FALSE(http_guard::from_this_computer("192.168.1.20"));
  EXPECT_TRUE(http_guard::loopback_only("/api/quit"));
  EXPECT_FALSE(http_guard::loopback_only("/api/pick"));
}

TEST(Qr, SvgWithTenUnitModulesAndAQuietZone) {
  const auto svg = tulvex::platform::qr_svg("http://192.168.1.20:7777");
  // `qr_svg` gives an optional, so the assertion comes before any dereference.
  ASSERT_TRUE(svg);
  // A version 2 code (25 modules) plus two modules each side: 29 modules of 10 units.
  EXPECT_NE(svg->find("viewBox=\"0 0 290 290\""), std::string::npos) << *svg;
  // The finder pattern's top-left corner sits inside the quiet zone's edge.
  EXPECT_NE(svg->find("M20 20h70v10h-70z"), std::string::npos);
}

namespace {

// Members are built in declaration order, and that order matters: `lib` puts its folder inside
// `scratch`, and `client` reads the port from the settings before `SetUp` starts the service.
struct Api : ::testing::Test {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  Service service;
  // Holds the brain from the first start. Later tests compare it with `service.brain()` to tell a
  // switch or reload apart from a saved choice.
  std::shared_ptr<Brain> brain;
  httplib::Client client{"127.0.0.1", tulvex::service::config::settings().port};
  void SetUp() override {
    brain = service.start(lib.path.string());
    ASSERT_TRUE(brain);
  }
  // Extra headers let a test forge Host or Origin, and `post` always sends a JSON content type.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    return client.Get(path.c_str(), headers);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {}) {
    return client.Post(path.c_str(), headers, body, "application/json");
  }
  // If no response arrives, this records a failure and returns a null json, so the checks that
  // follow fail without stopping the test.
  njson post_json(const std::string& path, const njson& body) {
    auto res = post(path, body.dump());
    EXPECT_TRUE(res);
    return res ? njson::parse(res->body) : njson();
  }
};

}  // namespace

// Every route must give its status, its exact content type, "no-store" caching and a body
// fragment. With nothing picked yet, the tempo has a null bpm and no peers, and both text feeds
// are empty.
TEST_F(Api, PagesAndPlainAnswers) {
  const struct {
    const char* path;
    int status;
    const char* type;
    const char* body_has;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "phone"},
      {"/status", 200, "text/html; charset=utf-8", "status"},
      {"/overlay", 200, "text/html; charset=utf-8", "<p class=\"slide\">overlay slide</p>"},
      {"/overlay/deck", 200, "text/html; charset=utf-8", "deck __TULVEX_ANIM__"},
      {"/overlay/tempo", 200, "text/html; charset=utf-8", "tempo"},
      {"/api/qr.svg", 200, "image/svg+xml", "<svg"},
      {"/api/tempo", 200, "application/json", "{\"bpm\":null,\"peers\":0}"},
      {"/tempo.txt", 200, "text/plain; charset=utf-8", ""},
      {"/nowplaying.txt", 200, "text/plain; charset=utf-8", ""},
      {"/api/nowplaying", 200, "application/json", "{\"playing\":false}"},
      {"/no/such/page", 404, "text/plain", "not found"},
  };
  for (const auto& c : cases) {
    auto res = get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.path;
    EXPECT_NE(res->body.find(c.body_has), std::string::npos) << c.path << ": " << res->body;
  }
  // A method with no route on a known path gets 501, which is not the 404 an unknown path gets.
  auto put = client.Put("/api/state", "{}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 501);
}

TEST_F(Api, TheGuards) {
  // A page of another site that points its own name at this computer.
  auto res = get("/api/state", {{"Host", "evil.example:7777"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "forbidden");
  // The same request with a loopback Host passes, so the 403 above comes from the Host and not
  // from the path.
  EXPECT_EQ(get("/api/state", {{"Host", "[::1]:7777"}})->status, 200);

  // A cross-site post, and the same post without an Origin.
  res = post("/api/reset", "{}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(res->status, 403);
  // With no Origin header, `origin_ok("")` holds and the post goes through.
  EXPECT_EQ(post("/api/reset", "{}")->status, 200);

  // Bodies: a list is refused, an empty body is an empty object.
  res = post("/api/controls", "[1, 2]");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(njson::parse(res->body), (njson{{"ok", false}, {"error", "bad request"}}));
  EXPECT_EQ(post("/api/controls", "{not json")->status, 400);
  // An empty body counts as an empty object, so the controls come back with `lean` at its default
  // of 0.
  res = post("/api/controls", "");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(njson::parse(res->body)["controls"]["lean"], 0);

  // Crate trust: at most 5000 entries, each true, false or null.
  njson many = njson::object();
  // 5001 entries, one over the limit.
  for (int i = 0; i < 5001; ++i)
    many["crate " + std::to_string(i)] = true;
  EXPECT_EQ(post("/api/crate_trust", njson{{"choices", many}}.dump())->status, 400);
  // The number 1 is not true, false or null, and an array is not the object of choices, so both
  // are refused.
  EXPECT_EQ(post("/api/crate_trust", njson{{"choices", {{"Warm Up", 1}}}}.dump())->status, 400);
  EXPECT_EQ(post("/api/crate_trust", njson{{"choices", njson::array()}}.dump())->status, 400);
}

// Actions kept to this computer refuse a phone. The service listens on every interface, so the
// machine's own network address stands in for a phone when it has one besides loopback.
TEST_F(Api, ComputerOnlyActionsRefuseOtherDevices) {
  const std::string lan = tulvex::platform::lan_ip();
  if (lan == "127.0.0.1") GTEST_SKIP() << "no network address besides loopback";
  httplib::Client phone(lan, tulvex::service::config::settings().port);
  // Binding the client to the LAN address makes the server see that address as the peer, so
  // `from_this_computer` is false.
  phone.set_interface(lan.c_str());
  auto res = phone.Post("/api/quit", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(njson::parse(res->body),
            (njson{{"ok", false}, {"error", "Only from the computer Tulvex is running on."}}));
  // Refused before the body is read: a huge body announced costs nothing.
  httplib::Headers huge = {{"Content-Length", "100000000"}};
  // The Content-Length promises 100 MB but no body follows. The 403 can only arrive because the
  // peer is checked before any body is read.
  auto big = phone.Post("/api/reload_library", huge, "", "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 403);
  // Everyday actions are open to the phone.
  EXPECT_EQ(phone.Post("/api/reset", "{}", "application/json")->status, 200);
  // The status carries the recent log (folders, errors) to this computer only.
  auto status = phone.Get("/api/status");
  ASSERT_TRUE(status);
  // The same status request from loopback, below, does carry `recent_log`.
  EXPECT_FALSE(njson::parse(status->body).contains("recent_log"));
  EXPECT_TRUE(njson::parse(get("/api/status")->body).contains("recent_log"));
  // From this computer the quit action answers (there is no quit hook in the headless service).
  EXPECT_EQ(post_json("/api/quit", njson::object()),
            (njson{{"ok", false}, {"error", "quit from the menu bar or tray"}}));
}

TEST_F(Api, PickRateControlsAndSearch) {
  // The id is sent as text and still resolves. A manual pick sets `source` to "manual" and yields
  // five suggestions.
  auto snap = post_json("/api/pick", {{"id", std::to_string(lib.ids[3])}});  // text id
  EXPECT_EQ(snap["current"]["title"], "Title 3");
  EXPECT_EQ(snap["source"], "manual");
  ASSERT_EQ(snap["suggestions"].size(), 5u);
  const njson first = snap["suggestions"][0]["id"];
  // The rating appears on the suggestion in the returned snapshot.
  snap = post_json("/api/rate", {{"id", first}, {"verdict", "yes"}});
  EXPECT_EQ(snap["suggestions"][0]["rating"], "yes");
  snap = post_json("/api/controls", {{"lean", 2}, {"lift", true}, {"crate", "Warm Up"}});
  EXPECT_EQ(snap["controls"]["lean"], 2);
  EXPECT_EQ(snap["controls"]["lift"], true);
  EXPECT_EQ(snap["controls"]["crate"], "Warm Up");
  // An unknown numeric id leaves the current track as it was.
  snap = post_json("/api/pick", {{"id", 999999}});  // unknown: nothing changes
  EXPECT_EQ(snap["current"]["title"], "Title 3");

  const struct {
    const char* q;
    size_t count;
  } searches[] = {{"t", 0}, {"%20%20TITLE%201", 7}, {"artist%2012%20title", 1}, {"title", 16}};
  for (const auto& s : searches) {
    auto res = get(std::string("/api/search?q=") + s.q);
    ASSERT_TRUE(res);
    const auto list = njson::parse(res->body);
    EXPECT_EQ(list.size(), s.count) << s.q;
  }

  // After a manual pick, the now-playing feeds report that track, and the text feed gives "Artist
  // - Title".
  auto air = njson::parse(get("/api/nowplaying")->body);
  EXPECT_EQ(air["playing"], true);
  EXPECT_EQ(air["title"], "Title 3");
  EXPECT_EQ(get("/nowplaying.txt")->body, "Artist 3 - Title 3");
  const auto crates = njson::parse(get("/api/crates")->body);
  EXPECT_EQ(crates["ok"], true);
  EXPECT_EQ(crates["crates"][0]["name"], "Warm Up");
  // A Serato library reports no decks and a null link.
  EXPECT_EQ(njson::parse(get("/api/decks")->body),
            (njson{{"decks", njson::object()}, {"link", nullptr}}));
}

TEST_F(Api, LibraryKindAndPath) {
  EXPECT_EQ(post_json("/api/library_kind", {{"kind", "winamp"}}),
            (njson{{"ok", false}, {"error", "unknown library kind"}}));
  // The scratch machine has no djay library, so this kind is refused with a reason.
  EXPECT_EQ(post_json("/api/library_kind", {{"kind", "djay"}}),
            (njson{{"ok", false}, {"error", "no djay library found on this machine"}}));
  // The kind already loaded: saved, not rebuilt.
  EXPECT_EQ(post_json("/api/library_kind", {{"kind", "serato"}}),
            (njson{{"ok", true}, {"kind", "serato"}, {"switched", false}}));
  // The brain is unchanged, which confirms that nothing was rebuilt.
  EXPECT_EQ(service.brain(), brain);
  EXPECT_EQ(tulvex::service::config::load_config()["library_kind"], "serato");

  const std::string folder = (scratch.dir.path() / "serato").string();
  const struct {
    const char* kind;
    std::string path;
    njson answer;
  } paths[] = {
      {"serato", folder, {{"ok", false}, {"error", "pick the library file itself, not a folder"}}},
      {"serato", folder + "/nothing.sqlite", {{"ok", false}, {"error", "that path doesn't exist"}}},
      {"engine", folder, {{"ok", true}, {"kind", "engine"}, {"switched", false}}},
      {"bogus", folder, {{"ok", false}, {"error", "unknown library kind"}}},
  };
  for (const auto& p : paths)
    EXPECT_EQ(post_json("/api/library_path", {{"kind", p.kind}, {"path", p.path}}), p.answer)
        << p.kind << " " << p.path;
  EXPECT_EQ(tulvex::service::config::saved_library_path("engine"), folder);

  // Clearing the engine path, then choosing Engine DJ, switches.
  post_json("/api/library_path", {{"kind", "engine"}, {"path", ""}});
  EXPECT_FALSE(tulvex::service::config::saved_library_path("engine"));
  EXPECT_EQ(post_json("/api/library_kind", {{"kind", "engine"}}),
            (njson{{"ok", true}, {"kind", "engine"}, {"switched", true}}));
  EXPECT_EQ(service.brain()->library_kind(), "engine");
  // Switching stops the old brain.
  EXPECT_TRUE(brain->stopped());
}

TEST_F(Api, ReloadCrateTrustAndDeleteSession) {
  post_json("/api/pick", {{"id", lib.ids[1]}});
  // With `reset` set, the crate choice rebuilds the brain but keeps the track that was picked.
  auto answer = post_json("/api/crate_trust", {{"choices", {{"Warm Up", false}}}, {"reset", true}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["crates"][0]["choice"], false);
  EXPECT_EQ(answer["crates"][0]["trusted"], false);
  EXPECT_NE(service.brain(), brain);  // reloaded
  EXPECT_EQ(service.brain()->current_id(), tulvex::trackmodel::LocalId(lib.ids[1]));
  EXPECT_EQ(tulvex::service::config::crate_choices("serato"),
            (std::map<std::string, bool>{{"Warm Up", false}}));

  answer = post_json("/api/reload_library", njson::object());
  // A reload answers with the track count of the fixture library, which is 16.
  EXPECT_EQ(answer, (njson{{"ok", true}, {"tracks", 16}}));
  // Times go out as whole seconds.
  EXPECT_TRUE(njson::parse(get("/api/status")->body)["session"]["since"].is_number_integer());
  answer = post_json("/api/delete_session", njson::object());
  EXPECT_EQ(answer["ok"], true);
  // After the one pick at the start of this test, the answer counts 1.
  EXPECT_EQ(answer["tracks"], 1);
  EXPECT_TRUE(answer["since"].is_number_integer()) << answer;
}

// A library path that can't be saved is an error, and the library that was loaded stays.
TEST_F(Api, ALibraryPathThatCannotBeSavedIsNotASwitch) {
  SeratoLibraryFixture other{scratch.dir.path() / "other", 4};
  std::ofstream(scratch.dir.path() / "a-file") << "x";
  // The config path sits under a regular file, so its folder can't be created and saving fails.
  tulvex::service::config::settings().config_path = scratch.dir.path() / "a-file" / "config.json";
  const njson answer =
      post_json("/api/library_path", {{"kind", "serato"}, {"path", other.path.string()}});
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["error"].get<std::string>().rfind("couldn't save the library path: ", 0), 0u)
      << answer;
  // The loaded library stays, still with its 16 tracks.
  EXPECT_EQ(service.brain(), brain);
  EXPECT_EQ(service.brain()->library().all_tracks().size(), 16u);
}

TEST(ApiWithoutLibrary, OnlyTheStatusAndTheLibraryChoiceAnswer) {
  ServiceScratch scratch;
  tulvex::service::config::settings().library_kind = "serato";
  Service service;
  // With the kind set to Serato and no library path, `start` gives no brain but the server still
  // answers.
  ASSERT_FALSE(service.start(std::nullopt));
  httplib::Client client("127.0.0.1", tulvex::service::config::settings().port);
  // Library pages answer 503 with a hint to open /status. The status page, the QR code and
  // `/api/status` still work.
  for (const char* path : {"/", "/api/state", "/overlay"}) {
    auto res = client.Get(path);
    EXPECT_EQ(res->status, 503) << path;
    EXPECT_EQ(res->body, "tulvex hasn't found a DJ library yet -- open /status and browse for one");
  }
  EXPECT_EQ(client.Get("/status")->status, 200);
  EXPECT_EQ(client.Get("/api/qr.svg")->status, 200);
  EXPECT_EQ(client.Post("/api/pick", "{}", "application/json")->status, 503);
  const auto status = njson::parse(client.Get("/api/status")->body);
  EXPECT_EQ(status["no_library"], true);
  EXPECT_EQ(status["version"], tulvex::service::program_version());
  // Choosing Engine DJ, always available, loads a library and clears the boot error.
  auto res = client.Post("/api/library_kind", R"({"kind": "engine"})", "application/json");
  EXPECT_EQ(njson::parse(res->body), (njson{{"ok", true}, {"kind", "engine"}, {"switched", true}}));
  EXPECT_EQ(njson::parse(client.Get("/api/status")->body)["library_kind"], "engine");
  EXPECT_FALSE(service.boot_state().error);
}

TEST(ApiPages, AMissingPageFileStopsTheStart) {
  ServiceScratch scratch;
  std::filesystem::remove(scratch.dir.path() / "ui" / "deck.html");
  Service service;
  // `FAIL()` runs only if `start` returns. The missing `deck.html` must make it throw a
  // `runtime_error` that names the file.
  try {
    service.start(std::nullopt);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("deck.html is missing"), std::string::npos) << e.what();
  }
}
