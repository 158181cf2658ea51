// Reads a Mixxx library. Mixxx keeps everything in one SQLite file, "mixxxdb.sqlite", in its
// settings folder: tracks ("library", joined to "track_locations" for the file), crates,
// playlists, and a set log per launch ("Playlists" with hidden = 2) to which it appends every
// track it counts as played. Mixxx holds the file open while it runs: this module opens it
// read-only and never writes it.
//
// Threads: every function opens its own connection or works on the one it is given, so any
// thread may call them; a connection belongs to the thread that opened it. A NowPlaying
// belongs to the thread that polls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "files/os.h"
#include "sources/serato_adapter.h"
#include "trackmodel/bridge_common.h"
#include "trackmodel/crate.h"

namespace SQLite {
class Database;
}

namespace tulvex::sources::mixxx_adapter {

namespace fs = std::filesystem;
using NotFoundError = serato_adapter::NotFoundError;
using OpenError = serato_adapter::OpenError;

inline constexpr std::string_view DB_FILE_NAME = "mixxxdb.sqlite";
inline constexpr std::string_view kNoLibraryMessage =
    "No Mixxx library found. Pick mixxxdb.sqlite in Mixxx's settings folder (~/.mixxx on "
    "Linux) if your install is somewhere unusual.";

// What "Playlists.hidden" says a playlist is.
enum class PlaylistKind : int64_t {
  kPlaylist = 0,  // the DJ's own playlist
  kAutoDj = 1,    // the Auto DJ queue
  kSetLog = 2,    // the log of one launch: every track Mixxx counted as played
};

// One library row with its file.
struct MixxxTrack {
  int64_t id = 0;
  std::string artist;
  std::string title;
  std::string album;
  std::string genre;
  std::optional<double> bpm;       // absent for 0 and for no tempo Tulvex believes
  std::string key;                 // the key text as Mixxx stored it
  std::string camelot;             // from the key text, else from key_id; empty when neither
  std::optional<double> duration;  // seconds
  std::optional<double> added_at;  // "datetime_added", seconds since the epoch
  int64_t times_played = 0;        // Mixxx's own counter: only the scan prints it
  std::optional<std::string> file_path;
  bool file_gone = false;  // Mixxx found the file missing ("fs_deleted")

  std::string display() const { return trackmodel::display_of(artist, title); }
};

// One row of a set log.
struct MixxxPlay {
  int64_t row_id = 0;    // "PlaylistTracks.id"
  int64_t set_log = 0;   // the set log's playlist id
  int64_t track_id = 0;  // "library.id"
  int64_t position = 0;
  double time = 0;  // seconds since the epoch
};

// One play of the history, with its track.
struct MixxxHistoryEntry {
  std::string track_id;  // the library id as text
  std::string match_key;
  std::string artist;
  std::string title;
  std::string genre;
  std::string key;  // Camelot code or empty
  std::optional<double> bpm;
  int64_t session_id = 0;  // the set log's playlist id
  std::string deck;        // always empty: the set log does not tell decks apart
  double start_time = 0;
  std::optional<double> end_time;
  bool played = true;

  const std::string& camelot() const { return key; }
  // Whole seconds from start to end when the end is known and later, else 0.
  int64_t duration() const;
  std::string display() const { return trackmodel::display_of(artist, title); }
  // The shape learning reads.
  trackmodel::HistoryEntry to_history_entry() const;
};

// Mixxx's ChromaticKey (1-12 C, D♭, D, E♭, E, F, F♯, G, A♭, A, B♭, B major; 13-24 the same
// roots minor) as a Camelot code; empty for 0 and anything outside 1..24.
std::string camelot_for_key_id(std::optional<int64_t> key_id);

// The key text in any notation Mixxx writes (traditional, Open Key, Lancelot), else the
// ChromaticKey: a Camelot code or empty.
std::string camelot_of(std::string_view key_text, std::optional<int64_t> key_id);

// A time as Mixxx stores it: ISO 8601 with a zone ("2026-12-17T06:27:55.101Z"), or
// "YYYY-MM-DD HH:MM:SS" read as UTC (SQLite's CURRENT_TIMESTAMP); absent for anything else.
std::optional<double> parse_time(std::string_view text);

// The settings folders Mixxx uses on `os`, in the order they are tried.
std::vector<fs::path> default_dirs(files::Os os = files::kHostOs);

// The library a path leads to: the path itself when it is a file, "mixxxdb.sqlite" in it when
// it is a folder; without a path, "mixxxdb.sqlite" in the first default folder that has one.
std::optional<fs::path> discover_db_path(const std::optional<fs::path>& path = std::nullopt,
                                         files::Os os = files::kHostOs);

// A read-only connection. Mixxx may keep the file in write-ahead-log mode in a folder we
// can't write: then the file is read as it is on disk. Throws OpenError naming the file when
// it is not a database or has no "library" table.
std::unique_ptr<SQLite::Database> open_db(const fs::path& path);

// Finds (as discover_db_path) and opens the library; throws NotFoundError when there is none.
std::unique_ptr<SQLite::Database> open(const std::optional<fs::path>& path = std::nullopt);

// Every track in the library ("mixxx_deleted" rows left out), in id order. Throws OpenError
// on a damaged file.
std::vector<MixxxTrack> iter_tracks(SQLite::Database& db);

// One library row by its id ("mixxx_deleted" rows included: a set log may name one).
std::optional<MixxxTrack> track_by_id(SQLite::Database& db, int64_t id);

// The crates and the DJ's playlists (hidden = 0), crates first, each in id order, with
// their members that are in `playable` (crates in id order, playlists in position order).
trackmodel::CrateList iter_crates(SQLite::Database& db,
                                  const std::unordered_set<std::string>& playable);

// Every row of every set log, set log by set log in order of their first play, rows in
// position order; rows without a time Tulvex can read are left out.
std::vector<MixxxPlay> set_log_plays(SQLite::Database& db);

// The plays of the set logs with their tracks: each set log one session, each play ending
// when the next one of its set log starts. Empty set logs give nothing; rows whose library
// row is gone are left out.
std::vector<MixxxHistoryEntry> history_entries(SQLite::Database& db);

// Polls the set logs: the newest row of the newest set log that has rows. A row newer than
// any seen is a new track; whatever was there when the poller started is never reported.
class NowPlaying {
 public:
  // Finds and opens the database (throws as `open` does) and keeps the connection.
  explicit NowPlaying(const std::optional<fs::path>& db_path = std::nullopt);
  ~NowPlaying();
  NowPlaying(const NowPlaying&) = delete;
  NowPlaying& operator=(const NowPlaying&) = delete;

  // The newest set-log row, or absent when every set log is empty.
  std::optional<MixxxPlay> latest();
  // The newest row with its track when it is news; the first row found only sets the
  // baseline. Throws NotFoundError when the file has gone.
  std::optional<MixxxTrack> poll();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::unique_ptr<SQLite::Database> db_;
  bool started_ = false;
  std::optional<MixxxPlay> last_;
  // SQLite's count of commits by other connections when the set logs were last read: while it
  // stands still, nothing can be new.
  std::optional<int64_t> data_version_;
};

// The adapter run as a command: what the library holds. Returns the exit status.
int scan(const std::optional<fs::path>& path);

}  // namespace tulvex::sources::mixxx_adapter
