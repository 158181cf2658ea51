/*
 * Builds the library object each source hands over, and holds the helpers the sources share: play
 * counting, play lengths, crate trust and the attached-drive sweep. The sweep maps each path to a
 * drive root with drive_root and tests each distinct root only once. It then tests individual
 * files within a time budget, and split_by_live_drive in the header turns its keep flags into the
 * kept list. trust_crates prepares the crates before it reads their trust, because preparation
 * sets the folder flags and choices that trust depends on.
 */
#include "trackmodel/bridge_common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "trackmodel/normalize.h"

namespace tulvex::trackmodel {

using platform::with_thousands;

BridgedLibrary::BridgedLibrary(std::vector<TrackPtr> tracks_in, CrateList crates_in,
                               std::optional<CrateList> all_crates_in, int64_t offline,
                               std::optional<std::vector<TrackPtr>> streaming, int64_t missing)
    : crates(std::move(crates_in)),
      offline_tracks(offline),
      missing_tracks(missing),
      playable_(std::move(tracks_in)),
      streaming_(streaming ? std::move(*streaming) : std::vector<TrackPtr>{}) {
  // An absent or empty list of all crates falls back to a copy of the trusted list, so all_crates
  // holds the same crate pointers and trusted crates stay findable by identity.
  all_crates = (all_crates_in && !all_crates_in->empty()) ? std::move(*all_crates_in) : crates;
  // Playable tracks go in with insert_or_assign and streaming ones with insert_if_absent, so a
  // streaming track whose id is already present never replaces the playable one.
  for (const auto& t : playable_)
    tracks.insert_or_assign(t);
  for (const auto& t : streaming_)
    tracks.insert_if_absent(t);
}

std::vector<TrackPtr> BridgedLibrary::all_tracks_including_streaming() const {
  // The caller gets its own vector: playable tracks first, then streaming, in list order.
  std::vector<TrackPtr> out = playable_;
  out.insert(out.end(), streaming_.begin(), streaming_.end());
  return out;
}

void BridgedLibrary::add_streaming_track(TrackPtr t) {
  // The map takes the track only when its id is new, but the streaming list always takes it, so
  // the list can hold an id the map resolves to another track.
  tracks.insert_if_absent(t);
  streaming_.push_back(std::move(t));
}

std::string BridgedLibrary::report() const {
  const auto n = static_cast<int64_t>(playable_.size());
  int64_t never = 0;
  for (const auto& t : playable_)
    if (t->play_count() == 0) ++never;
  // Dividing by at least 1 keeps an empty library at 0% instead of dividing by zero; e.g. 200
  // tracks with 50 unplayed give a share of 0.25.
  const double share = static_cast<double>(never) / static_cast<double>(std::max<int64_t>(n, 1));
  std::string out = with_thousands(n) + " tracks, " + with_thousands(never) + " never played (" +
                    platform::whole_percent(share) + "%), " + std::to_string(crates.size()) +
                    " crates";
  // offline_tracks counts both kinds, so the unattached part is what is left after the missing
  // ones; e.g. 30 offline with 12 missing prints 18 and 12.
  const int64_t unattached = offline_tracks - missing_tracks;
  if (unattached != 0)
    out += "\n  (" + with_thousands(unattached) +
           " more on drives that aren't attached -- plug them in to use those)";
  if (missing_tracks != 0)
    out += "\n  (" + with_thousands(missing_tracks) +
           " listed by your DJ software but not on the drive any more -- moved or deleted since)";
  return out;
}

std::string HistoryEntry::camelot_or_key() const {
  if (!camelot.empty()) return camelot;
  if (key.empty()) return {};
  // When normalize_key finds no key the result is empty, not the raw key.
  return normalize_key(key).value_or(std::string());
}

double monotonic_seconds() {
  // steady_clock does not jump with wall-clock changes, and its epoch is unspecified, so only
  // differences between two readings mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace detail {
namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}
bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Components of a POSIX path: "/" first for an absolute path, then the non-empty pieces.
std::vector<std::string_view> posix_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // A leading run of slashes collapses into one "/" part, and inner runs give no empty parts:
  // "//a//b/" gives "/", "a", "b".
  if (!path.empty() && path[0] == '/') {
    parts.push_back("/");
    while (i < path.size() && path[i] == '/')
      ++i;
  }
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const size_t e = j == std::string_view::npos ? path.size() : j;
    if (e > i) parts.push_back(path.substr(i, e - i));
    i = e + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string_view>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // No slash is added after the "/" part, so "/", "Volumes", "USB" joins to "/Volumes/USB"
    // rather than "//Volumes/USB".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::string drive_root(std::string_view path) {
  // D:\Music or d:/Music
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_sep(path[2])) {
    // The drive letter is upper-cased and the separator normalised: "d:/Music" and "D:\Music" both
    // give "D:\".
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) +
           ":\\";
  }
  // \\server\share or //server/share, in any mix of separators
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    size_t i = 2;
    const size_t server_start = i;
    while (i < path.size() && !is_sep(path[i]))
      ++i;
    const size_t server_end = i;
    // The server must be followed by a separator, and the share must have at least one character;
    // "\\server" or "\\server\" falls through to the POSIX checks and ends as "/".
    if (server_end > server_start && i < path.size()) {
      const size_t share_start = ++i;
      while (i < path.size() && !is_sep(path[i]))
        ++i;
      if (i > share_start) {
        return "\\\\" + std::string(path.substr(server_start, server_end - server_start)) + "\\" +
               std::string(path.substr(share_start, i - share_start)) + "\\";
      }
    }
  }
  const auto parts = posix_parts(path);
  // /Volumes/<drive> on macOS
  if (parts.size() >= 3 && parts[1] == "Volumes") return join_parts(parts, 3);
  // The mount points of removable drives on Linux desktops.
  if (parts.size() >= 4 && parts[0] == "/" && parts[1] == "media") return join_parts(parts, 4);
  if (parts.size() >= 5 && parts[0] == "/" && parts[1] == "run" && parts[2] == "media")
    return join_parts(parts, 5);
  // Every other path, relative ones included, shares the single root "/", so such paths cost one
  // root test between them.
  return "/";
}

