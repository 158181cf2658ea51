/*
 * Reads the Serato play history ("history_entry" and "history_session") through read-only
 * connections, cached per canonical file path and shared under a mutex. read_entry turns each row
 * into an Entry with normalised key, tempo and track identity; recent, entry_by_id, all_entries,
 * sessions and transitions all query through open_resilient. NowPlaying watches the database's
 * file times and reports the newest entry once its id changes. default_db gives the path used when
 * none is passed, and set_default_db can override it. history_check prints a report and then
 * releases every cached connection.
 */
#include "sources/history_bridge.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "sources/serato_adapter.h"

namespace tulvex::sources::history_bridge {

using namespace platform::sqlite;
using serato_adapter::NotFoundError;
using serato_adapter::OpenError;

// One cached read-only connection and the history columns its database has.
class Connection {
 public:
  // The column set is fixed when the connection is opened; a later change to the table is seen
  // only once the connection is replaced.
  Connection(std::unique_ptr<SQLite::Database> db, SelectList cols)
      : db(std::move(db)), cols(std::move(cols)) {}
  std::unique_ptr<SQLite::Database> db;
  const SelectList cols;
};

namespace {

// The columns read_entry may ask for; each SelectList is built from this list and the columns
// "history_entry" really has.
const std::vector<std::string> kColumns = {
    "id",   "portable_id", "artist",   "name",   "genre",  "key",        "bpm",       "session_id",
    "deck", "start_time",  "end_time", "played", "device", "length_sec", "length_ms", "file_size"};

// Connections are held as shared_ptr, so a caller keeps working on its connection even after
// close_all or eviction has dropped it from the map.
struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Connection>> connections;  // guarded by mu
};
Cache& cache() {
  static Cache c;
  return c;
}

// Absent values take fixed defaults: id 0, session -1, start 0, played false and length 0. The
// identity uses the length only when it is non-zero, and the tempo is normalised using the
// plausible raw bpm, the genre and the length.
Entry read_entry(SQLite::Statement& q, const SelectList& cols) {
  Entry e;
  e.id = cols.get_int(q, "id").value_or(0);
  e.portable_id = serato_adapter::forward_slashes(cols.get_text(q, "portable_id"));
  e.artist = cols.get_text(q, "artist");
  e.title = cols.get_text(q, "name");
  e.genre = cols.get_text(q, "genre");
  e.key_raw = cols.get_text(q, "key");
  e.key = trackmodel::normalize_key(e.key_raw).value_or(std::string());
  const auto length =
      serato_adapter::item_length(cols.get_int(q, "length_sec"), cols.get_double(q, "length_ms"));
  e.length_sec = length.value_or(0);
  e.bpm_raw = cols.get_double(q, "bpm");
  const auto tempo =
      trackmodel::normalize_bpm(trackmodel::plausible_tempo(e.bpm_raw), e.genre, length);
  e.bpm = tempo.bpm;
  e.bpm_alt = tempo.bpm_alt;
  e.session_id = cols.get_int(q, "session_id").value_or(-1);
  e.deck = cols.get_text(q, "deck");
  e.start_time = cols.get_int(q, "start_time").value_or(0);
  e.end_time = cols.get_int(q, "end_time");
  e.played = cols.get_int(q, "played").value_or(0) != 0;
  e.device = cols.get_text(q, "device");
  auto identity = trackmodel::make_identity(
      e.artist, e.title, e.length_sec == 0 ? std::nullopt : std::optional<int64_t>(e.length_sec));
  e.track_id = std::move(identity.track_id);
  e.match_key = std::move(identity.match_key);
  return e;
}

// One optional value is bound to the first "?" in `tail`. `conn` keeps the connection alive while
// the statement is stepped.
std::vector<Entry> query(const std::optional<fs::path>& db, const std::string& tail,
                         const std::optional<int64_t>& bind = std::nullopt) {
  auto conn = open_resilient(db);
  SQLite::Statement q(*conn->db, "SELECT " + conn->cols.sql() + " FROM history_entry " + tail);
  if (bind) q.bind(1, *bind);
  std::vector<Entry> out;
  while (q.executeStep())
    out.push_back(read_entry(q, conn->cols));
  return out;
}

// "ORDER BY" over the columns the table has.
std::string order_by(const Connection& c, std::vector<std::pair<std::string, bool>> keys) {
  std::string out;
  for (const auto& [col, desc] : keys) {
    if (!c.cols.has(col)) continue;
    out += (out.empty() ? "ORDER BY " : ", ") + col + (desc ? " DESC" : "");
  }
  return out;
}

}  // namespace

