/*
 * Drives HostClient against a local HTTP double to pin down what it sends and how it copes when
 * the host refuses, fails or is out of reach. Each fixture test builds a client on the double's
 * URL, with a fixed key and machine id and an outbox file in a temporary directory. Requests that
 * cannot reach the host are appended to that outbox as JSON lines, and later flushes send them in
 * order. HostTiming shortens the debounce, the time-out and the pause after an outage so the tests
 * run quickly. The last tests restart this program as a child that appends until it is killed, to
 * check that the outbox never holds a torn line.
 */
#include "online/hostclient.h"

#include "platform/files.h"
#include "platform/text_path.h"
#include "support/http_double.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace tulvex::online {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpDouble;
using testing::Received;
using testing::Reply;

// The account key given to every client; the tests check it reaches the host only in the
// X-Tulvex-Key header and never shows in an error text or an outbox line.
constexpr const char* kKey = "sk-live-DO-NOT-SHOW-7731";

// A file that does not exist gives an empty list, which the tests read as an outbox that holds
// nothing.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// json::parse throws on text that is not JSON, which fails the test, so this is used only on
// requests expected to carry JSON.
json body_of(const Received& r) {
  return json::parse(r.body);
}

struct HostFixture : ::testing::Test {
  testing::TempDir dir;
  HttpDouble host;
  // The data directory does not exist at first; tests that plant outbox lines create it
  // themselves.
  std::filesystem::path outbox = dir.path() / "data" / "outbox.jsonl";

  // Caps the time-out at 5 s so no test waits longer on a stalled request. The URL gets a trailing
  // slash, yet the double still receives plain /api/... paths, so the client does not double the
  // slash.
  std::unique_ptr<HostClient> client(HostTiming timing = {}) {
    timing.timeout_s = std::min(timing.timeout_s, 5.0);
    return std::make_unique<HostClient>(host.url() + "/", kKey, "studio-mac", outbox, timing);
  }
  void expect_sent_with_key(const Received& r) {
    EXPECT_EQ(r.header("X-Tulvex-Key"), kKey) << r.path;
  }
};

// Each case leaves one of URL, key or machine id empty. Every call must then fail or do nothing,
// with no request reaching the host and no outbox file written.
TEST_F(HostFixture, DisabledClientSendsNothing) {
  const struct {
    std::string url, key, machine;
  } cases[] = {{"", kKey, "m"}, {host.url(), "", "m"}, {host.url(), kKey, ""}};
  for (const auto& c : cases) {
    HostClient h(c.url, c.key, c.machine, outbox);
    EXPECT_FALSE(h.enabled());
    EXPECT_FALSE(h.sync_library({}));
    h.note_track_change("t1", false, "A", "B", "", 120.0, "8A");
    h.push_play_debounced("t1", 0.0, false, "A", "B");
    EXPECT_FALSE(h.flush_deck_event());
    EXPECT_FALSE(h.flush_pending_play());
    EXPECT_EQ(h.flush_outbox(), 0);
    EXPECT_FALSE(h.reset_session());
    EXPECT_FALSE(h.delete_session(1, 2));
    EXPECT_FALSE(h.rate({{"t1", "yes"}}));
    h.rate_later({{"t1", "yes"}});
    EXPECT_FALSE(h.flush_ratings());
    EXPECT_FALSE(h.import_plays("engine", json::array()));
    EXPECT_FALSE(h.plans());
    EXPECT_FALSE(h.plan(3));
    EXPECT_FALSE(h.replan({}, {}, 4));
    EXPECT_EQ(h.send_support("x", json::object()).first, "");
    EXPECT_FALSE(h.session_end());
    EXPECT_FALSE(h.suggest("t1"));
  }
  // Gives any background send a moment to arrive before checking that none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(host.received().empty());
  EXPECT_FALSE(std::filesystem::exists(outbox));
}

