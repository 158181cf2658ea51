// The service with its online links, against loopback doubles of the host service and of a
// listener-request relay: library sync and its retries, verdicts and plays that wait while the
// host is away, host suggestions before the engine's, listener requests, set plans and their
// export, support reports.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "online/hostclient.h"
#include "online/remote.h"
#include "service/brain.h"
#include "service/config.h"
#include "service/server.h"
#include "service/service_support.h"
#include "support/http_double.h"

using namespace tulvex::service;
using tulvex::testing::eventually;
using tulvex::testing::HttpDouble;
using tulvex::testing::Received;
using tulvex::testing::Reply;
using tulvex::testing::SeratoLibraryFixture;
using tulvex::testing::ServiceScratch;
using tulvex::trackmodel::LocalId;
using ojson = nlohmann::ordered_json;

namespace {

// A distinctive string, so the tests can search answers, written files and sent bodies for it and
// prove it leaks nowhere; the only place it should appear is the X-Tulvex-Key header of requests
// to the host double.
constexpr const char* kAccountKey = "acct-key-never-shown-0042";
// The relay's key, checked the same way; it should appear only in the X-DJ-Key header of calls to
// the relay double.
constexpr const char* kRelayKey = "relay-key-never-shown-77";

// Parses a recorded request body as ordered JSON, so field order is kept when a test compares
// dumps; nlohmann throws on text that is not JSON, so use it only on routes whose bodies the
// service sends as JSON.
ojson body_of(const Received& r) {
  return ojson::parse(r.body);
}

// Each test gets a scratch home, a fixture library, loopback doubles for the host and the relay,
// and the service; `brain` stays null until start(), so a test changes settings and installs
// handlers on the doubles first.
struct OnlineService : ::testing::Test {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  HttpDouble host;
  HttpDouble relay;
  Service service;
  std::shared_ptr<Brain> brain;

  void SetUp() override {
    // Installed before any start, so the first sync attempt is already answered; a test that wants
    // the host away calls host.stop() before start().
    host.on("/api/sync_library", [](const Received&) { return Reply{200, R"({"tracks":16})"}; });
    auto& s = config::settings();
    s.host_url = host.url() + "/";
    s.host_secret = kAccountKey;
    // Eight pauses allow nine attempts in all (the first plus one per pause, as the give-up test
    // counts with two pauses giving three), about 2.4 s of retrying, long enough for a test to
    // bring the host back.
    s.sync_retry_s = {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3};
    // A 0.1 s relay poll lets the eventually() loops below see relay changes within a few tenths
    // of a second.
    s.remote_poll_seconds = 0.1;
    // For one second after a local open or close, the relay's "open" flag is not followed; the
    // requests test closes locally, checks it is still closed 300 ms later, then sees it reopen.
    s.local_open_hold_s = 1.0;
    // These records are process-wide and outlive each Service, so every test resets the
    // request-page state under its mutex; otherwise a list closed or cleared by an earlier test
    // would carry over.
    auto& records = process_records();
    std::lock_guard<std::mutex> lock(records.mu);
    records.requests_open = true;
    records.requests_cleared = false;
    records.requests_local_at.reset();
  }
  // TearDown runs before the members are destroyed, so the service's threads stop while the host
  // and relay doubles still exist to answer them.
  void TearDown() override { service.shutdown_threads(30); }

  // Keeps the brain for direct calls; the service's HTTP routes share it with the direct calls in
  // each test.
  void start() {
    brain = service.start(lib.path.string());
    ASSERT_TRUE(brain);
  }
  // The id the service sends the host for fixture track i; tests compare recorded bodies against
  // it instead of against a literal.
  std::string identity(size_t i) { return brain->track(LocalId(lib.ids[i]))->track_id(); }