int64_t Entry::duration() const {
  if (!end_time || *end_time <= 0) return 0;
  // Example: start 1000 and end 1210 give 210; an end before the start gives 0, not a negative
  // value.
  return std::max<int64_t>(0, *end_time - start_time);
}

// Three checks in turn. An entry is not live once it has a positive end at least `grace` seconds
// ago, or once its known length plus grace has passed, or, with no length, 1200 s after its start.
// Example: start 1000, length 300, grace 30 is still live at 1330 and not at 1331.
bool Entry::is_live(double now, double grace) const {
  if (end_time && *end_time > 0 && static_cast<double>(*end_time) <= now - grace) return false;
  if (length_sec != 0 && now > static_cast<double>(start_time + length_sec) + grace) return false;
  if (length_sec == 0 && now > static_cast<double>(start_time) + 1200) return false;
  return true;
}

// Uses the current clock and the default grace of the two-argument overload.
bool Entry::is_live() const {
  return is_live(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

trackmodel::HistoryEntry to_history_entry(const Entry& e) {
  trackmodel::HistoryEntry h;
  h.session_id = e.session_id;
  h.start_time = static_cast<double>(e.start_time);
  h.duration = e.duration();
  h.played = e.played;
  h.bpm = e.bpm;
  h.genre = e.genre;
  h.camelot = e.key;
  h.key = e.key_raw;
  h.track_id = e.track_id;
  h.match_key = e.match_key;
  h.artist = e.artist;
  h.title = e.title;
  return h;
}

trackmodel::NowPlayingEntry to_now_playing(const Entry& e) {
  trackmodel::NowPlayingEntry n;
  n.display = e.display();
  n.track_id = e.track_id;
  n.match_key = e.match_key;
  n.artist = e.artist;
  n.title = e.title;
  n.deck = e.deck;
  n.genre = e.genre;
  n.bpm = e.bpm;
  n.camelot = e.key;
  n.key = e.key_raw;
  // duration_s is set only for a known length, while length_sec is copied even when it is 0.
  if (e.length_sec != 0) n.duration_s = e.length_sec;
  n.length_sec = e.length_sec;
  // The closure holds its own copy of the entry, so it outlives the source, but it judges by that
  // copy's times and never reads the database again.
  n.is_live = [e] { return e.is_live(); };
  return n;
}

namespace {
struct DefaultDb {
  std::mutex mu;
  std::optional<fs::path> chosen;  // guarded by mu
};
DefaultDb& default_db_state() {
  static DefaultDb d;
  return d;
}
}  // namespace

// A chosen path wins. Otherwise master_db_path is looked up once, on first use, and kept for the
// process; "master.sqlite" relative to the working folder is the fallback. The lock is released
// before that lookup.
fs::path default_db() {
  {
    DefaultDb& d = default_db_state();
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.chosen) return *d.chosen;
  }
  static const fs::path located =
      serato_adapter::master_db_path().value_or(fs::path("master.sqlite"));
  return located;
}

// Passing nullopt goes back to the located path. A NowPlaying already constructed keeps the path
// it copied.
void set_default_db(std::optional<fs::path> path) {
  DefaultDb& d = default_db_state();
  std::lock_guard<std::mutex> lock(d.mu);
  d.chosen = std::move(path);
}

// Returns the newest write time, in epoch seconds, of the database and its "-wal" and "-shm"
// files, because in WAL mode a write reaches the "-wal" file before the main file changes. It
// gives 0 when none of the three exists.
double freshness(const fs::path& path) {
  double newest = 0.0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto t = fs::last_write_time(platform::u8path(platform::path_text(path) + suffix), ec);
    if (ec) continue;
    const auto since =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch());
    newest = std::max(newest, since.count());
  }
  return newest;
}