// Every direct request as the host receives it: method, path, query, key, body.
TEST_F(HostFixture, RequestsAsTheHostReceivesThem) {
  host.on("/api/plans", [](const Received&) {
    return Reply{200, R"({"ok":true,"plans":[{"id":4,"name":"Friday"}]})"};
  });
  host.on("/api/plan", [](const Received&) {
    return Reply{200, R"({"ok":true,"plan":{"id":4,"tracks":[]}})"};
  });
  host.on("/api/plan/replan", [](const Received&) {
    return Reply{200, R"({"ok":true,"tracks":[{"track_id":"x"}]})"};
  });
  host.on("/api/suggest", [](const Received&) {
    return Reply{200, R"({"ok":true,"suggestions":[{"track_id":"s1","score":0.9}]})"};
  });
  host.on("/api/import_plays", [](const Received&) { return Reply{200, R"({"added":3})"}; });
  host.on("/api/support", [](const Received&) {
    return Reply{200, R"({"ok":true,"reference":"T-12"})"};
  });
  auto h = client();

  // Each answer is the value under the host's key (plans, plan, tracks, suggestions), while
  // import_plays answers the whole object and send_support the reference with an empty error.
  ASSERT_EQ(h->plans(), json::parse(R"([{"id":4,"name":"Friday"}])"));
  ASSERT_EQ(h->plan(4), json::parse(R"({"id":4,"tracks":[]})"));
  ASSERT_EQ(h->replan({"a", "b"}, {"c"}, 6, 1, true, {"House"}),
            json::parse(R"([{"track_id":"x"}])"));
  // The seed map holds an empty title, which is left out of the query: only seed_artist and
  // seed_bpm go out. A bare call sends n=5 and no lean or lift.
  ASSERT_EQ(h->suggest("t1", 5, -1, true, {{"artist", "A"}, {"title", ""}, {"bpm", "124"}}),
            json::parse(R"([{"track_id":"s1","score":0.9}])"));
  ASSERT_EQ(h->suggest("t2"), json::parse(R"([{"track_id":"s1","score":0.9}])"));
  ASSERT_EQ(h->import_plays("pioneer", json::parse(R"([{"label":"USB","name":"H","plays":[]}])")),
            json::parse(R"({"added":3})"));
  ASSERT_EQ(h->send_support("it froze", json::parse(R"({"version":"0.3.79"})")),
            (std::pair<std::string, std::string>{"T-12", ""}));
  ASSERT_TRUE(h->reset_session());
  ASSERT_TRUE(h->delete_session(100.5, 200.25));
  ASSERT_TRUE(h->rate({{"t1", "yes"}, {"t2", ""}}));
  ASSERT_TRUE(h->session_end());
  EXPECT_EQ(h->last_error(), "");

  // Eleven calls give eleven requests in call order, and the table below picks them by position.
  const auto all = host.received();
  ASSERT_EQ(all.size(), 11u);
  for (const auto& r : all)
    expect_sent_with_key(r);

  // Position 7, the session reset, is not in the table because its body holds the current time; it
  // is checked after the loop.
  const struct {
    size_t at;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> params;  // GET
    const char* body;                                         // POST, without "at"
    bool gzip;
  } cases[] = {
      {0, "GET", "/api/plans", {{"machine_id", "studio-mac"}}, nullptr, false},
      {1, "GET", "/api/plan", {{"machine_id", "studio-mac"}, {"id", "4"}}, nullptr, false},
      {2,
       "POST",
       "/api/plan/replan",
       {},
       R"({"machine_id":"studio-mac","history":["a","b"],"remaining":["c"],"slots":6,"lean":1,"lift":true,"genres":["House"]})",
       false},
      {3,
       "GET",
       "/api/suggest",
       {{"machine_id", "studio-mac"},
        {"track_id", "t1"},
        {"n", "5"},
        {"lean", "-1"},
        {"lift", "1"},
        {"seed_artist", "A"},
        {"seed_bpm", "124"}},
       nullptr,
       false},
      {4,
       "GET",
       "/api/suggest",
       {{"machine_id", "studio-mac"}, {"track_id", "t2"}, {"n", "5"}},
       nullptr,
       false},
      {5,
       "POST",
       "/api/import_plays",
       {},
       R"({"machine_id":"studio-mac","origin":"pioneer","lists":[{"label":"USB","name":"H","plays":[]}]})",
       false},
      {6,
       "POST",
       "/api/support",
       {},
       R"({"machine_id":"studio-mac","note":"it froze","diagnostics":{"version":"0.3.79"}})",
       true},
      {8,
       "POST",
       "/api/delete_session",
       {},
       R"({"machine_id":"studio-mac","since":100.5,"until":200.25})",
       false},
      {9,
       "POST",
       "/api/rate",
       {},
       R"({"machine_id":"studio-mac","ratings":[{"track_id":"t1","verdict":"yes"},{"track_id":"t2","verdict":""}]})",
       false},
      {10, "POST", "/api/session_end", {}, R"({"machine_id":"studio-mac"})", false},
  };
  for (const auto& c : cases) {
    const Received& r = all[c.at];
    EXPECT_EQ(r.method, c.method) << c.path;
    EXPECT_EQ(r.path, c.path);
    // Bodies are compared after re-serialising with ordered_json, so key order counts but spacing
    // does not. GET cases compare the parameter count as well, so no extra parameter goes
    // unnoticed.
    if (c.body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.path;
      // Of these requests only the support report is sent gzip-compressed.
      EXPECT_EQ(r.header("Content-Encoding"), c.gzip ? "gzip" : "") << c.path;
      EXPECT_EQ(body_of(r).dump(), json::parse(c.body).dump()) << c.path;
    } else {
      EXPECT_EQ(r.params.size(), c.params.size()) << c.path;
      for (const auto& [k, v] : c.params)
        EXPECT_EQ(r.param(k), v) << c.path << " " << k;
    }
  }
  // The session reset carries the time it was asked.
  const json reset = body_of(all[7]);
  EXPECT_EQ(all[7].path, "/api/reset_session");
  // Allows 30 s either way of the test's clock for a slow run.
  EXPECT_NEAR(reset["at"].get<double>(), static_cast<double>(std::time(nullptr)), 30);
}

