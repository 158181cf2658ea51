/*
 * Creates, in an empty SQLite database, the subset of Serato's "master.sqlite" tables that the
 * readers look for, shaped by a Layout. Most tables have fixed SQL. "container_asset" takes its
 * crate column from membership_column and gets "list_order" only when the layout asks for it.
 * "history_entry" is built from kHistoryColumns, skipping any name in the layout's omit list. Each
 * statement runs on the given connection and SQLiteCpp throws on failure, so a table that already
 * exists stops the sequence there.
 */
#include "sources/serato_schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <utility>

namespace tulvex::sources::serato_schema {

namespace {

// "history_entry" in Serato's column order.
const std::vector<std::pair<std::string, std::string>> kHistoryColumns = {
    {"id", "INTEGER PRIMARY KEY"},
    {"session_id", "INTEGER"},
    {"portable_id", "TEXT"},
    {"file_size", "INTEGER"},
    {"artist", "TEXT"},
    {"name", "TEXT"},
    {"genre", "TEXT"},
    {"key", "TEXT"},
    {"bpm", "REAL"},
    {"length_sec", "INTEGER"},
    {"length_ms", "INTEGER"},
    {"deck", "TEXT"},
    {"start_time", "INTEGER"},
    {"end_time", "INTEGER"},
    {"played", "INTEGER"},
    {"dj_play_count", "INTEGER"},
    {"app_version", "TEXT"},
    {"device", "TEXT"}};

}  // namespace

std::string membership_column(const Layout& layout) {
  return layout.location_container ? "location_container_id" : "container_id";
}

void create(SQLite::Database& db, const Layout& layout) {
  db.exec(
      "CREATE TABLE asset (id INTEGER PRIMARY KEY, type TEXT, is_missing INTEGER, "
      "portable_id TEXT, location_id INTEGER, file_size INTEGER, artist TEXT, name TEXT, "
      "album TEXT, genre TEXT, label TEXT, key TEXT, bpm REAL, length_sec INTEGER, "
      "length_ms INTEGER, dj_play_count INTEGER, time_added INTEGER)");
  db.exec("CREATE TABLE space (id INTEGER PRIMARY KEY, name TEXT)");
  db.exec("CREATE TABLE space_asset (space_id INTEGER, asset_id INTEGER)");
  db.exec(
      "CREATE TABLE location_connections (location_id INTEGER, database_uri TEXT, "
      "show_when_disconnected INTEGER)");
  db.exec(
      "CREATE TABLE container (id INTEGER PRIMARY KEY, name TEXT, parent_id INTEGER, "
      "type INTEGER, space_id INTEGER)");
  // With the default layout this gives "(id INTEGER PRIMARY KEY, container_id INTEGER, asset_id
  // INTEGER, list_order INTEGER)".
  db.exec("CREATE TABLE container_asset (id INTEGER PRIMARY KEY, " + membership_column(layout) +
          " INTEGER, asset_id INTEGER" + (layout.list_order ? ", list_order INTEGER" : "") + ")");
  db.exec("CREATE TABLE location_container (id INTEGER PRIMARY KEY, container_id INTEGER)");
  db.exec(
      "CREATE TABLE history_session (id INTEGER PRIMARY KEY, name TEXT, start_time INTEGER, "
      "end_time INTEGER)");
  std::string sql = "CREATE TABLE history_entry (";
  // Marks whether a separator is due, so that left-out columns, the first one included, never
  // leave a leading or doubled comma.
  bool first = true;
  for (const auto& [name, type] : kHistoryColumns) {
    const auto& omit = layout.omit_history_columns;
    if (std::find(omit.begin(), omit.end(), name) != omit.end()) continue;
    sql += (first ? "" : ", ") + name + " " + type;
    first = false;
  }
  db.exec(sql + ")");
}

}  // namespace tulvex::sources::serato_schema
