// Feeds arbitrary bytes to VirtualDJ's readers: as a database.xml, as a history file, as a
// playlist file and as one "#EXTVDJ:" line. Readers must answer records or their error, and
// all text must be valid UTF-8.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/unicode.h"
#include "sources/virtualdj_adapter.h"

namespace vdj = tulvex::sources::virtualdj_adapter;
namespace fs = std::filesystem;

namespace {

// The check fails on any text that sanitize would change, so input bytes that decode to invalid
// UTF-8 in any field are a finding.
void require_utf8(const std::string& text) {
  if (tulvex::platform::unicode::sanitize(text) != text) std::abort();
}

// One directory per process, made on the first call and reused by every later input; the pid in
// its name keeps parallel fuzzer processes from writing into each other's files.
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("fuzz-virtualdj-" + std::to_string(::getpid()));
    fs::create_directories(d / "Playlists");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path db = scratch() / "database.xml";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before iter_tracks opens it; trunc keeps a shorter input from ending in bytes of the
  // last one.
  std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
  try {
    for (const auto& t :
         vdj::iter_tracks(db, nullptr, {}, tulvex::files::Os::kLinux, std::vector<std::string>{})) {
      for (const std::string* text : {&t.artist, &t.title, &t.genre, &t.camelot, &t.file_path})
        require_utf8(*text);
    }
  } catch (const vdj::OpenError& e) {
    // Only OpenError is expected here; its message must be valid UTF-8 too, and anything else
    // thrown escapes as a finding.
    require_utf8(e.what());
  }
  const fs::path history = scratch() / "h.m3u";
  std::ofstream(history, std::ios::binary | std::ios::trunc) << bytes;
  // Not wrapped in try, so any exception from the history reader counts as a crash.
  for (const auto& e : vdj::parse_history_file(history))
    for (const std::string* text : {&e.artist, &e.title, &e.file_path})
      require_utf8(*text);
  // The same bytes go in under both file names in Playlists, so iter_crates meets them as each
  // kind of playlist file in one pass.
  std::ofstream(scratch() / "Playlists" / "a.vdjfolder", std::ios::binary | std::ios::trunc)
      << bytes;
  std::ofstream(scratch() / "Playlists" / "b.m3u", std::ios::binary | std::ios::trunc) << bytes;
  for (const auto& c : vdj::iter_crates(scratch()))
    for (const std::string& p : c.paths)
      require_utf8(p);
  // The result is discarded: only returning without a crash or hang is checked.
  vdj::detail::tag_pairs(bytes);
  return 0;
}