TEST_F(HostFixture, SyncSendsEveryPlayableTrackAsARow) {
  host.on("/api/sync_library", [](const Received&) { return Reply{200, R"({"tracks":2})"}; });
  std::vector<trackmodel::TrackPtr> tracks;
  trackmodel::EngineTrack a;
  a.id = 7;
  a.artist = "Ame";
  a.title = "Rej";
  a.genre = "House";
  a.genre_detail = "Deep House";
  a.bpm = 123.456;
  a.bpm_alt = 0;
  a.camelot = "8A";
  a.duration_s = 412;
  a.crates = {"Warm up"};
  a.added_at = 1700000000.75;
  tracks.push_back(trackmodel::make_track(a));
  trackmodel::EngineTrack b;  // no bpm, no added date, no genre detail
  b.id = "B-2";
  b.title = "Only a title";
  b.genre = "Techno";
  b.bpm = 0;
  b.bpm_ambiguous = true;
  tracks.push_back(trackmodel::make_track(b));
  trackmodel::EngineTrack gone = a;
  gone.id = 8;
  gone.is_missing = true;
  tracks.push_back(trackmodel::make_track(gone));
  trackmodel::EngineTrack blank;
  blank.id = 9;
  tracks.push_back(trackmodel::make_track(blank));

  // Of the four tracks only a and b go out: the one marked missing and the one with nothing but an
  // id are left out.
  auto h = client();
  // sync_library answers the host's count of tracks, 2 here.
  EXPECT_EQ(h->sync_library(tracks), 2);
  const auto got = host.received("/api/sync_library");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Content-Encoding"), "gzip");
  const json body = body_of(got[0]);
  EXPECT_EQ(body["machine_id"], "studio-mac");
  EXPECT_TRUE(body["tz_offset_s"].is_number_integer());
  ASSERT_EQ(body["tracks"].size(), 2u);
  const json& ra = body["tracks"][0];
  EXPECT_EQ(ra["track_id"], tracks[0]->track_id());
  // The genre detail wins over the genre when present.
  EXPECT_EQ(ra["genre"], "Deep House");
  EXPECT_EQ(ra["key"], "8A");
  // 123.456 goes out as 123.5, rounded to one decimal; a bpm_alt of 0 goes out as null.
  EXPECT_EQ(ra["bpm"], 123.5);
  EXPECT_TRUE(ra["bpm_alt"].is_null());
  EXPECT_EQ(ra["bpm_ambiguous"], false);
  EXPECT_EQ(ra["duration_s"], 412);
  // The added time 1700000000.75 goes out cut to whole seconds.
  EXPECT_EQ(ra["added"], 1700000000);
  EXPECT_EQ(ra["crates"], json::parse(R"(["Warm up"])"));
  // The numeric id 7 appears as the text "7" in aliases.
  EXPECT_EQ(ra["aliases"], json::parse(R"(["7"])"));
  const json& rb = body["tracks"][1];
  EXPECT_EQ(rb["genre"], "Techno");
  // A zero bpm, no added time and no duration go out as null, while a missing artist goes out as
  // an empty string.
  EXPECT_TRUE(rb["bpm"].is_null());
  EXPECT_TRUE(rb["added"].is_null());
  EXPECT_TRUE(rb["duration_s"].is_null());
  EXPECT_EQ(rb["bpm_ambiguous"], true);
  EXPECT_EQ(rb["artist"], "");
}

