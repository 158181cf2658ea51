// Feeds arbitrary bytes to the export.pdb reader and runs every operation. The first byte
// chooses how: an even byte gives the rest as the file it is; an odd one also writes one of
// the six page sizes into the header, so that page chains, row groups and rows are reached
// without the fuzzer first having to find a page size. Each operation must give a value or a
// FormatError; every text must be valid UTF-8 (the JSON dump throws on anything else), and
// no row may lie outside the data.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/unicode.h"
#include "sources/rekordbox_pdb.h"
#include "sources/rekordbox_pdb_format.h"

namespace rb = tulvex::sources::rekordbox_pdb;
namespace format = rb::format;

namespace {

void check_text(const std::string& text) {
  if (tulvex::platform::unicode::sanitize(text) != text) __builtin_trap();
}

template <typename Fn>
void attempt(Fn&& fn) {
  try {
    fn();
  } catch (const rb::FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 1) != 0 && bytes.size() >= format::kPageSizeOffset + 4) {
    const uint32_t page_len = format::kPageSizes[(mode >> 1) % format::kPageSizes.size()];
    for (int i = 0; i < 4; ++i)
      bytes[format::kPageSizeOffset + i] = static_cast<char>((page_len >> (8 * i)) & 0xff);
  }

  std::optional<rb::PDB> pdb;
  try {
    pdb.emplace(std::move(bytes));
  } catch (const rb::FormatError&) {
    return 0;
  }
  for (const uint32_t type : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 11u, 12u})
    attempt([&] {
      for (const auto& r : pdb->rows(type))
        if (r.page_start >= pdb->data().size()) __builtin_trap();
    });
  auto names = [](const std::map<int64_t, std::string>& m) {
    for (const auto& [id, name] : m)
      check_text(name);
  };
  attempt([&] { names(pdb->genres()); });
  attempt([&] { names(pdb->keys()); });
  attempt([&] { names(pdb->artists()); });
  attempt([&] { names(pdb->albums()); });
  attempt([&] {
    for (const auto& t : pdb->tracks()) {
      check_text(t.title);
      check_text(t.file_path);
      check_text(t.date_added);
    }
  });
  attempt([&] {
    for (const auto& p : pdb->playlists())
      check_text(p.name);
  });
  attempt([&] {
    for (const auto& [name, ids] : pdb->history())
      check_text(name);
  });
  attempt([&] { (void)rb::to_json(*pdb).dump(); });
  return 0;
}
