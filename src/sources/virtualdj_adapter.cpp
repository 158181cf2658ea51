// Finding VirtualDJ's files, its paths and ids, and the songs of its XML databases.
#include "sources/virtualdj_adapter.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <unordered_map>

#include "files/plan_export.h"
#include "files/userdirs.h"
#include "platform/digest.h"
#include "platform/filetimes.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "sources/virtualdj_songs.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::virtualdj_adapter {

namespace {

using files::Os;
using platform::unicode::sanitize;
using platform::unicode::to_lower;

// ASCII letters only, so a drive letter is accepted only when it is A to Z in either case.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A letter, ":" and "\" or "/".
bool win_abs(std::string_view p) {
  // Needs the separator after the colon: "C:" alone or "C:music" is not taken as absolute.
  return p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

std::string slashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Keeps empty fields. "/Volumes/X/a" gives "", "Volumes", "X", "a", and an empty text gives one
// empty string.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    // With no separator left, substr with npos takes the rest of the text as the last field.
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// The path relative to its drive, with "/" separators; absent when it names no drive.
std::optional<std::string> relative_to_drive(std::string_view p) {
  // "D:\Music\a.mp3" gives "Music/a.mp3".
  if (win_abs(p)) return slashes(p.substr(3));
  // "/Volumes/Ext/Music/a.mp3" splits into five parts and yields "Music/a.mp3". "/Volumes/Ext"
  // alone has three parts and names no path on the drive, so it falls through to absent.
  if (p.rfind("/Volumes/", 0) == 0) {
    const auto parts = split(p, '/');
    if (parts.size() > 3) return join(parts, 3, "/");
  }
  return std::nullopt;
}

bool exists_quietly(const fs::path& p) {
  // The error_code overload turns unreadable or permission-denied paths into "absent" instead of
  // an exception.
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A drive as text without trailing separators, for comparing drive roots.
std::string drive_text(const fs::path& p) {
  // Strips trailing slashes but keeps a root whole. "/Volumes/X/" gives "/Volumes/X", "C:/" stays
  // as it is, "C:" gains a slash, and "/" stays "/".
  std::string s = slashes(platform::path_text(p));
  while (s.size() > 1 && s.back() == '/' && !(s.size() == 3 && s[1] == ':'))
    s.pop_back();
  if (s.size() == 2 && s[1] == ':') s += '/';
  return s;
}

std::vector<std::string> drive_roots(Os os, const Drives& drives) {
  // An explicit list of drives replaces the system's volume roots, which lets callers pin the
  // drives in use.
  return drives ? *drives : files::volume_roots(os);
}

std::optional<std::string> attr(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  // Every attribute value is sanitized before use, and a missing attribute is absent, not empty.
  return sanitize(a.value());
}

std::string attr_or_empty(const pugi::xml_node& node, const char* name) {
  return attr(node, name).value_or("");
}

// A number above 0, read from an attribute.
std::optional<double> positive(const pugi::xml_node& node, const char* name) {
  const auto text = attr(node, name);
  if (!text) return std::nullopt;
  const auto v = platform::parse_number(*text);
  // The negated comparison also rejects NaN, so zero, negative and unparsable values all count as
  // missing.
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

bool parse_xml(pugi::xml_document& doc, const std::string& text) {
  return static_cast<bool>(doc.load_buffer(text.data(), text.size(), pugi::parse_default));
}

std::string strip_bom(std::string text) {
  // Drops a leading UTF-8 byte-order mark, so that the first line or tag is not read with those
  // bytes in front of it.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

// The lines of a text: "\n", "\r\n" and "\r" end a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\rc\n" gives "a", "b", "c". A final line ending adds no empty line, but blank lines in
  // the middle are kept.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Seconds rounded to a whole number (ties to even); absent for values no track can last.
std::optional<int64_t> whole_seconds(double s) {
  // Written as a negated comparison so that NaN and infinities are also refused.
  if (!(std::fabs(s) < 1e12)) return std::nullopt;
  return platform::round_half_even(s);
}

double mtime_seconds(const fs::path& p) {
  const auto stamp = platform::file_stamp(p);
  // A file whose times can't be read gives 0, the epoch, and not an error.
  return stamp ? static_cast<double>(stamp->mtime_ns) / 1e9 : 0;
}

// One song as the XML gives it, before the audio file fills the gaps.
struct SongRow {
  // The FilePath as VirtualDJ stored it. Ids and path keys are made from this, not from the mapped
  // path.
  std::string raw;
  // The path to open on this computer (the raw path moved onto the database's drive), or the raw
  // text for a streaming song.
  std::string local;
  // FileSize kept as text: together with the local path it is the key of the file cache.
  std::string size;
  bool streaming = false;
  bool titled = false;
  std::string artist, title, genre, key;
  std::optional<int64_t> length;
  std::optional<double> bpm;
};

SongRow song_row(const pugi::xml_node& song, const PathMapper& map) {
  SongRow r;
  r.raw = attr_or_empty(song, "FilePath");
  // Anything that is not an absolute drive, root or UNC path, such as a link to an online service,
  // counts as streaming.
  r.streaming = !is_file_path(r.raw);
  r.size = attr_or_empty(song, "FileSize");
  r.local = r.streaming ? r.raw : map(r.raw);
  const pugi::xml_node tags = song.child("Tags");
  const pugi::xml_node scan = song.child("Scan");
  r.artist = attr_or_empty(tags, "Author");
  r.title = attr_or_empty(tags, "Title");
  r.genre = attr_or_empty(tags, "Genre");
  r.titled = !r.title.empty();
  // Only a positive SongLength counts; it is rounded to whole seconds.
  if (auto len = positive(song.child("Infos"), "SongLength")) r.length = whole_seconds(*len);
  auto bpm = positive(tags, "Bpm");
  // The Tags value wins; the scanned value is a fallback.
  if (!bpm) bpm = positive(scan, "Bpm");
  // Below 10 the value is seconds per beat.
  if (bpm) bpm = trackmodel::plausible_tempo(*bpm < 10 ? 60.0 / *bpm : *bpm);
  // The tempo is kept to two decimals, for example 127.996 becomes 128.0.
  if (bpm) r.bpm = platform::round_to(*bpm, 2);
  r.key = attr_or_empty(tags, "Key");
  // As with tempo, a key in Tags wins over the scanned one.
  if (r.key.empty()) r.key = attr_or_empty(scan, "Key");
  return r;
}

}  // namespace

// --- records ---

std::string VDJRawTrack::track_id() const {
  return trackmodel::make_track_id(artist, title, duration_s);
}

std::string VDJHistoryEntry::track_id() const {
  return trackmodel::make_track_id(artist, title, duration_s);
}

std::string VDJHistoryEntry::match_key() const {
  return trackmodel::make_match_key(artist, title);
}

int64_t VDJHistoryEntry::duration() const {
  // No end, or an end not after the start, gives 0. Otherwise fractions are cut, so a start of
  // 100.0 and an end of 283.7 give 183.
  if (!end_time || *end_time <= start_time) return 0;
  const double seconds = *end_time - start_time;
  // Keeps the cast within int64 range; beyond it the duration reads 0.
  return seconds < 1e15 ? static_cast<int64_t>(seconds) : 0;
}

trackmodel::HistoryEntry VDJHistoryEntry::to_history_entry() const {
  trackmodel::HistoryEntry h;
  h.session_id = trackmodel::LocalId(session_id);
  h.start_time = start_time;
  h.duration = duration();
  h.played = played;
  h.bpm = bpm;
  h.genre = genre;
  h.camelot = key;
  h.key = key;
  h.track_id = track_id();
  h.match_key = match_key();
  h.artist = artist;
  h.title = title;
  return h;
}

trackmodel::NowPlayingEntry VDJHistoryEntry::to_now_playing() const {
  trackmodel::NowPlayingEntry np;
  np.display = display();
  np.track_id = track_id();
  np.match_key = match_key();
  np.artist = artist;
  np.title = title;
  np.deck = deck;
  np.file_path = file_path;
  np.genre = genre;
  np.bpm = bpm;
  np.camelot = key;
  np.duration_s = duration_s;
  np.key = key;
  return np;
}

bool TrackIndex::add(VDJRawTrack t) {
  // The first track with an id wins; a later duplicate is refused and reported by false.
  if (by_id_.count(t.id)) return false;
  // by_id_ maps each id, and each alias, to a position in tracks_.
  by_id_.emplace(t.id, tracks_.size());
  tracks_.push_back(std::move(t));
  return true;
}

const VDJRawTrack* TrackIndex::find(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  // The pointer refers into tracks_, which a later add may reallocate.
  return it == by_id_.end() ? nullptr : &tracks_[it->second];
}

const VDJRawTrack* TrackIndex::find_path(std::string_view path) const {
  // A place id comes first because library_index gives that id to tracks whose local ids clash
  // across drives; other tracks answer to their local id.
  if (const VDJRawTrack* t = find(place_id(path))) return t;
  return find(local_id(path));
}

bool TrackIndex::add_alias(const std::string& alias, const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  // Points the alias at the track's slot. False when the id is unknown or the alias is already
  // taken.
  return by_id_.emplace(alias, it->second).second;
}

// --- finding ---

std::vector<fs::path> home_candidates(Os os) {
  const fs::path home = platform::home_dir();
  // The order matters: home_folder takes the first candidate that holds settings.xml or
  // database.xml.
  switch (os) {
    case Os::kMac:
      return {home / "Library" / "Application Support" / "VirtualDJ",
              home / "Documents" / "VirtualDJ"};
    case Os::kWindows: {
      std::vector<fs::path> out;
      const auto local = platform::env_text("LOCALAPPDATA");
      // LOCALAPPDATA when it is set, otherwise its usual place under the home folder, which is
      // also tried last.
      out.push_back((local ? platform::u8path(*local) : home / "AppData" / "Local") / "VirtualDJ");
      for (const fs::path& docs : files::user_folder("Documents", os))
        out.push_back(docs / "VirtualDJ");
      out.push_back(home / "AppData" / "Local" / "VirtualDJ");
      return out;
    }
    case Os::kLinux:
      return {home / "VirtualDJ", home / "Documents" / "VirtualDJ"};
  }
  return {};
}

std::optional<fs::path> home_folder(Os os) {
  for (const fs::path& c : home_candidates(os))
    if (exists_quietly(c / "settings.xml") || exists_quietly(c / "database.xml")) return c;
  return std::nullopt;
}

std::vector<fs::path> database_files(const std::optional<fs::path>& home, const Drives& drives) {
  std::vector<fs::path> out;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto add = [&](const fs::path& p) {
    const auto stamp = platform::file_stamp(p);
    // A file that can't be stamped is left out, which covers the missing files of drives without a
    // VirtualDJ folder.
    if (!stamp) return;
    // Files are told apart by device and inode, so one file reached through two paths (the home on
    // a drive that is also listed as a root) is read once.
    const std::pair<uint64_t, uint64_t> id{stamp->device, stamp->inode};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    out.push_back(p);
  };
  // The home database comes first, then one database.xml per drive root in the roots' order.
  if (home) add(*home / "database.xml");
  for (const std::string& root : drive_roots(files::kHostOs, drives))
    add(platform::u8path(root) / "VirtualDJ" / "database.xml");
  return out;
}

Discovery discover(const std::optional<std::string>& path, Os os, const Drives& drives) {
  if (!path) {
    Discovery d{home_folder(os), {}};
    // With no path given, the home is located for the OS and its database joins those of every
    // drive root.
    d.databases = database_files(d.home, drives ? drives : Drives(files::volume_roots(os)));
    return d;
  }
  std::error_code ec;
  const fs::path p = platform::u8path(*path);
  // A path to a file names that one database; the home is still searched for, since history and
  // lists live there.
  if (fs::is_regular_file(p, ec)) return {home_folder(os), {p}};
  if (fs::is_directory(p, ec))
    return {p, database_files(p, drives ? drives : Drives(files::volume_roots(os)))};
  // A path that is neither a file nor a folder gives no home and no databases.
  return {};
}

std::optional<int64_t> history_delay_s(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  const auto text = detail::read_capped(*home / "settings.xml", kMaxSettingsBytes);
  if (!text) return std::nullopt;
  static constexpr std::string_view kOpen = "<historyDelay>";
  static constexpr std::string_view kClose = "</historyDelay>";
  const size_t open = text->find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  const size_t from = open + kOpen.size();
  const size_t close = text->find(kClose, from);
  // The value must be between one and nine characters long. Nine digits at most keeps v well below
  // int64 overflow.
  if (close == std::string::npos || close == from || close - from > 9) return std::nullopt;
  int64_t v = 0;
  // For example "<historyDelay>30</historyDelay>" gives 30. Any sign, space or decimal point makes
  // the whole value absent.
  for (size_t i = from; i < close; ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// --- paths ---

bool is_file_path(std::string_view p) {
  if (p.empty()) return false;
  // "C:\a", "/a" and "\\server\share\a" are file paths; an empty text or anything else is not.
  return win_abs(p) || p[0] == '/' || p.rfind("\\\\", 0) == 0;
}

std::optional<fs::path> drive_of(const std::optional<fs::path>& database, Os os,
                                 const Drives& drives) {
  if (!database) return std::nullopt;
  const fs::path folder = database->parent_path();
  // The database must sit in a folder named VirtualDJ, matched without regard to case, and the
  // drive is that folder's parent.
  if (to_lower(sanitize(platform::path_text(folder.filename()))) != "virtualdj")
    return std::nullopt;
  const fs::path drive = folder.parent_path();
  const std::string text = drive_text(drive);
  // For example "/Volumes/USB/VirtualDJ/database.xml" gives the drive "/Volumes/USB" when that
  // root is listed. Texts are compared through drive_text so trailing slashes don't matter.
  for (const std::string& root : drive_roots(os, drives))
    if (drive_text(platform::u8path(root)) == text) return platform::u8path(root);
  if (os == Os::kWindows) {
    // On Windows an unlisted drive is still accepted when it is a bare letter root such as "E:/".
    if (text.size() == 3 && is_letter(text[0]) && text[1] == ':' && text[2] == '/')
      return platform::u8path(text);
    return std::nullopt;
  }
  const auto parts = split(text, '/');
  // Elsewhere an unlisted drive is accepted only when it is exactly "/Volumes/<name>".
  if (parts.size() == 3 && parts[0].empty() && parts[1] == "Volumes" && !parts[2].empty())
    return drive;
  return std::nullopt;
}

PathMapper path_mapper(const std::optional<fs::path>& database, Os os, const Drives& drives) {
  const auto drive = drive_of(database, os, drives);
  // Without a known drive, paths pass through unchanged.
  if (!drive) return [](const std::string& p) { return p; };
  return [root = *drive](const std::string& p) {
    // Only Windows-style drive paths are moved; POSIX, UNC and streaming paths come back as
    // stored.
    if (!win_abs(p)) return p;
    fs::path out = root;
    std::string part;
    // "D:\Music\a.mp3" on the root "/Volumes/USB" becomes "/Volumes/USB/Music/a.mp3". The drive
    // letter is dropped, and the extra "/" flushes the last component. Empty components from
    // doubled separators are skipped.
    for (char c : p.substr(3) + "/") {
      if (c == '\\' || c == '/') {
        if (!part.empty()) out /= platform::u8path(part);
        part.clear();
      } else {
        part += c;
      }
    }
    return platform::path_text(out);
  };
}

std::string path_key(std::string_view stored) {
  // Paths not on a recognised drive keep their full text, with "/" separators.
  std::string rel = relative_to_drive(stored).value_or(slashes(stored));
  const size_t first = rel.find_first_not_of('/');
  if (first == std::string::npos) return "";
  // "E:\Music\A.mp3" and "/Volumes/USB/Music/A.mp3" both give "music/a.mp3", so one file keeps one
  // key whatever letter or mount its drive has. A text of only slashes gives "".
  rel = rel.substr(first, rel.find_last_not_of('/') - first + 1);
  return to_lower(rel);
}

std::string local_id(std::string_view stored) {
  // The first 16 hex digits of the key's SHA-1, so the id follows the drive-relative path, not the
  // drive.
  return platform::sha1_hex(path_key(stored)).substr(0, 16);
}

namespace {

// A path on this computer as places are compared: "/" separators, lower case, no "/" at the
// end.
std::string place_key(std::string_view path) {
  // Unlike path_key this keeps the drive, so the same relative path on two drives gives two keys.
  std::string key = to_lower(sanitize(slashes(path)));
  while (key.size() > 1 && key.back() == '/')
    key.pop_back();
  return key;
}

}  // namespace

std::string place_id(std::string_view path) {
  // Its input carries the "place" prefix and it keeps 20 hex digits, so a place id never equals a
  // 16-digit local id.
  return platform::sha1_hex("place\n" + place_key(path)).substr(0, 20);
}

// --- tracks ---

std::vector<VDJRawTrack> iter_tracks(const fs::path& database, FileCache* cache,
                                     const std::unordered_set<std::string>& read_first, Os os,
                                     const Drives& drives) {
  std::error_code ec;
  // The size is checked first to give a specific error. When the size can't be read, read_capped
  // below fails and the general error is raised.
  if (const uintmax_t size = fs::file_size(database, ec); !ec && size > kMaxDatabaseBytes)
    throw OpenError("the VirtualDJ database " + platform::path_text(database) + " is too big (" +
                    std::to_string(size) + " bytes, at most " + std::to_string(kMaxDatabaseBytes) +
                    ")");
  auto text = detail::read_capped(database, kMaxDatabaseBytes);
  if (!text) throw OpenError("can't read the VirtualDJ database " + platform::path_text(database));
  const PathMapper map = path_mapper(database, os, drives);

  std::vector<SongRow> rows;
  const auto damage = detail::for_each_song(*text, [&](const pugi::xml_node& n) {
    SongRow r = song_row(n, map);
    // Kept are titled songs and untitled file songs with a size, which the file cache may still
    // name. Untitled streaming songs are dropped.
    if (r.titled || (!r.streaming && !r.size.empty())) rows.push_back(std::move(r));
  });
  if (damage)
    throw OpenError("the VirtualDJ database " + platform::path_text(database) + " is damaged (" +
                    damage->what + " at byte " + std::to_string(damage->offset) + ")");
  text.reset();  // the rows hold what the songs said

  if (cache != nullptr) {
    std::vector<std::pair<std::string, std::string>> first, later;
    for (const SongRow& r : rows) {
      // Only file songs that lack a title or a length need their audio file.
      if (r.streaming || (r.titled && r.length)) continue;
      (read_first.count(path_key(r.raw)) ? first : later).emplace_back(r.local, r.size);
    }
    first.insert(first.end(), later.begin(), later.end());
    cache->prefetch(first);
  }

  std::vector<VDJRawTrack> out;
  for (SongRow& r : rows) {
    // The same test as for the prefetch, so each lookup here was queued above.
    if (cache != nullptr && !r.streaming && (!r.titled || !r.length)) {
      if (const FileInfo* info = cache->find(r.local, r.size)) {
        // The file's artist and title replace the XML's only when the XML had no title, so that a
        // titled song keeps its pair intact.
        if (!r.titled) {
          r.artist = info->artist;
          r.title = info->title;
          if (r.genre.empty()) r.genre = info->genre;
        }
        if (!r.length) r.length = info->length;
        if (!r.bpm) r.bpm = info->bpm;
        if (r.key.empty()) r.key = info->key;
      }
    }
    // A song still without a title after the file lookup is left out.
    if (r.title.empty()) continue;
    VDJRawTrack t;
    // The id comes from the stored path, so the same song read through another mount or drive
    // letter keeps its id.
    t.id = local_id(r.raw);
    t.artist = std::move(r.artist);
    t.title = std::move(r.title);
    t.genre = std::move(r.genre);
    t.bpm = r.bpm;
    // A key that normalize_key can't read becomes empty.
    t.camelot = trackmodel::normalize_key(r.key).value_or("");
    t.duration_s = r.length;
    t.file_path = std::move(r.local);
    t.raw_path = std::move(r.raw);
    t.is_streaming = r.streaming;
    out.push_back(std::move(t));
  }
  return out;
}

TrackIndex library_index(const std::vector<fs::path>& databases, FileCache* cache,
                         const std::optional<fs::path>& home, Os os, const Drives& drives) {
  std::unordered_set<std::string> played;
  for (const fs::path& f : history_files(home))
    for (const VDJHistoryEntry& e : parse_history_file(f))
      played.insert(path_key(e.file_path));
  std::vector<VDJRawTrack> songs;
  std::vector<OpenError> errors;
  size_t read = 0;
  for (const fs::path& db : databases) {
    try {
      for (VDJRawTrack& t : iter_tracks(db, cache, played, os, drives))
        songs.push_back(std::move(t));
      ++read;
    } catch (const OpenError& e) {
      errors.push_back(e);
    }
  }
  // The first error is raised only when every database failed. With some read, each failure is
  // printed and skipped, and no databases at all give an empty index.
  if (read == 0 && !errors.empty()) throw errors.front();
  for (const OpenError& e : errors)
    platform::print_line(std::string("  ") + e.what() + " - left out");

  // The local ids whose file songs lie at more than one place: songs of different drives.
  std::unordered_map<std::string, std::string> first_place;  // local id -> place
  std::unordered_set<std::string> shared;
  for (const VDJRawTrack& t : songs) {
    if (t.is_streaming) continue;
    const std::string place = place_key(t.file_path);
    // Two drives holding "Music\a.mp3" give the same local id but different place keys, so that id
    // is marked shared.
    const auto [at, fresh] = first_place.try_emplace(t.id, place);
    if (!fresh && at->second != place) shared.insert(t.id);
  }
  TrackIndex index;
  for (VDJRawTrack& t : songs) {
    // Every track with a shared id, the first one included, switches to its place id, so no drive
    // wins the plain id.
    if (!t.is_streaming && shared.count(t.id)) t.id = place_id(t.file_path);
    // A repeat of an id already added, such as one file listed by two databases, is dropped by
    // add.
    index.add(std::move(t));
  }
  return index;
}

// --- playlists ---

std::vector<VDJCrate> iter_crates(const std::optional<fs::path>& home) {
  std::vector<VDJCrate> out;
  if (!home) return out;
  // MyLists is read before Playlists, so its crates come first.
  for (const char* top : {"MyLists", "Playlists"}) {
    const fs::path base = *home / top;
    if (!is_dir_quietly(base)) continue;
    const fs::path skipped = *home / "Playlists" / "Tulvex Plans";
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
    // Any iteration error ends the walk quietly with what was found so far.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      // The "Tulvex Plans" folder under Playlists is skipped together with everything beneath it.
      if (p == skipped) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      const std::string ext = to_lower(sanitize(platform::path_text(p.extension())));
      if (ext == ".vdjfolder" || ext == ".m3u" || ext == ".m3u8") found.push_back(p);
    }
    // Sorted by path components, so the crate order doesn't depend on the order the directory walk
    // returns.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
    for (const fs::path& p : found) {
      const auto text = detail::read_capped(p, kMaxListBytes);
      if (!text) continue;
      VDJCrate crate;
      const std::string ext = to_lower(sanitize(platform::path_text(p.extension())));
      if (ext == ".vdjfolder") {
        pugi::xml_document doc;
        if (!parse_xml(doc, *text)) continue;
        // Folders whose root element has a non-empty filter attribute are left out; only songs
        // listed one by one are read.
        if (!attr_or_empty(doc.document_element(), "filter").empty()) continue;
        detail::walk_elements(doc, [&](const pugi::xml_node& n) {
          if (std::string_view(n.name()) != "song") return;
          std::string path = attr_or_empty(n, "path");
          if (!path.empty()) crate.paths.push_back(std::move(path));
        });
      } else {
        const std::string clean = sanitize(strip_bom(*text));
        for (std::string_view line : lines_of(clean)) {
          // In M3U files "#" lines such as "#EXTM3U" and "#EXTINF:..." are skipped, and each
          // remaining line is trimmed.
          if (!line.empty() && line[0] == '#') continue;
          std::string path = platform::unicode::strip(line);
          if (!path.empty()) crate.paths.push_back(std::move(path));
        }
      }
      crate.name = sanitize(platform::path_text(p.stem()));
      // "MyLists/Sets/Friday.m3u" gives the name "Friday" and the full name "Sets/Friday".
      fs::path rel = p.lexically_relative(base);
      rel.replace_extension();
      std::vector<std::string> parts;
      for (const auto& part : rel)
        parts.push_back(sanitize(platform::path_text(part)));
      crate.full_name = join(parts, 0, "/");
      out.push_back(std::move(crate));
    }
  }
  return out;
}

// --- history ---

std::vector<fs::path> history_files(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (!home) return out;
  const fs::path base = *home / "History";
  if (!is_dir_quietly(base)) return out;
  std::error_code ec;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    // The extension test is case-sensitive: only ".m3u" files are read.
    if (it->path().extension() == ".m3u" && it->is_regular_file(fec)) out.push_back(it->path());
  }
  // Sorted by path, so entries of one file stay together in file order before history_entries
  // sorts them by time.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<VDJHistoryEntry> parse_history_file(const fs::path& file) {
  std::vector<VDJHistoryEntry> out;
  const auto raw = detail::read_capped(file, kMaxListBytes);
  if (!raw) return out;
  const std::string text = strip_bom(sanitize(*raw));
  // Tags from the latest "#EXTVDJ:" line wait here for the next path line, and are cleared once
  // used. Other "#" lines and blanks don't clear them.
  std::optional<std::map<std::string, std::string>> pending;
  std::optional<double> file_time;
  for (std::string_view raw_line : lines_of(text)) {
    const std::string line = platform::unicode::strip(raw_line);
    if (line.rfind("#EXTVDJ:", 0) == 0) {
      pending = detail::tag_pairs(line);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::map<std::string, std::string> tags =
        pending.value_or(std::map<std::string, std::string>{});
    pending.reset();
    auto tag = [&tags](const char* name) {
      auto it = tags.find(name);
      return it == tags.end() ? std::string() : it->second;
    };
    VDJHistoryEntry e;
    e.file_path = line;
    const auto played_at = platform::parse_number(tag("lastplaytime"));
    // A missing or zero lastplaytime falls back to the file's modification time, read at most once
    // per file.
    if (played_at && *played_at != 0) {
      e.start_time = *played_at;
    } else {
      if (!file_time) file_time = mtime_seconds(file);
      e.start_time = *file_time;
    }
    if (const auto len = platform::parse_number(tag("songlength")))
      e.duration_s = whole_seconds(*len);
    e.artist = tag("artist");
    e.title = tag("title");
    // Without a title tag the file name is used: "C:\Music\Artist - Song.mp3" gives artist
    // "Artist" and title "Song". Without " - " the whole name is the title and any artist tag is
    // dropped.
    if (e.title.empty()) {
      std::string name = slashes(line);
      // With no "/" at all, rfind gives npos and the +1 wraps to 0, keeping the whole line.
      name = name.substr(name.rfind('/') + 1);
      const size_t dot = name.rfind('.');
      // The extension is cut only when something other than dots comes before it, so ".mp3" or
      // "..x" stay whole.
      if (dot != std::string::npos && dot > 0 && name.find_first_not_of('.') < dot) name.erase(dot);
      const size_t dash = name.find(" - ");
      if (dash != std::string::npos) {
        e.artist = name.substr(0, dash);
        e.title = name.substr(dash + 3);
      } else {
        e.artist.clear();
        e.title = name;
      }
    }
    // Unescaping comes after the file-name fallback, so both tags and names pass through it.
    e.artist = detail::unescape(e.artist);
    e.title = detail::unescape(e.title);
    out.push_back(std::move(e));
  }
  return out;
}

VDJHistoryEntry enrich(VDJHistoryEntry e, const TrackIndex& by_id, bool read_file,
                       double timeout_s) {
  if (const VDJRawTrack* t = by_id.find_path(e.file_path)) {
    // A library match overrides the history's own tags. Its duration is taken only when the
    // library has one.
    e.artist = t->artist;
    e.title = t->title;
    e.genre = t->genre;
    e.key = t->camelot;
    e.bpm = t->bpm;
    if (t->duration_s) e.duration_s = t->duration_s;
    return e;
  }
  // Without a match the file is opened only when read_file is set and there is a path to open.
  if (!read_file || e.file_path.empty()) return e;
  // The reader looks the file up itself: a file on a dead network mount never holds up the
  // poll for longer than its time-out.
  const auto info = read_file_info(platform::u8path(e.file_path), timeout_s);
  // An unreadable file, or one without a title, leaves the entry as the history gave it.
  if (!info || info->title.empty()) return e;
  e.artist = info->artist;
  e.title = info->title;
  e.genre = info->genre;
  e.key = trackmodel::normalize_key(info->key).value_or("");
  e.bpm = info->bpm;
  // The history's own length wins over the file's.
  if (!e.duration_s) e.duration_s = info->length;
  return e;
}

std::vector<VDJHistoryEntry> history_entries(const std::optional<fs::path>& home,
                                             const TrackIndex* by_id) {
  std::vector<VDJHistoryEntry> all;
  for (const fs::path& f : history_files(home))
    for (VDJHistoryEntry& e : parse_history_file(f))
      all.push_back(by_id ? enrich(std::move(e), *by_id) : std::move(e));
  // Stable, so entries with the same time keep the order of the sorted files and their lines.
  std::stable_sort(all.begin(), all.end(), [](const VDJHistoryEntry& a, const VDJHistoryEntry& b) {
    return a.start_time < b.start_time;
  });
  int64_t session = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // A gap strictly greater than SESSION_GAP_S opens the next session, so entries exactly
    // SESSION_GAP_S apart share one. Ids run "vdj-0", "vdj-1" and so on.
    if (i > 0 && all[i].start_time - all[i - 1].start_time > SESSION_GAP_S) ++session;
    all[i].session_id = "vdj-" + std::to_string(session);
    // Each entry ends when the next one of its session starts; the last of a session keeps no end,
    // and its duration() is 0.
    if (i > 0 && all[i - 1].session_id == all[i].session_id)
      all[i - 1].end_time = all[i].start_time;
  }
  return all;
}

namespace detail {

std::optional<std::string> read_capped(const fs::path& file, uintmax_t cap) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  // A size that can't be read, or one above the cap, gives absent before anything is read.
  if (ec || size > cap) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  out.resize(static_cast<size_t>(size));
  in.read(out.data(), static_cast<std::streamsize>(size));
  // Trimmed to what was actually read, so a file that shrank after its size was taken gives the
  // shorter text.
  out.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return out;
}

std::map<std::string, std::string> tag_pairs(std::string_view line) {
  std::map<std::string, std::string> out;
  // Tag names are ASCII letters, digits and "_"; anything else ends the name.
  auto name_char = [](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; };
  auto name_end = [&](size_t from) {
    while (from < line.size() && name_char(line[from]))
      ++from;
    return from;
  };
  // Where each closing tag "</name>" stands, by name, in line order: an opening tag finds its
  // closing one by a search of that list, so that a line of unclosed tags costs no more than
  // one pass (a scan of the rest of the line per tag would take quadratic time).
  std::unordered_map<std::string_view, std::vector<size_t>> closes;
  for (size_t p = line.find("</"); p != std::string_view::npos; p = line.find("</", p + 2)) {
    const size_t j = name_end(p + 2);
    if (j > p + 2 && j < line.size() && line[j] == '>')
      closes[line.substr(p + 2, j - p - 2)].push_back(p);
  }
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '<') {
      ++i;
      continue;
    }
    const size_t j = name_end(i + 1);
    // A "<" that does not start "<name>" is passed over one character at a time.
    if (j == i + 1 || j >= line.size() || line[j] != '>') {
      ++i;
      continue;
    }
    const std::string_view name = line.substr(i + 1, j - i - 1);
    const auto found = closes.find(name);
    if (found == closes.end()) {
      ++i;
      continue;
    }
    // The first closing tag of that name after the opening's ">". "<a></a>" finds the close at 3,
    // which gives an empty value.
    const auto at = std::lower_bound(found->second.begin(), found->second.end(), j + 1);
    // An opening tag with no closing tag after it is skipped and gives no pair.
    if (at == found->second.end()) {
      ++i;
      continue;
    }
    const size_t end = *at;
    // A name seen twice keeps the later value.
    out[std::string(name)] = std::string(line.substr(j + 1, end - j - 1));
    // Resumes past "</name>", its two leading characters, the name and ">".
    i = end + name.size() + 3;
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string s = platform::replace_all(text, "&lt;", "<");
  s = platform::replace_all(s, "&gt;", ">");
  s = platform::replace_all(s, "&quot;", "\"");
  s = platform::replace_all(s, "&apos;", "'");
  // "&amp;" is replaced last, so "&amp;lt;" becomes "&lt;" and not "<".
  return platform::replace_all(s, "&amp;", "&");
}

}  // namespace detail

}  // namespace tulvex::sources::virtualdj_adapter
