// The key in an audio file's tags, for djay tracks whose key djay has not analysed. Read by
// the audio reader (MP3 and WAVE: the ID3v2 "TKEY" frame; FLAC: the "INITIALKEY" comment;
// MP4: the iTunes "initialkey" atom); a file that is missing, damaged, of another kind or
// too slow to read gives no key.
#include "platform/audio_reader.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "sources/djay_adapter.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::djay_adapter {

namespace audio = platform::audio;

std::optional<std::string> read_camelot_key_from_file(const fs::path& file, double timeout_s) {
  const std::string ext = platform::unicode::to_lower(platform::path_text(file.extension()));
  if (ext != ".mp3" && ext != ".wav" && ext != ".flac" && ext != ".m4a" && ext != ".mp4")
    return std::nullopt;
  const audio::Outcome o =
      audio::read_file({audio::Ask::kKey, std::nullopt, platform::path_text(file)}, timeout_s);
  if (o.kind != audio::Outcome::Kind::kRead) return std::nullopt;
  for (const auto& [name, value] : o.tags.properties)
    if (name == "KEY" && !value.empty())
      return trackmodel::normalize_key(platform::unicode::sanitize(value));
  return std::nullopt;
}

}  // namespace tulvex::sources::djay_adapter
