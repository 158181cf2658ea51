/*
 * Finds the deepest bracket nesting in one left-to-right scan and stops at the first opener past
 * the limit.
 */
#include "platform/json_guard.h"

namespace tulvex::platform {

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      // A backslash inside a string skips the next character, so an escaped quote does not end the
      // string.
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace tulvex::platform
