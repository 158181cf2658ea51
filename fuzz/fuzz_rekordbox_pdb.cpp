// Feeds arbitrary bytes to the export.pdb reader and runs every operation. The first byte
// chooses how: an even byte gives the rest as the file it is; an odd one also writes one of
// the six page sizes into the header, so that page chains, row groups and rows are reached
// without the fuzzer first having to find a page size. Each operation must give a value or a
// FormatError; every text must be valid UTF-8 (the JSON dump throws on anything else), no row
// may lie outside the data, and no operation may decode more text than text_budget allows.
//
// Pages are up to 16 KiB, so the fuzzer needs inputs well past its default 4096 bytes, and a
// memory limit to catch an operation that makes far more than the file it reads:
//   fuzz_rekordbox_pdb -max_len=65536 -rss_limit_mb=1024 -malloc_limit_mb=64
// (fuzz_rekordbox_pdb.options beside this file says the same for runners that read it).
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

// Checks one text of an operation and counts it against the operation's budget.
class Texts {
 public:
  explicit Texts(size_t data_size) : budget_(rb::text_budget(data_size)) {}
  void check(const std::string& text) {
    if (tulvex::platform::unicode::sanitize(text) != text) __builtin_trap();
    total_ += text.size();
    if (total_ > budget_) __builtin_trap();
  }

 private:
  size_t budget_;
  size_t total_ = 0;
};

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
  const size_t data_size = pdb->data().size();
  // Every table type an export has, those this reader doesn't read included.
  for (uint32_t type = 0; type <= 20; ++type)
    attempt([&] {
      for (const auto& r : pdb->rows(type))
        if (r.page_start >= data_size) __builtin_trap();
    });
  auto names = [&](const std::map<int64_t, std::string>& m) {
    Texts texts(data_size);
    for (const auto& [id, name] : m)
      texts.check(name);
  };
  attempt([&] { names(pdb->genres()); });
  attempt([&] { names(pdb->keys()); });
  attempt([&] { names(pdb->artists()); });
  attempt([&] { names(pdb->albums()); });
  attempt([&] {
    Texts texts(data_size);
    for (const auto& t : pdb->tracks()) {
      texts.check(t.title);
      texts.check(t.file_path);
      texts.check(t.date_added);
    }
  });
  attempt([&] {
    Texts texts(data_size);
    for (const auto& p : pdb->playlists())
      texts.check(p.name);
  });
  attempt([&] {
    Texts texts(data_size);
    for (const auto& [name, ids] : pdb->history())
      texts.check(name);
  });
  attempt([&] { (void)rb::to_json(*pdb).dump(); });
  return 0;
}