TEST_F(HostFixture, FailuresSetLastErrorAndReachability) {
  auto h = client();
  // A refusal names its status and, when the body has a text error, adds the host's message after
  // a colon. A 200 whose body is not a JSON object, or is cut short, counts as the host being out
  // of reach rather than as a refusal.
  const struct {
    Reply reply;
    const char* error;  // nullptr: any non-empty text
    bool unreachable;
  } cases[] = {
      {Reply{400, R"({"error":"bad machine id"})"}, "HTTP 400: bad machine id", false},
      {Reply{500, "Internal error"}, "HTTP 500", false},
      {Reply{503, R"({"error":null})"}, "HTTP 503", false},
      {Reply{200, "<html>proxy login</html>"}, nullptr, true},
      {Reply{200, "[1,2,3]"}, nullptr, true},
      {Reply{200, R"({"ok":true})", 0, true}, nullptr, true},  // cut short
  };
  for (const auto& c : cases) {
    host.answer_all(c.reply);
    EXPECT_FALSE(h->import_plays("engine", json::array())) << c.reply.body;
    if (c.error)
      EXPECT_EQ(h->last_error(), c.error);
    else
      EXPECT_FALSE(h->last_error().empty()) << c.reply.body;
    EXPECT_EQ(h->unreachable(), c.unreachable) << c.reply.body;
    // Whatever failed, the key never appears in the error text.
    EXPECT_EQ(h->last_error().find(kKey), std::string::npos);
  }
  host.answer_all(Reply{200, ""});  // an empty answer is an empty object
  EXPECT_EQ(h->import_plays("engine", json::array()), json::object());
  // A success clears the error left by the previous call.
  EXPECT_EQ(h->last_error(), "");

  // Never past the time-out, whatever the host does.
  HostTiming quick;
  quick.timeout_s = 0.5;
  auto q = client(quick);
  // The host waits 5 s before answering. The 0.5 s time-out must end the call well within 4 s and
  // mark the host unreachable.
  host.answer_all(Reply{200, "{}", 5.0});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(q->import_plays("engine", json::array()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(q->unreachable());

  // With the double stopped the connection fails outright, which also counts as unreachable.
  host.stop();
  EXPECT_FALSE(h->plans());
  EXPECT_TRUE(h->unreachable());
  EXPECT_FALSE(h->last_error().empty());
  EXPECT_EQ(h->last_error().find(kKey), std::string::npos);
}

TEST_F(HostFixture, SupportAnswersTheHostsOwnMessage) {
  auto h = client();
  // send_support answers the reference and an error text; on a refusal the error is the host's own
  // message, not the "HTTP 413" form used by last_error.
  host.answer_all(Reply{413, R"({"error":"Report too large"})"});
  EXPECT_EQ(h->send_support("n", json::object()),
            (std::pair<std::string, std::string>{"", "Report too large"}));
  host.answer_all(Reply{200, R"({"ok":false,"error":"Account suspended"})"});
  EXPECT_EQ(h->send_support("n", json::object()).second, "Account suspended");
  host.answer_all(Reply{200, R"({"ok":true})"});
  // An ok answer without a reference gives two empty strings.
  EXPECT_EQ(h->send_support("n", json::object()), (std::pair<std::string, std::string>{"", ""}));
  host.stop();
  const auto [ref, error] = h->send_support("n", json::object());
  EXPECT_EQ(ref, "");
  EXPECT_FALSE(error.empty());
  // When the host cannot be reached, the error is the same text as last_error.
  EXPECT_EQ(error, h->last_error());
}

TEST_F(HostFixture, SuggestionsPauseAfterTheHostWasOutOfReach) {
  HostTiming t;
  // After an outage, suggest sends nothing for host_down_s (here 1 s), even once the host is back.
  t.host_down_s = 1.0;
  auto h = client(t);
  host.stop();
  EXPECT_FALSE(h->suggest("t1"));
  EXPECT_TRUE(h->unreachable());
  host.start();
  host.answer_all(Reply{200, R"({"ok":true})"});
  EXPECT_FALSE(h->suggest("t1"));  // still paused: nothing sent
  EXPECT_EQ(host.count("/api/suggest"), 0u);
  // Polls until the pause has passed and a request goes through.
  ASSERT_TRUE(testing::eventually([&] { return h->suggest("t1").has_value(); }, 10));
  EXPECT_EQ(h->suggest("t1"), json::array());  // "ok" without a list: none
  host.answer_all(Reply{200, R"({"ok":false})"});
  // An ok of false answers nothing.
  EXPECT_FALSE(h->suggest("t1"));
  host.answer_all(Reply{500, "{}"});  // a refusal does not pause
  EXPECT_FALSE(h->suggest("t1"));
  // The 500 did not start a pause: the next call is sent, and the count rises by one.
  const size_t before = host.count("/api/suggest");
  EXPECT_FALSE(h->suggest("t1"));
  EXPECT_EQ(host.count("/api/suggest"), before + 1);
}

TEST_F(HostFixture, PlaysAreDebouncedAndDeckEventsSayWhatWasReported) {
  HostTiming t;
  t.play_debounce_s = 0.6;
  auto h = client(t);
  // Three changes come within the 0.6 s debounce. Only the last, t3, is reported as a play. Each
  // replaced track gets a deck event saying it was not reported and that it played for less than
  // the debounce.
  h->note_track_change("t1", false, "A1", "T1", "House", 120.0, "8A");
  h->note_track_change("t2", true, "A2", "T2", "", std::nullopt, "");
  h->note_track_change("t3", false, "A3", "T3", "Techno", 128.0, "9A");
  ASSERT_TRUE(testing::eventually([&] { return host.count("/api/play") == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return host.count("/api/deck_event") == 2; }));
  const json play = body_of(host.received("/api/play")[0]);
  EXPECT_EQ(play["track_id"], "t3");
  EXPECT_EQ(play["artist"], "A3");
  EXPECT_EQ(play["from_suggestion"], false);
  for (const auto& r : host.received("/api/deck_event")) {
    const json e = body_of(r);
    EXPECT_EQ(e["reported"], false) << e.dump();
    EXPECT_GE(e["played_s"].get<double>(), 0.0);
    EXPECT_LT(e["played_s"].get<double>(), 0.6);
  }
  std::set<std::string> ids;
  for (const auto& r : host.received("/api/deck_event"))
    ids.insert(body_of(r)["track_id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"t1", "t2"}));

  // t3 stayed past its debounce: its deck event says it was reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  h->note_track_change("t4", false, "A4", "T4", "", 0.0, "");
  ASSERT_TRUE(testing::eventually([&] { return host.count("/api/deck_event") == 3; }));
  json last;
  for (const auto& r : host.received("/api/deck_event"))
    if (body_of(r)["track_id"] == "t3") last = body_of(r);
  EXPECT_EQ(last["reported"], true);
  // t3 was current for the debounce plus the 300 ms sleep, so its played time is at least 0.9 s.
  // Its deck event carries its genre, bpm and key.
  EXPECT_GE(last["played_s"].get<double>(), 0.9);
  EXPECT_EQ(last["genre"], "Techno");
  EXPECT_EQ(last["bpm"], 128.0);
  EXPECT_EQ(last["camelot"], "9A");

  // At shutdown the pending play and the deck record go out at once.
  EXPECT_TRUE(h->flush_pending_play());
  EXPECT_FALSE(h->flush_pending_play());
  EXPECT_TRUE(h->flush_deck_event());
  EXPECT_FALSE(h->flush_deck_event());
  EXPECT_EQ(host.count("/api/play"), 2u);
  EXPECT_EQ(host.count("/api/deck_event"), 4u);
  // This is longer than the debounce, so t4's timer would have fired by now had the flush not
  // ended it.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(host.count("/api/play"), 2u);  // the flushed play's timer sends nothing more

  // Dropping forgets both without sending.
  h->note_track_change("t5", false, "A5", "T5", "", 0.0, "");
  h->drop_pending();
  EXPECT_FALSE(h->flush_deck_event());
  // Again longer than the debounce, and t5's play never goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(host.count("/api/play"), 2u);
}

TEST_F(HostFixture, OfflinePlaysWaitInTheOutboxAndGoOutInOrder) {
  auto h = client();
  host.stop();
  // With the host stopped, the play cannot be sent and lands in the outbox as one line.
  h->push_play_debounced("t1", 0.0, false, "A", "B");
  ASSERT_TRUE(testing::eventually([&] { return file_lines(outbox).size() == 1; }));
  h->note_track_change("t2", false, "C", "D", "", 0.0, "");
  h->note_track_change("t3", false, "E", "F", "", 0.0, "");  // a deck event for t2
  // t2 was replaced before its debounce ran out, so only its deck event is kept, not a play. t3's
  // pending play and record are then dropped.
  ASSERT_TRUE(testing::eventually([&] { return file_lines(outbox).size() == 2; }));
  h->drop_pending();
  const auto kept = file_lines(outbox);
  EXPECT_EQ(json::parse(kept[0])["path"], "/api/play");
  EXPECT_EQ(json::parse(kept[0])["body"]["track_id"], "t1");
  EXPECT_EQ(json::parse(kept[1])["path"], "/api/deck_event");
  EXPECT_EQ(json::parse(kept[1])["body"]["track_id"], "t2");
  // Outbox lines hold the path and body only, never the key.
  for (const auto& line : kept)
    EXPECT_EQ(line.find(kKey), std::string::npos);

  host.start();
  // This send empties the outbox before sending t9, so the host sees t1, t2 and t9 in that order.
  h->push_play_debounced("t9", 0.0, false, "G", "H");
  ASSERT_TRUE(testing::eventually([&] { return host.received().size() == 3; }));
  const auto got = host.received();
  EXPECT_EQ(got[0].path, "/api/play");
  EXPECT_EQ(body_of(got[0])["track_id"], "t1");
  EXPECT_EQ(got[1].path, "/api/deck_event");
  EXPECT_EQ(body_of(got[1])["track_id"], "t2");
  EXPECT_EQ(got[2].path, "/api/play");
  EXPECT_EQ(body_of(got[2])["track_id"], "t9");
  for (const auto& r : got)
    expect_sent_with_key(r);
  EXPECT_TRUE(file_lines(outbox).empty());
}

TEST_F(HostFixture, RefusalsAreDroppedNotKept) {
  auto h = client();
  host.answer_all(Reply{422, R"({"error":"unknown track"})"});
  EXPECT_FALSE(h->rate({{"t1", "no"}}));
  EXPECT_EQ(h->last_error(), "HTTP 422: unknown track");
  // A refusal is an answer from the host, so the client is not marked unreachable and nothing is
  // kept for a retry.
  EXPECT_FALSE(h->unreachable());
  EXPECT_TRUE(file_lines(outbox).empty());

  // Kept lines the host refuses are dropped too; the accepted ones counted.
  std::filesystem::create_directories(outbox.parent_path());
  // The planted lines are a rate the host will refuse, a blank line, text that is not JSON, a play
  // it will accept, and a line without a path.
  platform::write_file_whole(outbox,
                             R"({"path":"/api/rate","body":{"machine_id":"m","ratings":[]}})"
                             "\n\n"
                             R"(not json at all)"
                             "\n"
                             R"({"path":"/api/play","body":{"track_id":"t2"}})"
                             "\n"
                             R"({"body":{"track_id":"no path"}})"
                             "\n");
  host.fallback([](const Received& r) {
    return r.path == "/api/rate" ? Reply{400, "{}"} : Reply{200, "{}"};
  });
  // Only the accepted play counts. The refused, blank, broken and pathless lines are all dropped,
  // which leaves the file empty.
  EXPECT_EQ(h->flush_outbox(), 1);
  EXPECT_TRUE(file_lines(outbox).empty());
  const auto got = host.received();
  ASSERT_EQ(got.size(), 3u);  // the refused rate of before, the kept rate, the play
  EXPECT_EQ(got[2].path, "/api/play");
}

TEST_F(HostFixture, TheOutboxKeepsTheNewestLines) {
  std::filesystem::create_directories(outbox.parent_path());
  std::string text;
  // Fills the outbox to OUTBOX_MAX lines, with old0 the oldest.
  for (size_t i = 0; i < OUTBOX_MAX; ++i)
    text += R"({"path":"/api/play","body":{"track_id":"old)" + std::to_string(i) + "\"}}\n";
  platform::write_file_whole(outbox, text);
  auto h = client();
  host.stop();
  h->push_play_debounced("newest", 0.0, false, "A", "B");
  ASSERT_TRUE(testing::eventually([&] {
    const auto lines = file_lines(outbox);
    return !lines.empty() && lines.back().find("newest") != std::string::npos;
  }));
  const auto lines = file_lines(outbox);
  ASSERT_EQ(lines.size(), OUTBOX_MAX);
  // The quote after old1 keeps old10 and the like from matching.
  EXPECT_NE(lines.front().find("old1\""), std::string::npos);  // old0 went
  // The stopped host received nothing; the new play went only to the outbox.
  EXPECT_EQ(host.received().size(), 0u);
}

TEST_F(HostFixture, AFlushWhileAnotherRunsIsSkipped) {
  std::filesystem::create_directories(outbox.parent_path());
  platform::write_file_whole(outbox, R"({"path":"/api/play","body":{"track_id":"a"}})"
                                     "\n"
                                     R"({"path":"/api/play","body":{"track_id":"b"}})"
                                     "\n");
  // Each answer takes 1.5 s, so the first flush is still busy with line a when the second flush
  // starts.
  host.answer_all(Reply{200, "{}", 1.5});
  auto h = client();
  std::atomic<int> first{-1};
  std::thread flusher([&] { first = h->flush_outbox(); });
  ASSERT_TRUE(testing::eventually([&] { return host.received().size() == 1; }));
  EXPECT_EQ(h->flush_outbox(), 0);  // the other holds the outbox: skipped, not waited for
  flusher.join();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(host.received().size(), 2u);
}

// A planted outbox line must not send the account key anywhere but the host: only the
// requests this client keeps there go out, and every other path is dropped unsent.
TEST_F(HostFixture, OutboxLinesNamingOtherRequestsAreDroppedUnsent) {
  // A second double stands for a place the key must never reach. Each planted path tries to steer
  // a request there, or to a path the client does not keep.
  HttpDouble elsewhere;
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  const std::vector<std::string> planted = {
      "@" + other + "/api/play",  // the host's URL + this is a URL of the other host
      "@" + other,
      "/api/play@" + other,
      "/../api/play",
      "/api/play?x=1",
      "/api/plans",  // one of the host's requests, but never a kept one
      "",
      "http://" + other + "/api/play",
  };
  // Only this first play and the final deck event, both with object bodies, are valid; the play
  // whose body is not an object is dropped too.
  std::string text = R"({"path":"/api/play","body":{"track_id":"first"}})"
                     "\n";
  for (const auto& path : planted)
    text += json{{"path", path}, {"body", {{"track_id", "planted"}}}}.dump() + "\n";
  text += R"({"path":"/api/play","body":"not an object"})"
          "\n"
          R"({"path":"/api/deck_event","body":{"track_id":"last"}})"
          "\n";
  std::filesystem::create_directories(outbox.parent_path());
  platform::write_file_whole(outbox, text);

  auto h = client();
  EXPECT_EQ(h->flush_outbox(), 2);
  EXPECT_TRUE(file_lines(outbox).empty());
  const auto got = host.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/play");
  EXPECT_EQ(body_of(got[0])["track_id"], "first");
  EXPECT_EQ(got[1].path, "/api/deck_event");
  EXPECT_EQ(body_of(got[1])["track_id"], "last");
  EXPECT_TRUE(elsewhere.received().empty());
}

// Appends never wait for a flush that waits on the host: the outbox is not held while a
// request is under way.
TEST_F(HostFixture, AnAppendDoesNotWaitForAFlushThatWaitsOnTheHost) {
  testing::SilentPeer silent;
  std::filesystem::create_directories(outbox.parent_path());
  platform::write_file_whole(outbox, R"({"path":"/api/play","body":{"track_id":"a"}})"
                                     "\n"
                                     R"({"path":"/api/play","body":{"track_id":"b"}})"
                                     "\n");
  HostClient h(silent.url(), kKey, "studio-mac", outbox);  // the host's own 8 s time-out
  // The silent peer holds the flush's first line until let_go.
  std::thread flusher([&] { h.flush_outbox(); });
  ASSERT_TRUE(testing::eventually([&] { return silent.held("/api/play") == 1; }));
  EXPECT_FALSE(h.rate({{"t1", "yes"}}));  // kept behind the waiting lines
  // Answered while the flush still waits on the host for the first line.
  EXPECT_EQ(silent.held("/api/play"), 1u);
  EXPECT_EQ(silent.given_up(), 0u);
  // Letting go leaves the flush without an answer, so a and b stay in the outbox and the rate is
  // appended after them.
  silent.let_go();
  flusher.join();
  const auto lines = file_lines(outbox);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["body"]["track_id"], "a");
  EXPECT_EQ(json::parse(lines[1])["body"]["track_id"], "b");
  EXPECT_EQ(json::parse(lines[2])["path"], "/api/rate");
  // The rate was appended without ever being tried, since lines were already waiting ahead of it.
  EXPECT_EQ(silent.seen("/api/rate"), 0u);
}

// Verdicts given while one is on its way go out together next, in order, the latest verdict
// of a track winning; the caller never waits.
TEST_F(HostFixture, VerdictsQueuedMeanwhileGoOutTogetherInOrder) {
  testing::SilentPeer silent;
  HostClient h(silent.url(), kKey, "studio-mac", outbox);
  h.rate_later({{"t1", "yes"}});
  // The first verdict is held at the peer, so the next three queue behind it.
  ASSERT_TRUE(testing::eventually([&] { return silent.held("/api/rate") == 1; }));
  h.rate_later({{"t2", "yes"}});
  h.rate_later({{"t3", "no"}});
  h.rate_later({{"t2", ""}});        // withdrawn before it went out
  EXPECT_EQ(silent.given_up(), 0u);  // none of it waited for the host
  silent.let_go();                   // out of reach: both requests wait in the outbox
  // Letting go fails the held request; it and the merged queue each land as one line.
  ASSERT_TRUE(testing::eventually([&] { return file_lines(outbox).size() == 2; }));
  const auto lines = file_lines(outbox);
  EXPECT_EQ(json::parse(lines[0])["body"]["ratings"].dump(),
            R"([{"track_id":"t1","verdict":"yes"}])");
  // t2's withdrawal replaced its earlier yes, and t2 keeps its place ahead of t3.
  EXPECT_EQ(json::parse(lines[1])["body"]["ratings"].dump(),
            R"([{"track_id":"t2","verdict":""},{"track_id":"t3","verdict":"no"}])");
  EXPECT_FALSE(h.flush_ratings());  // nothing left queued
}

// Past its finishing time the client tries nothing: what may wait in the outbox waits there.
TEST_F(HostFixture, AfterItsFinishingTimeNothingIsTried) {
  testing::SilentPeer silent;
  HostClient h(silent.url(), kKey, "studio-mac", outbox);
  h.note_track_change("t1", false, "A", "T", "House", 124.0, "8A");
  h.rate_later({{"t1", "yes"}});
  ASSERT_TRUE(testing::eventually([&] { return silent.held("/api/rate") == 1; }));
  // With a finishing time of now, calls that would reach the host are not tried from here on.
  h.finish_by(std::chrono::steady_clock::now());
  h.rate_later({{"t2", "no"}});  // queued behind the verdict on its way
  // The pending play and the deck record report success because both are kept in the outbox.
  // session_end answers false, yet its request is kept too, as the five paths below show.
  EXPECT_TRUE(h.flush_pending_play());
  EXPECT_TRUE(h.flush_deck_event());
  EXPECT_FALSE(h.session_end());
  EXPECT_FALSE(h.plans());
  EXPECT_TRUE(h.unreachable());
  EXPECT_EQ(silent.seen(), 1u);  // only the verdict sent before
  silent.let_go();
  ASSERT_TRUE(testing::eventually([&] { return file_lines(outbox).size() == 5; }));
  std::vector<std::string> paths;
  for (const auto& line : file_lines(outbox))
    paths.push_back(json::parse(line)["path"]);
  // The verdict on its way was kept when the host let go of it, after what stopping kept.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/deck_event", "/api/play", "/api/rate",
                                             "/api/rate", "/api/session_end"}));
}

