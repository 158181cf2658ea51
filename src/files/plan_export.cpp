/*
 * Turns a library track into the paths its audio file may have. serato_roots maps each Serato
 * location id to the folders its portable paths may lie under. roots_for merges the roots of a
 * track's locations with the mounted volumes, and track_candidates puts the track's own file path
 * first, then each root joined with the portable path. track_file and serato_spot walk those
 * candidates and stop at the first existing regular file. Volume discovery is driven by a
 * VolumeScan, so the scanned folders are data, and file-system queries use error-code overloads
 * that read a failure as absence.
 */
#include "files/plan_export.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "platform/unicode.h"

namespace tulvex::files {

namespace fs = std::filesystem;

namespace {

// Serato keeps a drive's files under the folder that holds the drive's "_Serato_" folder.
constexpr std::string_view kSeratoFolderMark = "/_Serato_/";
constexpr std::string_view kFileScheme = "file://";

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_sep(char c) {
  return c == '/' || c == '\\';
}

// Linear search keeps the first occurrence and the insertion order, which the "best first" root
// lists depend on.
void push_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// A path the system can take: text without NUL bytes.
bool is_usable_path(const std::string& path) {
  // The system's path calls take a NUL as the end of the text, so a path holding one is rejected
  // before it reaches them.
  return !path.empty() && path.find('\0') == std::string::npos;
}

bool is_file(const std::string& path) {
  if (!is_usable_path(path)) return false;
  std::error_code ec;
  return fs::is_regular_file(platform::u8path(path), ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A folder that is a folder itself, not a link to one.
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder reports as a link and yields
  // false; a failed query also yields false.
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The start-up volume shows up among the volumes as a link to "/".
bool is_system_root(const fs::path& path) {
  std::error_code ec;
  // canonical resolves every link; when it fails, `ec` is set and the volume is kept rather than
  // excluded.
  const fs::path real = fs::canonical(path, ec);
  return !ec && real == fs::path("/");
}

// The entries of a folder in listing order; none when it can't be listed.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Iteration stops at the first error, keeping the entries gathered up to that point.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  return out;
}

// root and portable path joined with one "/".
std::string join_root(const std::string& root, std::string_view portable) {
  // Leading separators of the portable path are stripped, so "/Volumes/USB" with "/Music/a.mp3"
  // gives "/Volumes/USB/Music/a.mp3", and root "/" gives "/Music/a.mp3" with no doubled slash.
  while (!portable.empty() && is_sep(portable.front()))
    portable.remove_prefix(1);
  std::string out = root;
  if (!out.empty() && !is_sep(out.back())) out.push_back('/');
  out.append(portable);
  return out;
}

std::string normalised(const std::string& path) {
  // lexically_normal is purely textual and resolves no links; trailing slashes are then cut,
  // except that "/" alone stays.
  std::string out = platform::path_text(platform::u8path(path).lexically_normal());
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}

// A Serato track's candidate roots, each with the portable path joined to it.
std::vector<std::pair<std::string, std::string>> joined_candidates(
    const trackmodel::LibraryTrack& track, const std::string& portable_id,
    const LocationRoots& roots, const std::optional<std::vector<std::string>>& volumes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string& root : detail::roots_for(track, roots, volumes)) {
    std::string path = join_root(root, portable_id);
    out.emplace_back(std::move(root), std::move(path));
  }
  return out;
}

}  // namespace

LocationRoots serato_roots(const std::vector<SeratoDrive>& drives) {
  LocationRoots out;
  for (const SeratoDrive& drive : drives) {
    // A drive without a known database path gets no entry, so in roots_for its tracks are tried
    // only under the mounted volumes.
    if (!drive.database_uri || drive.database_uri->empty()) continue;
    std::string uri = *drive.database_uri;
    // Backslashes become "/" so that both the "/_Serato_/" search and the drive-letter test below
    // work on Windows-style paths.
    std::replace(uri.begin(), uri.end(), '\\', '/');
    const bool on_drive_letter =
        uri.size() >= 3 && is_ascii_letter(uri[0]) && uri[1] == ':' && uri[2] == '/';
    std::string anchor = "/";
    if (on_drive_letter) {  // built piece by piece: GCC 12 at -O3 warns of overlap otherwise
      anchor.assign(1, uri[0]);
      anchor += ":/";
    }

    std::vector<std::string> list;
    // Traces: "/Volumes/USB/_Serato_/Library/location.sqlite" gives {"/Volumes/USB", "/"};
    // "D:/_Serato_/x" gives the root "D:", which becomes "D:/" and matches the anchor, so the list
    // is {"D:/"}; "/_Serato_/x" gives an empty root, which becomes "/".
    if (const size_t mark = uri.find(kSeratoFolderMark); mark != std::string::npos) {
      std::string root = uri.substr(0, mark);
      if (root.size() == 2 && is_ascii_letter(root[0]) && root[1] == ':') root.push_back('/');
      if (root.empty()) root.assign(1, '/');  // not = "/": GCC 12 at -O2 warns of overlap
      list.push_back(std::move(root));
    }
    push_once(list, anchor);
    // A later drive with the same location id replaces the earlier drive's list.
    out[drive.location_id] = std::move(list);
  }
  return out;
}

std::vector<std::string> volume_roots(Os os) {
  return detail::scan_volumes(detail::default_volume_scan(os));
}

std::vector<std::string> track_candidates(const trackmodel::LibraryTrack& track,
                                          const std::optional<LocationRoots>& roots,
                                          const std::optional<std::vector<std::string>>& volumes) {
  std::vector<std::string> out;
  // The path is not checked for existence here; track_file and the date filler do that per
  // candidate.
  if (const auto* e = track.engine(); e && e->file_path && !e->file_path->empty())
    out.push_back(detail::uri_path(*e->file_path));
  // Without `roots`, a Serato track gets no joined candidates at all, not even under the mounted
  // volumes.
  if (const auto* s = track.serato(); s && !s->portable_id.empty() && roots) {
    for (auto& [root, path] : joined_candidates(track, s->portable_id, *roots, volumes))
      out.push_back(std::move(path));
  }
  return out;
}

std::optional<std::string> track_file(const trackmodel::LibraryTrack& track,
                                      const std::optional<LocationRoots>& roots,
                                      const std::optional<std::vector<std::string>>& volumes) {
  for (const std::string& candidate : track_candidates(track, roots, volumes))
    if (is_file(candidate)) return normalised(candidate);
  return std::nullopt;
}

std::optional<SeratoSpot> serato_spot(const trackmodel::LibraryTrack& track,
                                      const std::optional<LocationRoots>& roots,
                                      const std::optional<std::vector<std::string>>& volumes) {
  const auto* s = track.serato();
  if (s == nullptr || s->portable_id.empty() || !roots) return std::nullopt;
  for (auto& [root, path] : joined_candidates(track, s->portable_id, *roots, volumes))
    if (is_file(path)) return SeratoSpot{std::move(root), s->portable_id};
  return std::nullopt;
}

namespace detail {

std::vector<std::string> roots_for(const trackmodel::LibraryTrack& track,
                                   const std::optional<LocationRoots>& roots,
                                   const std::optional<std::vector<std::string>>& volumes) {
  std::vector<int64_t> locations;
  if (const auto* s = track.serato()) {
    // The track's own location comes first and duplicates are skipped, so its roots lead the list.
    if (s->location_id) locations.push_back(*s->location_id);
    for (int64_t id : s->locations)
      if (std::find(locations.begin(), locations.end(), id) == locations.end())
        locations.push_back(id);
  }
  std::vector<std::string> out;
  if (roots) {
    for (int64_t id : locations) {
      if (auto it = roots->find(id); it != roots->end())
        for (const std::string& root : it->second)
          push_once(out, root);
    }
  }
  // When `volumes` is absent, volume_roots() scans the file system again on every call, which is
  // why callers handling many tracks pass the list in.
  const std::vector<std::string> listed = volumes ? std::vector<std::string>() : volume_roots();
  for (const std::string& volume : volumes ? *volumes : listed)
    push_once(out, volume);
  return out;
}

std::string uri_path(std::string_view path_or_uri) {
  if (path_or_uri.substr(0, kFileScheme.size()) != kFileScheme) return std::string(path_or_uri);
  std::string path = platform::percent_decode(path_or_uri.substr(kFileScheme.size()));
  // "file:///C:/Music" names the drive path "C:/Music".
  if (path.size() >= 4 && path[0] == '/' && is_ascii_letter(path[1]) && path[2] == ':' &&
      is_sep(path[3]))
    path.erase(0, 1);
  return path;
}

VolumeScan default_volume_scan(Os os) {
  VolumeScan scan;
  switch (os) {
    case Os::kWindows:
      // All 26 letters are listed; scan_volumes keeps only those that exist as folders.
      for (char letter = 'A'; letter <= 'Z'; ++letter)
        scan.drives.push_back(std::string(1, letter) + ":/");
      break;
    case Os::kMac:
      scan.volume_dirs = {"/Volumes"};
      break;
    case Os::kLinux:
      scan.volume_dirs = {"/Volumes"};
      scan.media_dirs = {"/media", "/run/media"};
      break;
  }
  return scan;
}

std::vector<std::string> scan_volumes(const VolumeScan& scan) {
  std::vector<std::string> out;
  const auto add = [&out](const fs::path& volume) {
    // is_folder follows links, so a linked volume counts, but not one whose real path is "/".
    if (is_folder(volume) && !is_system_root(volume)) out.push_back(platform::path_text(volume));
  };
  for (const std::string& drive : scan.drives)
    add(platform::u8path(drive));
  for (const std::string& folder : scan.volume_dirs)
    for (const fs::path& entry : entries_of(platform::u8path(folder)))
      add(entry);
  for (const std::string& folder : scan.media_dirs) {
    for (const fs::path& entry : entries_of(platform::u8path(folder))) {
      // A mount point directly under the media folder is a volume; any other real folder is taken
      // as a user's folder, and each entry inside it is offered. Links are not descended into.
      if (is_mount_point(platform::path_text(entry))) {
        add(entry);
      } else if (is_real_folder(entry)) {
        for (const fs::path& inner : entries_of(entry))
          add(inner);
      }
    }
  }
  // Sorting and then unique drop a volume reached twice by the same text, so each appears once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_mount_point(const std::string& path) {
  // Empty or NUL-holding text is refused before the platform check is called.
  return is_usable_path(path) && platform::is_mount_point(path);
}

}  // namespace detail
}  // namespace tulvex::files
