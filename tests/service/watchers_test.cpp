#include "service/watchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/threads.h"
#include "service/brain.h"
#include "service/service_support.h"
#include "sources/history_bridge.h"
#include "sources/serato_adapter.h"
#include "trackmodel/normalize.h"

using namespace tulvex::service;
using tulvex::testing::eventually;
using tulvex::testing::SeratoLibraryFixture;
using tulvex::testing::ServiceScratch;
using tulvex::trackmodel::LocalId;

namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a Brain's watcher on its own thread for one test and stops it at the end.
struct Running {
  std::shared_ptr<Brain> brain;
  tulvex::platform::ThreadGroup threads;
  Running(std::shared_ptr<Brain> b, std::function<void()> body) : brain(std::move(b)) {
    threads.start("test-watcher", std::move(body));
  }
  ~Running() {
    brain->stop_event().set();
    threads.join_all(30);
  }
};

bool log_has(const Brain& brain, const std::string& text) {
  for (const auto& line : brain.recent_log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

int log_count(const Brain& brain, const std::string& text) {
  int n = 0;
  for (const auto& line : brain.recent_log())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

struct SeratoWatch : ::testing::Test {
  ServiceScratch scratch;
  SeratoLibraryFixture lib{scratch.dir.path() / "serato"};
  std::shared_ptr<Brain> brain = Brain::create(lib.path, "serato");
  LocalId id(int i) const { return LocalId(lib.ids.at(i)); }
  // Starts the watcher and waits until its poller has read its baseline (it never reports
  // what was loaded before): a row of an unknown track, loaded afterwards, is reported.
  std::unique_ptr<Running> start() {
    lib.load(15, "1", wall_now() - 600);
    auto r = std::make_unique<Running>(brain, [b = brain] { watchers::watch(b, "serato"); });
    for (int i = 0; i < 100 && !log_has(*brain, "couldn't match: Probe - Row"); ++i) {
      lib.f->play({.session = lib.session,
                   .artist = "Probe",
                   .title = "Row",
                   .start = wall_now(),
                   .end = wall_now(),
                   .deck = "9"});
      eventually([&] { return log_has(*brain, "couldn't match: Probe - Row"); }, 0.3);
    }
    return r;
  }
};

}  // namespace

TEST_F(SeratoWatch, ANewTrackSettlesThenBecomesCurrent) {
  auto running = start();
  const double t0 = wall_now();
  lib.load(0, "1", t0);
  ASSERT_TRUE(eventually([&] { return brain->decks().count("1") == 1; }));
  EXPECT_FALSE(brain->current_id().has_value());  // still settling
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(0); }));
  EXPECT_GE(wall_now() - t0, 0.35);
  EXPECT_EQ(brain->source(), "serato");
  EXPECT_EQ(brain->deck(), "1");
  // The suggestions follow once computed.
  ASSERT_TRUE(eventually([&] { return brain->suggestions_for() == id(0); }));
  // The overlay follows the history row of the current track.
  ASSERT_TRUE(eventually([&] { return brain->on_air().has_value(); }));
  EXPECT_EQ((*brain->on_air())["deck"], "1");
  EXPECT_EQ(brain->deck_state()["decks"]["1"]["on_air"], true);
}

// A track loaded on deck 2 while deck 1 still plays waits until deck 1's row has ended.
TEST_F(SeratoWatch, TheOtherDeckWaitsWhileTheCurrentTrackPlays) {
  auto running = start();
  const int64_t first = lib.load(0, "1", wall_now());
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(0); }));

  lib.load(1, "2", wall_now());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // three settle times
  EXPECT_EQ(brain->current_id(), id(0));                         // busy elsewhere

  lib.f->end_play(first, wall_now());
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(1); }));
  EXPECT_EQ(brain->deck(), "2");
  // Deck 1's ended entry leaves the deck view.
  ASSERT_TRUE(eventually([&] { return brain->decks().count("1") == 0; }));
  EXPECT_EQ(brain->decks().count("2"), 1u);
}

// A track unloaded before it settled (its row ended) never becomes current.
TEST_F(SeratoWatch, AnEndedPendingTrackNeverBecomesCurrent) {
  brain->set_current(id(5), "manual");
  auto running = start();
  const int64_t row = lib.load(2, "2", wall_now());
  ASSERT_TRUE(eventually([&] { return brain->decks().count("2") == 1; }));
  lib.f->end_play(row, wall_now());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(brain->current_id(), id(5));
}

// A report of the current track clears that deck's pending entry; a new report of another
// track restarts the wait.
TEST_F(SeratoWatch, RepeatReportsAndTheCurrentTrack) {
  auto running = start();
  lib.load(3, "1", wall_now());
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(3); }));
  // Deck 2 gets the current track, then another one: only the other one is pending.
  const int64_t same = lib.load(3, "2", wall_now());
  ASSERT_TRUE(eventually([&] { return brain->decks().count("2") == 1; }));
  lib.f->end_play(same, wall_now());
  const int64_t other = lib.load(4, "1", wall_now());
  (void)other;
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(4); }));
}

