// Feeds arbitrary bytes to the djay blob scanner as one record blob and runs every scan. The
// bytes are copied into an allocation of exactly their size, so any read past the blob's end
// is caught. Every string must lie inside the blob, every text handed on must be valid UTF-8,
// and a found array count must fit in front of its name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "sources/djay_blob.h"
#include "sources/djay_format.h"

namespace blob = tulvex::sources::djay_blob;
namespace dfmt = tulvex::sources::djay_format;

namespace {

void check_text(const std::optional<std::string>& text) {
  if (text && tulvex::platform::unicode::sanitize(*text) != *text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
  std::copy(data, data + size, copy.get());
  const std::string_view in(copy.get(), size);

  const auto strings = blob::extract_strings(in);
  for (const auto s : strings) {
    if (s.empty() || s.data() < in.data() || s.data() + s.size() > in.data() + in.size())
      __builtin_trap();
  }
  for (const auto name : {dfmt::kTitle, dfmt::kArtist, dfmt::kGenreUuids, dfmt::kSessionUuid,
                          dfmt::kName, dfmt::kParentUuid})
    check_text(blob::value_before(strings, name));
  check_text(blob::first_with_prefix(strings, "file://"));
  (void)blob::first_uuid(strings);
  (void)blob::float64_before(in, dfmt::kDuration);
  (void)blob::decode_key_signature_index(in);
  (void)blob::start_time(in);
  const std::string name = blob::name_record(dfmt::kGenreUuids);
  if (const auto n = blob::array_element_count(in, name, dfmt::kMaxArrayElements)) {
    if (*n < 0 || *n > dfmt::kMaxArrayElements) __builtin_trap();
    const size_t need =
        dfmt::kArrayHeaderBytes + dfmt::kArrayElementBytes * static_cast<size_t>(*n);
    if (need > in.size()) __builtin_trap();
  }
  return 0;
}
