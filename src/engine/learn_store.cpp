/*
 * Keeps the learning data in one SQLite file: a pick table of logged offers and what was chosen
 * from them, a rating table of verdicts keyed by text track id, and a kv table of JSON values
 * keyed "<kind>:<name>". The constructor creates the folder and file, turns on WAL, creates any
 * missing tables and migrates an integer-keyed rating table before anything else runs. Each public
 * method takes mu_ and runs its statements through guarded, so SQLite, JSON and filesystem errors
 * reach callers as StoreError, and db() throws once close() has dropped the connection. The
 * miner's refresh and load write and read the "risk" and "curve" values through put and get.
 */
#include "engine/learn_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/text_path.h"

namespace tulvex::engine {
namespace {

namespace fs = std::filesystem;

// IF NOT EXISTS lets reopening a file keep its tables and rows; chosen_id and chosen_rank stay
// NULL until log_choice fills them.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS pick ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "at INTEGER NOT NULL, "
    "from_id INTEGER, "
    "chosen_id INTEGER, "
    "chosen_rank INTEGER, "
    "offered TEXT NOT NULL, "
    "source TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS rating ("
    "track_id TEXT PRIMARY KEY, "
    "verdict TEXT NOT NULL, "
    "at INTEGER NOT NULL, "
    "note TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS kv ("
    "k TEXT PRIMARY KEY, "
    "v TEXT NOT NULL DEFAULT '')",
};

// Whole seconds, floored, as kept in every "at" column.
int64_t now_whole() {
  return static_cast<int64_t>(std::floor(now_seconds()));
}

// Ids go into the "pick" table as they are: numbers as numbers, texts as texts.
void bind_id(SQLite::Statement& st, int index, const LocalId& id) {
  // An integer id stays an INTEGER and any other id stays TEXT; column_text and json_id_text turn
  // both kinds back into text for comparison, so 42 is stored as 42 and compared as "42".
  if (id.is_int()) {
    st.bind(index, id.as_int());
  } else {
    st.bind(index, id.as_text());
  }
}

// A stored id or JSON id as text, the way both are compared.
std::string column_text(const SQLite::Column& c) {
  // Floats go through float_text, the same as json_id_text's float branch, so one number is
  // spelled alike on both sides.
  if (c.isInteger()) return std::to_string(c.getInt64());
  if (c.isFloat()) return platform::float_text(c.getDouble());
  return c.getString();
}
// Absent for what no stored id can be (null, booleans, arrays, objects), so that it never
// matches; such an id is not written out either, however deep it is nested.
std::optional<std::string> json_id_text(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  // nlohmann reports unsigned numbers as integers too, so the unsigned test must come first to
  // read large values without a sign.
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  if (j.is_number_float()) return platform::float_text(j.get<double>());
  return std::nullopt;
}

// A flag of a stored offer: only JSON true sets it; whatever else a damaged row holds there
// counts as false.
bool offer_flag(const nlohmann::json& offer, const char* key) {
  const auto it = offer.find(key);
  // A flag stored as 1 or as the text "true" counts as false.
  return it != offer.end() && it->is_boolean() && it->get<bool>();
}

// Runs f with SQLite and JSON failures turned into StoreError.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // Only these four kinds are turned into StoreError; a StoreError passes through unchanged, and
  // any other exception is not caught.
  try {
    return f();
  } catch (const StoreError&) {
    throw;
  } catch (const SQLite::Exception& e) {
    throw StoreError(e.what());
  } catch (const nlohmann::json::exception& e) {
    throw StoreError(e.what());
  } catch (const fs::filesystem_error& e) {
    throw StoreError(e.what());
  }
}

}  // namespace

namespace {
// Shared by the whole process; the mutex keeps a set and a read from different threads from
// racing.
struct DefaultPath {
  std::mutex mu;
  std::optional<fs::path> chosen;  // guarded by mu
};
DefaultPath& default_path_state() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe.
  static DefaultPath d;
  return d;
}
}  // namespace

