/*
 * Builds and fills a Serato test database through the one SQLite connection held in db_. The
 * constructor creates the file's directory, opens or creates the database, switches to WAL when
 * asked, and has serato_schema create the tables for the chosen options. Each adder then inserts
 * rows with bound values. The Options also steer later inserts: container adds a
 * location_container row, and member writes the matching reference and the list_order column.
 * close drops the connection and reopen opens the same path again, so the adders need the
 * connection open.
 */
#include "support/serato_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <functional>

#include "platform/sqlite.h"
#include "sources/serato_schema.h"

namespace tulvex::testing {

using platform::sqlite::bind_opt;

// Default Options: no location_container, list_order on, rollback journal, no history columns left
// out.
SeratoFixture::SeratoFixture(std::filesystem::path path)
    : SeratoFixture(std::move(path), Options{}) {}

SeratoFixture::SeratoFixture(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {
  std::filesystem::create_directories(path_.parent_path());
  db_ = std::make_unique<SQLite::Database>(path_.string(),
                                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The journal mode is set before any table is created.
  if (options_.wal) db_->exec("PRAGMA journal_mode=WAL");
  // The same flags are kept in options_, so the inserts in container and member match the columns
  // created here.
  sources::serato_schema::create(*db_, {.location_container = options_.location_container_layout,
                                        .list_order = options_.list_order,
                                        .omit_history_columns = options_.omit_history_columns});
}

SeratoFixture::~SeratoFixture() = default;

void SeratoFixture::close() {
  db_.reset();
}

void SeratoFixture::reopen() {
  // Without OPEN_CREATE this fails when the file at path_ is gone, rather than making an empty
  // database.
  db_ = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE);
}

void SeratoFixture::location(int64_t id, std::optional<std::string> database_uri, int show) {
  // Positional insert, so the values follow the table's column order: id, database URI, show flag.
  SQLite::Statement st(*db_, "INSERT INTO location_connections VALUES (?, ?, ?)");
  st.bind(1, id);
  bind_opt(st, 2, database_uri);
  st.bind(3, show);
  st.exec();
}

void SeratoFixture::space(int64_t id, const std::string& name) {
  SQLite::Statement st(*db_, "INSERT INTO space (id, name) VALUES (?, ?)");
  st.bind(1, id);
  st.bind(2, name);
  st.exec();
}

int64_t SeratoFixture::asset(const Asset& a) {
  // Ids come from the fixture's own counter, starting at 1 and rising by one per call, so they are
  // known before the insert.
  const int64_t id = next_asset_++;
  SQLite::Statement st(
      *db_, "INSERT INTO asset VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, id);
  st.bind(2, a.type);
  st.bind(3, a.is_missing);
  // With no portable id given, one is made from artist and title: artist "A" and title "B" give
  // "Music/A - B.mp3".
  st.bind(4,
          a.portable_id.empty() ? "Music/" + a.artist + " - " + a.title + ".mp3" : a.portable_id);
  st.bind(5, a.location_id);
  bind_opt(st, 6, a.file_size);
  st.bind(7, a.artist);
  st.bind(8, a.title);
  st.bind(9, a.album);
  st.bind(10, a.genre);
  st.bind(11, a.label);
  st.bind(12, a.key);
  bind_opt(st, 13, a.bpm);
  bind_opt(st, 14, a.length_sec);
  bind_opt(st, 15, a.length_ms);
  st.bind(16, a.play_count);
  // A value that rises with the id: asset 1 gets 1600000001.
  st.bind(17, static_cast<int64_t>(1600000000 + id));
  st.exec();
  // Each listed space gets a space_asset row pairing it with the new asset.
  for (int64_t s : a.spaces) {
    SQLite::Statement sp(*db_, "INSERT INTO space_asset VALUES (?, ?)");
    sp.bind(1, s);
    sp.bind(2, id);
    sp.exec();
  }
  return id;
}

int64_t SeratoFixture::container(const std::string& name, std::optional<int64_t> parent,
                                 std::optional<int64_t> type, std::optional<int64_t> space_id) {
  // RETURNING hands back the id the database chose, which the single executeStep below reads.
  SQLite::Statement st(
      *db_,
      "INSERT INTO container (name, parent_id, type, space_id) VALUES (?, ?, ?, ?) "
      "RETURNING id");
  st.bind(1, name);
  bind_opt(st, 2, parent);
  bind_opt(st, 3, type);
  bind_opt(st, 4, space_id);
  st.executeStep();
  const int64_t id = st.getColumn(0).getInt64();
  // In this layout each container also gets a location_container row whose id is the container id
  // plus 1000, so container 3 gets 1003. member relies on the same offset.
  if (options_.location_container_layout) {
    SQLite::Statement lc(*db_, "INSERT INTO location_container (id, container_id) VALUES (?, ?)");
    lc.bind(1, id + 1000);
    lc.bind(2, id);
    lc.exec();
  }
  return id;
}

void SeratoFixture::member(int64_t container, int64_t asset, std::optional<int64_t> list_order) {
  // Which column refers to the container differs between the two layouts; serato_schema names it.
  const std::string col = sources::serato_schema::membership_column(
      {.location_container = options_.location_container_layout});
  // In the location_container layout, members point at that row, so container 3 is referenced as
  // 1003.
  const int64_t ref = options_.location_container_layout ? container + 1000 : container;
  // Without the list_order option the column does not exist, so a given list_order is dropped.
  if (options_.list_order) {
    SQLite::Statement st(
        *db_, "INSERT INTO container_asset (" + col + ", asset_id, list_order) VALUES (?, ?, ?)");
    st.bind(1, ref);
    st.bind(2, asset);
    bind_opt(st, 3, list_order);
    st.exec();
  } else {
    SQLite::Statement st(*db_, "INSERT INTO container_asset (" + col + ", asset_id) VALUES (?, ?)");
    st.bind(1, ref);
    st.bind(2, asset);
    st.exec();
  }
}

int64_t SeratoFixture::session(const std::string& name, double start, std::optional<double> end) {
  SQLite::Statement st(*db_,
                       "INSERT INTO history_session (name, start_time, end_time) VALUES (?, ?, ?) "
                       "RETURNING id");
  st.bind(1, name);
  // Times are cut to whole seconds toward zero: 12.9 is stored as 12.
  st.bind(2, static_cast<int64_t>(start));
  if (end) {
    st.bind(3, static_cast<int64_t>(*end));
  } else {
    // A missing end time binds NULL, for a session still open.
    st.bind(3);
  }
  st.executeStep();
  return st.getColumn(0).getInt64();
}

int64_t SeratoFixture::play(const Play& p) {
  // Only the columns the table has: some tests leave columns out.
  std::vector<std::string> present;
  {
    // Reads the columns history_entry actually has, since omit_history_columns may have left some
    // out of the schema.
    SQLite::Statement q(*db_, "SELECT name FROM pragma_table_info('history_entry')");
    while (q.executeStep())
      present.push_back(q.getColumn(0).getString());
  }
  const auto has = [&present](const char* c) {
    return std::find(present.begin(), present.end(), c) != present.end();
  };
  // Pairs each column name with how to bind its value. The lambdas capture p by reference, so they
  // run only within this call.
  std::vector<std::pair<std::string, std::function<void(SQLite::Statement&, int)>>> values = {
      {"session_id", [&](SQLite::Statement& s, int i) { s.bind(i, p.session); }},
      {"artist", [&](SQLite::Statement& s, int i) { s.bind(i, p.artist); }},
      {"name", [&](SQLite::Statement& s, int i) { s.bind(i, p.title); }},
      {"genre", [&](SQLite::Statement& s, int i) { s.bind(i, p.genre); }},
      {"key", [&](SQLite::Statement& s, int i) { s.bind(i, p.key); }},
      {"bpm", [&](SQLite::Statement& s, int i) { bind_opt(s, i, p.bpm); }},
      {"length_sec", [&](SQLite::Statement& s, int i) { bind_opt(s, i, p.length_sec); }},
      {"deck", [&](SQLite::Statement& s, int i) { s.bind(i, p.deck); }},
      {"start_time",
       [&](SQLite::Statement& s, int i) { s.bind(i, static_cast<int64_t>(p.start)); }},
      {"end_time",
       [&](SQLite::Statement& s, int i) {
         if (p.end) {
           s.bind(i, static_cast<int64_t>(*p.end));
         } else {
           s.bind(i);
         }
       }},
      {"played", [&](SQLite::Statement& s, int i) { s.bind(i, p.played ? 1 : 0); }},
      {"app_version", [&](SQLite::Statement& s, int i) { s.bind(i, p.app_version); }},
  };
  std::string cols, marks;
  std::vector<std::function<void(SQLite::Statement&, int)>> binders;
  // Only present columns join the column list, the placeholders and the binders, all in the same
  // order. Placeholder i+1 therefore gets binder i; with "deck" left out, the later columns shift
  // down by one.
  for (auto& [name, bind] : values) {
    if (!has(name.c_str())) continue;
    cols += (cols.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
    binders.push_back(bind);
  }
  SQLite::Statement st(
      *db_, "INSERT INTO history_entry (" + cols + ") VALUES (" + marks + ") RETURNING id");
  // SQLite parameters count from 1.
  for (size_t i = 0; i < binders.size(); ++i)
    binders[i](st, static_cast<int>(i + 1));
  st.executeStep();
  return st.getColumn(0).getInt64();
}

void SeratoFixture::end_play(int64_t entry, double end) {
  // Only end_time changes; an id with no row updates nothing.
  SQLite::Statement st(*db_, "UPDATE history_entry SET end_time = ? WHERE id = ?");
  st.bind(1, static_cast<int64_t>(end));
  st.bind(2, entry);
  st.exec();
}

}  // namespace tulvex::testing
