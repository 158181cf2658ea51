// The audio files behind VirtualDJ's songs: their tags through the audio reader, and the
// cache of what was read, so each (path, size) is read once across runs and a file that could
// not be read is tried again only once it changes.
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/audio_reader.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "sources/virtualdj_adapter.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::virtualdj_adapter {

namespace {

using platform::unicode::sanitize;
using platform::unicode::strip;

// For each field, the names asked for in order; the first non-empty value wins. The tag
// reader's property map knows names without regard to case.
struct TagField {
  // A pointer to the FileInfo text member to fill; for the tempo entry the value is parsed as a
  // number into `bpm` instead.
  std::string FileInfo::*text;  // null for the tempo
  std::vector<std::string> names;
};

// Built once on first call; within each field, the order of names is the order of priority.
const std::vector<TagField>& tag_fields() {
  static const std::vector<TagField> fields = {
      {&FileInfo::artist,
       {"TPE1", "artist",
        "\xC2\xA9"
        "ART"}},
      {&FileInfo::title, {"TIT2", "title", "\xC2\xA9nam"}},
      {&FileInfo::genre, {"TCON", "genre", "\xC2\xA9gen"}},
      {&FileInfo::key, {"TKEY", "initialkey", "key", "----:com.apple.iTunes:initialkey"}},
      {nullptr, {"TBPM", "bpm", "tmpo"}},
  };
  return fields;
}

// Uppercases ASCII letters only and leaves every other byte as it is. Both the property map keys
// and the lookups pass through it, which makes lookups case-blind.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

nlohmann::json text_or_empty(const std::string& s) {
  return s;
}

// Reads one cached entry back. Anything not an object gives nullopt, so the constructor skips it.
// Text members are sanitized, and a missing or non-string member stays empty. The bpm goes through
// `plausible_tempo`. A length is kept only when it is finite and below 1e12 in magnitude, which
// keeps it far inside int64 range before rounding.
std::optional<FileInfo> info_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  FileInfo info;
  for (auto [member, field] :
       {std::pair{"artist", &FileInfo::artist}, std::pair{"title", &FileInfo::title},
        std::pair{"genre", &FileInfo::genre}, std::pair{"key", &FileInfo::key}}) {
    auto it = v.find(member);
    if (it != v.end() && it->is_string()) info.*field = sanitize(it->get<std::string>());
  }
  if (auto it = v.find("bpm"); it != v.end() && it->is_number()) {
    info.bpm = trackmodel::plausible_tempo(it->get<double>());
  }
  if (auto it = v.find("length"); it != v.end() && it->is_number()) {
    const double l = it->get<double>();
    if (std::isfinite(l) && std::fabs(l) < 1e12) info.length = platform::round_half_even(l);
  }
  return info;
}

// Missing bpm or length is written as null, which `info_from_json` reads back as absent because it
// requires a number.
nlohmann::json info_to_json(const FileInfo& info) {
  nlohmann::json v = nlohmann::json::object();
  v["artist"] = text_or_empty(info.artist);
  v["title"] = text_or_empty(info.title);
  v["genre"] = text_or_empty(info.genre);
  v["key"] = text_or_empty(info.key);
  v["bpm"] = info.bpm ? nlohmann::json(*info.bpm) : nlohmann::json(nullptr);
  v["length"] = info.length ? nlohmann::json(*info.length) : nlohmann::json(nullptr);
  return v;
}

}  // namespace

namespace detail {

// For each field, names are tried in order; an empty or blank value does not stop the search. Only
// the first value of a multi-valued property is read. The tempo is parsed, checked by
// `plausible_tempo` and rounded to two decimals. If no name gives a plausible tempo, `bpm` stays
// unset.
FileInfo info_from_properties(const std::map<std::string, std::vector<std::string>>& props,
                              std::optional<int> length_ms) {
  FileInfo info;
  for (const TagField& field : tag_fields()) {
    std::string value;
    for (const std::string& name : field.names) {
      auto it = props.find(ascii_upper(name));
      if (it == props.end()) continue;
      value = it->second.empty() ? std::string() : strip(sanitize(it->second.front()));
      if (!value.empty()) break;
    }
    if (field.text != nullptr) {
      info.*field.text = value;
    } else if (auto b = trackmodel::plausible_tempo(platform::parse_number(value))) {
      info.bpm = platform::round_to(*b, 2);
    }
  }
  // The length is converted from milliseconds to seconds. Example: 200000 ms gives 200 s, while
  // 400 ms rounds to 0 and is not stored.
  if (length_ms && *length_ms > 0) {
    const int64_t s = platform::round_half_even(*length_ms / 1000.0);
    if (s != 0) info.length = s;
  }
  return info;
}

}  // namespace detail

namespace {

namespace audio = platform::audio;

// Names are uppercased, so properties differing only in case merge into one list in their original
// order.
std::map<std::string, std::vector<std::string>> property_map(const audio::Tags& tags) {
  std::map<std::string, std::vector<std::string>> props;
  for (const auto& [name, value] : tags.properties)
    props[ascii_upper(name)].push_back(value);
  return props;
}

// A length too large for int is dropped rather than truncated.
std::optional<int> length_ms_of(const audio::Tags& tags) {
  if (!tags.length_ms || *tags.length_ms > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*tags.length_ms);
}

FileInfo info_of(const audio::Tags& tags) {
  return detail::info_from_properties(property_map(tags), length_ms_of(tags));
}

// A file found unreadable: {"unreadable": {"size": N, "mtime_ns": N}}.
std::optional<audio::FileStamp> unreadable_from_json(const nlohmann::json& v) {
  // Both stamps must be present with the right number kinds; otherwise the constructor tries the
  // entry as song info instead.
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find("unreadable");
  if (it == v.end() || !it->is_object()) return std::nullopt;
  const auto size = it->find("size");
  const auto mtime = it->find("mtime_ns");
  if (size == it->end() || !size->is_number_unsigned() || mtime == it->end() ||
      !mtime->is_number_integer())
    return std::nullopt;
  return audio::FileStamp{size->get<uint64_t>(), mtime->get<int64_t>()};
}

}  // namespace

