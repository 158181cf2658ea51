// Reads an Engine DJ library. Engine DJ keeps one "Engine Library" folder per computer or
// drive, with two SQLite files in its "Database2" folder: "m.db" (tracks and playlists) and
// "hm.db" (the play history). This module finds those files, opens them read-only and turns
// their rows into plain records; it never writes them.
//
// Threads: every function opens its own connection or works on the one it is given, so any
// thread may call them; a connection belongs to the thread that opened it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/os.h"
#include "sources/serato_adapter.h"
#include "trackmodel/bridge_common.h"

namespace SQLite {
class Database;
}

namespace tulvex::sources::enginedj_adapter {

namespace fs = std::filesystem;

// The same failures every library source raises: no database, or one that cannot be read.
using NotFoundError = serato_adapter::NotFoundError;
using OpenError = serato_adapter::OpenError;

// Engine DJ's key number (0..23) as a Camelot code: 0 is 8B, 1 is 8A, each next pair one
// step round the wheel. Anything that is not a whole number in 0..23 gives empty text.
std::string camelot_for(int64_t k);
inline std::string camelot_for(int k) {
  return camelot_for(static_cast<int64_t>(k));
}
std::string camelot_for(std::optional<int64_t> k);
// A float counts by its whole part (7.9 is 7); NaN and infinities give empty text.
std::string camelot_for(double k);
// Text counts when it is a plain integer, blanks around it allowed.
std::string camelot_for(std::string_view k);
inline std::string camelot_for(const char* k) {
  return camelot_for(std::string_view(k));
}

// One row of "Track".
struct EngineRawTrack {
  int64_t id = 0;
  std::string artist;
  std::string title;
  std::string genre;
  std::optional<double> bpm;
  std::string camelot;  // Camelot code or empty
  std::optional<int64_t> duration_s;
  std::optional<std::string> file_path;  // absolute, only for local files of a known database
  bool is_streaming = false;

  std::string track_id() const;
};

// One row of "Playlist" with its members.
struct EngineCrate {
  int64_t id = 0;
  std::string name;                // the playlist's own title, or empty
  std::string full_name;           // titles from the top down, joined by "/"
  std::vector<int64_t> track_ids;  // in "PlaylistEntity" "id" order
};

// One play of the history in "hm.db".
struct EngineHistoryEntry {
  std::string track_id;  // make_track_id(artist, title, duration_s)
  std::string match_key;
  std::string artist;
  std::string title;
  std::string genre;
  std::string key;  // Camelot code or empty
  std::optional<double> bpm;
  std::string session_id;  // the history list's id as text
  std::string deck;        // always empty: the history does not tell decks apart
  double start_time = 0;   // seconds since the epoch
  std::optional<double> end_time;
  std::optional<int64_t> duration_s;  // the track's length
  bool played = true;
  std::string timezone;  // the history list's time zone, or empty
  std::string drive;     // the drive the list was recorded from, or empty

  const std::string& camelot() const { return key; }
  // Whole seconds from start to end when the end is known and later, else 0.
  int64_t duration() const;
  std::string display() const { return trackmodel::display_of(artist, title); }
  // The shape learning reads.
  trackmodel::HistoryEntry to_history_entry() const;
};

// The "Engine Library" folder inside each of the user's music folders.
std::vector<fs::path> default_library_dirs(files::Os os = files::kHostOs);

// The "m.db" a path leads to: the path itself, "m.db" in it, "Database2/m.db" in it or
// "Engine Library/Database2/m.db" in it; without a path, "Database2/m.db" in each default
// library folder. Only an existing file named exactly "m.db" counts.
std::optional<fs::path> discover_db_path(const std::optional<fs::path>& path = std::nullopt,
                                         files::Os os = files::kHostOs);

// A read-only connection ("file:...?mode=ro"). Throws OpenError naming the file when it is
// not there or is not a database.
std::unique_ptr<SQLite::Database> open_db(const fs::path& path);

// The "Engine Library" folder of an "m.db": two levels up.
fs::path library_dir(const fs::path& db_path);

// Every track row with a title. File paths are filled only when `db_path` is given; streaming
// rows are left out unless `include_streaming`. Throws SQLite::Exception on a damaged file.
std::vector<EngineRawTrack> iter_tracks(SQLite::Database& db,
                                        const std::optional<fs::path>& db_path = std::nullopt,
                                        bool include_streaming = true);

// Every playlist, in table order, with its "/"-joined full name and members.
std::vector<EngineCrate> iter_crates(SQLite::Database& db);

// The plays of an "hm.db", list by list in start order; empty when the file is not there.
// Throws OpenError naming the file when it cannot be read.
std::vector<EngineHistoryEntry> history_entries(const fs::path& hm_path);

// The adapter run as a command: what the library holds. Returns the exit status.
int scan(const std::optional<fs::path>& path);

namespace detail {

// The column names of a table (empty when there is no such table).
std::set<std::string> cols(SQLite::Database& db, const std::string& table);

// The tempo, streaming marker and stream address expressions for a "Track" column set.
struct TrackExpressions {
  std::string bpm;
  std::string stream;
  std::string uri;
};
TrackExpressions track_expressions(const std::set<std::string>& columns);

// The length in whole seconds (ties to even), absent when 0 or absent.
std::optional<int64_t> whole_seconds(std::optional<double> length);

}  // namespace detail

}  // namespace tulvex::sources::enginedj_adapter
