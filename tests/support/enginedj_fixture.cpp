/*
 * Creates SQLite databases in an Engine DJ library layout for tests and fills them through
 * whatever columns the schema turns out to have. The constructor runs the schema text, then
 * records the column names of Track, Playlist and PlaylistEntity. add_track, add_playlist and
 * add_to_playlist build each INSERT only from the fields found in those sets, so one call sequence
 * works against a full release dump and against small_engine_schema with some Track columns left
 * out. The history helpers write fixed column lists instead. ScopedHome overwrites the home
 * variable for its lifetime and hands the saved value back to set_env on destruction.
 */
#include "support/enginedj_fixture.h"

#include "platform/text_path.h"
#include "support/portable.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace tulvex::testing {

namespace fs = std::filesystem;

fs::path testdata_dir() {
  const char* env = std::getenv("TULVEX_TESTDATA");
  // An unset TULVEX_TESTDATA and an empty one both fall back to the default folder.
  return env && *env ? fs::path(env) : fs::path("/work/shared/testdata");
}

std::vector<fs::path> engine_schema_dumps() {
  std::vector<fs::path> out;
  // With the error_code overload, a missing engine-schemas folder gives an empty list instead of
  // an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(testdata_dir() / "engine-schemas", ec))
    if (e.path().extension() == ".sql") out.push_back(e.path());
  // directory_iterator yields entries in no fixed order, so sorting gives tests a stable order of
  // dumps.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_text(const fs::path& file) {
  // Binary mode keeps the text byte for byte, with no newline translation.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + platform::path_text(file));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Information, Track, Playlist and PlaylistEntity are always emitted; only the three optional
// Track columns vary. With the default EngineTrackColumns, Track ends with key INTEGER,
// bpmAnalyzed REAL, streamingSource TEXT, uri TEXT.
std::string small_engine_schema(const EngineTrackColumns& columns) {
  std::string track =
      "CREATE TABLE Track (id INTEGER PRIMARY KEY AUTOINCREMENT, length INTEGER, bpm INTEGER, "
      "path TEXT, title TEXT, artist TEXT, genre TEXT, key INTEGER";
  if (columns.bpm_analyzed) track += ", bpmAnalyzed REAL";
  if (columns.streaming_source) track += ", streamingSource TEXT";
  if (columns.uri) track += ", uri TEXT";
  track += ");\n";
  // Information gets exactly one row, so add_to_playlist has a uuid to copy into
  // PlaylistEntity.databaseUuid.
  return "CREATE TABLE Information (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT);\n"
         "INSERT INTO Information (uuid) VALUES ('5a1d7c4e-0000-4000-8000-000000000001');\n" +
         track +
         "CREATE TABLE Playlist (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, "
         "parentListId INTEGER);\n"
         "CREATE TABLE PlaylistEntity (id INTEGER PRIMARY KEY AUTOINCREMENT, listId INTEGER, "
         "trackId INTEGER, databaseUuid TEXT);\n";
}

std::string engine_history_tables() {
  return "CREATE TABLE Historylist (id INTEGER PRIMARY KEY AUTOINCREMENT, sessionId INTEGER, "
         "title TEXT, startTime INTEGER, timezone TEXT, originDriveName TEXT, "
         "originDatabaseUuid TEXT, originListId INTEGER, isDeleted BOOLEAN, editTime DATETIME);\n"
         "CREATE TABLE HistorylistEntity (id INTEGER PRIMARY KEY AUTOINCREMENT, listId INTEGER, "
         "trackId INTEGER, startTime DATETIME, FOREIGN KEY (listId) REFERENCES Historylist (id) "
         "ON DELETE CASCADE, FOREIGN KEY (trackId) REFERENCES Track (id) ON DELETE CASCADE);\n";
}

namespace {

std::set<std::string> columns_of(SQLite::Database& db, const std::string& table) {
  std::set<std::string> out;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  while (q.executeStep())
    out.insert(q.getColumn(0).getString());
  return out;
}

// An INSERT of the given columns that the table has; values bound in order.
struct Insert {
  // columns and marks grow in step, so the nth column name pairs with the nth "?" and with
  // binds[n-1].
  std::string columns;
  std::string marks;
  std::vector<std::function<void(SQLite::Statement&, int)>> binds;

  template <class V>
  void add(const std::set<std::string>& present, const std::string& column, const V& value) {
    if (!present.count(column)) return;
    columns += (columns.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
    binds.push_back([value](SQLite::Statement& q, int i) {
      // An std::optional binds NULL when empty and its content otherwise; other types bind
      // directly. For example, a TrackRow with no id binds NULL to the INTEGER PRIMARY KEY, and
      // SQLite then picks the next free id.
      if constexpr (requires { value.has_value(); }) {
        if (value)
          q.bind(i, *value);
        else
          q.bind(i);
      } else {
        q.bind(i, value);
      }
    });
  }
  // Placeholders are numbered from 1 in SQLite, hence i + 1. The returned rowid is the id column
  // of these tables.
  int64_t run(SQLite::Database& db, const std::string& table) {
    SQLite::Statement q(db, "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")");
    for (size_t i = 0; i < binds.size(); ++i)
      binds[i](q, static_cast<int>(i + 1));
    q.exec();
    return db.getLastInsertRowid();
  }
};

}  // namespace

EngineDbFixture::EngineDbFixture(const fs::path& path, const std::string& schema_sql) {
  // Succeeds when the folders already exist; OPEN_CREATE then makes the database file itself.
  fs::create_directories(path.parent_path());
  db_ = std::make_unique<SQLite::Database>(platform::path_text(path),
                                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // exec runs every statement in the text, so a whole dump can be passed at once.
  db_->exec(schema_sql);
  // The column sets are read once here; columns that a later exec() adds are not seen by the add_
  // methods.
  track_columns_ = columns_of(*db_, "Track");
  playlist_columns_ = columns_of(*db_, "Playlist");
  entity_columns_ = columns_of(*db_, "PlaylistEntity");
}

EngineDbFixture::~EngineDbFixture() = default;

int64_t EngineDbFixture::add_track(const TrackRow& r) {
  Insert ins;
  ins.add(track_columns_, "id", r.id);
  ins.add(track_columns_, "artist", r.artist);
  ins.add(track_columns_, "title", r.title);
  ins.add(track_columns_, "genre", r.genre);
  ins.add(track_columns_, "bpm", r.bpm);
  ins.add(track_columns_, "bpmAnalyzed", r.bpm_analyzed);
  ins.add(track_columns_, "key", r.key);
  ins.add(track_columns_, "length", r.length);
  ins.add(track_columns_, "path", r.path);
  ins.add(track_columns_, "streamingSource", r.streaming_source);
  ins.add(track_columns_, "uri", r.uri);
  return ins.run(*db_, "Track");
}

// Besides title and parent, fills with fixed values the bookkeeping columns that some releases
// have; on the small schema only title and parentListId are written.
int64_t EngineDbFixture::add_playlist(const std::string& title, int64_t parent) {
  Insert ins;
  ins.add(playlist_columns_, "title", title);
  ins.add(playlist_columns_, "parentListId", parent);
  ins.add(playlist_columns_, "isPersisted", int64_t{1});
  ins.add(playlist_columns_, "nextListId", int64_t{0});
  ins.add(playlist_columns_, "lastEditTime", std::string("2024-05-17 20:00:00"));
  ins.add(playlist_columns_, "isExplicitlyExported", int64_t{1});
  return ins.run(*db_, "Playlist");
}

void EngineDbFixture::add_to_playlist(int64_t list, int64_t track) {
  // Stays empty when Information has no row; the entity is inserted anyway.
  std::string uuid;
  {
    SQLite::Statement q(*db_, "SELECT uuid FROM Information LIMIT 1");
    if (q.executeStep()) uuid = q.getColumn(0).getString();
  }
  Insert ins;
  ins.add(entity_columns_, "listId", list);
  ins.add(entity_columns_, "trackId", track);
  ins.add(entity_columns_, "databaseUuid", uuid);
  ins.add(entity_columns_, "nextEntityId", int64_t{0});
  ins.add(entity_columns_, "membershipReference", int64_t{0});
  ins.run(*db_, "PlaylistEntity");
}

// The column list is fixed, so the schema must have these Historylist columns. sessionId, title
// and startTime are always 1, 'History' and 0.
int64_t EngineDbFixture::add_history_list(const std::string& timezone, const std::string& drive) {
  SQLite::Statement q(*db_,
                      "INSERT INTO Historylist (sessionId, title, startTime, timezone, "
                      "originDriveName) VALUES (1, 'History', 0, ?, ?)");
  q.bind(1, timezone);
  q.bind(2, drive);
  q.exec();
  return db_->getLastInsertRowid();
}

void EngineDbFixture::add_play(int64_t list, int64_t track, double start) {
  SQLite::Statement q(
      *db_, "INSERT INTO HistorylistEntity (listId, trackId, startTime) VALUES (?, ?, ?)");
  q.bind(1, list);
  q.bind(2, track);
  // start is truncated toward zero: 12.9 is stored as 12.
  q.bind(3, static_cast<int64_t>(start));
  q.exec();
}

void EngineDbFixture::exec(const std::string& sql) {
  db_->exec(sql);
}

void EngineDbFixture::close() {
  // Destroying the connection closes the file. Every other member function dereferences db_, so
  // close() has to be the last call made on the fixture.
  db_.reset();
}

ScopedHome::ScopedHome(const fs::path& home) {
  // The previous value, which may be absent, is saved before it is overwritten, so the destructor
  // can restore it.
  saved_ = platform::env_text(home_variable());
  set_env(home_variable(), platform::path_text(home));
}

ScopedHome::~ScopedHome() {
  set_env(home_variable(), saved_);
}

}  // namespace tulvex::testing
