// Small audio files for tests of the tag reading: silent MP3 (MPEG-1 Layer III, 32 kbit/s)
// and WAVE files of a chosen length, tagged through TagLib itself.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tulvex::testing {

// Tag name as TagLib's property map knows it ("ARTIST", "TITLE", "GENRE", "BPM",
// "INITIALKEY") -> value.
using AudioTags = std::map<std::string, std::string>;

// A silent MP3 of about `seconds` with an ID3v2 tag holding `tags`.
void write_mp3(const std::filesystem::path& file, int seconds, const AudioTags& tags = {});
// A silent WAVE file (1000 bytes per second) of exactly `seconds` with `tags` in its ID3v2
// chunk.
void write_wav(const std::filesystem::path& file, int seconds, const AudioTags& tags = {});

// Crafted files that make a tag reader recurse once per level: an MP4 file of `depth` "moov"
// atoms each holding the next, and an MP3 file whose ID3v2.3 tag nests `depth` chapter
// frames each inside the one before.
std::string nested_atoms_m4a(int depth);
std::string nested_chapters_mp3(int depth);

// A stand-in for the audio reader program speaking the reader's protocol: it appends each
// request line to `dir`/requests.log, hangs on any path with "hang" in it, and answers every
// other file with the title "T <file name>" and a length of 200 s. A shell script written into
// `dir`; on Windows this test program itself, and readers started after the latest call log
// to that call's `dir`.
std::filesystem::path fake_audio_reader(const std::filesystem::path& dir);
// The request lines the stand-in has seen, in order.
std::vector<std::string> fake_audio_requests(const std::filesystem::path& dir);

}  // namespace tulvex::testing