  // A fresh client per call, returning the raw result so a test can check a refusal such as the
  // 400 for a malformed request id.
  httplib::Result post(const std::string& path, const ojson& body) {
    httplib::Client client("127.0.0.1", service.port());
    client.set_read_timeout(30);
    return client.Post(path.c_str(), body.dump(), "application/json");
  }
  // A transport failure or any status other than 200 gives null, so a following field check fails
  // instead of throwing.
  ojson post_json(const std::string& path, const ojson& body) {
    auto res = post(path, body);
    if (!res || res->status != 200) return nullptr;
    return ojson::parse(res->body);
  }
  nlohmann::json status() { return tulvex::testing::get_json(service.port(), "/api/status"); }
};

// The host is down at start: the sync fails and is reported, a verdict is kept on disk, and once
// the host returns the sync and the kept verdict both arrive.
TEST_F(OnlineService, LibrarySyncRetriesAndVerdictsGivenOfflineArriveWithIt) {
  host.stop();
  start();
  // Waits only for the first failed attempt; the retries go on in the background with the 0.3 s
  // pauses.
  ASSERT_TRUE(eventually([&] { return !brain->host_sync_error().empty(); }));
  EXPECT_FALSE(status()["host_sync_error"].get<std::string>().empty());
  // The host link still counts as enabled while its sync is failing.
  EXPECT_TRUE(status()["host"].get<bool>());
  brain->rate(LocalId(lib.ids[1]), "yes");  // the host is away: kept for later
  const auto outbox = scratch.dir.path() / ".tulvex" / "outbox.jsonl";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(outbox); }));

  // Every route besides the sync now answers with an empty object, so the verdicts and any other
  // posts succeed.
  host.fallback([](const Received& r) {
    if (r.path == "/api/sync_library") return Reply{200, R"({"tracks":16})"};
    return Reply{200, "{}"};
  });
  host.start();
  ASSERT_TRUE(eventually([&] { return brain->host_sync_error().empty(); }));
  ASSERT_TRUE(eventually([&] { return host.count("/api/rate") >= 2; }));
  const auto sync = host.received("/api/sync_library");
  // Exactly one sync arrived, because the attempts made while the double was stopped never reached
  // it.
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].header("X-Tulvex-Key"), kAccountKey);
  const ojson rows = body_of(sync[0])["tracks"];
  // Sixteen rows, one for each track in the fixture library, the same count the relay's catalogue
  // gets.
  EXPECT_EQ(rows.size(), 16u);
  EXPECT_EQ(body_of(sync[0])["machine_id"], "test-machine");
  // The kept verdict went out first, then every verdict once the sync worked.
  for (const auto& r : host.received("/api/rate"))
    EXPECT_EQ(body_of(r)["ratings"][0].dump(),
              ojson({{"track_id", identity(1)}, {"verdict", "yes"}}).dump());
  // The error clears to an empty string, not to a missing field.
  EXPECT_EQ(status()["host_sync_error"], "");
  // The key is in no answer and no file.
  EXPECT_EQ(status().dump().find(kAccountKey), std::string::npos);
  // The diagnostics route writes a file and answers its path; the file must name host_enabled and
  // never the key.
  const ojson diag = post_json("/api/diagnostics", ojson::object());
  std::ifstream in(diag["path"].get<std::string>());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("host_enabled"), std::string::npos);
  EXPECT_EQ(text.find(kAccountKey), std::string::npos);
}

