// Saving a set plan where the DJ software can open it: an M3U8 playlist in "Tulvex Plans" of
// the user's music folder, for Serato also a sub-crate file in each Serato folder that holds
// the plan's tracks, for VirtualDJ also a copy in its own playlists folder. And showing an
// exported file in the system's file manager.
//
// Everything in a plan is outside text (names, ids, fields of any type): it is made valid
// UTF-8, whatever isn't text is ignored, and no name can lead a path out of its folder. Every
// file is written whole (a temporary sibling renamed over the target). Serato's own files are
// only read; the only file added in a Serato folder is our crate in "Subcrates".
//
// No state of its own; reads and writes the file system. Safe from any thread (the HTTP
// request thread that asked for the export calls it); two exports at once each leave whole
// files behind.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/os.h"
#include "files/plan_export.h"
#include "trackmodel/track.h"

namespace tulvex::files {

// Names the export folder, the parent crate of our Serato sub-crates and the sub-folder of
// VirtualDJ's playlists.
inline constexpr std::string_view FOLDER_NAME = "Tulvex Plans";
inline constexpr std::string_view VDJ_SUBFOLDER = FOLDER_NAME;
inline constexpr std::string_view DEFAULT_PLAN_NAME = "Tulvex plan";
inline constexpr std::string_view UNKNOWN_TRACK_NAME = "(unknown track)";
// Longest file name we make, in code points, and in bytes (ext4 and APFS take 255 bytes, and
// the crate's prefix, extension and temporary ending must still fit).
inline constexpr size_t MAX_NAME_CODE_POINTS = 80;
inline constexpr size_t MAX_NAME_BYTES = 200;

// Serato location id -> path of that drive's Serato database.
using LocationDbs = std::map<int64_t, std::string>;

// One track of a plan: the text entries we use, valid UTF-8, empty when missing or not text.
struct PlanTrack {
  std::string track_id;
  std::string artist;
  std::string title;
  bool operator==(const PlanTrack&) const = default;
};

// The tracks of a plan record ({"tracks": [...], "name", "series"}); an entry that is not a
// record is a track without fields. Empty when "tracks" is missing or not a list.
std::vector<PlanTrack> plan_tracks(const nlohmann::ordered_json& plan);
// The plan's "name", else its "series", else "Tulvex plan" (blank texts don't count).
std::string plan_name(const nlohmann::ordered_json& plan);

// "{artist} - {title}" when both are non-blank, else the title, else the artist, else
// "(unknown track)"; each trimmed of surrounding white space.
std::string track_name(const PlanTrack& track);

// A plan track found on this computer: its audio file, the plan track and the library track.
struct FoundTrack {
  std::string path;
  PlanTrack plan_track;
  trackmodel::TrackPtr track;
};

struct Resolved {
  std::vector<FoundTrack> found;
  std::vector<std::string> missing;   // names of tracks not in the library or without a file
  std::vector<std::string> streamed;  // names of tracks the library has only as streams
};

// Each plan track, in plan order: the first non-streaming library copy of its identity that
// has a file on disk is found; a track whose copies are all streams is streamed; anything
// else (including an identity the library doesn't know) is missing. `library` is a copy of
// the library's tracks, streaming ones included. `volumes` as for track_file.
Resolved resolve(const std::vector<PlanTrack>& plan,
                 const std::vector<trackmodel::TrackPtr>& library,
                 const std::optional<LocationRoots>& roots,
                 const std::optional<std::vector<std::string>>& volumes = std::nullopt);

// The playlist: "#EXTM3U", then per track "#EXTINF:{seconds},{name}" and the file's path;
// every line, the last too, ends with `line_end`. Seconds are -1 for an unknown length.
std::string m3u8(const std::vector<FoundTrack>& found, std::string_view line_end = "\n");

// A file name (without extension) safe on every file system: no path separators, reserved
// or control characters, no blanks or dots at either end, never empty ("Tulvex plan"), at
// most MAX_NAME_CODE_POINTS code points and MAX_NAME_BYTES bytes, and not one of Windows'
// device names ("CON", "com1.x" get a "_" after the device name: "CON_", "com1_.x").
std::string safe_filename(std::string_view text);

// "Tulvex Plans" in the first music folder that exists, else "Music/Tulvex Plans" in the
// home folder (not created here).
std::filesystem::path export_folder(Os os = kHostOs);

// A whole Serato crate file listing `paths` (each a path relative to its drive; "\" is
// written as "/"), in order.
std::string crate_bytes(const std::vector<std::string>& paths);

// Serato's automatic sync setting in the database at `db_path`, read-only with a 2 s busy
// time-out: true when turned off, false when on; absent for an empty path, a path that is no
// file, a database without the setting, or any database error.
std::optional<bool> serato_sync_off(const std::string& db_path);

struct SeratoCrates {
  std::vector<std::string> written;  // crate files written
  int64_t left = 0;                  // found tracks no crate could be written for
  int64_t off = 0;  // found tracks left out: their Serato folder has automatic sync off
  bool operator==(const SeratoCrates&) const = default;
};

// One crate per Serato folder that holds found tracks: a track on the start-up disk goes into
// the home Serato folder (`home_serato`, else the "_Serato_" of the first music folder that
// has one) with its portable path; a track on a drive with a "_Serato_" folder at its root
// into that folder; any other track (not on Windows) into the home Serato folder with its
// path from "/". A folder whose database (from `dbs`, then its own "Library/location.sqlite")
// reports automatic sync off gets no crate.
SeratoCrates write_serato_crates(
    const std::vector<FoundTrack>& found, std::string_view plan_name, const LocationRoots& roots,
    const std::optional<std::filesystem::path>& home_serato, const std::optional<LocationDbs>& dbs,
    Os os = kHostOs, const std::optional<std::vector<std::string>>& volumes = std::nullopt);

// Where and how `write` saves a plan. Absent members take their defaults.
struct ExportOptions {
  std::optional<LocationRoots> roots;           // the library's location roots (Serato)
  std::optional<std::filesystem::path> folder;  // else export_folder()
  // VirtualDJ's home folder: the caller finds it (the VirtualDJ source knows where it is);
  // without it no VirtualDJ copy is written.
  std::optional<std::filesystem::path> virtualdj_home;
  std::optional<std::filesystem::path> serato_home;  // else found in the music folders
  std::optional<LocationDbs> location_dbs;           // the library's Serato databases
  Os os = kHostOs;
  // The mounted volumes; absent lists them once for the whole export.
  std::optional<std::vector<std::string>> volumes;
};

// Writes the plan for the library `kind` ("serato", "virtualdj", ...) and answers the result
// record, entries in this order: "ok", "name", "total", "written", "missing", "streamed",
// "path", "folder", "virtualdj", "serato", "serato_left", "serato_off", and "error" only on
// failure. `library` is a copy of the library's tracks, streaming ones included, taken by the
// caller under its own lock. Never throws for file-system problems.
nlohmann::ordered_json write(const nlohmann::ordered_json& plan,
                             const std::vector<trackmodel::TrackPtr>& library,
                             std::string_view kind, const ExportOptions& options = {});

// Asks the file manager to show the file: "open -R" on macOS, "explorer /select," on Windows,
// "xdg-open" on the file's folder elsewhere. Started without waiting and without a shell;
// false when the command can't be started.
bool reveal(const std::string& path, Os os = kHostOs);

namespace detail {

// One crate field: the four-letter tag, the payload's length (32 bits, big-endian), the payload.
std::string crate_tag(std::string_view tag, std::string_view payload);
// The user's Serato folder: "_Serato_" of the first music folder that has one.
std::optional<std::filesystem::path> home_serato(Os os = kHostOs);
// "/" itself, or the drive of the home folder ("C:/", in any case, trailing "/" ignored).
bool system_root(std::string_view root, const std::filesystem::path& home);
// The command line `reveal` starts: program first.
std::vector<std::string> reveal_command(const std::string& path, Os os);
// "file:" + the path percent-encoded + "?mode=ro".
std::string readonly_uri(std::string_view path, Os os = kHostOs);

}  // namespace detail
}  // namespace tulvex::files