// A re-plan whose "tracks" is not a list is no route at all.
TEST_F(HostFixture, ARePlanWithoutAListOfTracksIsNoRoute) {
  auto h = client();
  for (const char* answer :
       {R"({"ok":true,"tracks":{"track_id":"x"}})", R"({"ok":true,"tracks":"x"})",
        R"({"ok":true,"tracks":null})", R"({"ok":true,"tracks":7})", R"({"ok":true})"}) {
    host.answer_all(Reply{200, answer});
    EXPECT_FALSE(h->replan({"a"}, {"b"}, 1)) << answer;
    EXPECT_FALSE(h->last_error().empty()) << answer;
  }
  host.answer_all(Reply{200, R"({"ok":true,"tracks":[]})"});
  // An empty list is a valid route, unlike any of the shapes above.
  EXPECT_EQ(h->replan({"a"}, {"b"}, 1), json::array());
}

// A child that appends to the outbox in a loop until it is killed; run by the tests below.
TEST(HostOutboxChild, AppendsUntilKilled) {
  // The child learns its outbox from this variable; in a normal run the variable is unset and the
  // test skips.
  const auto path = platform::env_text("TULVEX_OUTBOX_CHILD");
  if (!path) GTEST_SKIP() << "runs as the child of the HostOutbox tests";
#if !defined(_WIN32)
  // With a file-size limit the system kills the child in the middle of a write (SIGXFSZ).
  if (const char* limit = std::getenv("TULVEX_OUTBOX_FSIZE")) {
    // Sets the soft and hard limits to the same byte count.
    const rlimit r{std::stoul(limit), std::stoul(limit)};
    setrlimit(RLIMIT_FSIZE, &r);
  }
#endif
  // Port 9 on loopback refuses: every rate waits in the outbox.
  HostClient h("http://127.0.0.1:9", kKey, "m", platform::u8path(*path));
  // Each track id is padded with 200 x's so the file grows fast and every write is long.
  for (int i = 0;; ++i)
    h.rate({{"track-" + std::to_string(i) + std::string(200, 'x'), "yes"}});
}

