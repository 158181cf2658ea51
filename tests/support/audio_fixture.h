// Small audio files for tests of the tag reading: silent MP3 (MPEG-1 Layer III, 32 kbit/s)
// and WAVE files of a chosen length, tagged through TagLib itself.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tulvex::testing {

// Tag name as TagLib's property map knows it ("ARTIST", "TITLE", "GENRE", "BPM",
// "INITIALKEY") -> value.
using AudioTags = std::map<std::string, std::string>;

// A silent MP3 of about `seconds` with an ID3v2 tag holding `tags`.
void write_mp3(const std::filesystem::path& file, int seconds, const AudioTags& tags = {});
// A silent WAVE file (1000 bytes per second) of exactly `seconds` with `tags` in its ID3v2
// chunk.
void write_wav(const std::filesystem::path& file, int seconds, const AudioTags& tags = {});

}  // namespace tulvex::testing
