// Reads Serato's library database ("master.sqlite") strictly read-only into Track and Crate
// records: local audio only, streaming and production material left out, copies of one
// recording across drives merged into one track, crate paths rebuilt. Also the play history
// and sessions as plain records.
//
// A SeratoLibrary and its connection belong to the thread that opened it. Serato keeps
// writing the database meanwhile; the plain read-only mode sees its write-ahead log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "trackmodel/crate.h"
#include "trackmodel/normalize.h"
#include "trackmodel/track.h"

namespace SQLite {
class Database;
}

namespace tulvex::sources::serato_adapter {

// The normalisation every source shares lives beside the Serato reader.
using trackmodel::make_match_key;
using trackmodel::make_track_id;
using trackmodel::normalize_bpm;
using trackmodel::normalize_key;
using trackmodel::Track;

namespace fs = std::filesystem;

// The database, or a file it needs, is not there.
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The database is there but cannot be read.
class OpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline const std::set<std::string> STREAMING_SPACE_NAMES = {
    "tidal",      "spotify",     "beatport",         "beatsource",
    "soundcloud", "apple music", "streaming search", "streaming temporary"};
inline const std::set<std::string> PRODUCTION_SPACE_NAMES = {
    "fx",       "drums",       "stems",        "plugins",      "patterns",
    "projects", "instruments", "serato video", "audio samples"};
inline constexpr const char* OWN_SPACE_NAME = "Serato Library";

// The candidate places of master.sqlite on this system, in order.
std::vector<fs::path> master_db_candidates();
// The override when it names an existing file (no search then); else the first candidate
// that exists.
std::optional<fs::path> master_db_path(const std::optional<fs::path>& override = std::nullopt);

// "file:/abs/path?mode=ro" with "%", "?" and "#" escaped; `immutable` adds "&immutable=1".
std::string readonly_uri(const fs::path& path, bool immutable = false);

struct Opened {
  std::unique_ptr<SQLite::Database> db;
  std::string mode;  // "ro" or "immutable"
};
// Opens the database read-only (the immutable way only when the plain way fails, with a
// warning on stderr). Throws NotFoundError or OpenError.
Opened open_master(const std::optional<fs::path>& path = std::nullopt);

// Length of an item: length_sec when non-zero, else length_ms / 1000 rounded to the nearest
// second (ties to even), else length_sec as stored.
std::optional<int64_t> item_length(std::optional<int64_t> length_sec,
                                   std::optional<double> length_ms);

struct Drive {
  int64_t location_id = 0;
  std::optional<std::string> database_uri;  // backslashes turned into "/"
  std::optional<int64_t> show_when_disconnected;
};

struct HistoryRecord {
  int64_t history_id = 0;
  std::optional<int64_t> session_id;
  std::string track_id;
  std::string match_key;
  std::string artist;
  std::string title;
  std::string genre;
  std::optional<std::string> key;
  std::optional<double> bpm;
  std::optional<double> bpm_alt;
  bool bpm_ambiguous = false;
  std::string deck;
  std::optional<double> start_time;
  std::optional<double> end_time;
  bool played = false;
};

struct SessionRecord {
  int64_t id = 0;
  std::string name;
  std::optional<double> start_time;
  std::optional<double> end_time;
};

struct TracksOptions {
  bool include_streaming = false;
  bool include_missing = false;
  bool include_production = false;
  int64_t min_duration_s = trackmodel::MIN_TRACK_SECONDS;
  std::optional<std::set<int64_t>> locations;
  bool connected_only = false;
  std::optional<int64_t> primary_location;
  bool dedupe = true;
};

class SeratoLibrary {
 public:
  // A reader on the given or the located database. Throws NotFoundError or OpenError.
  static SeratoLibrary open(const std::optional<fs::path>& path = std::nullopt);
  SeratoLibrary(SeratoLibrary&&) noexcept;
  SeratoLibrary& operator=(SeratoLibrary&&) noexcept;
  ~SeratoLibrary();

  void close();
  const fs::path& path() const { return path_; }
  const std::string& mode() const { return mode_; }

  const std::map<int64_t, std::string>& spaces();
  std::set<int64_t> streaming_space_ids();
  std::set<int64_t> production_space_ids();
  std::vector<Drive> drives();
  // Locations whose drive database file exists; computed once.
  const std::set<int64_t>& connected_locations();
  std::optional<std::string> app_version();
  std::optional<int64_t> default_primary_location();

  std::vector<Track> tracks(const TracksOptions& options = {});
  // What the library build needs, from one read of the asset table: the same as tracks()
  // (attached or not) and the streaming tracks of tracks() with include_streaming, as the
  // library's shared records. Streaming copies can only merge with copies of the same artist
  // and title, so only those families are merged a second time.
  std::pair<std::vector<trackmodel::TrackPtr>, std::vector<trackmodel::TrackPtr>>
  local_and_streaming_tracks();
  trackmodel::CrateList crates();
  std::vector<SessionRecord> sessions();
  std::vector<HistoryRecord> history(std::optional<int64_t> limit = std::nullopt);
  std::vector<std::pair<HistoryRecord, HistoryRecord>> transitions(bool collapse_repeats = true);
  std::optional<HistoryRecord> now_playing();

 private:
  SeratoLibrary(Opened opened, fs::path path);
  SQLite::Database& db();
  // Present audio assets per location as the rows came (ascending ids, as the count query
  // of default_primary_location() orders them); not exact when a location id was stored as
  // something other than an integer.
  struct LocationCounts {
    std::map<int64_t, int64_t> per_location;
    bool exact = true;
  };
  // The rows of the asset table, each already in the shared record it ends up in; counted
  // per location before any row is left out, when `counts` is given.
  std::vector<trackmodel::TrackPtr> raw_tracks(const TracksOptions& options,
                                               LocationCounts* counts = nullptr);
  static std::vector<Track*> rows_of(const std::vector<trackmodel::TrackPtr>& tracks);
  // Merges the copies rows[*first..*last) into the best of them, in place; returns its index.
  uint32_t merge(const std::vector<Track*>& rows, const uint32_t* first, const uint32_t* last,
                 std::optional<int64_t> primary);
  // Merges every group of copies; returns the index of each merged row, in output order.
  std::vector<uint32_t> merge_all(const std::vector<Track*>& rows, std::optional<int64_t> primary);

  std::unique_ptr<SQLite::Database> db_;
  std::string mode_;
  fs::path path_;
  std::optional<std::map<int64_t, std::string>> spaces_;
  std::optional<std::set<int64_t>> connected_;
};

// Every backslash turned into "/": Serato stores Windows paths as they are.
std::string forward_slashes(std::string s);

// History records session by session (each session where it first appears), each session in
// play order: start time (absent counts as 0), then history id.
std::vector<std::vector<const HistoryRecord*>> by_session(
    const std::vector<HistoryRecord>& history);

namespace detail {
// "3,12,x" -> {3, 12}: Serato's comma-joined space ids; items that are not all digits are
// ignored.
std::vector<int64_t> parse_space_list(const std::string& list);

// Which raw tracks merge into one: by track id, then families by match key, with length-less
// groups folded into the family's largest group that has a length. Groups come out family by
// family, each where its first group first appeared; `members` holds the raw indexes group
// after group, `starts` where each group begins (and one past the last).
struct Grouping {
  std::vector<uint32_t> members;
  std::vector<uint32_t> starts;
};
Grouping group_duplicates(const std::vector<Track*>& raw);
}  // namespace detail

}  // namespace tulvex::sources::serato_adapter
