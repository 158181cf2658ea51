// A check made before outside JSON text is parsed: the parser and the value it builds would
// recurse once per level of nesting.
#pragma once

#include <string_view>

namespace tulvex::platform {

// Whether JSON text nests arrays and objects no deeper than `limit` (brackets inside strings
// don't count). One pass, no recursion; says nothing about whether the text is valid.
bool nesting_within(std::string_view text, int limit);

}  // namespace tulvex::platform
