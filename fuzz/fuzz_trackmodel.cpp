// Feeds arbitrary bytes to everything that reads text from a DJ program's files: key and
// tempo spellings, identities, crate names and file paths. None of it may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trackmodel/bridge_common.h"
#include "trackmodel/crate.h"
#include "trackmodel/normalize.h"

using namespace tulvex::trackmodel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t half = size / 2;
  const std::string_view a = text.substr(0, half);
  const std::string_view b = text.substr(half);

  if (auto key = normalize_key(text)) {
    if (key->size() < 2 || key->size() > 3) __builtin_trap();
  }
  const auto tempo = normalize_bpm(text, a);
  if (tempo.bpm && *tempo.bpm < 0) __builtin_trap();  // tiny tempos may round to 0
  if (make_match_key(a, b).size() != 32) __builtin_trap();
  if (make_track_id(a, b, static_cast<int64_t>(size) - 100).size() != 32) __builtin_trap();
  classify_crate(text, size);
  detail::clean_crate_name(text);
  detail::drive_root(text);
  folder_key(text);
  track_folders(LibraryTrack(EngineTrack{.id = 1, .file_path = std::string(text)}));
  return 0;
}
