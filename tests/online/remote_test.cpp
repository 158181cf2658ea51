/*
 * Exercises the relay client Remote against an in-process HTTP double that records every request
 * and answers with fixed or computed replies. Each test builds a Remote from the double's URL and
 * the shared key, calls its actions, then checks both the return values and what the double
 * received: path, query, method, headers and JSON body. The cases cover how the action query is
 * joined onto a relay URL, chunked catalogue upload with progress and partial failure, lenient
 * parsing of the poll answer, and how transport failures, TLS ones included, surface through
 * last_error.
 */
#include "online/remote.h"

#include "support/http_double.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tulvex::online {
namespace {

using json = nlohmann::ordered_json;
using testing::HttpDouble;
using testing::Received;
using testing::Reply;

// Sent as the X-DJ-Key header on every request; the last actions test also checks that it never
// appears in an error message.
constexpr const char* kKey = "relay-key-5521";

json body_of(const Received& r) {
  // Throws on a body that is not JSON, so a malformed upload fails the calling test instead of
  // comparing as empty.
  return json::parse(r.body);
}

// The query string of a request as the relay got it, in a stable order.
std::string query_of(const Received& r) {
  // Joins the parameters in the order r.params yields them, which is why the expected strings
  // below list a, then since, then the relay URL's own x.
  std::string out;
  for (const auto& [k, v] : r.params)
    out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

std::vector<trackmodel::TrackPtr> catalogue(size_t n) {
  std::vector<trackmodel::TrackPtr> tracks;
  for (size_t i = 0; i < n; ++i) {
    // Ids run from 1 to n, so the first uploaded track has id 1; every track gets bpm 120.04,
    // which the upload check below expects to see as 120.0.
    trackmodel::EngineTrack t{trackmodel::LocalId(static_cast<int64_t>(i + 1))};
    t.artist = "Artist " + std::to_string(i);
    t.title = "Title " + std::to_string(i);
    t.bpm = 120.04;
    t.camelot = "8A";
    t.genre = "House";
    tracks.push_back(trackmodel::make_track(t));
  }
  return tracks;
}

TEST(RemoteUrl, TheActionJoinsTheRelayUrl) {
  HttpDouble relay;
  // Four spellings of one relay script: a bare trailing "?", a "?&", an existing query and no
  // query at all; each must reach /r.php with the poll's a and since, plus x=1 only where the URL
  // carried it.
  const struct {
    std::string url;
    const char* query;
  } cases[] = {
      {relay.url() + "/r.php?", "a=pending&since=0"},
      {relay.url() + "/r.php?&", "a=pending&since=0"},
      {relay.url() + "/r.php?x=1", "a=pending&since=0&x=1"},
      {relay.url() + "/r.php", "a=pending&since=0"},
  };
  for (const auto& c : cases) {
    relay.clear_received();
    Remote r(c.url, kKey);
    EXPECT_TRUE(r.poll_requests().empty());
    const auto got = relay.received();
    // A poll must send exactly one request, a GET carrying the key header.
    ASSERT_EQ(got.size(), 1u) << c.url;
    EXPECT_EQ(got[0].path, "/r.php");
    EXPECT_EQ(query_of(got[0]), c.query) << c.url;
    EXPECT_EQ(got[0].header("X-DJ-Key"), kKey);
    EXPECT_EQ(got[0].method, "GET");
  }
  // A relay named by its host alone is asked at its root, its own query kept.
  for (const std::string& url : {relay.url(), relay.url() + "?x=1"}) {
    relay.clear_received();
    Remote r(url, kKey);
    EXPECT_TRUE(r.poll_requests().empty());
    const auto got = relay.received();
    ASSERT_EQ(got.size(), 1u) << url;
    EXPECT_EQ(got[0].path, "/") << url;
    EXPECT_EQ(query_of(got[0]),
              url.ends_with("?x=1") ? "a=pending&since=0&x=1" : "a=pending&since=0")
        << url;
  }
  // An empty URL or an empty key disables the client; a disabled client then reports false, zero
  // or nothing from push, sync and poll.
  EXPECT_FALSE(Remote("", kKey).enabled());
  EXPECT_FALSE(Remote(relay.url(), "").enabled());
  Remote off("", kKey);
  EXPECT_FALSE(off.push_now_playing("a", "b"));
  EXPECT_EQ(off.sync_catalogue(catalogue(3)), 0);
  EXPECT_TRUE(off.poll_requests().empty());
}

TEST(RemoteSync, UploadsTheCatalogueInChunks) {
  HttpDouble relay;
  int64_t held = 0;
  // Mimics the relay's running count: a chunk flagged replace restarts the total at zero, any
  // other chunk adds to it, and the reply's total is what sync_catalogue returns.
  relay.fallback([&](const Received& r) {
    const json b = body_of(r);
    held = (b["replace"] == true ? 0 : held) + static_cast<int64_t>(b["tracks"].size());
    return Reply{200, json{{"total", held}}.dump()};
  });
  Remote r(relay.url() + "/relay", kKey);
  std::vector<std::pair<size_t, size_t>> progress;
  // 13000 tracks go in chunks of at most 6000, so 6000, 6000 and then 1000, with progress called
  // after each chunk with the cumulative count against the whole.
  EXPECT_EQ(r.sync_catalogue(catalogue(13000),
                             [&](size_t sent, size_t all) { progress.emplace_back(sent, all); }),
            13000);
  EXPECT_EQ(r.synced(), 13000);
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{
                          {6000, 13000}, {12000, 13000}, {13000, 13000}}));
  const auto got = relay.received();
  ASSERT_EQ(got.size(), 3u);
  const size_t sizes[] = {6000, 6000, 1000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].param("a"), "sync");
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].header("Content-Encoding"), "gzip");
    const json b = body_of(got[i]);
    // Only the first chunk asks the relay to replace what it holds; later chunks add to it.
    EXPECT_EQ(b["replace"], i == 0);
    EXPECT_EQ(b["tracks"].size(), sizes[i]);
  }
  EXPECT_EQ(
      body_of(got[0])["tracks"][0].dump(),
      R"({"id":1,"artist":"Artist 0","title":"Title 0","bpm":120.0,"camelot":"8A","genre":"House"})");

  // A second chunk that fails keeps the last complete upload's size.
  relay.clear_received();
  // Only the first chunk, the one flagged replace, succeeds and reports 6000; every later chunk
  // gets a 502.
  relay.fallback([&](const Received& r) {
    return r.params.count("a") && body_of(r)["replace"] == true ? Reply{200, R"({"total":6000})"}
                                                                : Reply{502, "{}"};
  });
  // Sync returns the relay's last reported total, 6000, and stops at the failed second chunk, so
  // only two requests go out.
  EXPECT_EQ(r.sync_catalogue(catalogue(13000)), 6000);
  EXPECT_EQ(r.synced(), 13000);
  EXPECT_EQ(r.last_error(), "HTTP 502");
  EXPECT_EQ(relay.received().size(), 2u);
}

