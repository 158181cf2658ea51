/*
 * Exercises the SQLite-backed learning Store end to end. It checks where the default file is
 * created, how offers and choices turn into pick statistics, how verdicts are kept and how older
 * rating tables are migrated, and that models are stored per library kind through put, get, load
 * and refresh. It also covers failures: an unreadable file, unparseable model JSON, a closed
 * connection, damaged offer rows and use from several threads. Several tests open the same file
 * directly with SQLiteCpp, either to plant an old layout or bad rows before a Store reads them or
 * to check the stored columns afterwards.
 */
#include "engine/learn_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "platform/text_path.h"
#include "support/library_builder.h"
#include "support/portable.h"
#include "support/temp_dir.h"

using namespace tulvex::engine;
using tulvex::testing::LibraryBuilder;
using tulvex::testing::TempDir;
using tulvex::trackmodel::LocalId;

namespace {

// Each entry is an id with its (wildcard, go-to) flags. The odd score lets the stored JSON show
// rounding to four places, and an entry's position in the vector becomes its 1-based rank.
std::vector<Suggestion> offer_of(
    const std::vector<std::pair<LocalId, std::pair<bool, bool>>>& ids) {
  std::vector<Suggestion> out;
  for (const auto& [id, flags] : ids) {
    Suggestion s;
    s.track = tulvex::trackmodel::make_track(
        tulvex::trackmodel::EngineTrack{.id = id, .artist = "a", .title = "t"});
    s.score = 0.123456;
    s.wildcard = flags.first;
    s.goto_ = flags.second;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

TEST(Store, CreatesItsFileInTheDataFolder) {
  TempDir home;
  // Held in an optional so the home variable can be restored part way through, before the
  // explicit-path store is opened.
  std::optional<tulvex::testing::ScopedEnv> home_env(
      std::in_place, tulvex::testing::home_variable(), tulvex::platform::path_text(home.path()));
  {
    // Scoped so the store is closed before the test checks that its file exists on disk.
    Store store;
    EXPECT_EQ(store.path(), home.path() / ".tulvex" / "tulvex.db");
    EXPECT_EQ(store.library_kind(), "serato");
  }
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".tulvex" / "tulvex.db"));
  home_env.reset();
  // An empty kind falls back to the same "serato" default as the no-argument constructor.
  Store empty_kind(home.path() / "x.db", "");
  EXPECT_EQ(empty_kind.library_kind(), "serato");
}

TEST(Store, OffersChoicesAndStatistics) {
  TempDir dir;
  Store store(dir.path() / "tulvex.db", "engine");
  // With no offers, take_rate comes out as 0.0 instead of dividing by zero.
  EXPECT_EQ(
      to_json(store.pick_stats()).dump(),
      R"({"offers":0,"taken":0,"by_rank":{},"wildcards_taken":0,"gotos_taken":0,"take_rate":0.0})");

  const int64_t first = store.log_offer(
      LocalId("0:1"), offer_of({{"0:2", {false, false}}, {"0:3", {true, false}}}), "engine");
  // The second and third offers use the default source.
  const int64_t second =
      store.log_offer(LocalId(7), offer_of({{8, {false, true}}, {9, {false, false}}}));
  const int64_t third = store.log_offer(std::nullopt, offer_of({{10, {false, false}}}));
  EXPECT_EQ(second, first + 1);
  store.log_choice(first, LocalId("0:3"));  // the wildcard, rank 2
  store.log_choice(second, LocalId(8));     // the go-to, rank 1
  // A choice outside the offer still counts as taken but adds no rank entry.
  store.log_choice(third, LocalId(99));     // not in the offer: no rank
  // An unknown offer id is ignored and does not throw.
  store.log_choice(12345, LocalId(1));      // no such offer: nothing happens

  const PickStats s = store.pick_stats();
  EXPECT_EQ(s.offers, 3);
  EXPECT_EQ(s.taken, 3);
  EXPECT_EQ(s.by_rank, (std::map<int64_t, int64_t>{{1, 1}, {2, 1}}));
  EXPECT_EQ(s.wildcards_taken, 1);
  EXPECT_EQ(s.gotos_taken, 1);
  // Three offers, three taken: 3 / 3 = 1.0.
  EXPECT_DOUBLE_EQ(s.take_rate, 1.0);
  // The argument is a lower time bound, and every offer was logged before an hour from now, so
  // none count.
  EXPECT_EQ(store.pick_stats(now_seconds() + 3600).offers, 0);

  // Ids are stored as they are; the offer keeps rounded scores and the flags.
  SQLite::Database db((dir.path() / "tulvex.db").string());
  // typeof shows that ids keep their type: text "0:1" stays text, integer 7 is stored as an
  // integer and a missing from id is NULL.
  SQLite::Statement q(db, "SELECT from_id, typeof(from_id), offered, source FROM pick ORDER BY id");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "0:1");
  // 0.123456 is stored as 0.1235, and each entry keeps its id, wildcard and go-to flags.
  EXPECT_EQ(
      q.getColumn(2).getString(),
      R"([{"id":"0:2","score":0.1235,"wild":false,"goto":false},{"id":"0:3","score":0.1235,"wild":true,"goto":false}])");
  EXPECT_EQ(q.getColumn(3).getString(), "engine");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(1).getString(), "integer");
  ASSERT_TRUE(q.executeStep());
  EXPECT_TRUE(q.getColumn(0).isNull());
}

