/*
 * Writes each line under one shared mutex, then flushes, so concurrent lines never mix.
 */
#include "platform/log.h"

#include <cstdio>
#include <mutex>

namespace tulvex::platform {

void print_line(std::string_view line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tulvex::platform
