#include "demo/demo_dj.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "engine/learn.h"
#include "engine/learn_store.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "service/config.h"
#include "demo/demo_content.h"
#include "demo/demo_library.h"
#include "service/server.h"
#include "service/service_support.h"
#include "sources/engine_bridge.h"
#include "sources/history_bridge.h"
#include "sources/serato_adapter.h"
#include "trackmodel/normalize.h"

extern char** environ;

using namespace tulvex::service;
using namespace tulvex::demo;
using tulvex::testing::eventually;
using tulvex::testing::ServiceScratch;
using tulvex::trackmodel::LocalId;
namespace fs = std::filesystem;
namespace history_bridge = tulvex::sources::history_bridge;
namespace serato_adapter = tulvex::sources::serato_adapter;

namespace {

// Demo mode points Serato's database and the learning store elsewhere for the process; a test
// that enters it leaves it again.
struct DemoMode {
  demo_library::Ready ready;
  explicit DemoMode(const fs::path& folder) : ready(demo_library::enter_demo_mode(folder)) {}
  ~DemoMode() { demo_library::leave_demo_mode(); }
};

// The demo database is made once per test run (in a folder removed when the run ends) and
// copied for each case that needs one.
const fs::path& built_demo() {
  static const tulvex::testing::TempDir dir;
  static const fs::path path = [] {
    demo_library::build(dir.path() / "master.sqlite", dir.path());
    return dir.path() / "master.sqlite";
  }();
  return path;
}

// How a key was spelled, in the families the normaliser reads.
std::string spelling(const std::string& raw) {
  const auto has = [&](const char* s) { return raw.find(s) != std::string::npos; };
  if (has("\xEF\xBC")) return "full-width";
  if (has("\u266F") || has("\u266D")) return "music sign";
  if (has("minor") || has("major")) return "spelled out";
  if (has("min") || has("maj")) return "abbreviated";
  const bool digit = !raw.empty() && raw[0] >= '0' && raw[0] <= '9';
  const char last = raw.empty() ? ' ' : raw.back();
  if (digit && (last == 'm' || last == 'd' || last == 'M' || last == 'D')) return "open key";
  if (digit && raw[0] == '0') return "camelot, leading zero";
  if (digit && has(" ")) return "camelot, spaced";
  if (digit) return "camelot";
  if (raw[0] >= 'a' && raw[0] <= 'z') return "note, lower case";
  return "note";
}

// Every asset: its id -> its identities, with the length worked out as the reader does.
struct AssetIdentity {
  std::string track_id;
  std::string match_key;
  std::string display;
};
std::map<int64_t, AssetIdentity> asset_identities(const fs::path& db_path) {
  std::map<int64_t, AssetIdentity> out;
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT id, artist, name, length_sec, length_ms FROM asset");
  while (q.executeStep()) {
    const auto len =
        serato_adapter::item_length(tulvex::platform::sqlite::opt_int(q.getColumn(3)),
                                    tulvex::platform::sqlite::opt_double(q.getColumn(4)));
    const std::string artist = q.getColumn(1).getString();
    const std::string title = q.getColumn(2).getString();
    out[q.getColumn(0).getInt64()] = {
        tulvex::trackmodel::make_track_id(artist, title, len && *len ? len : std::nullopt),
        tulvex::trackmodel::make_match_key(artist, title), artist + " - " + title};
  }
  return out;
}

int64_t count_rows(const fs::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

}  // namespace

TEST(DemoContent, TheSameSeedGivesTheSameLibrary) {
  const auto a = demo_content::generate();
  const auto b = demo_content::generate();
  const auto c = demo_content::generate(demo_content::DEMO_SEED + 1);
  ASSERT_EQ(a.assets.size(), b.assets.size());
  for (size_t i = 0; i < a.assets.size(); ++i) {
    ASSERT_EQ(a.assets[i].artist, b.assets[i].artist) << i;
    ASSERT_EQ(a.assets[i].title, b.assets[i].title) << i;
    ASSERT_EQ(a.assets[i].key, b.assets[i].key) << i;
    ASSERT_EQ(a.assets[i].bpm, b.assets[i].bpm) << i;
  }
  ASSERT_EQ(a.plays.size(), b.plays.size());
  for (size_t i = 0; i < a.plays.size(); ++i) {
    ASSERT_EQ(a.plays[i].asset, b.plays[i].asset) << i;
    ASSERT_EQ(a.plays[i].start, b.plays[i].start) << i;
  }
  EXPECT_NE(a.assets.front().artist + a.assets.front().title,
            c.assets.front().artist + c.assets.front().title);
}

// Every style of every key reads back as the key it spells.
TEST(DemoContent, EveryKeySpellingReadsBackAsItsKey) {
  for (int wheel = 1; wheel <= 12; ++wheel) {
    for (bool minor : {true, false}) {
      const std::string code = std::to_string(wheel) + (minor ? "A" : "B");
      for (int style = 0; style < demo_content::detail::KEY_STYLES; ++style) {
        for (int variant : {0, 1}) {
          const std::string raw = demo_content::detail::spell_key(wheel, minor, style, variant);
          EXPECT_EQ(tulvex::trackmodel::normalize_key(raw), code)
              << raw << " (style " << style << ")";
        }
      }
    }
  }
}

TEST(DemoLibrary, IsBuiltOnceThenReused) {
  ServiceScratch scratch;
  const fs::path folder = demo_library::demo_folder();
  EXPECT_EQ(folder, scratch.dir.path() / ".tulvex" / "demo");
  const auto first = demo_library::ensure();
  ASSERT_TRUE(first.built);
  EXPECT_EQ(first.db, folder / "master.sqlite");
  EXPECT_FALSE(fs::exists(folder / "master.sqlite.tmp"));
  EXPECT_GT(first.figures.assets, 3000);
  const auto written = fs::last_write_time(first.db);

  const auto again = demo_library::ensure();
  EXPECT_FALSE(again.built);
  EXPECT_EQ(again.db, first.db);
  EXPECT_EQ(fs::last_write_time(again.db), written);
  EXPECT_EQ(again.figures.assets, 0);
}

// What may be lying in the folder when the demo starts: only a finished demo of this version,
// made for this folder, is reused.
TEST(DemoLibrary, OnlyACompleteDemoIsReused) {
  const struct {
    const char* what;
    std::function<void(const fs::path& folder)> leave;
    bool rebuilt;
  } cases[] = {
      {"a build cut short (only the temporary file)",
       [](const fs::path& f) { fs::copy_file(built_demo(), f / "master.sqlite.tmp"); }, true},
      {"a file that is not a database",
       [](const fs::path& f) { std::ofstream(f / "master.sqlite") << "half a page"; }, true},
      {"a Serato database without the demo's marker",
       [](const fs::path& f) {
         fs::copy_file(built_demo(), f / "master.sqlite");
         SQLite::Database(f / "master.sqlite", SQLite::OPEN_READWRITE)
             .exec("DROP TABLE tulvex_demo");
       },
       true},
      {"a demo of an older version",
       [](const fs::path& f) {
         fs::copy_file(built_demo(), f / "master.sqlite");
         SQLite::Database(f / "master.sqlite", SQLite::OPEN_READWRITE)
             .exec("UPDATE tulvex_demo SET value = '0' WHERE name = 'version'");
       },
       true},
      {"a demo made for another folder",
       [](const fs::path& f) { fs::copy_file(built_demo(), f / "master.sqlite"); }, true},
      {"a demo made here",
       [](const fs::path& f) {
         fs::copy_file(built_demo(), f / "master.sqlite");
         SQLite::Database(f / "master.sqlite", SQLite::OPEN_READWRITE)
             .exec("UPDATE tulvex_demo SET value = '" + f.string() + "' WHERE name = 'folder'");
       },
       false},
  };
  for (const auto& c : cases) {
    ServiceScratch scratch;
    const fs::path folder = scratch.dir.path() / "demo";
    fs::create_directories(folder);
    c.leave(folder);
    const auto ready = demo_library::ensure(folder);
    EXPECT_EQ(ready.built, c.rebuilt) << c.what;
    EXPECT_FALSE(fs::exists(folder / "master.sqlite.tmp")) << c.what;
    EXPECT_EQ(demo_library::last_built_session(ready.db), 36) << c.what;
  }
}

// The Serato reader and learning take the demo as they would a DJ's own library.
TEST(DemoLibrary, TheReaderAndLearningAcceptIt) {
  ServiceScratch scratch;
  const fs::path folder = scratch.dir.path() / "demo";
  const auto ready = demo_library::ensure(folder);

  auto reader = serato_adapter::SeratoLibrary::open(ready.db);
  EXPECT_EQ(reader.connected_locations(), (std::set<int64_t>{1, 2}));
  const auto tracks = reader.tracks();
  EXPECT_GE(tracks.size(), 2950u);
  EXPECT_LE(tracks.size(), 3000u);
  std::set<std::string> codes;
  std::set<std::string> spellings;
  int both_drives = 0, usb_only = 0, unanalysed = 0, folded_up = 0, folded_down = 0, kept_slow = 0;
  for (const auto& t : tracks) {
    if (t.key_raw.empty()) {
      ++unanalysed;
    } else {
      EXPECT_TRUE(t.key) << t.key_raw;  // every spelling the analysers wrote reads
      if (t.key) codes.insert(*t.key);
      spellings.insert(spelling(t.key_raw));
    }
    if (t.copies == 2 && t.locations == std::vector<int64_t>{1, 2}) ++both_drives;
    if (t.locations == std::vector<int64_t>{2}) ++usb_only;
    if (t.bpm_ambiguous && t.bpm && t.bpm_raw) {
      const double ratio = *t.bpm / *t.bpm_raw;
      if (ratio > 1.5) {
        EXPECT_FALSE(tulvex::trackmodel::detail::is_slow_genre(t.genre)) << t.display();
        ++folded_up;
      } else if (ratio < 0.75) {
        ++folded_down;
      } else {
        EXPECT_TRUE(tulvex::trackmodel::detail::is_slow_genre(t.genre)) << t.display();
        ++kept_slow;
      }
    }
  }
  EXPECT_EQ(codes.size(), 24u);
  EXPECT_EQ(spellings, (std::set<std::string>{"camelot", "camelot, leading zero", "camelot, spaced",
                                              "open key", "note", "note, lower case", "music sign",
                                              "spelled out", "abbreviated", "full-width"}));
  EXPECT_GT(both_drives, 100);
  EXPECT_GT(usb_only, 30);
  EXPECT_GT(unanalysed, 50);
  EXPECT_GT(folded_up, 50);    // drum & bass read at half time, house at half time
  EXPECT_GT(folded_down, 10);  // house read at double time
  EXPECT_GT(kept_slow, 50);    // hip-hop, R&B and dubstep below the window stay slow

  const auto lib = tulvex::sources::engine_bridge::build(ready.db);
  EXPECT_EQ(lib->offline_tracks, 0);
  std::map<std::string, int> categories;
  for (const auto& c : lib->all_crates)
    ++categories[c->category()];
  for (const char* kind :
       {"pool", "dated_gig", "bpm_range", "folder", "genre", "bulk", "candidate_set", "other"})
    EXPECT_GT(categories[kind], 0) << kind;
  EXPECT_GE(categories["dated_gig"], 8);
  EXPECT_EQ(lib->crates.size(),
            static_cast<size_t>(categories["dated_gig"] + categories["candidate_set"]));
  int64_t played_tracks = 0;
  for (const auto& t : lib->all_tracks())
    if (t->play_count() >= 3) ++played_tracks;
  EXPECT_GT(played_tracks, 50);  // favourites come back night after night

  // Learning from the demo's history, resolving as the service does.
  std::map<std::string, LocalId> by_track_id;
  for (const auto& t : lib->all_tracks())
    by_track_id.emplace(t->track_id(), t->id());
  std::vector<tulvex::trackmodel::HistoryEntry> entries;
  for (const auto& e : history_bridge::all_entries(ready.db))
    entries.push_back(history_bridge::to_history_entry(e));
  tulvex::engine::Store store(scratch.dir.path() / "learn.db", "serato");
  const auto summary =
      tulvex::engine::refresh(store, entries, [&](const auto& e) -> std::optional<LocalId> {
        const auto it = by_track_id.find(e.track_id);
        if (it == by_track_id.end()) return std::nullopt;
        return it->second;
      });
  EXPECT_GT(summary.risk_samples, 500);
  EXPECT_GT(summary.base_skip_rate, 0.05);
  EXPECT_LT(summary.base_skip_rate, 0.3);
  EXPECT_GT(summary.risky_genre_pairs, 0);
  EXPECT_GT(summary.tracked_tracks, 0);
  EXPECT_EQ(summary.curve_sessions, 36);
  EXPECT_TRUE(summary.curve_usable);
  // Every history row names a track of the library.
  for (const auto& e : entries)
    EXPECT_TRUE(by_track_id.count(e.track_id)) << e.artist << " - " << e.title;
}

// The simulated DJ plays a few tracks at a fast pace into a running service: the watcher makes
// each played track current, pulled tracks never, and the learning store shows suggestions
// offered and sometimes taken.
TEST(DemoDj, PlaysASetTheServiceFollows) {
  ServiceScratch scratch;
  auto& s = config::settings();
  s.demo_track_seconds = 2.0;
  s.serato_settle_s = 45;
  DemoMode demo(demo_library::demo_folder());
  EXPECT_DOUBLE_EQ(s.serato_settle_s, 0.5);  // shortened to suit the pace
  EXPECT_EQ(history_bridge::default_db(), demo.ready.db);
  const auto ids = asset_identities(demo.ready.db);

  Service service;
  const auto brain = service.start(demo.ready.db.string());
  ASSERT_TRUE(brain);
  ASSERT_EQ(brain->db_path(), demo.ready.db);
  // What the demo learns stays in the demo folder.
  EXPECT_TRUE(fs::exists(demo_library::demo_folder() / "tulvex.db"));
  EXPECT_FALSE(fs::exists(tulvex::platform::data_dir() / "tulvex.db"));
  tulvex::engine::Store store(std::nullopt, "serato");
  EXPECT_GT(tulvex::engine::load(store).first.samples, 0);
  EXPECT_TRUE(tulvex::engine::load(store).second.usable());

  const double since = std::floor(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  DemoDj dj(
      service, demo.ready.db,
      {.track_seconds = s.demo_track_seconds, .take_share = 0.6, .pull_share = 0.5, .seed = 11});
  dj.start();
  // Every track that becomes current, in order.
  std::vector<LocalId> current;
  const auto note_current = [&] {
    const auto id = brain->current_id();
    if (id && (current.empty() || current.back() != *id)) current.push_back(*id);
  };
  const auto resolve = [&](int64_t asset) {
    const auto& a = ids.at(asset);
    return brain->resolve(a.track_id, a.match_key);
  };
  ASSERT_TRUE(eventually(
      [&] {
        note_current();
        return dj.stats().played.size() >= 6;
      },
      90));
  // The last track played settles, and its suggestions are worked out.
  const auto played = dj.stats().played;
  ASSERT_TRUE(eventually(
      [&] {
        note_current();
        return brain->suggestions_for() == resolve(played.back());
      },
      30));
  dj.stop();
  note_current();
  const auto stats = dj.stats();

  std::vector<LocalId> expected;
  for (int64_t asset : stats.played) {
    ASSERT_TRUE(resolve(asset)) << ids.at(asset).display;
    expected.push_back(*resolve(asset));
  }
  // Every track played became current, in order; one the DJ had only just mixed in when it
  // stopped may not have.
  ASSERT_GE(current.size(), played.size());
  ASSERT_LE(current.size(), expected.size());
  EXPECT_TRUE(std::equal(current.begin(), current.end(), expected.begin()));
  ASSERT_FALSE(stats.pulled.empty());
  for (int64_t asset : stats.pulled)
    EXPECT_EQ(std::count(current.begin(), current.end(), resolve(asset)), 0)
        << ids.at(asset).display << " was pulled but became current";

  EXPECT_TRUE(eventually([&] { return brain->suggestions().size() == 5; }));
  int64_t taken = 0;
  for (const auto& id : current)
    for (int64_t asset : stats.suggested)
      if (resolve(asset) == id) ++taken;
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, static_cast<int64_t>(current.size()) - 1);  // the first is no one's pick
  const auto picks = store.pick_stats(since);
  EXPECT_EQ(picks.offers, static_cast<int64_t>(current.size()));
  EXPECT_EQ(picks.taken, taken);
  EXPECT_EQ(brain->counters(), std::make_pair(static_cast<int64_t>(current.size()), taken));

  // The set is in the history the way Serato keeps it: rows on two decks in turn, every deck
  // stopped, the session closed; the next demo run starts from the built history again.
  const auto last = *demo_library::last_built_session(demo.ready.db);
  const std::string mine = " FROM history_entry WHERE session_id > " + std::to_string(last);
  const int64_t rows = count_rows(demo.ready.db, "SELECT COUNT(*)" + mine);
  EXPECT_GE(rows, static_cast<int64_t>(stats.played.size() + stats.pulled.size()));
  EXPECT_EQ(count_rows(demo.ready.db, "SELECT COUNT(*)" + mine + " AND end_time IS NULL"), 0);
  EXPECT_EQ(count_rows(demo.ready.db, "SELECT COUNT(DISTINCT deck)" + mine), 2);
  EXPECT_EQ(
      count_rows(demo.ready.db, "SELECT COUNT(*) FROM history_session WHERE end_time IS NULL"), 0);
  service.stop();
  EXPECT_EQ(demo_library::clear_simulated_sets(demo.ready.db), rows);
  EXPECT_EQ(count_rows(demo.ready.db, "SELECT COUNT(*) FROM history_session"), last);
}

// Off the demo library the DJ waits instead of playing into it, and it stops at once however
// slow its pace.
TEST(DemoDj, WaitsWhileAnotherLibraryIsLoadedAndStopsAtOnce) {
  ServiceScratch scratch;
  config::settings().demo_track_seconds = 1.0;
  DemoMode demo(demo_library::demo_folder());
  Service service;
  ASSERT_TRUE(service.start(demo.ready.db.string()));
  const auto last = *demo_library::last_built_session(demo.ready.db);
  const std::string rows_sql =
      "SELECT COUNT(*) FROM history_entry WHERE session_id > " + std::to_string(last);

  auto dj = std::make_unique<DemoDj>(service, demo.ready.db, DemoDj::Options{.track_seconds = 1.0});
  dj->start();
  ASSERT_TRUE(eventually([&] { return !dj->stats().played.empty(); }, 60));
  service.switch_library("engine", std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a step under way ends
  const int64_t rows = count_rows(demo.ready.db, rows_sql);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(count_rows(demo.ready.db, rows_sql), rows);
  dj->stop();

  DemoDj slow(service, demo.ready.db, {.track_seconds = 600});
  service.switch_library("serato", demo.ready.db.string());
  slow.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto began = std::chrono::steady_clock::now();
  slow.stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 1.0);
}

// `tulvex demo` from a fresh home: builds the demo, says what it is and how to use a real
// library, and within moments shows a track on a deck and answers it as current.
TEST(DemoCommand, StartsPlayingOnAFreshHome) {
  ServiceScratch scratch;
  const int port = config::settings().port;
  tulvex::testing::TulvexProcess demo(
      {"demo"}, {"TULVEX_PORT=" + std::to_string(port), "HOME=" + scratch.dir.path().string(),
                 "TULVEX_HOST_URL=", "TULVEX_POLL_SECONDS=0.1", "TULVEX_DEMO_TRACK_SECONDS=2"});
  const std::string& text = demo.output();
  EXPECT_TRUE(demo.read_until("ctrl-c to stop\n", 120)) << text;
  EXPECT_NE(text.find("building the demo library in " +
                      (scratch.dir.path() / ".tulvex" / "demo").string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  This is Tulvex's demo library: "), std::string::npos) << text;
  EXPECT_NE(text.find("one track every 2 s, so Serato's settle time is shortened from 45 s to "
                      "0.5 s to match."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  To use your own library: tulvex serve PATH/TO/master.sqlite, or "
                      "choose it on the\n  status page (http://localhost:" +
                      std::to_string(port) + "/status).\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(demo.read_until("\n  deck ", 60)) << text;
  const bool current = eventually(
      [&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10);
        auto res = client.Get("/api/status");
        if (!res || res->status != 200) return false;
        const auto j = nlohmann::json::parse(res->body, nullptr, false);
        return j.is_object() && j.contains("current") && !j["current"].is_null();
      },
      30);
  EXPECT_TRUE(current);

  EXPECT_EQ(demo.interrupt_and_wait(), 0) << text;
  // The decks were stopped and the session closed on the way out.
  const fs::path db = scratch.dir.path() / ".tulvex" / "demo" / "master.sqlite";
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM history_entry WHERE end_time IS NULL"), 0);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM history_session WHERE end_time IS NULL"), 0);
}
