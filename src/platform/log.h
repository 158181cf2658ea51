// Progress and problem lines on standard output. Lines from several threads never interleave;
// each line is flushed at once so that a terminal or log file shows it as it happens.
#pragma once

#include <string_view>

namespace tulvex::platform {

void print_line(std::string_view line);

}  // namespace tulvex::platform
