/*
 * Implements LocalId's printing, text form, ordering, JSON reading and writing, and its std::hash
 * specialisation, branching each time on whether the value holds a number or a text.
 */
#include "trackmodel/local_id.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ostream>

namespace tulvex::trackmodel {

std::ostream& operator<<(std::ostream& os, const LocalId& id) {
  // Numbers print bare and texts inside double quotes, so the id 5 and the id "5" look different
  // in a log line.
  return id.is_int() ? os << id.as_int() : os << '"' << id.as_text() << '"';
}

std::string LocalId::str() const {
  return is_int() ? std::to_string(as_int()) : as_text();
}

std::strong_ordering operator<=>(const LocalId& a, const LocalId& b) {
  if (a.is_int() != b.is_int())
    return a.is_int() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_int()) return a.as_int() <=> b.as_int();
  // std::string::compare gives a negative, zero or positive int, which is mapped here onto
  // std::strong_ordering.
  const int c = a.as_text().compare(b.as_text());
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

namespace {

template <class Json>
bool id_from_json(const Json& j, LocalId& out) {
  if (j.is_number_integer()) {
    out = LocalId(j.template get<int64_t>());
    return true;
  }
  if (j.is_number_float()) {
    const double d = j.template get<double>();
    // A float is accepted only when it is finite, whole and no larger than 9.0e18 in size, which
    // keeps the cast to int64_t in range; 12.0 gives id 12, while 12.5 or NaN give false.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return false;
    out = LocalId(static_cast<int64_t>(d));
    return true;
  }
  if (j.is_string()) {
    out = LocalId(j.template get<std::string>());
    return true;
  }
  // Booleans, null, arrays and objects all end here, and `out` is left untouched.
  return false;
}

template <class Json>
void id_to_json(Json& j, const LocalId& id) {
  if (id.is_int()) {
    j = id.as_int();
  } else {
    j = id.as_text();
  }
}

}  // namespace

bool LocalId::from_json(const nlohmann::json& j, LocalId& out) {
  return id_from_json(j, out);
}
bool LocalId::from_json(const nlohmann::ordered_json& j, LocalId& out) {
  return id_from_json(j, out);
}
void to_json(nlohmann::json& j, const LocalId& id) {
  id_to_json(j, id);
}
void to_json(nlohmann::ordered_json& j, const LocalId& id) {
  id_to_json(j, id);
}

}  // namespace tulvex::trackmodel

size_t std::hash<tulvex::trackmodel::LocalId>::operator()(
    const tulvex::trackmodel::LocalId& id) const noexcept {
  // Integer ids hash as plain int64_t values; text ids XOR the string hash with a fixed constant.
  if (id.is_int()) return std::hash<int64_t>{}(id.as_int());
  return std::hash<std::string>{}(id.as_text()) ^ 0x9e3779b97f4a7c15ULL;
}