TEST_F(SeratoWatch, AMissingLibraryIsReportedOnceAndLookedForAgain) {
  std::filesystem::path moved = lib.path;
  moved += ".away";
  lib.f->close();
  tulvex::sources::history_bridge::close_all();
  std::filesystem::rename(lib.path, moved);
  Running running(brain, [b = brain] { watchers::watch(b, "serato"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // several retries
  EXPECT_EQ(log_count(*brain, "serato: library not found ("), 1);
  EXPECT_TRUE(log_has(*brain, "- will keep looking"));

  // Once the file is back, the watcher opens it and follows the decks again.
  std::filesystem::rename(moved, lib.path);
  lib.f->reopen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lib.load(6, "1", wall_now());
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(6); }));
}

TEST_F(SeratoWatch, AnUnknownTrackIsPrintedAndNoted) {
  auto running = start();
  lib.f->play({.session = lib.session,
               .artist = "Nobody",
               .title = "Unknown",
               .start = wall_now(),
               .deck = "1"});
  ASSERT_TRUE(eventually([&] { return log_has(*brain, "couldn't match: Nobody - Unknown"); }));
  EXPECT_FALSE(brain->current_id().has_value());
}

namespace {

// A poller of the test's own: entries pushed by the test, reported one per poll.
struct FakePoller : Poller {
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<std::deque<LiveEntryPtr>> queue;
  LiveEntryPtr poll() override {
    std::lock_guard<std::mutex> lock(*mu);
    if (queue->empty()) return nullptr;
    auto e = queue->front();
    queue->pop_front();
    return e;
  }
};

struct FakeSource {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<LiveEntryPtr>> queue = std::make_shared<std::deque<LiveEntryPtr>>();
  void push(tulvex::trackmodel::NowPlayingEntry e) {
    std::lock_guard<std::mutex> lock(*mu);
    queue->push_back(make_live_entry(std::move(e)));
  }
  bool drained() {
    std::lock_guard<std::mutex> lock(*mu);
    return queue->empty();
  }
  WatcherRow row() {
    WatcherRow r = watchers::engine_row();
    r.open = [mu = mu, queue = queue](Brain&) -> std::unique_ptr<Poller> {
      auto p = std::make_unique<FakePoller>();
      p->mu = mu;
      p->queue = queue;
      return p;
    };
    return r;
  }
};

tulvex::trackmodel::NowPlayingEntry entry(const std::string& artist, const std::string& title,
                                          const std::string& deck = "1") {
  tulvex::trackmodel::NowPlayingEntry e;
  e.artist = artist;
  e.title = title;
  e.display = artist + " - " + title;
  e.deck = deck;
  e.bpm = 126;
  e.camelot = "5A";
  e.duration_s = 280;
  e.track_id = tulvex::trackmodel::make_track_id(artist, title, 280);
  e.match_key = tulvex::trackmodel::make_match_key(artist, title);
  return e;
}

}  // namespace

// Kinds without settling apply a resolved entry in the same pass; an entry not in the library
// becomes a live track once, and the next report of it resolves without adding another.
TEST_F(SeratoWatch, KindsWithoutSettlingApplyAtOnceAndAddLiveTracks) {
  FakeSource source;
  Running running(brain, [b = brain, row = source.row()] { watchers::watch(b, "engine", row); });
  source.push(entry("Artist 7", "Title 7", "2"));
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(7); }));
  EXPECT_EQ(brain->deck(), "2");
  EXPECT_EQ(brain->source(), "engine");

  const size_t before = brain->library().streaming_tracks().size();
  source.push(entry("Guest", "Live Edit", "1"));
  const LocalId live("live:" + tulvex::trackmodel::make_track_id("Guest", "Live Edit", 280));
  ASSERT_TRUE(eventually([&] { return brain->current_id() == live; }));
  EXPECT_EQ(brain->library().streaming_tracks().size(), before + 1);
  EXPECT_EQ(brain->track(live)->title(), "Live Edit");

  source.push(entry("Artist 8", "Title 8"));
  ASSERT_TRUE(eventually([&] { return brain->current_id() == id(8); }));
  source.push(entry("Guest", "Live Edit", "1"));
  ASSERT_TRUE(eventually([&] { return brain->current_id() == live; }));
  EXPECT_EQ(brain->library().streaming_tracks().size(), before + 1);
}

// Request threads read and change the Brain while the watcher applies tracks.
TEST_F(SeratoWatch, RequestsRunWhileTheWatcherAppliesTracks) {
  FakeSource source;
  Running running(brain, [b = brain, row = source.row()] { watchers::watch(b, "engine", row); });
  std::atomic<bool> done{false};
  std::vector<std::thread> requests;
  for (int t = 0; t < 3; ++t) {
    requests.emplace_back([&, t] {
      int i = 0;
      while (!done) {
        brain->snapshot();
        brain->status_summary();
        brain->deck_state();
        if (t == 0) brain->set_controls(nlohmann::json(i % 5 - 2), i % 2 == 0, std::nullopt);
        if (t == 1) brain->rate(id(i % 16), i % 3 ? "yes" : "");
        ++i;
      }
    });
  }
  for (int i = 0; i < 40; ++i)
    source.push(entry("Artist " + std::to_string(i % 16), "Title " + std::to_string(i % 16),
                      std::to_string(1 + i % 2)));
  source.push(entry("Guest", "Another Edit"));
  EXPECT_TRUE(eventually([&] {
    const auto snap = brain->snapshot();
    return snap["current"].is_object() && snap["current"]["title"] == "Another Edit" &&
           snap["suggestions_for"] == snap["current"]["id"];
  }));
  done = true;
  for (auto& t : requests)
    t.join();
}
