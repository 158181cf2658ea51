// The line protocol between Tulvex and its audio reader, the small program that opens audio
// files and reads their tags. Audio files come from anywhere on a DJ's drives, and the tag
// library recurses once per nested container: a crafted file crashes whoever reads it, so it
// is read in a child process that may die without taking the service along.
//
// Each request is one line; the reader answers every request with one line, or with a stamp
// line (the file's size and modification time, sent before it opens the file) followed by one
// result line, in request order:
//
//   request   "<ask> <stamp> <path>"      ask "t" (tags and length) or "k" (the key alone);
//                                         stamp "<size>:<mtime_ns>" of a file known to be
//                                         unreadable, or "-"; path escaped
//   answers   "x"                         not a regular file (missing, a folder, a FIFO ...)
//             "u"                         unchanged since it was found unreadable
//             "s <size> <mtime_ns>"       the stamp line, then one of:
//             "n"                         the tag library can't read it
//             "t <length_ms|-> [<name>=<value> ...]"   what it read (names upper case)
//
// Fields are separated by one space; texts escape every byte below 0x21, 0x7F, '%' and '='
// as "%XX". Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex::platform::audio {

// The longest line either side accepts; a longer one is a broken peer.
inline constexpr size_t kMaxLineBytes = size_t{256} << 10;
// What the reader sends of one file at most: values are cut, later names dropped.
inline constexpr size_t kMaxValueBytes = 1024;
inline constexpr size_t kMaxProperties = 64;

enum class Ask { kTags, kKey };

// Identifies one version of a file: a changed file is read again.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct Request {
  Ask ask = Ask::kTags;
  std::optional<FileStamp> unreadable;  // the stamp it was unreadable at, if it was
  std::string path;                     // bytes as the file system takes them
  friend bool operator==(const Request&, const Request&) = default;
};

struct Tags {
  std::optional<int64_t> length_ms;
  std::vector<std::pair<std::string, std::string>> properties;  // name, first value
  friend bool operator==(const Tags&, const Tags&) = default;
};

// One answer line: its kind, with the stamp of a stamp line and the tags of a tags line.
struct Answer {
  enum class Kind { kNotAFile, kUnchanged, kStamp, kNoTags, kTags };
  Kind kind = Kind::kNoTags;
  FileStamp stamp;
  Tags tags;
  friend bool operator==(const Answer&, const Answer&) = default;

  static Answer not_a_file() { return {Kind::kNotAFile, {}, {}}; }
  static Answer unchanged() { return {Kind::kUnchanged, {}, {}}; }
  static Answer of_stamp(FileStamp s) { return {Kind::kStamp, s, {}}; }
  static Answer no_tags() { return {Kind::kNoTags, {}, {}}; }
  static Answer of_tags(Tags t) { return {Kind::kTags, {}, std::move(t)}; }
};

// "%XX" for the bytes a field can't hold; the inverse answers absent for a bad escape.
std::string escape(std::string_view text);
std::optional<std::string> unescape(std::string_view text);

// One line each, without its line end.
std::string encode(const Request& request);
std::string encode(const Answer& answer);
// Absent for a line that breaks the protocol.
std::optional<Request> parse_request(std::string_view line);
std::optional<Answer> parse_answer(std::string_view line);

}  // namespace tulvex::platform::audio
