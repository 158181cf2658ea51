// LocalId: a track's identity inside one loaded library, the key of the library's track map.
// Serato uses its integer asset ids, every other source its own ids, which may be text. The
// value compares, hashes, prints and goes to JSON as the number or the text it holds; the
// number 5 and the text "5" are different ids. A plain value; safe to copy between threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <variant>

namespace tulvex::trackmodel {

class LocalId {
 public:
  LocalId() : value_(int64_t{0}) {}
  LocalId(int64_t n) : value_(n) {}       // NOLINT: implicit, ids are written as plain values
  LocalId(int n) : value_(int64_t{n}) {}  // NOLINT
  LocalId(std::string s) : value_(std::move(s)) {}    // NOLINT
  LocalId(const char* s) : value_(std::string(s)) {}  // NOLINT

  bool is_int() const { return std::holds_alternative<int64_t>(value_); }
  bool is_text() const { return !is_int(); }
  int64_t as_int() const { return std::get<int64_t>(value_); }
  const std::string& as_text() const { return std::get<std::string>(value_); }

  // The number in decimal, or the text itself.
  std::string str() const;

  // Numbers order before texts; numbers by value, texts by bytes.
  friend bool operator==(const LocalId&, const LocalId&) = default;
  friend std::strong_ordering operator<=>(const LocalId& a, const LocalId& b);

  // A JSON number becomes an integer id (a whole float too), a JSON string a text id;
  // anything else gives false and leaves `out` alone.
  static bool from_json(const nlohmann::json& j, LocalId& out);
  static bool from_json(const nlohmann::ordered_json& j, LocalId& out);

 private:
  std::variant<int64_t, std::string> value_;
};

std::ostream& operator<<(std::ostream& os, const LocalId& id);

void to_json(nlohmann::json& j, const LocalId& id);
void to_json(nlohmann::ordered_json& j, const LocalId& id);

}  // namespace tulvex::trackmodel

template <>
struct std::hash<tulvex::trackmodel::LocalId> {
  size_t operator()(const tulvex::trackmodel::LocalId& id) const noexcept;
};