fs::path default_store_path() {
  DefaultPath& d = default_path_state();
  std::lock_guard<std::mutex> lock(d.mu);
  // Looked up on every call, so a later set_default_store_path changes which file new stores open.
  return d.chosen ? *d.chosen : platform::data_dir() / "tulvex.db";
}

void set_default_store_path(std::optional<fs::path> path) {
  DefaultPath& d = default_path_state();
  std::lock_guard<std::mutex> lock(d.mu);
  d.chosen = std::move(path);
}

nlohmann::ordered_json to_json(const PickStats& s) {
  nlohmann::ordered_json j;
  j["offers"] = s.offers;
  j["taken"] = s.taken;
  nlohmann::ordered_json ranks = nlohmann::ordered_json::object();
  // JSON object keys must be text, so ranks 1 and 2 become "1" and "2".
  for (const auto& [rank, n] : s.by_rank)
    ranks[std::to_string(rank)] = n;
  j["by_rank"] = ranks;
  j["wildcards_taken"] = s.wildcards_taken;
  j["gotos_taken"] = s.gotos_taken;
  j["take_rate"] = s.take_rate;
  return j;
}

Store::Store(std::optional<fs::path> path, std::string library_kind)
    : path_(path ? *path : default_store_path()),
      kind_(library_kind.empty() ? "serato" : std::move(library_kind)) {
  guarded([&] {
    // A bare file name has no parent folder, so there is nothing to create.
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    db_ = std::make_unique<SQLite::Database>(
        platform::path_text(path_),
        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, 5000);
    // WAL lets readers go on while a writer commits.
    db_->exec("PRAGMA journal_mode=WAL");
    for (const char* sql : kSchema)
      db_->exec(sql);
    // Runs after the tables exist; a freshly made rating table already has a TEXT key, so it
    // returns at once.
    migrate_ratings();
  });
}

Store::~Store() = default;

SQLite::Database& Store::db() {
  // After close() the connection is gone and every call ends here.
  if (!db_) throw StoreError("the learning store is closed");
  return *db_;
}

