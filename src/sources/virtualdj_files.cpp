// The audio files behind VirtualDJ's songs: their tags through TagLib, and the cache of what
// was read, so each (path, size) is read once across runs.
#include <taglib/fileref.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/files.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "sources/virtualdj_adapter.h"

namespace tulvex::sources::virtualdj_adapter {

namespace {

using platform::unicode::sanitize;
using platform::unicode::strip;

// For each field, the names asked for in order; the first non-empty value wins. The tag
// reader's property map knows names without regard to case.
struct TagField {
  std::string FileInfo::*text;  // null for the tempo
  std::vector<std::string> names;
};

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

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// TagLib reports every oddity of a damaged file on standard error; a library scan reads
// thousands of files, so those reports are dropped.
class QuietTagLib : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void quiet_taglib() {
  static QuietTagLib listener;
  static std::once_flag once;
  std::call_once(once, [] { TagLib::setDebugListener(&listener); });
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nlohmann::json text_or_empty(const std::string& s) {
  return s;
}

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
    const double b = it->get<double>();
    if (std::isfinite(b)) info.bpm = b;
  }
  if (auto it = v.find("length"); it != v.end() && it->is_number()) {
    const double l = it->get<double>();
    if (std::isfinite(l) && std::fabs(l) < 1e12) info.length = platform::round_half_even(l);
  }
  return info;
}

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
    } else if (auto b = platform::parse_number(value)) {
      info.bpm = platform::round_to(*b, 2);
    }
  }
  if (length_ms && *length_ms > 0) {
    const int64_t s = platform::round_half_even(*length_ms / 1000.0);
    if (s != 0) info.length = s;
  }
  return info;
}

}  // namespace detail

std::optional<FileInfo> read_file_info(const fs::path& file) {
  quiet_taglib();
  try {
    TagLib::FileRef ref(file.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull() || ref.file() == nullptr || !ref.file()->isValid()) return std::nullopt;
    std::map<std::string, std::vector<std::string>> props;
    const TagLib::PropertyMap map = ref.file()->properties();
    for (const auto& [name, values] : map) {
      std::vector<std::string>& out = props[ascii_upper(name.to8Bit(true))];
      for (const auto& v : values)
        out.push_back(v.to8Bit(true));
    }
    std::optional<int> length_ms;
    if (const TagLib::AudioProperties* ap = ref.audioProperties())
      length_ms = ap->lengthInMilliseconds();
    return detail::info_from_properties(props, length_ms);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FileCache::FileCache(std::optional<fs::path> file, std::optional<double> budget_s, Reader reader,
                     Clock clock)
    : file_(file ? std::move(*file) : file_cache_path()),
      budget_s_(budget_s.value_or(FILE_BUDGET_S)),
      reader_(reader ? std::move(reader) : Reader(read_file_info)),
      clock_(clock ? std::move(clock) : Clock(monotonic_now)) {
  const auto text = detail::read_capped(file_, kMaxCacheBytes);
  if (!text) return;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [k, v] : doc.items())
    if (auto info = info_from_json(v)) data_.emplace(sanitize(k), std::move(*info));
}

std::string FileCache::key(const std::string& path, const std::string& size) {
  return path + "|" + size;
}

const FileInfo* FileCache::find(const std::string& path, const std::string& size) const {
  auto it = data_.find(key(path, size));
  return it == data_.end() ? nullptr : &it->second;
}

void FileCache::prefetch(const std::vector<std::pair<std::string, std::string>>& items,
                         std::optional<int> workers) {
  std::vector<std::pair<std::string, std::string>> todo;
  std::unordered_set<std::string> seen;
  for (const auto& [path, size] : items) {
    std::string k = key(path, size);
    if (data_.count(k) || !seen.insert(k).second) continue;
    todo.emplace_back(path, std::move(k));
  }
  if (todo.empty()) return;
  if (!deadline_) deadline_ = clock_() + budget_s_;
  const double deadline = *deadline_;

  // Each slot is written by the one reader that took its item and read here after the join.
  std::vector<std::optional<FileInfo>> results(todo.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= todo.size() || clock_() >= deadline) return;
      try {
        results[i] = reader_(fs::path(todo[i].first));
      } catch (const std::exception&) {
        results[i].reset();
      }
    }
  };
  const size_t n = std::min<size_t>(std::max(workers.value_or(workers_), 1), todo.size());
  std::vector<std::thread> pool;
  pool.reserve(n);
  for (size_t i = 0; i < n; ++i)
    pool.emplace_back(work);
  for (auto& t : pool)
    t.join();
  for (size_t i = 0; i < todo.size(); ++i) {
    if (!results[i]) continue;
    data_[todo[i].second] = std::move(*results[i]);
    changed_ = true;
  }
}

void FileCache::save() {
  if (!changed_) return;
  try {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, info] : data_)
      doc[k] = info_to_json(info);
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