// With two pauses there are three attempts; the 600 ms wait lies far past the last pause, so a
// fourth attempt would have shown up in the count.
TEST_F(OnlineService, LibrarySyncGivesUpAfterItsLastPause) {
  config::settings().sync_retry_s = {0.05, 0.05};
  host.answer_all(Reply{503, R"({"error":"maintenance"})"});
  start();
  ASSERT_TRUE(eventually([&] { return host.count("/api/sync_library") == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(host.count("/api/sync_library"), 3u);
  // The error text is built from the status and the body's "error" field: 503 and "maintenance"
  // give "HTTP 503: maintenance".
  EXPECT_EQ(brain->host_sync_error(), "HTTP 503: maintenance");
  // Everything local keeps working.
  brain->set_current(LocalId(lib.ids[2]), "manual");
  EXPECT_EQ(brain->suggestions().size(), 5u);
}

TEST_F(OnlineService, TrackChangesReachTheHostAndStopSendsTheRest) {
  start();
  // Wall-clock seconds, the time format of the fixture's play rows.
  const auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The watcher reports only what is loaded after it read its baseline: wait for a probe row.
  const auto watcher_heard = [&] {
    for (const auto& line : brain->recent_log())
      if (line.find("couldn't match: Probe - Row") != std::string::npos) return true;
    return false;
  };
  // At most 100 probe rows, each followed by a 0.3 s wait, bound this at about 30 s; the probe
  // matches no library track, so it is only logged as unmatched.
  for (int i = 0; i < 100 && !watcher_heard(); ++i) {
    lib.f->play({.session = lib.session,
                 .artist = "Probe",
                 .title = "Row",
                 .start = now(),
                 .end = now(),
                 .deck = "9"});
    eventually(watcher_heard, 0.3);
  }
  ASSERT_TRUE(watcher_heard());
  // Returns the play row's id, which is needed to end that play below.
  const int64_t first = lib.load(3, "1", now());
  ASSERT_TRUE(eventually([&] { return brain->current_id() == LocalId(lib.ids[3]); }));
  lib.f->end_play(first, now());
  lib.load(5, "2", now());
  ASSERT_TRUE(eventually([&] { return brain->current_id() == LocalId(lib.ids[5]); }));
  // Only one deck event so far: a track's event goes out when the next track replaces it, as the
  // silent-host test's second call shows.
  ASSERT_TRUE(eventually([&] { return host.count("/api/deck_event") == 1; }));
  const ojson event = body_of(host.received("/api/deck_event")[0]);
  EXPECT_EQ(event["track_id"], identity(3));
  EXPECT_EQ(event["reported"], false);  // replaced before its play left the debounce
  EXPECT_EQ(host.count("/api/play"), 0u);

  // Stop sends what was still pending: the deck event of track 5, its play, and the session end.
  service.stop();
  const auto got = host.received();
  std::vector<std::string> tail;
  // Sync, suggest and request-page calls are left out because their number depends on timing.
  for (const auto& r : got)
    if (r.path != "/api/sync_library" && r.path != "/api/suggest" && r.path != "/requests")
      tail.push_back(r.path);
  // The hosted request page was taken offline too.
  bool offline = false;
  // Any call with a="offline" counts; the request-page calls are not in the tail checked below.
  for (const auto& r : host.received("/requests"))
    offline = offline || r.param("a") == "offline";
  EXPECT_TRUE(offline);
  EXPECT_EQ(tail, (std::vector<std::string>{"/api/deck_event", "/api/deck_event", "/api/play",
                                            "/api/session_end"}));
  // The one play belongs to track 5, still current at stop; track 3 was replaced before its play
  // counted.
  EXPECT_EQ(body_of(host.received("/api/play")[0])["track_id"], identity(5));
}

TEST_F(OnlineService, HostSuggestionsComeBeforeTheEnginesUnlessACrateFilterIsSet) {
  start();
  const std::string pick = identity(7);
  // One suggestion is in the library and one is not; the unknown id is dropped, which leaves a
  // single suggestion.
  host.on("/api/suggest", [pick](const Received&) {
    return Reply{200, ojson{{"ok", true},
                            {"suggestions",
                             {{{"track_id", pick},
                               {"score", 0.91},
                               {"reason", "from your account"},
                               {"goto", true},
                               {"why", "lifts the room"}},
                              {{"track_id", "not-in-this-library"}, {"score", 0.5}}}}}
                          .dump()};
  });
  // The host's answer is in place when set_current returns: the suggestions are read at once, with
  // no waiting.
  brain->set_current(LocalId(lib.ids[2]), "manual");
  auto got = brain->suggestions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].track->id(), LocalId(lib.ids[7]));
  EXPECT_EQ(got[0].reason, "from your account");
  EXPECT_TRUE(got[0].goto_);
  EXPECT_EQ(got[0].move_why, "lifts the room");
  const auto asked = host.received("/api/suggest");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("track_id"), identity(2));
  // The service asks the host for five suggestions, the count the engine also gives.
  EXPECT_EQ(asked[0].param("n"), "5");
  EXPECT_EQ(asked[0].param("seed_title"), "");  // the host knows this track from the sync

  // A crate filter makes the engine answer, and the host is not asked, so the count stays at one.
  brain->set_controls(std::nullopt, std::nullopt, std::string("Warm Up"));
  EXPECT_EQ(host.count("/api/suggest"), 1u);  // the engine answered
  EXPECT_NE(brain->suggestions().at(0).reason, "from your account");

  // A page's change shows the engine's at once; the host's replace them when they come.
  brain->set_controls(std::nullopt, std::nullopt, std::string());
  ASSERT_TRUE(eventually([&] {
    const auto now = brain->suggestions();
    return now.size() == 1 && now[0].reason == "from your account";
  }));
  EXPECT_EQ(host.count("/api/suggest"), 2u);

  // A refusal from the host makes rescore fall back to the engine's list.
  host.on("/api/suggest", [](const Received&) { return Reply{500, "{}"}; });
  brain->rescore();
  EXPECT_EQ(brain->suggestions().size(), 5u);  // refused: the engine's five
}