// A path that cannot be checked is treated as absent. The cache key is the canonical path, so
// different spellings of one file share a connection. The lock is held during the open, so two
// threads never open the same file twice.
std::shared_ptr<Connection> open_resilient(const std::optional<fs::path>& path, bool verbose) {
  const fs::path p = path ? *path : default_db();
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    throw NotFoundError("Serato history database not found at " + platform::path_text(p) +
                        "\nPass the path explicitly if your install differs.");
  }
  std::string key = platform::path_text(fs::weakly_canonical(fs::absolute(p, ec), ec));
  if (key.empty()) key = platform::path_text(p);
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (auto it = c.connections.find(key); it != c.connections.end()) {
    try {
      // A cached connection is checked with a trivial query; if that fails it is evicted and a new
      // connection is opened.
      it->second->db->exec("SELECT 1 FROM history_session LIMIT 1");
      return it->second;
    } catch (const SQLite::Exception&) {
      c.connections.erase(it);  // replaced below
    }
  }
  try {
    auto db = std::make_unique<SQLite::Database>(
        serato_adapter::readonly_uri(p),
        SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_FULLMUTEX, 5000);
    // Fails at once on a file that has no history tables.
    db->exec("SELECT COUNT(*) FROM history_session");
    SelectList cols(kColumns, column_names(*db, "history_entry"));
    auto conn = std::make_shared<Connection>(std::move(db), std::move(cols));
    if (verbose) platform::print_line("  [opened read-only - sees live writes]");
    c.connections[key] = conn;
    return conn;
  } catch (const SQLite::Exception& e) {
    throw OpenError(std::string("Could not open the Serato history database read-only: ") +
                    e.what() +
                    "\nImmutable mode is deliberately not used as a fallback -- it ignores the "
                    "WAL and can silently return weeks-old data.");
  }
}

void close_all() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.connections.clear();  // a connection still in use closes when its last user lets go
}

std::vector<Entry> recent(const std::optional<fs::path>& db, int64_t limit) {
  auto conn = open_resilient(db);
  // Newest first, by start time and then id; `limit` fills the "?".
  return query(db, order_by(*conn, {{"start_time", true}, {"id", true}}) + " LIMIT ?", limit);
}

std::optional<Entry> entry_by_id(int64_t entry_id, const std::optional<fs::path>& db) {
  // Only the first matching row is returned.
  auto found = query(db, "WHERE id = ?", entry_id);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<Entry> all_entries(const std::optional<fs::path>& db) {
  auto conn = open_resilient(db);
  // Oldest first, by session, start and id; transitions relies on this order for the order of its
  // sessions.
  return query(db, order_by(*conn, {{"session_id", false}, {"start_time", false}, {"id", false}}));
}

std::vector<SessionSummary> sessions(const std::optional<fs::path>& db) {
  auto conn = open_resilient(db);
  // The LEFT JOIN keeps sessions that have no entries, with counts of 0. The results are ordered
  // newest session first.
  SQLite::Statement q(*conn->db,
                      "SELECT s.id, s.start_time, s.end_time, s.name, COUNT(e.id), "
                      "COALESCE(SUM(CASE WHEN e.played THEN 1 ELSE 0 END), 0) "
                      "FROM history_session s LEFT JOIN history_entry e ON e.session_id = s.id "
                      "GROUP BY s.id ORDER BY s.start_time DESC");
  std::vector<SessionSummary> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), opt_double(q.getColumn(1)),
                   opt_double(q.getColumn(2)), text(q.getColumn(3)), q.getColumn(4).getInt64(),
                   q.getColumn(5).getInt64()});
  }
  return out;
}

// Entries are grouped by session in first-appearance order, then sorted by start time and id. With
// collapse_repeats, a run of one track_id keeps only its first entry. Example: A@0, A@20, B@200
// collapsed give A→B with a gap of 200; without collapsing they give A→A (20) and A→B (180). The
// pointers in `kept` point into `list`, which is not changed after the sort.
std::vector<Transition> transitions(const std::optional<fs::path>& db, bool real_only,
                                    bool collapse_repeats) {
  std::vector<std::pair<int64_t, std::vector<Entry>>> by_session;
  std::unordered_map<int64_t, size_t> index;
  for (auto& e : all_entries(db)) {
    auto [it, fresh] = index.try_emplace(e.session_id, by_session.size());
    if (fresh) by_session.emplace_back(e.session_id, std::vector<Entry>{});
    by_session[it->second].second.push_back(std::move(e));
  }
  std::vector<Transition> out;
  for (auto& [id, list] : by_session) {
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
      return a.start_time != b.start_time ? a.start_time < b.start_time : a.id < b.id;
    });
    std::vector<const Entry*> kept;
    for (const Entry& e : list) {
      if (collapse_repeats && !kept.empty() && kept.back()->track_id == e.track_id) continue;
      kept.push_back(&e);
    }
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
      const Entry& a = *kept[i];
      const Entry& b = *kept[i + 1];
      // Both ends must pass was_real() when `real_only` is set.
      if (real_only && !(a.was_real() && b.was_real())) continue;
      const int64_t gap = b.start_time - a.start_time;
      if (static_cast<double>(gap) > MAX_TRANSITION_GAP_SEC) continue;
      out.push_back({a, b, gap});
    }
  }
  return out;
}

