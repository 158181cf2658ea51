// Small helpers over SQLiteCpp for reading databases whose schema is not ours: values that
// may be null or stored with another type, and tables whose column set varies between
// versions; and for binding values that may be absent. Stateless; the caller owns the
// connection and its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace SQLite {
class Column;
class Database;
class Statement;
}  // namespace SQLite

namespace tulvex::platform::sqlite {

// Null -> absent; integers and whole floats as they are; numeric text parsed.
std::optional<int64_t> opt_int(const SQLite::Column& c);
// Null -> absent; numbers; numeric text parsed.
std::optional<double> opt_double(const SQLite::Column& c);
// Null -> empty; anything else as text, made valid UTF-8 (bad bytes read as U+FFFD).
std::string text(const SQLite::Column& c);

// Binds the value, or null when it is absent.
void bind_opt(SQLite::Statement& st, int index, const std::optional<int64_t>& value);
void bind_opt(SQLite::Statement& st, int index, const std::optional<double>& value);
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& value);

// The column names of a table, in order (empty when the table does not exist).
std::vector<std::string> column_names(SQLite::Database& db, const std::string& table);

// A select list of the wanted columns that the table has; values of missing columns read as
// absent.
class SelectList {
 public:
  SelectList(const std::vector<std::string>& wanted, const std::vector<std::string>& present);
  // "a, b, c" of the present ones ("NULL" when none is present).
  std::string sql() const;
  bool has(const std::string& column) const { return index_.count(column) != 0; }
  std::optional<int64_t> get_int(SQLite::Statement& q, const std::string& column) const;
  std::optional<double> get_double(SQLite::Statement& q, const std::string& column) const;
  std::string get_text(SQLite::Statement& q, const std::string& column) const;
  bool is_null(SQLite::Statement& q, const std::string& column) const;

 private:
  std::vector<std::string> columns_;
  std::unordered_map<std::string, int> index_;
};

}  // namespace tulvex::platform::sqlite