TEST_F(OnlineService, ListenerRequestsFromTheOwnRelay) {
  auto& s = config::settings();
  // Every relay call goes to /relay.php, told apart by its "a" parameter.
  s.remote_url = relay.url() + "/relay.php?";
  s.remote_secret = kRelayKey;
  // Atomics, because the relay double runs its handler on its own thread while the test flips
  // these.
  std::atomic<bool> send_requests{false};
  std::atomic<bool> page_holds_both{true};
  std::mutex wanted_mu;
  // Written after start(), while the relay thread may already be reading it, so both sides take
  // wanted_mu.
  std::string wanted;  // set before the requests go out
  relay.fallback([&](const Received& r) {
    const std::string a = r.param("a");
    if (a == "sync") return Reply{200, R"({"total":16})"};
    if (a == "clear") return Reply{200, R"({"cleared":2})"};
    // "pending" answers the ids the page still queues; the requests themselves come only on a poll
    // from zero after send_requests is set, with max_id 2 so later polls ask from 2.
    if (a == "pending") {
      ojson answer = {{"open", true},
                      {"queued", page_holds_both ? ojson::array({1, 2}) : ojson::array({1})}};
      if (send_requests && r.param("since") == "0") {
        std::lock_guard<std::mutex> lock(wanted_mu);
        answer["max_id"] = 2;
        answer["requests"] = {
            {{"id", 1},
             {"track_id", wanted},
             {"artist", "Artist 4"},
             {"title", "Title 4"},
             {"votes", 2},
             {"who", "Sam"},
             {"note", "birthday!"}},
            {{"id", 2}, {"track_id", "unknown"}, {"title", "<img src=x onerror=alert(1)>"}}};
      }
      return Reply{200, answer.dump()};
    }
    return Reply{200, "{}"};
  });
  start();
  {
    std::lock_guard<std::mutex> lock(wanted_mu);
    wanted = identity(4);
  }
  brain->set_current(LocalId(lib.ids[3]), "manual");
  // The existing count covers the calls made before set_current returns; the first of them is the
  // catalogue sync.
  ASSERT_GE(relay.count("/relay.php"), 3u);  // catalogue, leftovers, open
  const auto first = relay.received();
  EXPECT_EQ(first[0].param("a"), "sync");
  EXPECT_EQ(first[0].header("X-DJ-Key"), kRelayKey);
  EXPECT_EQ(body_of(first[0])["tracks"].size(), 16u);
  send_requests = true;

  // One known request and one whose track id is unknown both reach the list.
  ASSERT_TRUE(eventually([&] { return brain->requests().size() == 2; }));
  const auto reqs = brain->requests();
  // The order of requests() is not relied on: each request is found by its id.
  const ojson& known = reqs[1]["id"] == 1 ? reqs[1] : reqs[0];
  const ojson& unknown = reqs[1]["id"] == 1 ? reqs[0] : reqs[1];
  EXPECT_TRUE(known["playable"].get<bool>());
  EXPECT_EQ(known["votes"], 2);
  EXPECT_EQ(known["camelot"], "8A");
  EXPECT_TRUE(known["fit"].is_number() || known["why"] == "doesn't fit what's playing");
  // The unknown track is listed but not playable, with no fit and an empty key.
  EXPECT_FALSE(unknown["playable"].get<bool>());
  EXPECT_TRUE(unknown["fit"].is_null());
  EXPECT_EQ(unknown["camelot"], "");
  // The service acknowledges what it received with state "seen".
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : relay.received())
      if (r.param("a") == "ack" && body_of(r)["state"] == "seen") return true;
    return false;
  }));

  // The request page dropped request 2: it goes here too.
  page_holds_both = false;
  ASSERT_TRUE(eventually([&] { return brain->requests().size() == 1; }));

  // Playing a request makes it current and tells the page.
  EXPECT_EQ(post("/api/request", {{"id", "x1"}, {"action", "play"}})->status, 400);
  const ojson snap =
      post_json("/api/request", {{"id", 1}, {"action", "play"}, {"track_id", wanted}});
  EXPECT_EQ(snap["current"]["title"], "Title 4");
  EXPECT_TRUE(snap["requests"].empty());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : relay.received())
      if (r.param("a") == "ack" && body_of(r).dump() == R"({"ids":[1],"state":"played"})")
        return true;
    return false;
  }));

  // The track on air is pushed once per track.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : relay.received())
      if (r.param("a") == "nowplaying" && body_of(r)["title"] == "Title 4") return true;
    return false;
  }));
  // Half a second is about five more polls; still exactly one push proves the track on air is sent
  // once, not once per poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int pushes = 0;
  for (const auto& r : relay.received())
    if (r.param("a") == "nowplaying" && body_of(r)["title"] == "Title 4") ++pushes;
  EXPECT_EQ(pushes, 1);

  // Closed here: the page's "open" is not followed until the hold has passed.
  EXPECT_EQ(post_json("/api/requests_open", {{"open", false}})["requests_open"], false);
  // The local close is passed to the relay as open=false, while the relay still answers open=true.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : relay.received())
      if (r.param("a") == "open" && body_of(r)["open"] == false) return true;
    return false;
  }));
  // 300 ms in, the one-second hold still keeps the local choice; after it the relay's "open" wins
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(brain->requests_open());
  ASSERT_TRUE(eventually([&] { return brain->requests_open(); }));

  service.stop();
  const auto last = relay.received();
  EXPECT_TRUE(std::any_of(last.begin(), last.end(),
                          [](const Received& r) { return r.param("a") == "offline"; }));
}