// A single read outside the cache; any outcome other than a successful read gives nullopt.
std::optional<FileInfo> read_file_info(const fs::path& file, double timeout_s) {
  const audio::Outcome o =
      audio::read_file({audio::Ask::kTags, std::nullopt, platform::path_text(file)}, timeout_s);
  if (o.kind != audio::Outcome::Kind::kRead) return std::nullopt;
  return info_of(o.tags);
}

// Loads the cache file, read up to `kMaxCacheBytes`. The parse does not throw, so an unreadable or
// damaged file leaves the cache empty. For each key, an unreadable mark is checked first and only
// then song info.
FileCache::FileCache(std::optional<fs::path> file, std::optional<double> budget_s,
                     platform::audio::Options reader)
    : file_(file ? std::move(*file) : file_cache_path()),
      budget_s_(budget_s.value_or(FILE_BUDGET_S)),
      reader_(std::move(reader)),
      workers_(reader_.readers) {
  const auto text = detail::read_capped(file_, kMaxCacheBytes);
  if (!text) return;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [k, v] : doc.items()) {
    if (auto stamp = unreadable_from_json(v))
      unreadable_.emplace(sanitize(k), *stamp);
    else if (auto info = info_from_json(v))
      data_.emplace(sanitize(k), std::move(*info));
  }
}

// The size is part of the key, so a file whose size changes is looked up under a new key and read
// again.
std::string FileCache::key(const std::string& path, const std::string& size) {
  return path + "|" + size;
}

const FileInfo* FileCache::find(const std::string& path, const std::string& size) const {
  auto it = data_.find(key(path, size));
  return it == data_.end() ? nullptr : &it->second;
}

std::optional<platform::audio::FileStamp> FileCache::unreadable(const std::string& path,
                                                                const std::string& size) const {
  auto it = unreadable_.find(key(path, size));
  if (it == unreadable_.end()) return std::nullopt;
  return it->second;
}

// Keys already read and repeats within this batch are skipped. A known unreadable stamp goes with
// the request, so a reader can report the file as unchanged. The deadline is set on the first call
// that has work and is kept by later calls, so one budget covers every prefetch of this cache.
void FileCache::prefetch(const std::vector<std::pair<std::string, std::string>>& items,
                         std::optional<int> workers) {
  std::vector<audio::Request> requests;
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const auto& [path, size] : items) {
    std::string k = key(path, size);
    if (data_.count(k) || !seen.insert(k).second) continue;
    const auto known = unreadable_.find(k);
    requests.push_back({audio::Ask::kTags,
                        known == unreadable_.end() ? std::nullopt : std::optional(known->second),
                        path});
    keys.push_back(std::move(k));
  }
  if (requests.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!deadline_)
    deadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(budget_s_));
  audio::Options options = reader_;
  // At least one reader, even when zero is asked for.
  options.readers = std::max(workers.value_or(workers_), 1);
  const std::vector<audio::Outcome> outcomes = audio::read_files(requests, *deadline_, options);
  // Outcome i is taken as the answer to request i, which is how `keys[i]` names it.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const audio::Outcome& o = outcomes[i];
    switch (o.kind) {
      // A successful read replaces any earlier unreadable mark for the key.
      case audio::Outcome::Kind::kRead:
        data_[keys[i]] = info_of(o.tags);
        unreadable_.erase(keys[i]);
        changed_ = true;
        break;
      // After the message, a failed read is recorded like a file without tags.
      case audio::Outcome::Kind::kFailed:
        platform::print_line("  the audio file " + sanitize(requests[i].path) +
                             " stopped the tag reader; it is skipped until it changes");
        [[fallthrough]];
      case audio::Outcome::Kind::kNoTags:
        // Without a stamp the reader never got to the file (it hung looking it up): no mark.
        if (o.stamp) {
          unreadable_[keys[i]] = *o.stamp;
          changed_ = true;
        }
        break;
      // Nothing is recorded, so a file that was not tried is asked for again on the next prefetch.
      case audio::Outcome::Kind::kNotAFile:
      case audio::Outcome::Kind::kUnchanged:
      case audio::Outcome::Kind::kNotTried:
        break;
    }
  }
}

// Writes only after something changed. Directory creation errors are ignored, and the write goes
// through a ".new" sibling file. Invalid UTF-8 is replaced rather than thrown on. On any
// exception, `changed_` stays true.
void FileCache::save() {
  if (!changed_) return;
  try {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, info] : data_)
      doc[k] = info_to_json(info);
    for (const auto& [k, stamp] : unreadable_)
      doc[k] = {{"unreadable", {{"size", stamp.size}, {"mtime_ns", stamp.mtime_ns}}}};
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    fs::path tmp = file_;
    tmp.replace_extension(".new");
    platform::write_file_whole(
        file_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), tmp);
    changed_ = false;
  } catch (const std::exception&) {
    // The cache is only lost for this run.
  }
}

fs::path file_cache_path() {
  return platform::data_dir() / "virtualdj" / "files.json";
}

}  // namespace tulvex::sources::virtualdj_adapter