// This test program started again as the appending child, with extra environment entries.
class OutboxChild {
 public:
  // On Windows this builds a full environment block; on POSIX it copies environ and adds the
  // entries. It then starts this same executable, filtered to the child test. On any failure
  // nothing is started and started() answers false.
  OutboxChild(const std::filesystem::path& outbox, const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"TULVEX_OUTBOX_CHILD=" + platform::path_text(outbox)};
    env.insert(env.end(), extra.begin(), extra.end());
#if defined(_WIN32)
    // This process's environment with the entries added (a later entry of a name wins).
    std::wstring block;
    if (wchar_t* own = GetEnvironmentStringsW()) {
      for (const wchar_t* e = own; *e; e += wcslen(e) + 1)
        block.append(e, wcslen(e) + 1);
      FreeEnvironmentStringsW(own);
    }
    for (const auto& e : env) {
      // The name keeps its '=', so entries of that name are removed without regard to case while
      // names that merely begin with it are left alone.
      const std::wstring name = platform::u8path(e.substr(0, e.find('=') + 1)).wstring();
      std::wstring kept;
      for (size_t at = 0; at < block.size(); at = block.find(L'\0', at) + 1) {
        const std::wstring entry = block.substr(at, block.find(L'\0', at) - at);
        if (_wcsnicmp(entry.c_str(), name.c_str(), name.size()) != 0) kept += entry + L'\0';
      }
      block = kept + platform::u8path(e).wstring() + L'\0';
    }
    // A second null ends the block.
    block += L'\0';
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // n equal to MAX_PATH means the path was cut off, so nothing is started.
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring command_line =
        L"\"" + std::wstring(self) + L"\" --gtest_filter=HostOutboxChild.AppendsUntilKilled";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si,
                        &pi))
      return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
