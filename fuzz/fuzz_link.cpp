// Feeds arbitrary bytes to the Link discovery decoder and to a listener, as anyone on the
// network could send them: a message decodes or not, its tempo is positive and finite, and
// the listener's state stays sound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "live/link_listen.h"

namespace ll = tulvex::live::link_listen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto m = ll::parse(bytes); m && m->tempo) {
    if (!(*m->tempo > 0) || !std::isfinite(*m->tempo)) __builtin_trap();
  }
  static ll::Listener listener;  // never started: fed by hand
  listener.feed(bytes, 1.0);
  if (const auto s = listener.state(1.0); s && s->peers < 1) __builtin_trap();
  return 0;
}