TEST(Store, VerdictsKeyedByTextIds) {
  TempDir dir;
  Store store(dir.path() / "t.db");
  store.rate(LocalId("157512684"), "yes");
  store.rate(LocalId(42), "no", "too cheesy");
  store.rate(LocalId("abc"), "maybe");
  // Rating an id again replaces its verdict, so "abc" ends as "no".
  store.rate(LocalId("abc"), "no");  // replaces
  EXPECT_EQ(store.ratings(), (std::map<std::string, std::string>{
                                 {"157512684", "yes"}, {"42", "no"}, {"abc", "no"}}));
  // Counts per verdict: "no" for 42 and abc, "yes" for 157512684; verdicts no longer stored are
  // not counted.
  EXPECT_EQ(store.rating_counts(), (std::map<std::string, int64_t>{{"no", 2}, {"yes", 1}}));
  store.unrate(LocalId(42));
  EXPECT_EQ(store.ratings().count("42"), 0u);
}

TEST(Store, IntegerRatingKeysAreMigratedWithoutLoss) {
  TempDir dir;
  const auto path = dir.path() / "old.db";
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The older layout has an INTEGER primary key on track_id.
    db.exec(
        "CREATE TABLE rating (track_id INTEGER PRIMARY KEY, verdict TEXT NOT NULL, "
        "at INTEGER NOT NULL, note TEXT NOT NULL DEFAULT '')");
    db.exec(
        "INSERT INTO rating VALUES (12, 'yes', 1700000000, 'great'), (15, 'no', 1700000001, '')");
  }
  // The second round also sees the "007" verdict from the first round, hence three ratings; a
  // second open neither repeats the migration nor loses rows.
  for (int round = 0; round < 2; ++round) {  // opening again changes nothing
    Store store(path);
    const auto ratings = store.ratings();
    EXPECT_EQ(ratings.at("12"), "yes");
    EXPECT_EQ(ratings.at("15"), "no");
    EXPECT_EQ(ratings.size(), round == 0 ? 2u : 3u);
    store.rate(LocalId("007"), "maybe");
    // "007" keeps its leading zeros, so text ids are never turned into numbers.
    EXPECT_EQ(store.ratings().at("007"), "maybe");  // numeric text stays text
  }
  SQLite::Database db(path.string());
  SQLite::Statement q(db, "SELECT type FROM pragma_table_info('rating') WHERE name = 'track_id'");
  ASSERT_TRUE(q.executeStep());
  // After migration the column is TEXT and the old note is kept.
  EXPECT_EQ(q.getColumn(0).getString(), "TEXT");
  SQLite::Statement note(db, "SELECT note FROM rating WHERE track_id = '12'");
  ASSERT_TRUE(note.executeStep());
  EXPECT_EQ(note.getColumn(0).getString(), "great");
}

