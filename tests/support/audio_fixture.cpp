#include "support/audio_fixture.h"

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#endif

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tulvex::testing {

namespace {

// MPEG-1 Layer III frame header: sync, version 1, layer III, no CRC (FF FB); bit rate index 1
// = 32 kbit/s, 44100 Hz, no padding (10); stereo (00). Each frame holds 1152 samples in
// 144 * 32000 / 44100 = 104 bytes.
constexpr unsigned char kMp3Header[4] = {0xFF, 0xFB, 0x10, 0x00};
constexpr size_t kMp3FrameBytes = 104;
constexpr double kMp3FrameSeconds = 1152.0 / 44100.0;

void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void tag(const std::filesystem::path& file, const AudioTags& tags) {
  if (tags.empty()) return;
  TagLib::FileRef ref(file.c_str());
  if (ref.isNull()) throw std::runtime_error("TagLib can't open " + file.string());
  TagLib::PropertyMap map;
  for (const auto& [name, value] : tags)
    map.insert(TagLib::String(name, TagLib::String::UTF8),
               TagLib::StringList(TagLib::String(value, TagLib::String::UTF8)));
  ref.file()->setProperties(map);
  if (!ref.save()) throw std::runtime_error("TagLib can't tag " + file.string());
}

}  // namespace

void write_mp3(const std::filesystem::path& file, int seconds, const AudioTags& tags) {
  std::filesystem::create_directories(file.parent_path());
  std::string frame(kMp3FrameBytes, '\0');
  for (int i = 0; i < 4; ++i)
    frame[i] = static_cast<char>(kMp3Header[i]);
  const auto frames = static_cast<size_t>(seconds / kMp3FrameSeconds) + 1;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < frames; ++i)
    out << frame;
  out.close();
  tag(file, tags);
}

void write_wav(const std::filesystem::path& file, int seconds, const AudioTags& tags) {
  std::filesystem::create_directories(file.parent_path());
  // "fmt ": PCM, mono, 1000 samples per second, 1 byte per sample.
  const uint32_t data_bytes = static_cast<uint32_t>(seconds) * 1000;
  std::string wav = "RIFF";
  put_le(wav, 4 + (8 + 16) + (8 + data_bytes), 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);     // PCM
  put_le(wav, 1, 2);     // channels
  put_le(wav, 1000, 4);  // sample rate
  put_le(wav, 1000, 4);  // bytes per second
  put_le(wav, 1, 2);     // block align
  put_le(wav, 8, 2);     // bits per sample
  wav += "data";
  put_le(wav, data_bytes, 4);
  wav.append(data_bytes, '\x80');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << wav;
  tag(file, tags);
}

namespace {

void put_be(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string nested_atoms_m4a(int depth) {
  // Each atom: size (4, big-endian, its own 8 bytes plus all inside it) and type.
  constexpr uint32_t kAtomHeader = 4 + 4;
  std::string out;
  out.reserve(static_cast<size_t>(depth) * kAtomHeader);
  for (int level = 0; level < depth; ++level) {
    put_be(out, static_cast<uint32_t>(depth - level) * kAtomHeader);
    out += "moov";
  }
  return out;
}

std::string nested_chapters_mp3(int depth) {
  // A chapter frame: "CHAP", size (4, big-endian in ID3v2.3), flags (2); then its element id
  // ("c" and its terminating zero), start and end time, start and end offset (4 each), then
  // the frames inside it.
  constexpr uint32_t kFrameHeader = 4 + 4 + 2;
  constexpr uint32_t kChapterFields = 2 + 4 * 4;
  std::string frames;
  for (int level = 0; level < depth; ++level) {
    frames += "CHAP";
    put_be(frames,
           static_cast<uint32_t>(depth - level) * (kFrameHeader + kChapterFields) - kFrameHeader);
    frames += std::string(2, '\0');
    frames += std::string("c\0", 2);
    frames += std::string(16, '\0');
  }
  // The tag header: "ID3", version 2.3.0, no flags, the size in four 7-bit groups.
  std::string out = "ID3";
  out += std::string{'\x03', '\x00', '\x00'};
  const auto size = static_cast<uint32_t>(frames.size());
  for (int shift = 21; shift >= 0; shift -= 7)
    out.push_back(static_cast<char>((size >> shift) & 0x7F));
  out += frames;
  // A few silent MPEG frames after the tag, as in any MP3.
  for (int i = 0; i < 8; ++i) {
    out.append(reinterpret_cast<const char*>(kMp3Header), 4);
    out.append(kMp3FrameBytes - 4, '\0');
  }
  return out;
}

#if defined(_WIN32)

namespace {

// Windows starts no shell script: there the stand-in reader is the test program itself,
// started with this variable naming the request log. It then answers like the script, before
// any test runs, and ends.
constexpr wchar_t kActAsReader[] = L"TULVEX_TEST_ACT_AS_AUDIO_READER";

std::optional<std::wstring> env_wide(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return std::nullopt;
  value.resize(n);
  return value;
}

[[maybe_unused]] const bool g_acting_as_reader = [] {
  const auto log = env_wide(kActAsReader);
  if (!log) return false;
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  for (std::string line; std::getline(std::cin, line);) {
    std::ofstream(std::filesystem::path(*log), std::ios::binary | std::ios::app) << line << '\n';
    std::cout << "s 1 1\n" << std::flush;
    if (line.find("hang") != std::string::npos) Sleep(INFINITE);
    // The file name: what follows the last separator of either kind.
    std::cout << "t 200000 TITLE=T%20" << line.substr(line.find_last_of("/\\") + 1) << "\n"
              << std::flush;
  }
  std::_Exit(0);
}();

}  // namespace

std::filesystem::path fake_audio_reader(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Readers started from now on log to `dir`.
  SetEnvironmentVariableW(kActAsReader, (dir / "requests.log").wstring().c_str());
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self;
}

#else

std::filesystem::path fake_audio_reader(const std::filesystem::path& dir) {
  const std::filesystem::path script = dir / "fake-audio-reader.sh";
  std::filesystem::create_directories(dir);
  std::ofstream(script) << R"(#!/bin/sh
log="$(dirname "$0")/requests.log"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log"
  echo "s 1 1"
  case "$line" in
    *hang*) exec sleep 600 ;;
  esac
  echo "t 200000 TITLE=T%20${line##*/}"
done
)";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

#endif

std::vector<std::string> fake_audio_requests(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "requests.log");
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

}  // namespace tulvex::testing