void Store::migrate_ratings() {
  // Stores from before text ids keyed verdicts by an INTEGER, which turns numeric text ids
  // into numbers and rejects the others: move every verdict to a TEXT key, in one
  // transaction so that none can be lost half way.
  std::vector<std::string> names;
  std::string first_type;
  {
    // table_info lists columns in declared order, so the first row's type belongs to the key
    // column.
    SQLite::Statement info(*db_, "PRAGMA table_info(rating)");
    while (info.executeStep()) {
      if (names.empty()) first_type = info.getColumn("type").getString();
      names.push_back(info.getColumn("name").getString());
    }
  }
  // Uppercased so that a type declared as "text" also counts as already migrated.
  for (char& c : first_type)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (names.empty() || first_type == "TEXT") return;
  const auto has = [&names](const char* n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // A transaction that is not committed rolls back when it is destroyed, so a throwing step leaves
  // the old table in place.
  SQLite::Transaction tx(*db_);
  db_->exec(
      "CREATE TABLE rating_new (track_id TEXT PRIMARY KEY, verdict TEXT NOT NULL, "
      "at INTEGER NOT NULL, note TEXT NOT NULL DEFAULT '')");
  // The first column is taken as the old key whatever its name, and CAST turns 42 into "42"; a
  // missing "at" becomes 0 and a missing note becomes ''. If two rows cast to the same text, the
  // later rowid wins.
  db_->exec(std::string("INSERT OR REPLACE INTO rating_new (track_id, verdict, at, note) ") +
            "SELECT CAST(" + names[0] + " AS TEXT), verdict, " + (has("at") ? "at" : "0") + ", " +
            (has("note") ? "COALESCE(note, '')" : "''") + " FROM rating ORDER BY rowid");
  db_->exec("DROP TABLE rating");
  db_->exec("ALTER TABLE rating_new RENAME TO rating");
  tx.commit();
}

int64_t Store::log_offer(const std::optional<LocalId>& from_id,
                         const std::vector<Suggestion>& offered, std::string_view source) {
  // The JSON is built before taking the lock, which keeps the locked part short; scores are
  // rounded to four places.
  nlohmann::ordered_json offer = nlohmann::ordered_json::array();
  for (const auto& s : offered) {
    nlohmann::ordered_json o;
    o["id"] = s.track->id();
    o["score"] = platform::round_to(s.score, 4);
    o["wild"] = s.wildcard;
    o["goto"] = s.goto_;
    offer.push_back(std::move(o));
  }
  std::lock_guard<std::mutex> lock(mu_);
  return guarded([&] {
    SQLite::Statement st(db(),
                         "INSERT INTO pick (at, from_id, offered, source) VALUES (?, ?, ?, ?) "
                         "RETURNING id");
    st.bind(1, now_whole());
    if (from_id) {
      bind_id(st, 2, *from_id);
    } else {
      // Binding with no value stores NULL for an offer that has no starting track.
      st.bind(2);
    }
    st.bind(3, offer.dump());
    st.bind(4, std::string(source));
    if (!st.executeStep()) throw StoreError("the offer was not stored");
    return st.getColumn(0).getInt64();
  });
}

void Store::log_choice(int64_t offer_id, const LocalId& chosen_id) {
  std::lock_guard<std::mutex> lock(mu_);
  guarded([&] {
    std::string offered;
    {
      SQLite::Statement q(db(), "SELECT offered FROM pick WHERE id = ?");
      q.bind(1, offer_id);
      // An unknown offer id records nothing and raises no error.
      if (!q.executeStep()) return;  // no such offer: nothing to record
      offered = q.getColumn(0).getString();
    }
    std::optional<int64_t> rank;
    // With exceptions off, broken text parses to a value that is not an array, so the rank stays
    // absent but the choice is still recorded.
    const auto list = nlohmann::json::parse(offered, nullptr, false);
    if (list.is_array()) {
      for (size_t i = 0; i < list.size(); ++i) {
        LocalId id;
        if (list[i].is_object() && list[i].contains("id") &&
            LocalId::from_json(list[i]["id"], id) && id == chosen_id) {
          rank = static_cast<int64_t>(i + 1);
          break;
        }
      }
    }
    SQLite::Statement u(db(), "UPDATE pick SET chosen_id = ?, chosen_rank = ? WHERE id = ?");
    bind_id(u, 1, chosen_id);
    if (rank) {
      u.bind(2, *rank);
    } else {
      // A chosen track missing from the list keeps a NULL rank, while chosen_id is still set.
      u.bind(2);
    }
    u.bind(3, offer_id);
    u.exec();
  });
}

PickStats Store::pick_stats(std::optional<double> since) {
  std::lock_guard<std::mutex> lock(mu_);
  return guarded([&] {
    PickStats s;
    SQLite::Statement q(db(), since ? "SELECT chosen_id, chosen_rank, offered FROM pick "
                                      "WHERE at >= ?"
                                    : "SELECT chosen_id, chosen_rank, offered FROM pick");
    // Floored to whole seconds to match "at": a since of 100.7 keeps rows from 100 on.
    if (since) q.bind(1, static_cast<int64_t>(std::floor(*since)));
    while (q.executeStep()) {
      ++s.offers;
      const SQLite::Column chosen = q.getColumn(0);
      // An offer nobody took counts toward offers only.
      if (chosen.isNull()) continue;
      ++s.taken;
      const SQLite::Column rank = q.getColumn(1);
      if (!rank.isNull()) ++s.by_rank[rank.getInt64()];
      const std::string chosen_text = column_text(chosen);
      const auto list = nlohmann::json::parse(q.getColumn(2).getString(), nullptr, false);
      if (!list.is_array()) continue;  // a damaged offer still counts as taken
      for (const auto& o : list) {
        // Ids are compared as text on both sides, so a stored 42 matches a JSON 42; only the first
        // match's flags count.
        if (!o.is_object() || !o.contains("id") || json_id_text(o["id"]) != chosen_text) continue;
        if (offer_flag(o, "wild")) ++s.wildcards_taken;
        if (offer_flag(o, "goto")) ++s.gotos_taken;
        break;
      }
    }
    s.take_rate =
        s.offers == 0 ? 0.0 : static_cast<double>(s.taken) / static_cast<double>(s.offers);
    return s;
  });
}

void Store::rate(const LocalId& track_id, const std::string& verdict, const std::string& note) {
  std::lock_guard<std::mutex> lock(mu_);
  guarded([&] {
    SQLite::Statement st(db(),
                         "INSERT OR REPLACE INTO rating (track_id, verdict, at, note) "
                         "VALUES (?, ?, ?, ?)");
    // Rating ids are stored as text through str(), unlike the pick ids; the insert replaces any
    // earlier verdict, time and note for the track.
    st.bind(1, track_id.str());
    st.bind(2, verdict);
    st.bind(3, now_whole());
    st.bind(4, note);
    st.exec();
  });
}

void Store::unrate(const LocalId& track_id) {
  std::lock_guard<std::mutex> lock(mu_);
  guarded([&] {
    SQLite::Statement st(db(), "DELETE FROM rating WHERE track_id = ?");
    // Deleting an id that has no verdict changes nothing.
    st.bind(1, track_id.str());
    st.exec();
  });
}

std::map<std::string, std::string> Store::ratings() {
  std::lock_guard<std::mutex> lock(mu_);
  return guarded([&] {
    std::map<std::string, std::string> out;
    SQLite::Statement q(db(), "SELECT track_id, verdict FROM rating");
    while (q.executeStep())
      out[column_text(q.getColumn(0))] = q.getColumn(1).getString();
    return out;
  });
}

std::map<std::string, int64_t> Store::rating_counts() {
  std::lock_guard<std::mutex> lock(mu_);
  return guarded([&] {
    std::map<std::string, int64_t> out;
    SQLite::Statement q(db(), "SELECT verdict, COUNT(*) FROM rating GROUP BY verdict");
    while (q.executeStep())
      out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return out;
  });
}

void Store::put(std::string_view name, const nlohmann::ordered_json& value) {
  // The value is serialised before taking the lock.
  const std::string text = value.dump();
  std::lock_guard<std::mutex> lock(mu_);
  guarded([&] {
    SQLite::Statement st(db(), "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
    // The kind prefix keeps each library's values apart: "risk" under kind "serato" is stored as
    // "serato:risk".
    st.bind(1, key_of(name));
    st.bind(2, text);
    st.exec();
  });
}

nlohmann::json Store::get(std::string_view name) {
  return get(name, nlohmann::json());
}

nlohmann::json Store::get(std::string_view name, const nlohmann::json& fallback) {
  std::lock_guard<std::mutex> lock(mu_);
  return guarded([&] {
    SQLite::Statement q(db(), "SELECT v FROM kv WHERE k = ?");
    q.bind(1, key_of(name));
    // A missing row gives `fallback`; a stored text that does not parse throws, which guarded
    // turns into a StoreError.
    if (!q.executeStep()) return fallback;
    return nlohmann::json::parse(q.getColumn(0).getString());
  });
}

std::pair<Risk, SetCurve> Store::load_models() {
  // get already wraps its own errors; this also turns JSON type errors in risk_from_json and
  // curve_from_json into StoreError.
  return guarded([&] { return load(*this); });
}

void Store::close() {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    // Resetting a null pointer does nothing, so a second close is harmless; afterwards db()
    // throws.
    db_.reset();
  } catch (...) {  // errors on closing do not matter any more
  }
}

}  // namespace tulvex::engine