TEST(Store, KindsShareOffersAndVerdictsButNotModels) {
  TempDir dir;
  const auto path = dir.path() / "tulvex.db";
  // Two stores on one file with different kinds: verdicts and offers are shared, models are not.
  Store serato(path, "serato");
  Store engine(path, "engine");
  // The model goes under this kind only; the planted 'serato:risk' kv row further down shows that
  // model keys carry a kind prefix.
  serato.put("risk", nlohmann::ordered_json{{"base", 0.3}, {"samples", 9}});
  serato.rate(LocalId(1), "yes");
  serato.log_offer(LocalId(1), offer_of({{2, {false, false}}}));
  EXPECT_EQ(engine.ratings().at("1"), "yes");
  EXPECT_EQ(engine.pick_stats().offers, 1);
  EXPECT_TRUE(engine.get("risk").is_null());
  // get returns its default argument when this kind has no such key.
  EXPECT_EQ(engine.get("risk", 5), 5);
  EXPECT_EQ(serato.get("risk")["samples"], 9);
  EXPECT_EQ(load(engine).first.samples, 0);
  EXPECT_EQ(load(serato).first.samples, 9);
}

TEST(Store, RefreshStoresModelsForItsKind) {
  TempDir dir;
  Store store(dir.path() / "tulvex.db", "djay");
  std::vector<HistoryEntry> entries;
  for (int i = 0; i < 12; ++i) {
    // Twelve plays in one session make 11 pairs. Plays with i % 4 == 1 (i = 1, 5, 9) are pulled,
    // giving 3 / 11 ≈ 0.2727, reported rounded as 0.273.
    entries.push_back(HistoryEntry{.session_id = 1,
                                   .start_time = 1e9 + 180 * i,
                                   .duration = i % 4 == 1 ? 10 : 300,
                                   .bpm = 124.0,
                                   .genre = i % 2 ? "Techno" : "House",
                                   .track_id = "t" + std::to_string(i)});
  }
  const RefreshSummary s = refresh(store, entries);
  EXPECT_EQ(s.risk_samples, 11);
  EXPECT_DOUBLE_EQ(s.base_skip_rate, 0.273);  // 3 of 11
  EXPECT_EQ(s.curve_sessions, 1);             // one set is not enough for a curve
  EXPECT_FALSE(s.curve_usable);
  EXPECT_EQ(load(store).first.samples, 11);
  // refresh also stores the time it ran.
  EXPECT_GT(store.get("refreshed_at").get<int64_t>(), 1700000000);
}

TEST(Store, BadFilesAndBadJson) {
  TempDir dir;
  const auto junk = dir.write("junk.db", std::string(4096, 'x'));
  // 4096 bytes of 'x' are not a SQLite database, so the constructor throws StoreError.
  EXPECT_THROW(Store bad(junk), StoreError);

  // A model whose stored JSON does not parse: the engine scores without learning.
  const auto path = dir.path() / "tulvex.db";
  {
    Store store(path);
    store.rate(LocalId(1), "yes");
  }
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    // Unparseable JSON planted under the default kind's risk key makes load_models throw.
    db.exec("INSERT INTO kv (k, v) VALUES ('serato:risk', '{not json')");
  }
  auto store = std::make_shared<Store>(path);
  EXPECT_THROW(store->load_models(), StoreError);
  LibraryBuilder b;
  b.track({1, "A", "a", "House", 124, "8A"});
  ::testing::internal::CaptureStdout();
  // The engine catches the load failure, prints a line beginning with the quoted text and runs
  // with no risk model.
  Engine e(b.build(), 1, store);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("  (learning store didn't load, scoring without it: StoreError: ", 0), 0u)
      << out;
  EXPECT_FALSE(e.risk());

  // After close, calls throw StoreError; a second close does not throw.
  store->close();
  EXPECT_THROW(store->ratings(), StoreError);
  store->close();  // closing twice is harmless
}