TEST(RemotePoll, ReadsRequestsAndTheRelaysState) {
  HttpDouble relay;
  Remote r(relay.url(), kKey);
  // The answer mixes good and malformed entries: an id given as the string "42", zero votes, an
  // empty state, an entry holding only a null artist, and a non-object that is dropped, leaving
  // three requests.
  relay.answer_all(Reply{200, R"({"max_id":42,"open":true,"queued":[3,"4","x",-5],"requests":[
      {"id":41,"track_id":"t1","artist":"A","title":"T","note":"please!","who":"Sam",
       "created":1700000000,"votes":0,"state":""},
      {"id":"42","title":"Only title","votes":3,"state":"seen","track_id":null},
      {"artist":null},
      "not an object"]})"});
  const auto got = r.poll_requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 41);
  EXPECT_EQ(got[0].track_id, "t1");
  EXPECT_EQ(got[0].note, "please!");
  EXPECT_EQ(got[0].who, "Sam");
  EXPECT_EQ(got[0].created, 1700000000);
  EXPECT_EQ(got[0].votes, 1);  // 0 votes read as one
  // An empty state is read as "new".
  EXPECT_EQ(got[0].state, "new");
  // display joins artist and title with " - ", and gives the title alone when there is no artist.
  EXPECT_EQ(got[0].display(), "A - T");
  EXPECT_EQ(got[1].id, 42);
  EXPECT_EQ(got[1].votes, 3);
  EXPECT_EQ(got[1].state, "seen");
  EXPECT_EQ(got[1].display(), "Only title");
  // The nearly empty entry still counts, with id 0 and the one-vote minimum.
  EXPECT_EQ(got[2].id, 0);
  EXPECT_EQ(got[2].votes, 1);
  EXPECT_EQ(r.last_id(), 42);
  EXPECT_EQ(r.server_open(), true);
  // Of queued [3,"4","x",-5] only 3 and the numeric string 4 are kept; the non-number and the
  // negative id are dropped.
  EXPECT_EQ(r.queued_ids(), (std::set<int64_t>{3, 4}));

  // A lower max_id never lowers last_id; the next poll asks from it.
  relay.answer_all(Reply{200, R"({"max_id":40})"});
  EXPECT_TRUE(r.poll_requests().empty());
  EXPECT_EQ(r.last_id(), 42);
  EXPECT_EQ(relay.received().back().param("since"), "42");
  // open and queued are taken from each answer afresh, so an answer without them clears what the
  // last poll set.
  EXPECT_FALSE(r.server_open());  // not in this answer
  EXPECT_FALSE(r.queued_ids());

  // An HTTP error, a body that is not JSON, requests given as an object instead of a list, and a
  // reply cut short each yield nothing and leave last_id at 42.
  const Reply failures[] = {Reply{500, R"({"error":"db down"})"}, Reply{200, "garbage"},
                            Reply{200, R"({"requests":{"id":1}})"}, Reply{200, "{}", 0, true}};
  for (const auto& f : failures) {
    relay.answer_all(f);
    EXPECT_TRUE(r.poll_requests().empty()) << f.body;
    EXPECT_EQ(r.last_id(), 42);
  }
  relay.answer_all(Reply{500, R"({"error":"db down"})"});
  r.poll_requests();
  // The message pairs the status with the relay's own error text.
  EXPECT_EQ(r.last_error(), "HTTP 500: db down");
  r.reset_last_id();
  EXPECT_EQ(r.last_id(), 0);
}