TEST_F(OnlineService, PlansLoadReplanAndExport) {
  // Two tracks with files on the drive, for the export.
  const auto usb = scratch.dir.path() / "serato" / "usb";
  std::filesystem::create_directories(usb / "Music");
  for (const char* name : {"a.mp3", "b.mp3"})
    std::ofstream(usb / "Music" / name) << "ID3";
  lib.f->asset({.artist = "Disk",
                .title = "On Disk A",
                .bpm = 124,
                .key = "8A",
                .location_id = 1,
                .portable_id = "Music/a.mp3"});
  lib.f->asset({.artist = "Disk",
                .title = "On Disk B",
                .bpm = 124,
                .key = "9A",
                .location_id = 1,
                .portable_id = "Music/b.mp3"});
  start();
  std::string id_a, id_b;
  // The new assets' ids are found by title.
  for (const auto& t : brain->library().all_tracks()) {
    if (t->title() == "On Disk A") id_a = t->track_id();
    if (t->title() == "On Disk B") id_b = t->track_id();
  }
  ASSERT_FALSE(id_a.empty());
  // Four planned tracks: track 0 is in the library but has no file, two have files on the drive,
  // and "gone" is in no library.
  const ojson plan = {{"id", 7},
                      {"name", "Friday / Late"},
                      {"genres", {"House"}},
                      {"tracks",
                       {{{"track_id", identity(0)}, {"artist", "Artist 0"}, {"title", "Title 0"}},
                        {{"track_id", id_a}, {"artist", "Disk"}, {"title", "On Disk A"}},
                        {{"track_id", "gone"}, {"artist", "Nobody"}, {"title", "Lost"}},
                        {{"track_id", id_b}, {"artist", "Disk"}, {"title", "On Disk B"}}}}};
  host.on("/api/plans", [](const Received&) {
    return Reply{200, R"({"ok":true,"plans":[{"id":7,"name":"Friday / Late"}]})"};
  });
  host.on("/api/plan", [plan](const Received& r) {
    if (r.param("id") != "7") return Reply{404, R"({"error":"no such plan"})"};
    return Reply{200, ojson{{"ok", true}, {"plan", plan}}.dump()};
  });
  host.on("/api/plan/replan", [id_b](const Received&) {
    return Reply{
        200, ojson{{"ok", true},
                   {"tracks", {{{"track_id", id_b}, {"artist", "Disk"}, {"title", "On Disk B"}}}}}
                 .dump()};
  });

  const auto plans = tulvex::testing::get_json(service.port(), "/api/plans");
  EXPECT_EQ(plans["ok"], true);
  EXPECT_EQ(plans["plans"][0]["id"], 7);

  // The id is sent to the host as given; the double's 404 becomes plan_error in the same "HTTP
  // status: error" form as the sync error.
  EXPECT_EQ(post_json("/api/plan/load", {{"id", "8"}})["plan_error"], "HTTP 404: no such plan");
  ojson snap = post_json("/api/plan/load", {{"id", 7}});
  EXPECT_EQ(snap["plan_error"], "");
  EXPECT_EQ(snap["plan"]["tracks"].size(), 4u);
  // A loaded plan is kept in a file, which clear removes again.
  EXPECT_TRUE(std::filesystem::exists(config::settings().active_plan_path));

  // Track 0 is in the plan and track 9 is not, so the plan is marked off.
  brain->set_current(LocalId(lib.ids[0]), "manual");
  brain->set_current(LocalId(lib.ids[9]), "manual");  // off the plan
  snap = brain->snapshot();
  EXPECT_EQ(snap["plan"]["off_plan"], true);
  snap = post_json("/api/plan/replan", ojson::object());
  EXPECT_EQ(snap["plan_error"], "");
  const ojson replan = body_of(host.received("/api/plan/replan").at(0));
  // History lists the tracks played, in order, and remaining lists the plan after them, "gone"
  // included; slots is its length: 4 planned minus the played track 0 gives 3.
  EXPECT_EQ(replan["history"], ojson::array({identity(0), identity(9)}));
  EXPECT_EQ(replan["remaining"], ojson::array({id_a, "gone", id_b}));
  EXPECT_EQ(replan["slots"], 3);
  EXPECT_EQ(replan["genres"], ojson::array({"House"}));
  // The new plan is the history followed by the host's answer: 0, 9 and id_b, three tracks, no
  // longer off the plan.
  const ojson& fresh = snap["plan"];
  ASSERT_EQ(fresh["tracks"].size(), 3u);
  EXPECT_EQ(fresh["tracks"][0]["track_id"], identity(0));
  EXPECT_EQ(fresh["tracks"][1]["track_id"], identity(9));
  EXPECT_EQ(fresh["tracks"][2]["track_id"], id_b);
  EXPECT_EQ(fresh["replanned"], true);
  EXPECT_EQ(fresh["off_plan"], false);

  // The host's plan 7 exported: the two tracks on disk, one missing.
  const ojson out = post_json("/api/plan/export", {{"id", 7}});
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["written"], 2);
  EXPECT_EQ(out["total"], 4);
  EXPECT_EQ(out["missing"], ojson::array({"Artist 0 - Title 0", "Nobody - Lost"}));
  const std::filesystem::path m3u = out["path"].get<std::string>();
  // The name "Friday / Late" becomes the file name "Friday Late.m3u8".
  EXPECT_EQ(m3u.filename(), "Friday Late.m3u8");
  EXPECT_TRUE(std::filesystem::exists(m3u));
  EXPECT_EQ(out["serato"].size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(out["serato"][0].get<std::string>()));
  EXPECT_EQ(out["can_reveal"], true);
  // A plan id that is not a number gives ok false.
  EXPECT_EQ(post_json("/api/plan/export", {{"id", "seven"}})["ok"], false);

  // Cleared: no plan, no file.
  EXPECT_TRUE(post_json("/api/plan/clear", ojson::object())["plan"].is_null());
  EXPECT_FALSE(std::filesystem::exists(config::settings().active_plan_path));
  // With no plan loaded and no id given, the export refuses with this message.
  EXPECT_EQ(post_json("/api/plan/export", ojson::object())["error"], "Load a plan first.");
}

