// Feeds arbitrary bytes to the StageLinQ decoders, as a unit (or anyone on the network) could
// send them: as a discovery datagram, a state-map payload, the rest of a services announcement,
// every file-transfer reply body, and a string read at each of the first offsets. Each decoder
// must give a value, absent or a MessageError; decoded text must be valid UTF-8 and slices must
// lie inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "live/stagelinq_messages.h"
#include "platform/unicode.h"

namespace sl = tulvex::live::stagelinq;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_text(const std::string& text) {
  check(tulvex::platform::unicode::sanitize(text) == text);
}

template <typename Fn>
void attempt(Fn&& fn) {
  try {
    fn();
  } catch (const sl::MessageError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto ann = sl::parse_discovery(bytes, "10.0.0.1")) {
    for (const std::string* text : {&ann->device, &ann->action, &ann->software, &ann->version})
      check_text(*text);
  }
  if (auto update = sl::parse_statemap(bytes)) {
    check_text(update->first);
    check_text(update->second.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  }
  attempt([&] { check_text(sl::parse_service_offer(bytes).name); });
  attempt([&] {
    for (const std::string& name : sl::parse_sources(bytes))
      check_text(name);
  });
  attempt([&] { sl::parse_transfer_opened(bytes); });
  attempt([&] {
    const std::string_view chunk = sl::parse_chunk(bytes);
    check(chunk.data() >= bytes.data() && chunk.data() + chunk.size() <= bytes.data() + size);
  });
  attempt([&] { check(sl::frame_length(bytes.substr(0, 4)) <= sl::format::MAX_FRAME_LEN); });
  check(sl::stat_size(bytes) <= UINT32_MAX);
  if (auto fp = sl::fingerprint(bytes)) check(fp->size() == sl::format::FINGERPRINT_LEN);
  for (size_t offset = 0; offset < 8 && offset <= size; ++offset) {
    attempt([&] {
      auto [text, next] = sl::read_str(bytes, offset);
      check_text(text);
      check(next <= size);
    });
  }
  return 0;
}
