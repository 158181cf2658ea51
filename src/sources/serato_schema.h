// The tables and columns of Serato's "master.sqlite" that Tulvex reads, as SQL that creates
// them. Serato's own schema has many more; these are the ones the library reader and the
// history reader look for. Tulvex never writes a DJ's Serato database: this is for databases
// Tulvex makes itself (the demo library, test libraries).
//
// Pure apart from the connection it is given; call it from the thread that owns that
// connection.
#pragma once

#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tulvex::sources::serato_schema {

// The variants of Serato's layout that the reader handles.
struct Layout {
  // Crate membership through "location_container" ("location_container_id") rather than
  // straight to "container" ("container_id").
  bool location_container = false;
  // "container_asset" has a "list_order" column.
  bool list_order = true;
  // History columns left out (older Serato versions lack some).
  std::vector<std::string> omit_history_columns;
};

// The column of "container_asset" that names the crate in this layout.
std::string membership_column(const Layout& layout);

// Creates every table in an empty database.
void create(SQLite::Database& db, const Layout& layout = {});

}  // namespace tulvex::sources::serato_schema