TEST_F(OnlineService, SupportReportsGoToTheHost) {
  host.on("/api/support", [](const Received&) {
    return Reply{200, R"({"ok":true,"reference":"T-2231"})"};
  });
  start();
  // A 5000-character note, which the service cuts to 4000 before sending.
  const ojson answer = post_json("/api/support", {{"note", std::string(5000, 'n')}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["reference"], "T-2231");
  const auto sent = host.received("/api/support");
  ASSERT_EQ(sent.size(), 1u);
  // The body goes out gzip-packed, yet body_of parses it as JSON, so the double records it
  // unpacked.
  EXPECT_EQ(sent[0].header("Content-Encoding"), "gzip");
  const ojson body = body_of(sent[0]);
  EXPECT_EQ(body["note"].get<std::string>().size(), 4000u);
  EXPECT_EQ(body["diagnostics"]["library_kind"], "serato");
  EXPECT_EQ(sent[0].body.find(kAccountKey), std::string::npos);
}

}  // namespace

namespace {

TEST_F(OnlineService, TheRequestListKeepsTheNewestSixty) {
  // With no host URL, only the local list is tested, and remote() is false.
  config::settings().host_url.clear();  // nothing online: the list alone
  start();
  std::vector<tulvex::online::ListenerRequest> incoming;
  for (int i = 1; i <= 61; ++i) {
    tulvex::online::ListenerRequest r;
    r.id = i;
    r.title = "Wish " + std::to_string(i);
    incoming.push_back(r);
  }
  // The first 30 ids, then all 61: only 31 are new, and the 60-entry cap drops the oldest, id 1,
  // leaving ids 61 down to 2, newest first.
  brain->add_requests({incoming.begin(), incoming.begin() + 30});
  brain->add_requests(incoming);  // the first 30 again: known ids are not added twice
  const auto list = brain->requests();
  ASSERT_EQ(list.size(), 60u);
  EXPECT_EQ(list.front()["id"], 61);
  EXPECT_EQ(list.back()["id"], 2);  // the 61st pushed the oldest out
  // Only the listed ids that exist stay: 5 and 6; 999 is ignored.
  brain->keep_requests({5, 6, 999});
  EXPECT_EQ(brain->requests().size(), 2u);
  EXPECT_FALSE(brain->remote());
}

}  // namespace

