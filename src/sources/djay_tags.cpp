// The key in an audio file's tags, for djay tracks whose key djay has not analysed. Reads
// through TagLib; a file that is missing, damaged or of another kind gives no key.
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tstring.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <exception>

#include "platform/unicode.h"
#include "sources/djay_adapter.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::djay_adapter {

namespace {

// The tag each kind of file keeps the key in.
constexpr const char* kId3KeyFrame = "TKEY";
constexpr const char* kVorbisKeyField = "INITIALKEY";  // Vorbis field names match any case
constexpr const char* kMp4KeyAtom = "----:com.apple.iTunes:initialkey";

std::optional<std::string> text_of(const TagLib::String& s) {
  if (s.isEmpty()) return std::nullopt;
  return platform::unicode::sanitize(s.to8Bit(true));
}

std::optional<std::string> id3_key(TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return std::nullopt;
  const auto& frames = tag->frameListMap();
  const auto it = frames.find(kId3KeyFrame);
  if (it == frames.end() || it->second.isEmpty()) return std::nullopt;
  return text_of(it->second.front()->toString());
}

std::optional<std::string> raw_key(const fs::path& file, const std::string& ext) {
  if (ext == "mp3") {
    TagLib::MPEG::File f(file.c_str(), false);
    return f.isValid() ? id3_key(f.ID3v2Tag()) : std::nullopt;
  }
  if (ext == "wav") {
    TagLib::RIFF::WAV::File f(file.c_str(), false);
    return f.isValid() && f.hasID3v2Tag() ? id3_key(f.ID3v2Tag()) : std::nullopt;
  }
  if (ext == "flac") {
    TagLib::FLAC::File f(file.c_str(), false);
    if (!f.isValid() || !f.hasXiphComment()) return std::nullopt;
    const auto& fields = f.xiphComment()->fieldListMap();
    const auto it = fields.find(kVorbisKeyField);
    if (it == fields.end() || it->second.isEmpty()) return std::nullopt;
    return text_of(it->second.front());
  }
  if (ext == "m4a" || ext == "mp4") {
    TagLib::MP4::File f(file.c_str(), false);
    if (!f.isValid() || f.tag() == nullptr || !f.tag()->contains(kMp4KeyAtom)) return std::nullopt;
    const auto values = f.tag()->item(kMp4KeyAtom).toStringList();
    if (values.isEmpty()) return std::nullopt;
    return text_of(values.front());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_camelot_key_from_file(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = platform::unicode::to_lower(ext);
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto raw = raw_key(file, ext);
    if (!raw) return std::nullopt;
    return trackmodel::normalize_key(*raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tulvex::sources::djay_adapter
