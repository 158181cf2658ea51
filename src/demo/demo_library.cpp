/*
 * Builds the demo's Serato database from the generated content and keeps it between runs. ensure
 * reuses an existing master.sqlite only when its tulvex_demo markers match this generator version
 * and folder. Otherwise it builds a temporary file in one transaction (schema, drive locations,
 * space, assets, crates, history, markers), switches it to WAL, and renames it over the old file.
 * HistoryWriter serves both the build and the simulated DJ, copying each history row's track
 * fields from its asset row. enter_demo_mode drops sets newer than the last built session, points
 * the history bridge and learning store at the demo files, and caps the settle time.
 */
#include "demo/demo_library.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "demo/demo_content.h"
#include "demo/demo_dj.h"
#include "engine/learn_store.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "service/config.h"
#include "sources/history_bridge.h"
#include "sources/serato_schema.h"

namespace tulvex::demo::demo_library {

namespace config = service::config;

using platform::sqlite::bind_opt;

namespace {

// Changes whenever the generator makes a different library: an older demo is then rebuilt.
constexpr int kDemoVersion = 1;
// Written into the app_version column of every history row, both built and live.
constexpr const char* kAppVersion = "3.1.4";

// The two drives: a folder each with Serato's per-drive database, which is what makes a
// location count as attached.
fs::path drive_db(const fs::path& folder, int64_t location) {
  // Any location other than the USB one maps to the "Music" folder.
  const char* name = location == demo_content::USB_LOCATION ? "DJ USB" : "Music";
  return folder / "drives" / name / "_Serato_" / "database V2";
}

void make_drives(const fs::path& folder) {
  for (int64_t loc : {demo_content::MUSIC_LOCATION, demo_content::USB_LOCATION}) {
    const fs::path db = drive_db(folder, loc);
    fs::create_directories(db.parent_path());
    // Only written when absent, so calling this on every ensure leaves existing drive files as
    // they are.
    if (!fs::exists(db)) std::ofstream(db, std::ios::binary) << "demo drive\n";
  }
}

void remove_with_sidecars(const fs::path& db) {
  std::error_code ec;
  // Errors go into ec and are ignored, so sidecars that don't exist are no problem.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    fs::remove(platform::u8path(platform::path_text(db) + suffix), ec);
}

// Answers nullopt when the name has no row; a database without the tulvex_demo table makes the
// statement throw instead.
std::optional<std::string> marker(SQLite::Database& db, const std::string& name) {
  SQLite::Statement q(db, "SELECT value FROM tulvex_demo WHERE name = ?");
  q.bind(1, name);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

// Whether the database at `path` is a complete demo of this version made for `folder`.
bool reusable(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  try {
    SQLite::Database db(platform::path_text(path), SQLite::OPEN_READONLY);
    // A missing marker is nullopt, which never equals the string, so such a file is rebuilt.
    return marker(db, "version") == std::to_string(kDemoVersion) &&
           marker(db, "folder") == platform::path_text(folder);
  } catch (const std::exception&) {
    return false;  // damaged, or not ours: built again
  }
}

void write_assets(SQLite::Database& db, const demo_content::Content& c) {
  SQLite::Statement ins(db,
                        "INSERT INTO asset (id, type, is_missing, portable_id, location_id, "
                        "file_size, artist, name, album, genre, label, key, bpm, length_sec, "
                        "length_ms, dj_play_count, time_added) "
                        "VALUES (?, 'audio', 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Every asset joins space 1, so build must insert that space row first.
  SQLite::Statement space(db, "INSERT INTO space_asset (space_id, asset_id) VALUES (1, ?)");
  // Each prepared statement is reset and rebound per row rather than prepared again.
  for (const auto& a : c.assets) {
    ins.reset();
    ins.bind(1, a.id);
    ins.bind(2, a.portable_id);
    ins.bind(3, a.location_id);
    ins.bind(4, a.file_size);
    ins.bind(5, a.artist);
    ins.bind(6, a.title);
    ins.bind(7, a.album);
    ins.bind(8, a.genre);
    ins.bind(9, a.label);
    ins.bind(10, a.key);
    bind_opt(ins, 11, a.bpm);
    ins.bind(12, a.length_sec);
    bind_opt(ins, 13, a.length_ms);
    ins.bind(14, a.play_count);
    ins.bind(15, a.time_added);
    ins.exec();
    space.reset();
    space.bind(1, a.id);
    space.exec();
  }
}

void write_crates(SQLite::Database& db, const demo_content::Content& c) {
  SQLite::Statement crate(
      db, "INSERT INTO container (id, name, parent_id, type, space_id) VALUES (?, ?, ?, 1, 1)");
  SQLite::Statement member(
      db, "INSERT INTO container_asset (container_id, asset_id, list_order) VALUES (?, ?, ?)");
  // Content lists parents before children, so each parent_id names a row already written; folders
  // get only their container row.
  for (const auto& k : c.crates) {
    crate.reset();
    crate.bind(1, k.id);
    crate.bind(2, k.name);
    bind_opt(crate, 3, k.parent);
    crate.exec();
    // Positions restart at 0 in each crate and follow the content's member order.
    int64_t order = 0;
    for (int64_t asset : k.assets) {
      member.reset();
      member.bind(1, k.id);
      member.bind(2, asset);
      member.bind(3, order++);
      member.exec();
    }
  }
}

void write_history(SQLite::Database& db, const demo_content::Content& c) {
  HistoryWriter history(db);
  // The returned row ids are discarded: the plays' session fields are used as written, so the
  // inserted sessions must receive the content's ids (from 1, in order).
  for (const auto& s : c.sessions)
    history.begin_session(s.name, s.start, s.end);
  for (const auto& p : c.plays)
    history.load(p.session, p.asset, p.deck, p.start, p.end, p.played);
}

}  // namespace

// The insert is prepared once and copies portable id, size, tags, tempo, length and play count
// from the asset row as it stands at load time.
HistoryWriter::HistoryWriter(SQLite::Database& db)
    : db_(db),
      load_(std::make_unique<SQLite::Statement>(
          db,
          "INSERT INTO history_entry (session_id, portable_id, file_size, artist, name, genre, "
          "key, bpm, length_sec, length_ms, deck, start_time, end_time, played, dj_play_count, "
          "app_version) "
          "SELECT ?, portable_id, file_size, artist, name, genre, key, bpm, length_sec, "
          "length_ms, ?, ?, ?, ?, dj_play_count, ? FROM asset WHERE id = ?")) {}

HistoryWriter::~HistoryWriter() = default;

// A null end leaves the session open, as for the DJ's live set until end_session.
int64_t HistoryWriter::begin_session(const std::string& name, int64_t start,
                                     std::optional<int64_t> end) {
  SQLite::Statement st(db_,
                       "INSERT INTO history_session (name, start_time, end_time) VALUES (?, ?, ?)");
  st.bind(1, name);
  st.bind(2, start);
  bind_opt(st, 3, end);
  st.exec();
  return db_.getLastInsertRowid();
}

void HistoryWriter::end_session(int64_t session, int64_t end) {
  SQLite::Statement st(db_, "UPDATE history_session SET end_time = ? WHERE id = ?");
  st.bind(1, end);
  st.bind(2, session);
  st.exec();
}

int64_t HistoryWriter::load(int64_t session, int64_t asset, const std::string& deck, int64_t start,
                            std::optional<int64_t> end, bool played) {
  // Reuses the statement prepared in the constructor; a HistoryWriter must not outlive the
  // database it was given.
  SQLite::Statement& st = *load_;
  st.reset();
  st.bind(1, session);
  st.bind(2, deck);
  st.bind(3, start);
  bind_opt(st, 4, end);
  st.bind(5, played ? 1 : 0);
  st.bind(6, kAppVersion);
  st.bind(7, asset);
  // INSERT ... SELECT adds no row when no asset has that id, so exec returns 0; e.g. load(s,
  // 99999, ...) throws "no asset 99999".
  if (st.exec() != 1) throw std::runtime_error("no asset " + std::to_string(asset));
  return db_.getLastInsertRowid();
}

// No check on the result: an unknown row id changes nothing and raises nothing.
void HistoryWriter::stop(int64_t row, int64_t end) {
  SQLite::Statement st(db_, "UPDATE history_entry SET end_time = ? WHERE id = ?");
  st.bind(1, end);
  st.bind(2, row);
  st.exec();
}

fs::path demo_folder() {
  return platform::data_dir() / "demo";
}

Figures build(const fs::path& path, const fs::path& folder) {
  const demo_content::Content c = demo_content::generate();
  SQLite::Database db(platform::path_text(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Nothing is committed until every table is filled; if a step throws, ensure deletes the
  // temporary file.
  db.exec("BEGIN");
  sources::serato_schema::create(db);
  // Read back by reusable and last_built_session.
  db.exec("CREATE TABLE tulvex_demo (name TEXT PRIMARY KEY, value TEXT)");
  {
    SQLite::Statement loc(db,
                          "INSERT INTO location_connections (location_id, database_uri, "
                          "show_when_disconnected) VALUES (?, ?, 1)");
    for (int64_t id : {demo_content::MUSIC_LOCATION, demo_content::USB_LOCATION}) {
      loc.reset();
      loc.bind(1, id);
      loc.bind(2, platform::path_text(drive_db(folder, id)));
      loc.exec();
    }
  }
  db.exec("INSERT INTO space (id, name) VALUES (1, 'Serato Library')");
  write_assets(db, c);
  write_crates(db, c);
  write_history(db, c);
  {
    SQLite::Statement mark(db, "INSERT INTO tulvex_demo (name, value) VALUES (?, ?)");
    const std::pair<const char*, std::string> marks[] = {
        {"version", std::to_string(kDemoVersion)},
        {"seed", std::to_string(demo_content::DEMO_SEED)},
        {"folder", platform::path_text(folder)},
        {"last_built_session", std::to_string(c.sessions.empty() ? 0 : c.sessions.back().id)}};
    for (const auto& [name, value] : marks) {
      mark.reset();
      mark.bind(1, name);
      mark.bind(2, value);
      mark.exec();
    }
  }
  db.exec("COMMIT");
  // Serato keeps its database in write-ahead-log mode; the mode stays with the file.
  db.exec("PRAGMA journal_mode=WAL");

  Figures f;
  f.assets = static_cast<int64_t>(c.assets.size());
  for (const auto& k : c.crates)
    if (!k.assets.empty()) ++f.crates;
  f.sessions = static_cast<int64_t>(c.sessions.size());
  f.history_rows = static_cast<int64_t>(c.plays.size());
  return f;
}

Ready ensure(const fs::path& folder) {
  Ready ready;
  ready.db = folder / "master.sqlite";
  make_drives(folder);
  // Reused: figures stay at their defaults and built stays false.
  if (reusable(ready.db, folder)) return ready;

  platform::print_line("building the demo library in " + platform::path_text(folder) + " ...");
  const auto began = std::chrono::steady_clock::now();
  // Building beside the live file means a failed build never destroys a working demo.
  const fs::path tmp = folder / "master.sqlite.tmp";
  remove_with_sidecars(tmp);
  try {
    ready.figures = build(tmp, folder);
  } catch (...) {
    remove_with_sidecars(tmp);
    throw;
  }
  // The old file's log must not outlive it: a stale "-wal" would be read as the new file's.
  remove_with_sidecars(ready.db);
  // The old file and its sidecars are gone before the rename, so the new file starts without a
  // stale log.
  fs::rename(tmp, ready.db);
  ready.built = true;
  ready.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  platform::print_line("  " + platform::with_thousands(ready.figures.assets) + " files, " +
                       std::to_string(ready.figures.crates) + " crates, " +
                       std::to_string(ready.figures.sessions) + " past sets (" +
                       platform::with_thousands(ready.figures.history_rows) + " history rows) in " +
                       platform::format_fixed(ready.seconds, 1) + " s");
  return ready;
}

Ready enter_demo_mode(const fs::path& folder) {
  Ready ready = ensure(folder);
  // Runs on every entry, so sets a previous DJ run left behind are removed, whether the file was
  // reused or not.
  clear_simulated_sets(ready.db);
  sources::history_bridge::set_default_db(ready.db);
  engine::set_default_store_path(folder / "tulvex.db");
  auto& s = config::settings();
  s.library_kind = "serato";
  // Written as a negation so NaN is rejected along with zero and negatives.
  if (!(s.demo_track_seconds > 0)) {
    platform::print_line("  (ignoring TULVEX_DEMO_TRACK_SECONDS: not a positive number)");
    s.demo_track_seconds = config::Settings().demo_track_seconds;
  }
  // Example: 20-second tracks give a 5-second cap, so a configured settle of 8 becomes 5 while 3
  // stays 3.
  s.serato_settle_s = std::min(s.serato_settle_s, DemoDj::settle_seconds(s.demo_track_seconds));
  return ready;
}

void leave_demo_mode() {
  sources::history_bridge::set_default_db(std::nullopt);
  engine::set_default_store_path(std::nullopt);
}

std::optional<int64_t> last_built_session(const fs::path& db_path) {
  SQLite::Database db(platform::path_text(db_path), SQLite::OPEN_READONLY);
  const auto v = marker(db, "last_built_session");
  if (!v) return std::nullopt;
  return platform::parse_int(*v);
}

int64_t clear_simulated_sets(const fs::path& db_path) {
  const auto last = last_built_session(db_path);
  if (!last) return 0;
  SQLite::Database db(platform::path_text(db_path), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Transaction tx(db);
  // Relies on live sessions getting ids above the built ones; each history row keyed to such a
  // session goes.
  SQLite::Statement rows(db, "DELETE FROM history_entry WHERE session_id > ?");
  rows.bind(1, *last);
  const int64_t removed = rows.exec();
  SQLite::Statement sessions(db, "DELETE FROM history_session WHERE id > ?");
  sessions.bind(1, *last);
  sessions.exec();
  tx.commit();
  // Counts history rows removed; deleted sessions are not included.
  return removed;
}

}  // namespace tulvex::demo::demo_library