namespace {

// A relay that answers thousands of requests in one poll: only the newest sixty are read,
// merged and acknowledged, and the list is the same as after a poll of sixty.
TEST_F(OnlineService, ARelayAnsweringThousandsAtOnceKeepsTheNewestSixty) {
  auto& s = config::settings();
  s.host_url.clear();
  s.remote_url = relay.url() + "/relay.php";
  s.remote_secret = kRelayKey;
  ojson flood = ojson::array();
  // 20000 requests, each with a control character in "who", all in one answer to the first poll.
  for (int id = 1; id <= 20000; ++id)
    flood.push_back({{"id", id}, {"title", "Wish " + std::to_string(id)}, {"who", "\x1b[2J"}});
  const std::string flood_answer = ojson{{"max_id", 20000}, {"requests", flood}}.dump();
  relay.fallback([&](const Received& r) {
    const std::string a = r.param("a");
    if (a == "sync") return Reply{200, R"({"total":16})"};
    if (a == "pending" && r.param("since") == "0") return Reply{200, flood_answer};
    return Reply{200, "{}"};
  });
  start();
  // Newest sixty: ids 20000 down to 20000 - 59 = 19941.
  ASSERT_TRUE(eventually([&] { return brain->requests().size() == 60; }));
  const auto list = brain->requests();
  EXPECT_EQ(list.front()["id"], 20000);
  EXPECT_EQ(list.back()["id"], 19941);
  ojson seen;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : relay.received())
      if (r.param("a") == "ack" && body_of(r)["state"] == "seen") seen = body_of(r)["ids"];
    return !seen.is_null();
  }));
  ASSERT_EQ(seen.size(), 60u);
  EXPECT_EQ(seen.front(), 19941);
  EXPECT_EQ(seen.back(), 20000);
  // The state route serves the same sixty.
  const auto state = tulvex::testing::get_json(service.port(), "/api/state");
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(state["requests"].size(), 60u);
}

// A re-plan whose answer has no list of tracks leaves the plan as it was, and says so.
TEST_F(OnlineService, ARePlanWithoutAListOfTracksKeepsThePlan) {
  start();
  const ojson plan = {{"id", 7},
                      {"name", "Friday"},
                      {"tracks",
                       {{{"track_id", identity(0)}, {"title", "Title 0"}},
                        {{"track_id", identity(1)}, {"title", "Title 1"}},
                        {{"track_id", identity(2)}, {"title", "Title 2"}}}}};
  host.on("/api/plan", [plan](const Received&) {
    return Reply{200, ojson{{"ok", true}, {"plan", plan}}.dump()};
  });
  ASSERT_EQ(post_json("/api/plan/load", {{"id", 7}})["plan_error"], "");
  brain->set_current(LocalId(lib.ids[0]), "manual");
  brain->set_current(LocalId(lib.ids[9]), "manual");  // off the plan

  // Five answers without a list: tracks as an object, as a string, as null, as a number, and
  // missing.
  for (const char* answer :
       {R"({"ok":true,"tracks":{"track_id":"x"}})", R"({"ok":true,"tracks":"all of them"})",
        R"({"ok":true,"tracks":null})", R"({"ok":true,"tracks":12})", R"({"ok":true})"}) {
    const std::string text = answer;
    host.on("/api/plan/replan", [text](const Received&) { return Reply{200, text}; });
    const ojson snap = post_json("/api/plan/replan", ojson::object());
    EXPECT_NE(snap["plan_error"], "") << answer;
    EXPECT_EQ(snap["plan"]["tracks"].size(), 3u) << answer;
    EXPECT_EQ(snap["plan"]["replanned"], false) << answer;
    // The saved plan file keeps the three tracks as well.
    const auto saved = config::load_active_plan();
    ASSERT_TRUE(saved) << answer;
    EXPECT_EQ((*saved)["tracks"].size(), 3u) << answer;
  }
  // Each attempt reached the host; none was skipped after an earlier failure.
  EXPECT_EQ(host.count("/api/plan/replan"), 5u);
}

// The service while the host sits behind a network that swallows traffic: it takes every
// connection and never answers (the hosted request page with it). The host client's time-out
// is 8 s: every answer checked below arrives while the host still holds what it was sent, so
// none of them waited on it.
struct SilentHost : ::testing::Test {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  // Takes every connection and answers none; held() counts requests it holds on a path, and
  // given_up() counts those whose sender stopped waiting.
  tulvex::testing::SilentPeer host;
  Service service;
  std::shared_ptr<Brain> brain;

  void SetUp() override {
    auto& s = config::settings();
    s.host_url = host.url();
    s.host_secret = kAccountKey;
    // No pauses means a single sync attempt, so retries cannot add to the held requests.
    s.sync_retry_s = {};
    s.remote_poll_seconds = 0.1;
    auto& records = process_records();
    std::lock_guard<std::mutex> lock(records.mu);
    records.requests_open = true;
    records.requests_cleared = false;
    records.requests_local_at.reset();
  }
  void TearDown() override {
    // Releasing the host first lets any thread blocked on it return before the service's threads
    // are joined.
    host.let_go();  // whatever still waits on it fails now
    service.shutdown_threads(30);
  }
  void start() {
    brain = service.start(lib.path.string());
    ASSERT_TRUE(brain);
  }
  ojson post_json(const std::string& path, const ojson& body) {
    httplib::Client client("127.0.0.1", service.port());
    client.set_read_timeout(60);
    auto res = client.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status != 200) return nullptr;
    return ojson::parse(res->body);
  }
  // The outbox holds one JSON object per line; its "path" fields give the order of what waits to
  // be sent; blank lines are skipped.
  std::vector<std::string> outbox_paths() {
    std::ifstream in(scratch.dir.path() / ".tulvex" / "outbox.jsonl");
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) paths.push_back(ojson::parse(line)["path"]);
    return paths;
  }
};

