/*
 * Turns SQLite column values of uncertain storage type into optional numbers and repaired text,
 * and binds absent optional values as SQL NULL. It also reads a table's column names so that
 * SelectList can build a select list of only the columns the table actually has. A caller reads
 * column_names, builds a SelectList from its wanted names and that result, and splices sql() into
 * its query. It then reads each row by column name through the get_ methods, which answer absent
 * or empty for columns the table lacks.
 */
#include "platform/sqlite.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>

#include "platform/numtext.h"
#include "platform/unicode.h"

namespace tulvex::platform::sqlite {

std::optional<int64_t> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  if (c.isInteger()) return c.getInt64();
  if (c.isFloat()) {
    const double d = c.getDouble();
    // Non-finite values and magnitudes above 9.0e18 yield absent, because casting a double outside
    // the int64 range (about ±9.22e18) is undefined. Within range the cast truncates toward zero,
    // so 3.7 becomes 3 and -3.7 becomes -3.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  // Text is tried first as an integer, then as any number, so "42" gives 42 and "42.9" gives 42;
  // text that parses as neither gives absent.
  const std::string s = c.getString();
  if (auto n = parse_int(s)) return n;
  if (auto d = parse_number(s); d && std::isfinite(*d) && std::fabs(*d) < 9.0e18)
    return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<double> opt_double(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  // Integers are widened to double here, so values beyond 2^53 can lose their low digits.
  if (c.isInteger() || c.isFloat()) return c.getDouble();
  return parse_number(c.getString());
}

namespace {
// One template serves the three bind_opt overloads: an empty optional goes to the one-argument
// bind, which binds SQL NULL.
template <class T>
void bind_or_null(SQLite::Statement& st, int index, const std::optional<T>& value) {
  if (value)
    st.bind(index, *value);
  else
    st.bind(index);
}
}  // namespace

void bind_opt(SQLite::Statement& st, int index, const std::optional<int64_t>& value) {
  bind_or_null(st, index, value);
}
void bind_opt(SQLite::Statement& st, int index, const std::optional<double>& value) {
  bind_or_null(st, index, value);
}
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  bind_or_null(st, index, value);
}

std::string text(const SQLite::Column& c) {
  if (c.isNull()) return {};
  // DJ programs store what the file's tags held; old tags carry bytes that are not UTF-8.
  // They are repaired here, once, so that nothing downstream meets them.
  return unicode::sanitize(c.getString());
}

std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  while (q.executeStep())
    out.push_back(q.getColumn(0).getString());
  return out;
}

SelectList::SelectList(const std::vector<std::string>& wanted,
                       const std::vector<std::string>& present) {
  // Keeps the caller's wanted order, not the table's, and records each kept name's position so row
  // reads index the result columns directly. A name wanted twice is listed twice, with its index
  // pointing at the later copy.
  for (const auto& w : wanted) {
    if (std::find(present.begin(), present.end(), w) == present.end()) continue;
    index_[w] = static_cast<int>(columns_.size());
    columns_.push_back(w);
  }
}

std::string SelectList::sql() const {
  // With no present column the list is the literal NULL, so the query stays valid SQL and yields
  // one null column per row.
  if (columns_.empty()) return "NULL";
  std::string out;
  for (const auto& c : columns_)
    out += (out.empty() ? "" : ", ") + std::string("\"") + c + "\"";
  return out;
}

bool SelectList::is_null(SQLite::Statement& q, const std::string& column) const {
  auto it = index_.find(column);
  // A column the table lacks counts as null, the same as a stored null.
  return it == index_.end() || q.getColumn(it->second).isNull();
}

std::optional<int64_t> SelectList::get_int(SQLite::Statement& q, const std::string& column) const {
  auto it = index_.find(column);
  if (it == index_.end()) return std::nullopt;
  return opt_int(q.getColumn(it->second));
}

std::optional<double> SelectList::get_double(SQLite::Statement& q,
                                             const std::string& column) const {
  auto it = index_.find(column);
  if (it == index_.end()) return std::nullopt;
  return opt_double(q.getColumn(it->second));
}

std::string SelectList::get_text(SQLite::Statement& q, const std::string& column) const {
  auto it = index_.find(column);
  if (it == index_.end()) return {};
  return text(q.getColumn(it->second));
}

}  // namespace tulvex::platform::sqlite