// A relay that answers thousands of requests in one poll is read no further than asked: the
// newest (the last in its list) only, and last_id still from its max_id.
TEST(RemotePoll, AFloodIsReadOnlyAsFarAsAsked) {
  HttpDouble relay;
  Remote r(relay.url(), kKey);
  json requests = json::array();
  for (int id = 1; id <= 20000; ++id)
    requests.push_back({{"id", id}, {"title", "Wish " + std::to_string(id)}});
  relay.answer_all(Reply{200, json{{"max_id", 20000}, {"requests", requests}}.dump()});
  const auto got = r.poll_requests(60);
  ASSERT_EQ(got.size(), 60u);
  // With 60 asked of 20000, the kept requests run from id 20000 - 60 + 1 = 19941 to 20000.
  EXPECT_EQ(got.front().id, 19941);
  EXPECT_EQ(got.back().id, 20000);
  EXPECT_EQ(r.last_id(), 20000);
  EXPECT_EQ(r.poll_requests().size(), 20000u);  // unbounded unless asked
}

TEST(RemoteActions, SendWhatTheRelayExpects) {
  HttpDouble relay;
  relay.fallback([](const Received& r) {
    if (r.param("a") == "clear") return Reply{200, R"({"cleared":7})"};
    if (r.param("a") == "stats") return Reply{200, R"({"requests":12})"};
    return Reply{200, "{}"};
  });
  Remote r(relay.url(), kKey);
  EXPECT_TRUE(r.push_now_playing("A", "T", true));
  EXPECT_TRUE(r.push_now_playing("A", "T"));
  EXPECT_TRUE(r.set_open(false));
  // An empty id list sends no request, which is why seven requests, not eight, are recorded below.
  EXPECT_TRUE(r.ack({}, "seen"));  // nothing sent
  EXPECT_TRUE(r.ack({4, 5}, "played"));
  EXPECT_EQ(r.clear_requests(), 7);
  EXPECT_TRUE(r.go_offline());
  EXPECT_EQ(r.stats(), json::parse(R"({"requests":12})"));
  const auto got = relay.received();
  // Expected requests in call order; the open flag appears in the nowplaying body only when it was
  // passed, and stats is a GET with no body.
  const struct {
    const char* action;
    const char* method;
    const char* body;
  } cases[] = {
      {"nowplaying", "POST", R"({"artist":"A","title":"T","open":true})"},
      {"nowplaying", "POST", R"({"artist":"A","title":"T"})"},
      {"open", "POST", R"({"open":false})"},
      {"ack", "POST", R"({"ids":[4,5],"state":"played"})"},
      {"clear", "POST", R"({})"},
      {"offline", "POST", R"({})"},
      {"stats", "GET", nullptr},
  };
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].param("a"), cases[i].action);
    EXPECT_EQ(got[i].method, cases[i].method) << cases[i].action;
    EXPECT_EQ(got[i].header("X-DJ-Key"), kKey);
    if (cases[i].body) {
      EXPECT_EQ(got[i].header("Content-Type"), "application/json");
      EXPECT_EQ(body_of(got[i]).dump(), cases[i].body) << cases[i].action;
    }
  }
  // With the relay gone each call fails: false, zero cleared, and a non-empty error that must not
  // contain the key.
  relay.stop();
  EXPECT_FALSE(r.set_open(true));
  EXPECT_EQ(r.clear_requests(), 0);
  EXPECT_FALSE(r.last_error().empty());
  EXPECT_EQ(r.last_error().find(kKey), std::string::npos);
}

TEST(RemoteTls, AnUnverifiableCertificateExplainsItself) {
  if (!HttpDouble::serves_tls()) GTEST_SKIP() << "the HTTP double has no TLS in this build";
  // A relay whose certificate no trusted root signed.
  testing::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the openssl command is not installed";
  HttpDouble relay(cert.string(), key.string());
  Remote r(relay.url() + "/r", kKey, 5);
  EXPECT_FALSE(r.set_open(true));
  EXPECT_NE(r.last_error().find("root certificates"), std::string::npos) << r.last_error();
  // The connection is refused before any request reaches the relay, so nothing is recorded.
  EXPECT_TRUE(relay.received().empty());
}

TEST(RemoteTls, PlainHttpWhereTlsIsExpectedIsNoCertificateProblem) {
  // Plain HTTP spoken to where TLS is expected fails, and not as a certificate problem.
  HttpDouble plain;
  // Points an https URL at the port of a double that only speaks plain HTTP.
  Remote p("https://127.0.0.1:" + std::to_string(plain.port()) + "/r", kKey, 3);
  EXPECT_FALSE(p.set_open(true));
  EXPECT_FALSE(p.last_error().empty());
  // The failure must not use the certificate wording checked in the test above.
  EXPECT_EQ(p.last_error().find("root certificates"), std::string::npos);
}

}  // namespace
}  // namespace tulvex::online