TEST(Store, OneConnectionForManyThreads) {
  TempDir dir;
  Store store(dir.path() / "tulvex.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each offer holds one suggestion and each choice picks it, so all 100 choices land at rank 1;
    // the rating ids t * 100 + i are all distinct, giving 100 verdicts.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        const int64_t id = store.log_offer(LocalId(t), offer_of({{i, {false, false}}}));
        store.log_choice(id, LocalId(i));
        store.rate(LocalId(t * 100 + i), "yes");
      }
    });
  }
  for (auto& th : threads)
    th.join();
  const PickStats s = store.pick_stats();
  EXPECT_EQ(s.offers, 100);
  EXPECT_EQ(s.taken, 100);
  EXPECT_EQ(s.by_rank.at(1), 100);
  EXPECT_EQ(store.ratings().size(), 100u);
}

TEST(Store, EngineLogsIntoARealStore) {
  TempDir dir;
  auto store = std::make_shared<Store>(dir.path() / "tulvex.db", "engine");
  // Stored before the engine is built; the engine reads it and never suggests track 101.
  store->rate(LocalId(101), "no");
  LibraryBuilder b;
  b.track({1, "Current", "Now", "House", 124, "8A"});
  for (int i = 0; i < 30; ++i)
    b.track({100 + i, "Artist " + std::to_string(i), "t", "House", 124, "9A"});
  Engine e(b.build(), 5, store);
  const auto list = e.suggest(1, 5, true, "engine");
  ASSERT_EQ(list.size(), 5u);
  for (const auto& s : list)
    EXPECT_NE(s.track->id(), LocalId(101));  // the stored verdict
  // suggest logged one offer through the store; playing the third suggestion records a choice at
  // rank 3.
  EXPECT_TRUE(e.note_play(list[2].track->id()));
  const PickStats s = store->pick_stats();
  EXPECT_EQ(s.offers, 1);
  EXPECT_EQ(s.by_rank.at(3), 1);
}

TEST(Store, DamagedOfferRowsStillCount) {
  TempDir dir;
  const auto path = dir.path() / "tulvex.db";
  Store store(path);
  {
    // Rows another program (or a damaged disk) left behind: flags that are not booleans,
    // an offer that is not JSON, an id nested far deeper than any real one.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement ins(db,
                          "INSERT INTO pick (at, chosen_id, chosen_rank, offered) "
                          "VALUES (1, ?, ?, ?)");
    const struct {
      std::optional<int64_t> chosen, rank;
      std::string offered;
    } rows[] = {
        {1, 1, R"([{"id":1,"wild":"yes","goto":1}])"},
        {2, 1, R"([{"id":2,"wild":null,"goto":[true]}])"},
        {3, 2, R"([{"id":9},{"id":3,"wild":true,"goto":false}])"},
        {4, 1, R"([{"id":4,"wild":false,"goto":true}])"},
        {5, std::nullopt, "not json"},
        {6, 1, R"([{"id":)" + deep + R"(,"wild":true}])"},
        {std::nullopt, std::nullopt, "[]"},
    };
    for (const auto& r : rows) {
      // Resetting lets the one prepared statement be reused for each row.
      ins.reset();
      // bind with only an index binds NULL, so an empty optional stores NULL.
      r.chosen ? ins.bind(1, *r.chosen) : ins.bind(1);
      r.rank ? ins.bind(2, *r.rank) : ins.bind(2);
      ins.bind(3, r.offered);
      ins.exec();
    }
  }
  const PickStats s = store.pick_stats();
  EXPECT_EQ(s.offers, 7);
  EXPECT_EQ(s.taken, 6);
  EXPECT_EQ(s.by_rank, (std::map<int64_t, int64_t>{{1, 4}, {2, 1}}));
  EXPECT_EQ(s.wildcards_taken, 1);
  EXPECT_EQ(s.gotos_taken, 1);
}