// The path is fixed here, so a later set_default_db does not move this watcher.
NowPlaying::NowPlaying(std::optional<fs::path> db) : db_(db ? *db : default_db()) {}

std::optional<Entry> NowPlaying::latest() {
  auto list = recent(db_, 1);
  if (list.empty()) return std::nullopt;
  return list.front();
}

// If the row has gone, the entry passed in is returned unchanged.
Entry NowPlaying::fresh(const Entry& entry) {
  return entry_by_id(entry.id, db_).value_or(entry);
}

// Only the eight newest entries are searched; an older entry reports false.
bool NowPlaying::ended(const Entry& entry) {
  for (const Entry& e : recent(db_, 8))
    if (e.id == entry.id) return e.end_time && *e.end_time > 0;
  return false;
}

// A stamp of 0 means no file. The first call that reads the database only records the newest id,
// so a track already loaded at start is not reported as new. If the database is empty then, its
// first entry is reported later.
std::optional<Entry> NowPlaying::poll() {
  const double stamp = freshness(db_);
  // File times advance in coarse steps: a write right after our last look can leave the time
  // unchanged. A time that recent is read again until it is old enough to be settled.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (stamp == 0.0 || (stamp == last_stamp_ && now - stamp > kStampSettleS)) return std::nullopt;
  last_stamp_ = stamp;
  auto newest = latest();
  const bool priming = !primed_;
  primed_ = true;
  if (!newest || newest->id == last_id_) return std::nullopt;
  last_id_ = newest->id;
  if (priming) return std::nullopt;
  return newest;
}

// The verbose open comes first, so a missing or unreadable file prints FAILED and returns 1.
// Errors from the later queries are not caught here. The report lists at most eight sessions and
// eight entries, with minutes truncated and 0 minutes when a session has no end.
int history_check(const std::optional<fs::path>& db) {
  const fs::path path = db ? *db : default_db();
  platform::print_line("reading " + platform::path_text(path));
  try {
    open_resilient(path, true);
  } catch (const std::exception& e) {
    platform::print_line("");
    platform::print_line(std::string("FAILED: ") + e.what());
    return 1;
  }
  using platform::cp_pad_left;
  using platform::cp_pad_right;
  platform::print_line("");
  platform::print_line("=== recent sessions ===");
  auto all_sessions = sessions(path);
  for (size_t i = 0; i < all_sessions.size() && i < 8; ++i) {
    const auto& s = all_sessions[i];
    const double start = s.start_time.value_or(0);
    const auto minutes = static_cast<int64_t>((s.end_time.value_or(start) - start) / 60);
    platform::print_line("  session " + cp_pad_left(std::to_string(s.id), 4) + "  " +
                         platform::local_time(start, "%Y-%m-%d %H:%M") + "  " +
                         cp_pad_left(std::to_string(minutes), 4) + " min  " +
                         cp_pad_left(std::to_string(s.entries), 3) + " loaded, " +
                         cp_pad_left(std::to_string(s.played), 3) + " played");
  }
  platform::print_line("");
  platform::print_line("=== most recent entries ===");
  for (const Entry& e : recent(path, 8)) {
    std::string line =
        "  " + platform::local_time(static_cast<double>(e.start_time), "%H:%M:%S") + "  deck " +
        e.deck + "  " + cp_pad_right(platform::cp_truncate(e.display(), 42), 44) + " " +
        cp_pad_left(e.bpm ? platform::float_text(*e.bpm) : "?", 6) + " " + cp_pad_right(e.key, 4) +
        " " + cp_pad_left(std::to_string(e.duration()), 4) + "s";
    if (!e.was_real()) line += "  (skipped)";
    platform::print_line(line);
  }
  const size_t real = transitions(path).size();
  const size_t before = transitions(path, true, false).size();
  platform::print_line("");
  platform::print_line("=== " + std::to_string(real) + " real transitions (" +
                       std::to_string(before) + " before collapsing re-cues) ===");
  // Releases the connections this report left in the cache.
  close_all();
  return 0;
}

}  // namespace tulvex::sources::history_bridge
