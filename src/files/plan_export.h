// Finding a library track's audio file on this computer: the folders each Serato drive keeps
// its files under, the mounted volumes, and a track's candidate paths in the order they are
// tried. The plan export and the file-date filler use these; the library sources use the
// Serato roots. Writing a plan as playlist and crates is in plan_writer.h.
//
// No state of its own; reads the file system (file status, folder listings). Safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/os.h"
#include "trackmodel/track.h"

namespace tulvex::files {

// One of Serato's drives: its location id and the path of the drive's own Serato database
// ("/" separators), absent when Serato does not know it.
struct SeratoDrive {
  int64_t location_id = 0;
  std::optional<std::string> database_uri;
};

// Serato location id -> the folders ("/" separators) under which that drive's portable paths
// may lie, best first.
using LocationRoots = std::map<int64_t, std::vector<std::string>>;

// The roots of every drive that has a database path: the folder that holds the drive's
// "_Serato_" folder, then the top of the drive ("/" or "C:/") unless it is that folder.
// "/Volumes/USB/_Serato_/Library/location.sqlite" gives {"/Volumes/USB", "/"}.
LocationRoots serato_roots(const std::vector<SeratoDrive>& drives);

// The mounted volumes, sorted. Windows: the drives "A:/" to "Z:/" that exist. Elsewhere: the
// folders directly inside "/Volumes", and on Linux also the removable media mounted under
// "/media" and "/run/media" (see detail::VolumeScan); never the start-up volume (an entry
// whose real path is "/"). A folder that can't be listed adds nothing.
std::vector<std::string> volume_roots(Os os = kHostOs);

// Where a track's file may be, in the order to try: its own file path (a "file://" URL made a
// path), then, for a Serato track with a portable path and when `roots` is given, each of its
// candidate roots joined with the portable path. `volumes` are the mounted volumes; absent
// lists them anew (callers that handle many tracks list them once and pass them).
std::vector<std::string> track_candidates(
    const trackmodel::LibraryTrack& track, const std::optional<LocationRoots>& roots,
    const std::optional<std::vector<std::string>>& volumes = std::nullopt);

// The first candidate that is an existing regular file, normalised (no redundant separators,
// "." or ".." parts); absent when there is none.
std::optional<std::string> track_file(
    const trackmodel::LibraryTrack& track, const std::optional<LocationRoots>& roots,
    const std::optional<std::vector<std::string>>& volumes = std::nullopt);

// Where a Serato track's file lies: the root that holds it and the track's portable path.
struct SeratoSpot {
  std::string root;
  std::string portable_path;
  bool operator==(const SeratoSpot&) const = default;
};

// The first candidate root under which the track's portable path is a file; absent for a
// track without a portable path, without `roots`, or when no root holds the file.
std::optional<SeratoSpot> serato_spot(
    const trackmodel::LibraryTrack& track, const std::optional<LocationRoots>& roots,
    const std::optional<std::vector<std::string>>& volumes = std::nullopt);

namespace detail {

// The roots a Serato track's portable path may lie under: the roots of its own location, then
// of its other locations, then the mounted volumes (`volumes`, or volume_roots() when absent),
// each once, first occurrence kept.
std::vector<std::string> roots_for(
    const trackmodel::LibraryTrack& track, const std::optional<LocationRoots>& roots,
    const std::optional<std::vector<std::string>>& volumes = std::nullopt);

// A path, or a "file://" URL percent-decoded as UTF-8 (bytes that are not UTF-8 read as
// U+FFFD); "file:///C:/x" gives "C:/x".
std::string uri_path(std::string_view path_or_uri);

// Where volume_roots looks. The real folders by default; tests point them elsewhere.
struct VolumeScan {
  // Drive roots: each that is an existing folder is a volume (Windows' "A:/" ... "Z:/").
  std::vector<std::string> drives;
  // Folders whose every sub-folder is a volume ("/Volumes").
  std::vector<std::string> volume_dirs;
  // Folders of Linux desktops' removable media ("/media", "/run/media"): a sub-folder that is
  // a mount point is a volume ("/media/<label>"); any other real sub-folder belongs to a user,
  // and each folder inside it is a volume ("/media/<user>/<label>").
  std::vector<std::string> media_dirs;
};
VolumeScan default_volume_scan(Os os);
std::vector<std::string> scan_volumes(const VolumeScan& scan);

// A folder on a different device than its parent, or "/" itself; never a symbolic link.
bool is_mount_point(const std::string& path);

}  // namespace detail
}  // namespace tulvex::files
