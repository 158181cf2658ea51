/*
 * Turns a plan record into files that DJ software can open. plan_tracks and plan_name read the
 * JSON, resolve matches each plan track to a library copy with a file on disk, m3u8 renders the
 * playlist, and write saves it under a safe_filename in the export folder. For a Serato export,
 * write_serato_crates then groups the found tracks by the Serato folder that should list them. It
 * writes one crate per group through crate_bytes and crate_tag, and skips any folder whose
 * database reports automatic sync off. Every file goes through write_whole, and reveal starts the
 * platform's file-manager command from reveal_command without waiting.
 */
#include "files/plan_writer.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>

#if defined(_WIN32)
#include <windows.h>

#include <optional>
#else
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
// The process environment, passed to posix_spawnp in reveal so the file manager inherits the same
// variables.
extern char** environ;
#endif

#include "files/userdirs.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "platform/unicode.h"

namespace tulvex::files {

namespace fs = std::filesystem;
namespace unicode = platform::unicode;
using json = nlohmann::ordered_json;

namespace {

// A crate field: tag (4 ASCII letters), payload length (u32, big-endian), payload.
constexpr size_t kTagSize = 4;
// A field header is therefore 8 bytes; crate_tag cuts or pads the tag to kTagSize.
constexpr size_t kLengthSize = 4;

// What a crate we write holds: the version, five columns, then one track record per track.
constexpr std::string_view kVersionTag = "vrsn";
constexpr std::string_view kVersionText = "1.0/Serato ScratchLive Crate";
constexpr std::string_view kColumnTag = "ovct";
constexpr std::string_view kColumnNameTag = "tvcn";
constexpr std::string_view kColumnWidthTag = "tvcw";
constexpr std::string_view kTrackTag = "otrk";
constexpr std::string_view kTrackPathTag = "ptrk";

struct Column {
  std::string_view name;
  std::string_view width;
};
// Each column becomes an "ovct" field holding a "tvcn" name and a "tvcw" width, both stored as
// UTF-16 text, so the widths are text and not numbers.
constexpr std::array<Column, 5> kColumns = {{
    {"song", "250"},
    {"artist", "250"},
    {"bpm", "30"},
    {"key", "30"},
    {"length", "60"},
}};

constexpr std::string_view kSeratoFolder = "_Serato_";
constexpr std::string_view kSubcrates = "Subcrates";
constexpr std::string_view kCrateSeparator = "%%";
constexpr std::string_view kCrateExtension = ".crate";
constexpr std::string_view kPlaylistExtension = ".m3u8";
constexpr std::string_view kPlaylistHeader = "#EXTM3U";
// Milliseconds SQLite waits on a locked database before serato_sync_off gives up and answers
// absent.
constexpr int kSyncBusyTimeoutMs = 2000;

constexpr std::string_view kNothingFound = "None of this plan's tracks are on this computer.";
constexpr std::string_view kNoTracks = "This plan has no tracks yet.";
// Followed by the error text from make_folder or write_whole in the result's "error".
constexpr std::string_view kCantWrite = "Couldn't write the playlist: ";

// Windows reserves these names for devices, with any extension.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Crate text is UTF-16 big-endian; every payload string in crate_bytes goes through here.
std::string utf16(std::string_view text) {
  return unicode::to_utf16(text, unicode::Endian::kBig);
}

// The text of a record's entry: valid UTF-8; empty when missing or not text.
std::string text_entry(const json& record, const char* key) {
  // A non-object entry (a number, a string, null) yields empty text, so plan_tracks turns it into
  // a track without fields.
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return unicode::sanitize(it->get_ref<const std::string&>());
}

// A path as text for the result record (a folder name from disk may not be UTF-8).
std::string path_text(const fs::path& path) {
  return unicode::sanitize(platform::path_text(path));
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const std::string& path) {
  // Empty text and text holding a NUL byte are refused before the file system is asked; an error
  // from the check counts as not a file.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_regular_file(platform::u8path(path), ec);
}

// A linear search keeps first-seen order and drops repeats, so a group's database list tries each
// path once, in the order its tracks named it.
void push_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares in ASCII only: each letter of base is upper-cased against the upper-case table, so
// "com1" and "Com1" match, while "COM10" fails on length.
bool is_device_name(std::string_view base) {
  for (std::string_view device : kDeviceNames) {
    if (device.size() != base.size()) continue;
    if (std::equal(base.begin(), base.end(), device.begin(),
                   [](char a, char b) { return ascii_upper(a) == b; }))
      return true;
  }
  return false;
}

// The text without blanks and dots at the given ends.
std::string_view strip_blanks_dots(std::string_view s, bool front, bool back) {
  // Example: " .a. " with both ends gives "a"; with only the back end it gives " .a".
  const auto cut = [](char c) { return c == ' ' || c == '.'; };
  while (front && !s.empty() && cut(s.front()))
    s.remove_prefix(1);
  while (back && !s.empty() && cut(s.back()))
    s.remove_suffix(1);
  return s;
}

// At most `max_cps` code points and `max_bytes` bytes of valid UTF-8 text, whole sequences.
std::string cut_name(std::string_view text, size_t max_cps, size_t max_bytes) {
  std::string out;
  size_t cps = 0;
  // Each code point is encoded alone before it is added, so a cut never splits a sequence.
  // Example: with max_bytes 5, "aé€" (1, 2 and 3 bytes) gives "aé", because adding "€" would make
  // 6 bytes.
  for (char32_t cp : unicode::decode(text)) {
    std::string one;
    unicode::append_utf8(one, cp);
    if (cps == max_cps || out.size() + one.size() > max_bytes) break;
    out += one;
    ++cps;
  }
  return out;
}

// The system's reason for the last failed call, when it left one.
std::string with_reason(const std::string& what, int err) {
  // errno 0 means the failing call left no system reason, so the message stays as it is.
  if (err == 0) return what;
  return what + ": " + std::error_code(err, std::generic_category()).message();
}

// A temporary sibling no other export writes at the same time: two exports of one plan at
// once must not write into each other's temporary file.
fs::path temporary_sibling(const fs::path& path) {
  static std::atomic<uint64_t> next{0};
  // The process-wide counter separates the calls; the thread hash only adds spread. Example: hash
  // 123456789 and counter 7 turn "Plan.m3u8" into "Plan.m3u8.456789-7.tmp".
  const size_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
  fs::path sibling = path;
  sibling +=
      "." + std::to_string(thread % 1000000) + "-" + std::to_string(next.fetch_add(1)) + ".tmp";
  return sibling;
}

// Writes the file whole; answers the error text, empty on success.
std::string write_whole(const fs::path& path, std::string_view content) {
  try {
    // Cleared first so that a value left over from an earlier call is not reported as this
    // failure's reason.
    errno = 0;
    platform::write_file_whole(path, content, temporary_sibling(path));
    return {};
  } catch (const std::exception& e) {
    // Any exception becomes text; errno, read right after the throw, supplies the system reason
    // when the failing call set one.
    const int err = errno;
    return unicode::sanitize(with_reason(e.what(), err));
  }
}

// Creates the folder and its parents; answers the error text, empty on success.
std::string make_folder(const fs::path& folder) {
  std::error_code ec;
  // An existing folder is no error, so a repeated export passes here.
  fs::create_directories(folder, ec);
  if (ec) return unicode::sanitize(path_text(folder) + ": " + ec.message());
  return {};
}

// root and a path below it joined with one "/".
std::string join_root(const std::string& root, std::string_view below) {
  // Leading separators of below are dropped, and one is added after root only when root lacks one.
  // Example: "/Volumes/X/" and "/Music/a.mp3" give "/Volumes/X/Music/a.mp3".
  while (!below.empty() && (below.front() == '/' || below.front() == '\\'))
    below.remove_prefix(1);
  std::string out = root;
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  out.append(below);
  return out;
}

// The Serato databases of the track's drives, from the library's map.
void add_track_dbs(const trackmodel::LibraryTrack& track, const std::optional<LocationDbs>& dbs,
                   std::vector<std::string>& out) {
  const auto* s = track.serato();
  // Tracks without Serato data, or a call without the library's map, add nothing; the group still
  // gets its own Library/location.sqlite later in write_serato_crates.
  if (s == nullptr || !dbs) return;
  const auto add = [&](int64_t id) {
    // Ids missing from the map, or mapped to an empty path, are skipped.
    if (auto it = dbs->find(id); it != dbs->end() && !it->second.empty())
      push_once(out, it->second);
  };
  // The primary location is added before the other locations, so its database comes first in the
  // list serato_sync_off reads.
  if (s->location_id) add(*s->location_id);
  for (int64_t id : s->locations)
    add(id);
}

// The crate file's name: the plan's file name without "%", so that "%%" stays the one
// separator between the parent crate and ours.
std::string crate_file_name(std::string_view plan_name) {
  std::string name = safe_filename(plan_name);
  // Example: the plan "50% Night" becomes "50  Night", so the file is "Tulvex Plans%%50
  // Night.crate".
  std::replace(name.begin(), name.end(), '%', ' ');
  name = unicode::strip(name);
  if (name.empty()) name = DEFAULT_PLAN_NAME;
  return std::string(FOLDER_NAME) + std::string(kCrateSeparator) + name +
         std::string(kCrateExtension);
}

}  // namespace

std::vector<PlanTrack> plan_tracks(const json& plan) {
  std::vector<PlanTrack> out;
  if (!plan.is_object()) return out;
  const auto it = plan.find("tracks");
  if (it == plan.end() || !it->is_array()) return out;
  // Every entry, record or not, yields exactly one PlanTrack, so positions stay aligned with the
  // plan's list.
  out.reserve(it->size());
  for (const json& entry : *it)
    out.push_back(PlanTrack{.track_id = text_entry(entry, "track_id"),
                            .artist = text_entry(entry, "artist"),
                            .title = text_entry(entry, "title")});
  return out;
}

std::string plan_name(const json& plan) {
  for (const char* key : {"name", "series"}) {
    std::string value = text_entry(plan, key);
    // Keys are tried in order; only blankness is judged after stripping, and the value is returned
    // unstripped.
    if (!unicode::strip(value).empty()) return value;
  }
  return std::string(DEFAULT_PLAN_NAME);
}

std::string track_name(const PlanTrack& track) {
  std::string artist = unicode::strip(track.artist);
  std::string title = unicode::strip(track.title);
  if (!artist.empty() && !title.empty()) return artist + " - " + title;
  if (!title.empty()) return title;
  if (!artist.empty()) return artist;
  return std::string(UNKNOWN_TRACK_NAME);
}

Resolved resolve(const std::vector<PlanTrack>& plan,
                 const std::vector<trackmodel::TrackPtr>& library,
                 const std::optional<LocationRoots>& roots,
                 const std::optional<std::vector<std::string>>& volumes) {
  // Library copies by identity, in library order, so that the first usable copy wins; one id can
  // have several copies, such as a file and a stream.
  std::unordered_map<std::string, std::vector<const trackmodel::TrackPtr*>> by_id;
  for (const trackmodel::TrackPtr& track : library)
    if (track) by_id[track->track_id()].push_back(&track);

  Resolved out;
  for (const PlanTrack& wanted : plan) {
    // An empty track_id never matches, even a library track with an empty id, so that plan track
    // is missing.
    const auto it = wanted.track_id.empty() ? by_id.end() : by_id.find(wanted.track_id);
    if (it == by_id.end()) {
      out.missing.push_back(track_name(wanted));
      continue;
    }
    // all_streaming stays true only when every copy is a stream. Example: copies [stream, local
    // without a file] make the track missing, not streamed.
    bool all_streaming = true;
    bool found = false;
    for (const trackmodel::TrackPtr* track : it->second) {
      if ((*track)->is_streaming()) continue;
      all_streaming = false;
      if (auto file = track_file(**track, roots, volumes)) {
        // The library track stays with it so that m3u8 can read its length and write_serato_crates
        // its Serato spot.
        out.found.push_back(FoundTrack{std::move(*file), wanted, *track});
        found = true;
        break;
      }
    }
    if (found) continue;
    (all_streaming ? out.streamed : out.missing).push_back(track_name(wanted));
  }
  return out;
}

std::string m3u8(const std::vector<FoundTrack>& found, std::string_view line_end) {
  std::string out(kPlaylistHeader);
  out += line_end;
  for (const FoundTrack& f : found) {
    const std::optional<int64_t> length = f.track ? f.track->duration_s() : std::nullopt;
    // A missing, zero or negative length becomes -1. Example: 245 stays "#EXTINF:245,..." and 0
    // gives "#EXTINF:-1,...".
    const int64_t seconds = length && *length > 0 ? *length : -1;
    std::string name = track_name(f.plan_track);
    // A line break in a name would end the entry's line early.
    std::replace(name.begin(), name.end(), '\n', ' ');
    std::replace(name.begin(), name.end(), '\r', ' ');
    out += "#EXTINF:" + std::to_string(seconds) + "," + name;
    out += line_end;
    out += f.path;
    out += line_end;
  }
  return out;
}

std::string safe_filename(std::string_view text) {
  std::string cleaned;
  for (char32_t cp : unicode::decode(text)) {
    // Control characters and the characters Windows forbids in names become spaces rather than
    // being dropped, so "A/B" gives "A B".
    const bool bad = cp <= 0x1F || cp == '\\' || cp == '/' || cp == ':' || cp == '*' || cp == '?' ||
                     cp == '"' || cp == '<' || cp == '>' || cp == '|';
    unicode::append_utf8(cleaned, bad ? U' ' : cp);
  }
  // Ends lose blanks and dots, so ".hidden." gives "hidden", and a name made only of dots falls
  // back to the default.
  std::string name(strip_blanks_dots(unicode::collapse_whitespace(cleaned), true, true));
  if (name.empty()) return std::string(DEFAULT_PLAN_NAME);

  // Windows takes "CON" and "con.txt" for a device: mark the part before the first dot.
  const size_t dot = name.find('.');
  // base is the text before the first dot, or all of it when there is none, with trailing blanks
  // dropped. Example: "con .txt" checks "con" and becomes "con_ .txt".
  std::string_view base = std::string_view(name).substr(0, dot);
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  if (is_device_name(base)) name.insert(base.size(), "_");

  // The cut comes after the device check, so an added "_" counts toward the limits. A cut can end
  // in a blank or dot, which the last strip removes; the result stays non-empty because its first
  // character is neither.
  const std::string cut = cut_name(name, MAX_NAME_CODE_POINTS, MAX_NAME_BYTES);
  return std::string(strip_blanks_dots(cut, false, true));
}

fs::path export_folder(Os os) {
  // An existing music folder wins even when "Tulvex Plans" is not in it yet; write creates that
  // folder.
  for (const fs::path& music : user_folder("Music", os))
    if (is_folder(music)) return music / FOLDER_NAME;
  return platform::home_dir() / "Music" / FOLDER_NAME;
}

std::string crate_bytes(const std::vector<std::string>& paths) {
  // Layout: the version field, the five column fields, then one field per track, each built by
  // crate_tag.
  std::string out = detail::crate_tag(kVersionTag, utf16(kVersionText));
  for (const Column& column : kColumns) {
    const std::string payload = detail::crate_tag(kColumnNameTag, utf16(column.name)) +
                                detail::crate_tag(kColumnWidthTag, utf16(column.width));
    out += detail::crate_tag(kColumnTag, payload);
  }
  for (const std::string& path : paths) {
    std::string portable = path;
    // Example: "Music\a.mp3" is stored as "Music/a.mp3".
    std::replace(portable.begin(), portable.end(), '\\', '/');
    // The track field wraps one nested path field. Example: "a.mp3" is 10 bytes of UTF-16, so the
    // "ptrk" field is 18 bytes and the "otrk" field 26.
    out += detail::crate_tag(kTrackTag, detail::crate_tag(kTrackPathTag, utf16(portable)));
  }
  return out;
}

std::optional<bool> serato_sync_off(const std::string& db_path) {
  // A path that is no file answers absent without opening SQLite.
  if (!is_file(db_path)) return std::nullopt;
  try {
    // The "mode=ro" URI together with OPEN_READONLY opens the database without write access, and a
    // locked database is waited on for up to 2 s.
    SQLite::Database db(detail::readonly_uri(db_path), SQLite::OPEN_READONLY | SQLite::OPEN_URI,
                        kSyncBusyTimeoutMs);
    SQLite::Statement q(db, "SELECT autosync_disabled FROM dbv2_status LIMIT 1");
    if (!q.executeStep()) return std::nullopt;
    const std::optional<int64_t> value = platform::sqlite::opt_int(q.getColumn(0));
    if (!value) return std::nullopt;
    // Any non-zero value counts as off.
    return *value != 0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SeratoCrates write_serato_crates(const std::vector<FoundTrack>& found, std::string_view plan_name,
                                 const LocationRoots& roots,
                                 const std::optional<fs::path>& home_serato,
                                 const std::optional<LocationDbs>& dbs, Os os,
                                 const std::optional<std::vector<std::string>>& volumes) {
  // An explicit home Serato folder wins; otherwise the music folders are searched once for the
  // whole call.
  const std::optional<fs::path> home = home_serato ? home_serato : detail::home_serato(os);
  const fs::path home_dir = platform::home_dir();
  // serato_spot takes an optional map, so the roots are wrapped once here rather than once per
  // track.
  const std::optional<LocationRoots> roots_map(roots);

  // Found tracks grouped by the Serato folder their crate goes to. Groups keep first-seen order
  // and each group's paths keep plan order.
  struct Group {
    fs::path target;
    std::vector<std::string> paths;  // crate paths, plan order
    std::vector<std::string> dbs;    // Serato databases of the tracks' drives
  };
  std::vector<Group> groups;
  const auto group_for = [&groups](const fs::path& target) -> Group& {
    for (Group& g : groups)
      if (g.target == target) return g;
    return groups.emplace_back(Group{target, {}, {}});
  };

  SeratoCrates out;
  for (const FoundTrack& f : found) {
    const std::optional<SeratoSpot> spot =
        f.track ? serato_spot(*f.track, roots_map, volumes) : std::nullopt;
    // A found track without a library track or without a Serato spot counts as left.
    if (!spot) {
      ++out.left;
      continue;
    }
    fs::path target;
    std::string crate_path;
    const fs::path drive_serato = platform::u8path(spot->root) / kSeratoFolder;
    // A track on "/" or on the home folder's drive letter belongs to the home Serato folder;
    // without one it is left.
    if (detail::system_root(spot->root, home_dir)) {
      if (!home) {
        ++out.left;
        continue;
      }
      target = *home;
      crate_path = spot->portable_path;
    } else if (is_folder(drive_serato)) {
      target = drive_serato;
      crate_path = spot->portable_path;
    } else if (os != Os::kWindows && home) {
      // Serato's home folder names files elsewhere by their path from "/".
      target = *home;
      // Example: root "/Volumes/Gig" and path "Music/a.mp3" join to "/Volumes/Gig/Music/a.mp3",
      // whose relative path is "Volumes/Gig/Music/a.mp3".
      crate_path = platform::generic_path_text(
          platform::u8path(join_root(spot->root, spot->portable_path)).relative_path());
    } else {
      // On Windows, or without a home Serato folder, a track on a drive without its own Serato
      // folder gets no crate.
      ++out.left;
      continue;
    }
    Group& group = group_for(target);
    group.paths.push_back(std::move(crate_path));
    add_track_dbs(*f.track, dbs, group.dbs);
  }

  // Every group's crate has the same name, one per Serato folder.
  const std::string file_name = crate_file_name(plan_name);
  for (Group& group : groups) {
    const auto size = static_cast<int64_t>(group.paths.size());
    // The folder's own database is tried last, after those of the tracks' drives.
    group.dbs.push_back(platform::path_text(group.target / "Library" / "location.sqlite"));
    std::optional<bool> sync_off;
    for (const std::string& db : group.dbs)
      if ((sync_off = serato_sync_off(db))) break;
    if (sync_off.value_or(false)) {
      // These tracks count as off, not as left; the count is per track, not per group.
      out.off += size;
      continue;
    }
    const fs::path subcrates = group.target / kSubcrates;
    const fs::path crate = subcrates / file_name;
    // A failed folder or file counts all the group's tracks as left, while the other groups still
    // get their crates; the error text is dropped.
    if (!make_folder(subcrates).empty() || !write_whole(crate, crate_bytes(group.paths)).empty()) {
      out.left += size;
      continue;
    }
    out.written.push_back(path_text(crate));
  }
  return out;
}

json write(const json& plan, const std::vector<trackmodel::TrackPtr>& library,
           std::string_view kind, const ExportOptions& options) {
  const std::vector<PlanTrack> tracks = plan_tracks(plan);
  const std::string name = plan_name(plan);
  // Volumes are listed once, so resolve and write_serato_crates see the same mounts.
  const std::vector<std::string> volumes =
      options.volumes ? *options.volumes : volume_roots(options.os);
  const Resolved resolved = resolve(tracks, library, options.roots, volumes);

  // Every entry is set up front in the header's order, which ordered_json keeps, so a failure
  // answers the same shape with "error" last.
  json result;
  result["ok"] = false;
  result["name"] = name;
  result["total"] = tracks.size();
  result["written"] = 0;
  result["missing"] = resolved.missing;
  result["streamed"] = resolved.streamed;
  result["path"] = "";
  result["folder"] = "";
  result["virtualdj"] = "";
  result["serato"] = json::array();
  result["serato_left"] = 0;
  result["serato_off"] = 0;

  if (resolved.found.empty()) {
    // An empty plan reports kNoTracks, otherwise kNothingFound; no file is written either way.
    result["error"] = std::string(tracks.empty() ? kNoTracks : kNothingFound);
    return result;
  }

  const std::string_view line_end = options.os == Os::kWindows ? "\r\n" : "\n";
  // The same file name serves the playlist and the VirtualDJ copy.
  const std::string file_name = safe_filename(name) + std::string(kPlaylistExtension);
  const fs::path folder = options.folder ? *options.folder : export_folder(options.os);
  const std::string text = m3u8(resolved.found, line_end);

  std::string error = make_folder(folder);
  // The playlist is written only once its folder exists.
  if (error.empty()) error = write_whole(folder / file_name, text);
  if (!error.empty()) {
    result["error"] = std::string(kCantWrite) + error;
    return result;
  }
  // "ok" covers the playlist alone: later Serato or VirtualDJ failures don't turn it false.
  result["ok"] = true;
  result["written"] = resolved.found.size();
  result["path"] = path_text(folder / file_name);
  result["folder"] = path_text(folder);

  // Crates need the library's location roots; without them the Serato entries keep their zero
  // defaults.
  if (kind == "serato" && options.roots) {
    SeratoCrates crates =
        write_serato_crates(resolved.found, name, *options.roots, options.serato_home,
                            options.location_dbs, options.os, volumes);
    result["serato"] = crates.written;
    result["serato_left"] = crates.left;
    result["serato_off"] = crates.off;
  }

  if (kind == "virtualdj" && options.virtualdj_home) {
    const fs::path lists = *options.virtualdj_home / "Playlists" / VDJ_SUBFOLDER;
    // A failure here only leaves "virtualdj" empty and adds no error.
    if (make_folder(lists).empty() && write_whole(lists / file_name, text).empty())
      result["virtualdj"] = path_text(lists / file_name);
  }
  return result;
}

#if defined(_WIN32)

namespace {

// UTF-8 as UTF-16; absent when it is not UTF-8.
std::optional<std::wstring> wide(const std::string& text) {
  // Handled first because MultiByteToWideChar fails on a zero length.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  // The first call, without a buffer, asks for the length in UTF-16 units; MB_ERR_INVALID_CHARS
  // makes invalid UTF-8 fail instead of being replaced.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

// Appends one argument to a command line, quoted for the C runtime's parser. (Explorer reads
// its command line itself: its "/select," has nothing to quote and goes bare.)
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  line += platform::windows_argument(arg);
}

// A program named bare (as Explorer is) is taken from the Windows folder when it is there, so
// that one in the current folder can't stand in for it; else Windows looks for it.
std::optional<std::wstring> program_file(const std::wstring& name) {
  // A name holding a separator or a drive colon is already a path and is used as given.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  // A result of MAX_PATH or more is the size a longer buffer would need, so the program is absent
  // and CreateProcessW searches for it by the command line.
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  const std::wstring file = std::wstring(folder, n) + L"\\" + name + L".exe";
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return file;
}

}  // namespace

#endif

bool reveal(const std::string& path, Os os) {
  // An empty path or one holding NUL starts nothing.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const std::vector<std::string> command = detail::reveal_command(path, os);
  if (command.empty()) return false;
#if defined(_WIN32)
  std::wstring line;
  std::optional<std::wstring> program;
  for (const std::string& arg : command) {
    const auto w = wide(arg);
    if (!w) return false;
    // Only the first argument, the program, is looked up in the Windows folder.
    if (line.empty()) program = program_file(*w);
    append_argument(line, *w);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of Tulvex's goes along; nobody waits for the file manager.
  if (!CreateProcessW(program ? program->c_str() : nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &si, &pi))
    return false;
  // Both handles are closed at once since nothing waits on the process or its thread; the process
  // keeps running.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0] and reports failure by a non-zero result.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  // Nobody waits for the file manager; a small thread collects its exit so that no zombie
  // stays behind.
  std::thread([pid] {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "tulvex-reveal");
#endif
    int status = 0;
    // Retried only when a signal interrupts the wait; the loop ends once the child is collected or
    // on any other error.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
#endif
}

namespace detail {

std::string crate_tag(std::string_view tag, std::string_view payload) {
  std::string out;
  out.reserve(kTagSize + kLengthSize + payload.size());
  // A longer tag is cut and a shorter one padded with spaces. Example: "vrsn" with a 10-byte
  // payload gives "vrsn", the length bytes 00 00 00 0A, then the payload: 18 bytes.
  out.append(tag.substr(0, kTagSize));
  out.append(kTagSize - std::min(kTagSize, tag.size()), ' ');
  platform::put_number(out, static_cast<uint32_t>(payload.size()), kLengthSize);
  out.append(payload);
  return out;
}

std::optional<fs::path> home_serato(Os os) {
  for (const fs::path& music : user_folder("Music", os))
    if (is_folder(music / kSeratoFolder)) return music / kSeratoFolder;
  return std::nullopt;
}

bool system_root(std::string_view root, const fs::path& home) {
  // "/" is the start-up disk on macOS and Linux.
  if (root == "/") return true;
  const std::string h = platform::path_text(home);
  // When the home folder has no drive letter, only "/" is a system root.
  if (h.size() < 2 || !is_ascii_letter(h[0]) || h[1] != ':') return false;
  while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
    root.remove_suffix(1);
  // Example: with home "C:\Users\x", root "c:\" is true, "D:/" false, and "C:/Music" false by
  // length.
  return root.size() == 2 && ascii_upper(root[0]) == ascii_upper(h[0]) && root[1] == ':';
}

std::vector<std::string> reveal_command(const std::string& path, Os os) {
  switch (os) {
    case Os::kMac:
      return {"open", "-R", path};
    case Os::kWindows: {
      std::string windows = path;
      // Explorer is given backslashes: "C:/a/b.m3u8" becomes "C:\a\b.m3u8".
      std::replace(windows.begin(), windows.end(), '/', '\\');
      return {"explorer", "/select,", windows};
    }
    case Os::kLinux: {
      fs::path folder = platform::u8path(path).parent_path();
      // xdg-open is given the folder, not the file; a bare file name has no parent, so "." is
      // opened.
      return {"xdg-open", folder.empty() ? std::string(".") : platform::path_text(folder)};
    }
  }
  return {};
}

std::string readonly_uri(std::string_view path, Os os) {
  std::string p(path);
  if (os == Os::kWindows) {
    std::replace(p.begin(), p.end(), '\\', '/');
    // Example: "C:\Music\db" becomes "/C:/Music/db", and after encoding
    // "file:/C%3A/Music/db?mode=ro".
    if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') p.insert(0, "/");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (char c : p) {
    const auto b = static_cast<unsigned char>(c);
    // Unreserved characters and "/" are kept; every other byte, each UTF-8 byte included, is
    // escaped, so a space becomes "%20" and "?", "#" or "%" in a path can't be read as URI syntax.
    const bool keep = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High nibble first, then low: byte 0xC3 gives "%C3".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out + "?mode=ro";
}

}  // namespace detail
}  // namespace tulvex::files