#else
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    // On Linux, /proc/self/exe names the running executable.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=HostOutboxChild.AppendsUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // pid_ is set only when the spawn succeeded, so started() and kill() do nothing after a failed
    // start.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) == 0) pid_ = pid;
#endif
  }
  ~OutboxChild() {
    kill();
  }
  OutboxChild(const OutboxChild&) = delete;
  OutboxChild& operator=(const OutboxChild&) = delete;

  bool started() const {
#if defined(_WIN32)
    return process_ != nullptr;
#else
    return pid_ > 0;
#endif
  }

  // Kills it at once, wherever it is (SIGKILL; on Windows TerminateProcess), and waits for it.
  void kill() {
#if defined(_WIN32)
    if (!process_) return;
    // 9 is the exit code given to the terminated process.
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    process_ = nullptr;
#else
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
#endif
  }

#if !defined(_WIN32)
  // Waits for it to end on its own; answers its wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Clearing pid_ turns a later kill, such as the one in the destructor, into a no-op.
    pid_ = -1;
    return status;
  }
#endif

 private:
#if defined(_WIN32)
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

// Parses with exceptions off, so a torn line yields a discarded value that fails the object check
// instead of throwing.
void expect_whole_lines(const std::filesystem::path& path, size_t at_least) {
  const auto lines = file_lines(path);
  ASSERT_GE(lines.size(), at_least) << "lines were lost";
  for (const auto& line : lines) {
    const json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "a torn line: " << line.substr(0, 80);
    EXPECT_EQ(j["path"], "/api/rate");
  }
}