TEST_F(SilentHost, PagesAnswerWhileTheHostHoldsWhatTheyAskedFor) {
  start();
  const int port = service.port();
  // More plan lists than there are workers for what waits on the host.
  std::vector<std::thread> lists;
  // Four plan lists against the two the host ends up holding; the other two wait behind them,
  // while the other routes below must still answer.
  for (int i = 0; i < 4; ++i)
    lists.emplace_back([port] { tulvex::testing::get_json(port, "/api/plans"); });
  ASSERT_TRUE(eventually([&] { return host.held("/api/plans") == 2; }));

  // Verdicts tapped on several phones at once.
  std::atomic<int> tapped{0};
  // Six verdicts posted at once must each be answered while the host holds the plan lists.
  std::vector<std::thread> taps;
  for (int i = 0; i < 6; ++i)
    taps.emplace_back([&, i] {
      if (!post_json("/api/rate", {{"id", lib.ids[i]}, {"verdict", "yes"}}).is_null()) ++tapped;
    });
  for (auto& t : taps)
    t.join();
  EXPECT_EQ(tapped, 6);
  EXPECT_EQ(host.given_up(), 0u);

  // A pick and a request played: the engine's suggestions at once.
  const ojson picked = post_json("/api/pick", {{"id", lib.ids[3]}});
  EXPECT_EQ(picked["current"]["title"], "Title 3");
  EXPECT_EQ(picked["suggestions"].size(), 5u);
  const ojson played = post_json(
      "/api/request",
      {{"id", 5}, {"action", "play"}, {"track_id", brain->track(LocalId(lib.ids[4]))->track_id()}});
  EXPECT_EQ(played["current"]["title"], "Title 4");
  EXPECT_EQ(played["suggestions"].size(), 5u);
  EXPECT_EQ(host.given_up(), 0u);

  // The held rate call stands for all six verdicts, and one suggestion request is held as well.
  ASSERT_TRUE(eventually([&] { return host.held("/api/rate") == 1; }));
  ASSERT_TRUE(eventually([&] { return host.held("/api/suggest") == 1; }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(tulvex::testing::get_json(port, "/api/state").is_null());
    ASSERT_EQ(host.given_up(), 0u) << "an answer waited for the host to time out";
  }
  EXPECT_EQ(host.held("/api/rate"), 1u);  // six verdicts, one request under way
  // Releasing the host ends the held plan-list calls, so the four threads can be joined.
  host.let_go();
  for (auto& t : lists)
    t.join();
}

TEST_F(SilentHost, StopEndsWellBeforeTheHostsTimeOuts) {
  start();
  for (size_t i : {2, 3}) {
    // With HostWait::background the change does not wait on the host, which never answers.
    brain->set_current(LocalId(lib.ids[i]), "manual", {}, HostWait::background);
    brain->tell_host_track_change(LocalId(lib.ids[i]));  // the second sends the first's event
  }
  ASSERT_FALSE(post_json("/api/rate", {{"id", lib.ids[5]}, {"verdict", "no"}}).is_null());
  ASSERT_TRUE(eventually([&] { return host.held("/api/rate") == 1; }));
  ASSERT_TRUE(eventually([&] { return host.held("/api/deck_event") == 1; }));

  // Measures stop while a rate call and a deck event are both still held by the host.
  const auto began = std::chrono::steady_clock::now();
  service.stop();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  // One request to the host may wait 8 s, one to the relay 20 s; the goodbye used to wait
  // for each of them in turn.
  EXPECT_LT(took.count(), 8.0);
  const auto targets = host.targets();
  // The request page is told to go offline even though the host never answers.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/requests?a=offline"), targets.end());
  // What the host didn't take waits in the outbox for the next start, in order.
  EXPECT_EQ(outbox_paths(),
            (std::vector<std::string>{"/api/deck_event", "/api/play", "/api/session_end"}));
  // Once the first of them had used the time up, the others were not even tried.
  EXPECT_EQ(host.seen("/api/play"), 0u);
  // The session end was never tried either, yet it is kept in the outbox.
  EXPECT_EQ(host.seen("/api/session_end"), 0u);
}

}  // namespace
