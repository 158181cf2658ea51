// Feeds arbitrary bytes to both ends of the audio reader's protocol, as a crashed, hostile or
// half-written reader (or a request built from any path on a drive) could make them: each
// line parses or not, and whatever parses encodes back to a line that parses the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/audio_protocol.h"

namespace audio = tulvex::platform::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto r = audio::parse_request(bytes)) {
    const std::string line = audio::encode(*r);
    if (line.find('\n') != std::string::npos || audio::parse_request(line) != r) __builtin_trap();
  }
  if (const auto a = audio::parse_answer(bytes)) {
    const std::string line = audio::encode(*a);
    if (line.find('\n') != std::string::npos || audio::parse_answer(line) != a) __builtin_trap();
  }
  // Any bytes as a path or a tag value travel intact.
  const auto back = audio::unescape(audio::escape(bytes));
  if (!back || *back != bytes) __builtin_trap();
  return 0;
}