// Dies in the middle of rewriting the outbox: the file-size limit stops the write of the
// bigger file half way.
TEST(HostOutbox, SurvivesDyingMidWrite) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no file-size limit that ends a process in the middle of a write";
#else
  testing::TempDir dir;
  const auto path = dir.path() / "outbox.jsonl";
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += R"({"path":"/api/rate","body":{"n":)" + std::to_string(i) + "}}\n";
  platform::write_file_whole(path, text);
  // The limit lets the outbox grow by 2000 bytes, a handful of the child's padded lines, before a
  // write passes it.
  OutboxChild child(path, {"TULVEX_OUTBOX_FSIZE=" + std::to_string(text.size() + 2000)});
  ASSERT_TRUE(child.started());
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // All 50 lines written beforehand must survive, each whole.
  expect_whole_lines(path, 50);
#endif
}

TEST(HostOutbox, SurvivesKill9) {
  testing::TempDir dir;
  const auto path = dir.path() / "outbox.jsonl";
  // Each kill lands wherever the child's loop is; the death in the middle of a write is
  // forced by the test above.
  for (int round = 0; round < 3; ++round) {
    // Each round starts a new child on the same file, so lines pile up across rounds.
    OutboxChild child(path, {});
    ASSERT_TRUE(child.started());
    const size_t before = file_lines(path).size();
    size_t seen = 0;
    ASSERT_TRUE(testing::eventually(
        [&] {
          seen = file_lines(path).size();
          // Waits, within the 60 given to eventually, for at least five new lines, so the kill
          // lands while the child is busy appending.
          return seen >= before + 5;
        },
        60));
    child.kill();
    // Every line seen before the kill must still be there and whole.
    expect_whole_lines(path, seen);
  }
}

}  // namespace
}  // namespace tulvex::online