TEST(Store, MigrationKeepsTheLaterOfTwoVerdicts) {
  // An older layout without a key on the id, nor "at" and "note" columns: the same track
  // rated twice keeps its later verdict.
  TempDir dir;
  const auto path = dir.path() / "old.db";
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The oldest layout has no key on track_id and no "at" or "note" column, so duplicate ids are
    // possible.
    db.exec("CREATE TABLE rating (track_id INTEGER, verdict TEXT NOT NULL)");
    db.exec("INSERT INTO rating VALUES (12, 'no'), (7, 'maybe'), (12, 'yes')");
  }
  Store store(path);
  EXPECT_EQ(store.ratings(), (std::map<std::string, std::string>{{"12", "yes"}, {"7", "maybe"}}));
  SQLite::Database db(path.string());
  SQLite::Statement q(db, "SELECT at, note FROM rating WHERE track_id = '12'");
  ASSERT_TRUE(q.executeStep());
  // Migrated rows get at = 0 and an empty note.
  EXPECT_EQ(q.getColumn(0).getInt64(), 0);
  EXPECT_EQ(q.getColumn(1).getString(), "");
}

TEST(Store, RefreshSummaryCountsRiskyPairsAndTrackedTracks) {
  // One set going round house, techno, disco: 24 pairs, 8 of them pulled (base 1/3). House to
  // techno is pulled 5 times in 8 (above 1.6 x the base: risky), techno to disco 3 times in 8
  // (above the base, not risky), disco to house never. The techno plays are three tracks:
  // "ta" and "tb" the destination of 3 pairs each, "tc" of only 2.
  TempDir dir;
  Store store(dir.path() / "tulvex.db", "rekordbox");
  std::vector<HistoryEntry> entries;
  const char* genres[] = {"House", "Techno", "Disco"};
  const char* techno[] = {"ta", "tb", "tc"};
  for (int i = 0; i < 25; ++i) {
    const int g = i % 3;
    const int n = i / 3;  // the n-th play of its genre
    // pulled marks a pair's destination play: the first five techno plays and the first three
    // disco plays.
    const bool pulled = (g == 1 && n < 5) || (g == 2 && n < 3);
    entries.push_back(
        HistoryEntry{.session_id = 3,
                     .start_time = 1e9 + 200.0 * i,
                     .duration = pulled ? 20 : 300,
                     .bpm = 126.0,
                     .genre = genres[g],
                     .track_id = g == 1 ? std::string(techno[n % 3]) : "x" + std::to_string(i)});
  }
  const auto resolve = [](const HistoryEntry& e) -> std::optional<LocalId> {
    // Only techno plays, whose ids start with 't', resolve to a track, so only they can appear in
    // by_track.
    if (e.track_id[0] == 't') return LocalId(e.track_id);
    return std::nullopt;
  };
  const RefreshSummary s = refresh(store, entries, resolve);
  EXPECT_EQ(s.risk_samples, 24);
  EXPECT_DOUBLE_EQ(s.base_skip_rate, 0.333);
  EXPECT_EQ(s.risky_genre_pairs, 1);
  EXPECT_EQ(s.tracked_tracks, 2);
  const Risk stored = load(store).first;
  EXPECT_EQ(stored.by_genre_pair,
            (std::map<std::string, double>{
                {"house>techno", 0.625}, {"techno>disco", 0.375}, {"disco>house", 0.0}}));
  // "tc" is the destination of only two pairs, too few to get a per-track rate.
  EXPECT_EQ(stored.by_track.count("tc"), 0u);
}