SweepResult sweep_live_drives(const std::vector<std::optional<std::string>>& paths,
                              bool connected_only, double budget_s, const Clock& clock) {
  namespace fs = std::filesystem;
  const auto exists = [](const std::string& p) {
    std::error_code ec;
    // The error_code overload reports false for a path it cannot reach instead of throwing.
    return fs::exists(platform::u8path(p), ec);
  };
  const auto has_path = [](const std::optional<std::string>& p) { return p && !p->empty(); };

  // Each distinct root is tested once.
  std::unordered_map<std::string, bool> root_exists;
  // Pointers to unordered_map values stay valid while the map grows, because rehashing never moves
  // elements; entries without a path keep nullptr and are only dereferenced after has_path.
  std::vector<const bool*> root_of(paths.size(), nullptr);
  bool any_root = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!has_path(paths[i])) continue;
    auto [it, fresh] = root_exists.try_emplace(drive_root(*paths[i]), false);
    if (fresh) it->second = exists(it->first);
    any_root = any_root || it->second;
    root_of[i] = &it->second;
  }

  SweepResult out;
  out.keep.assign(paths.size(), 1);
  // When every root tested false, nothing is judged offline and every path is kept with zero
  // counts.
  const bool check = connected_only && any_root;
  if (!check) return out;

  const double start = clock();
  bool exceeded = false;
  size_t kept = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (has_path(paths[i]) && !exceeded) {
      // The clock is read before each tested path; once the budget has passed, this path and all
      // later ones are kept unchecked and uncounted.
      if (clock() - start > budget_s) {
        exceeded = true;
      } else if (!*root_of[i]) {
        out.keep[i] = 0;
        ++out.unattached;
      } else if (!exists(*paths[i])) {
        out.keep[i] = 0;
        ++out.missing;
      }
    }
    if (out.keep[i]) ++kept;
  }
  // If the sweep would drop everything, every path is kept and both counts reset to zero.
  if (kept == 0 && !paths.empty()) {
    platform::print_line(
        "  (the attached-drive check would have left no tracks at all - keeping every track "
        "instead)");
    return SweepResult{std::vector<char>(paths.size(), 1), 0, 0};
  }
  return out;
}

}  // namespace detail
int64_t play_seconds(double start, std::optional<double> end) {
  // The negated comparison also returns 0 for a NaN end; e.g. start 100 and end 190.7 give 90, and
  // an end two days later gives 86400.
  if (!end || !(*end > start)) return 0;
  constexpr double kLongestPlayS = 24 * 3600;
  return static_cast<int64_t>(std::min(*end - start, kLongestPlayS));
}

std::unordered_map<std::string, int64_t> count_plays(const std::vector<const std::string*>& played,
                                                     const std::unordered_set<std::string>& ids) {
  std::unordered_map<std::string, int64_t> counts;
  const std::string* last = nullptr;
  // With ids {a, b}, the sequence a, a, x, a, b gives a:1, b:1: the second a repeats the last one
  // counted, x is skipped, and the third a still matches last.
  for (const std::string* id : played) {
    // Ids outside `ids` leave `last` unchanged; every pointer is dereferenced, so none may be
    // null.
    if (!ids.count(*id)) continue;
    if (last && *last == *id) continue;
    ++counts[*id];
    last = id;
  }
  return counts;
}

CrateList trust_crates(const CrateList& all_crates,
                       const std::unordered_map<LocalId, TrackPtr>& by_id, std::string_view kind) {
  // Preparing first sets folder flags and stored choices, which is_curated below reads.
  prepare_crates(
      all_crates,
      [&by_id](const LocalId& id) -> const LibraryTrack* {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second.get();
      },
      kind);
  CrateList trusted;
  for (const auto& c : all_crates) {
    if (!c->is_curated()) continue;
    trusted.push_back(c);
    for (const auto& id : c->track_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      // std::get requires each found track's record to hold an EngineTrack; the find keeps a
      // crate's name from being added twice when its id list repeats a track.
      auto& names = std::get<EngineTrack>(it->second->record()).crates;
      if (std::find(names.begin(), names.end(), c->full_name) == names.end())
        names.push_back(c->full_name);
    }
  }
  return trusted;
}

}  // namespace tulvex::trackmodel
