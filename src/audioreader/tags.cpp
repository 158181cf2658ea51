/*
 * Turns one audio file into the protocol's Tags through TagLib. read_tags lets TagLib recognise
 * any kind of file and copies every property's first value plus the length. read_key chooses a
 * file class by extension and looks only in the single tag that kind keeps the key in. Both cap
 * values to what the protocol carries and turn a TagLib exception into an absent result.
 * quiet_tag_library installs a listener that drops TagLib's messages, so it belongs before the
 * first file is read.
 */
#include "audioreader/tags.h"

#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tpropertymap.h>
#include <taglib/tstring.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <exception>

#if defined(_WIN32)
#include "platform/text_path.h"
#endif

namespace tulvex::audioreader {

namespace audio = platform::audio;

namespace {

// The tag each kind of file keeps the key in.
constexpr const char* kId3KeyFrame = "TKEY";
constexpr const char* kVorbisKeyField = "INITIALKEY";  // Vorbis field names match any case
constexpr const char* kMp4KeyAtom = "----:com.apple.iTunes:initialkey";

// printMessage discards the text; the one instance is a function-local static, so the pointer
// handed to TagLib stays valid for the whole run.
class Quiet : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters, all 0x80 or above, pass
// through intact.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Values beyond what the protocol carries are cut (at a byte: Tulvex repairs the UTF-8).
std::string capped(std::string s) {
  if (s.size() > audio::kMaxValueBytes) s.resize(audio::kMaxValueBytes);
  return s;
}

audio::Tags with_key(const TagLib::String& key) {
  audio::Tags t;
  // An empty key gives Tags with no properties, the same answer as a file with no key tag;
  // to8Bit(true) yields UTF-8.
  if (!key.isEmpty()) t.properties.emplace_back("KEY", capped(key.to8Bit(true)));
  return t;
}

// `valid` false means TagLib could not parse the file, so the result is absent. A parsed file with
// no ID3v2 tag, no TKEY frame or an empty frame list gives empty Tags, which keeps "unreadable"
// and "no key" apart.
std::optional<audio::Tags> id3_key(bool valid, TagLib::ID3v2::Tag* tag) {
  if (!valid) return std::nullopt;
  if (tag == nullptr) return audio::Tags{};
  const auto& frames = tag->frameListMap();
  const auto it = frames.find(kId3KeyFrame);
  if (it == frames.end() || it->second.isEmpty()) return audio::Tags{};
  return with_key(it->second.front()->toString());
}

#if defined(_WIN32)

// TagLib opens files by their UTF-16 names on Windows (a narrow name would be read in the
// system's code page); Tulvex's paths are UTF-8.
std::wstring file_name(const std::string& path) {
  return platform::u8path(path).wstring();
}

// Where the file's name begins in `path`, after its folder.
size_t name_start(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? 0 : separator + 1;
}

#else

const std::string& file_name(const std::string& path) {
  return path;
}

size_t name_start(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

#endif

}  // namespace

void quiet_tag_library() {
  static Quiet listener;
  TagLib::setDebugListener(&listener);
}

std::optional<audio::Tags> read_tags(const std::string& path) {
  try {
    // The second argument asks TagLib for audio properties, and Average accuracy is enough for a
    // length in milliseconds.
    TagLib::FileRef ref(file_name(path).c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull() || ref.file() == nullptr || !ref.file()->isValid()) return std::nullopt;
    audio::Tags out;
    const TagLib::PropertyMap map = ref.file()->properties();
    for (const auto& [name, values] : map) {
      // Stops at the protocol's property limit, so the map's iteration order decides which
      // properties are kept.
      if (out.properties.size() >= audio::kMaxProperties) break;
      out.properties.emplace_back(
          capped(ascii_upper(name.to8Bit(true))),
          values.isEmpty() ? std::string() : capped(values.front().to8Bit(true)));
    }
    if (const TagLib::AudioProperties* ap = ref.audioProperties()) {
      const int ms = ap->lengthInMilliseconds();
      // A negative length leaves length_ms unset.
      if (ms >= 0) out.length_ms = ms;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<audio::Tags> read_key(const std::string& path) {
  const size_t dot = path.rfind('.');
  // A dot before the name's start lies in a folder, as in "/music.d/track"; the name then has no
  // extension and no reader is chosen.
  if (dot == std::string::npos || dot < name_start(path)) return std::nullopt;
  // Lower-cased so "Track.MP3" and "track.mp3" pick the same reader.
  const std::string ext = ascii_lower(path.substr(dot + 1));
  try {
    if (ext == "mp3") {
      TagLib::MPEG::File f(file_name(path).c_str(), false);
      return id3_key(f.isValid(), f.ID3v2Tag());
    }
    if (ext == "wav") {
      TagLib::RIFF::WAV::File f(file_name(path).c_str(), false);
      // A WAV file's ID3v2 tag is passed only when the file has one; otherwise id3_key answers
      // with empty Tags.
      return id3_key(f.isValid(), f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
    }
    if (ext == "flac") {
      TagLib::FLAC::File f(file_name(path).c_str(), false);
      if (!f.isValid()) return std::nullopt;
      if (!f.hasXiphComment()) return audio::Tags{};
      const auto& fields = f.xiphComment()->fieldListMap();
      const auto it = fields.find(kVorbisKeyField);
      if (it == fields.end() || it->second.isEmpty()) return audio::Tags{};
      return with_key(it->second.front());
    }
    if (ext == "m4a" || ext == "mp4") {
      TagLib::MP4::File f(file_name(path).c_str(), false);
      if (!f.isValid()) return std::nullopt;
      if (f.tag() == nullptr || !f.tag()->contains(kMp4KeyAtom)) return audio::Tags{};
      const auto values = f.tag()->item(kMp4KeyAtom).toStringList();
      if (values.isEmpty()) return audio::Tags{};
      return with_key(values.front());
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Any other extension, aiff for one, has no key reader here and gets the same absent answer as
  // an unreadable file.
  return std::nullopt;
}

}  // namespace tulvex::audioreader
