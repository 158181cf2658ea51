// Reads a rekordbox 6/7 library. rekordbox keeps its library in "master.db", an SQLCipher 4
// database; every read here goes through our decrypting read-only reader (platform
// sqlcipher), so the DJ's file is never written and no decrypted copy touches the disk. This
// module finds the database, reads content rows into plain records, reads playlists and the
// play history, and polls the history for what is playing.
//
// Threads: every function works on the connection it is given or opens its own; a connection
// belongs to the thread that opened it. A NowPlaying belongs to the thread that polls it.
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
#include "platform/file_identity.h"
#include "sources/serato_adapter.h"
#include "trackmodel/bridge_common.h"
#include "trackmodel/crate.h"

namespace SQLite {
class Database;
}

namespace tulvex::sources::rekordbox_adapter {

namespace fs = std::filesystem;

using NotFoundError = serato_adapter::NotFoundError;
using OpenError = serato_adapter::OpenError;

// A read that rekordbox got in the way of: it opened the library after this connection did
// (its shared log index appeared) or held it locked past the busy time-out. A new connection
// may well read it: the library build tries once more.
class InterruptedError : public OpenError {
 public:
  using OpenError::OpenError;
};

// Content rows shorter than this are samples and jingles, not library tracks.
inline constexpr double MIN_TRACK_SECONDS = 60;
// The parent id of a top-level playlist.
inline constexpr std::string_view PLAYLIST_ROOT = "root";
// A playlist's full name climbs at most this many levels.
inline constexpr int kMaxPlaylistDepth = 32;
// The passphrase every rekordbox 6/7 installation encrypts its library with (published by the
// open-source rekordbox readers). The REKORDBOX_DB_KEY setting replaces it. Never printed.
inline constexpr std::string_view kDefaultDbKey =
    "402fd482c38817c35ffa8ffb8c7d93143b749e7d315df7a81732a1ff43608497";

// One track of the content table.
struct RekordboxTrack {
  std::string id;  // the content "ID" as a decimal number
  std::string title;
  std::string artist;
  std::string genre;
  std::optional<std::string> camelot_key;
  std::optional<double> bpm;  // "BPM" / 100; absent when 0
  double duration = 0;        // seconds
  std::string file_path;      // "FolderPath" as rekordbox stores it
  int64_t play_count = 0;     // rekordbox's own counter: only the scan prints it
  std::vector<std::string> crates;
  bool is_streaming = false;

  std::string display() const { return trackmodel::display_of(artist, title); }
};

// The newest row of the play history.
struct RekordboxNowPlayingEntry {
  std::string track_id;
  std::string title;
  std::string artist;
  double created_at = 0;  // seconds since the epoch

  std::string display() const { return trackmodel::display_of(artist, title); }
};

// One play of the history.
struct RekordboxHistoryEntry {
  std::string track_id;
  std::string match_key;
  std::string artist;
  std::string title;
  std::string genre;
  std::string key;  // Camelot code or empty
  std::optional<double> bpm;
  std::string session_id;  // the history list's "HistoryID"
  std::string deck;        // always empty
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

// The passphrase: TULVEX_REKORDBOX_DB_KEY when set, else the key every installation uses.
std::string db_key();

// Where Pioneer's programs keep their settings: "%APPDATA%\Pioneer" on Windows (empty when
// APPDATA is unset), "Library/Application Support/Pioneer" in the home folder elsewhere.
fs::path pioneer_app_dir(files::Os os = files::kHostOs);

// Where rekordbox keeps its library database unless its settings say otherwise:
// "%APPDATA%\Pioneer\rekordbox\master.db" on Windows (empty when APPDATA is unset);
// "Library/Pioneer/rekordbox/master.db" in the home folder elsewhere (macOS keeps the
// database there, not beside the settings under "Application Support").
fs::path default_db_path(files::Os os = files::kHostOs);

// The library database a rekordbox version ("rekordbox7" or "rekordbox6") is set up with:
// the "db-path" option of rekordbox's agent settings ("rekordboxAgent/storage/options.json"
// in the Pioneer folder), else the default place (default_db_path), also when the settings
// file is missing, too big or damaged. Absent for another version name, or when the Pioneer
// folder can't be named (APPDATA unset on Windows). Never throws.
std::optional<fs::path> config_db_path(const std::string& version, files::Os os = files::kHostOs);

// The user's pick when it is an existing file (nothing else is tried); else the database of
// rekordbox 7, then 6, that exists.
std::optional<fs::path> discover_db_path(const std::optional<fs::path>& picked = std::nullopt,
                                         files::Os os = files::kHostOs);

// Opens the database read-only through the decrypting reader: the given path, or the one
// rekordbox is set up with. Throws NotFoundError when there is none, OpenError naming the
// file when it cannot be read (a wrong key or a damaged page included), InterruptedError
// when rekordbox holds it locked. Reads on the connection throw OpenError the same way, and
// InterruptedError when rekordbox opened or locked the file meanwhile.
std::unique_ptr<SQLite::Database> open(const std::optional<fs::path>& path = std::nullopt);

// Every content row that passes the row filter, in table order. Throws OpenError on a
// damaged file.
std::vector<RekordboxTrack> iter_tracks(SQLite::Database& db, bool include_streaming = false);

// The track of one content id (streaming rows included); absent when the id is not a number
// or no such row passes the filter.
std::optional<RekordboxTrack> track_by_id(SQLite::Database& db, std::string_view id);

// Every named playlist and folder in table order, with its " > " path and its members that
// are in the playable set (in playlist order, duplicates kept).
trackmodel::CrateList iter_crates(SQLite::Database& db,
                                  const std::unordered_set<std::string>& playable);

// The plays of the history, list by list in start order, each ending when the next of its
// list starts. Rows whose track is gone or has no title are left out.
std::vector<RekordboxHistoryEntry> history_entries(SQLite::Database& db);

// One history row with the content id it names, in table order.
struct HistoryPlay {
  std::string track_id;
  double created_at = 0;
};
// Every history row whose track is there, in table order.
std::vector<HistoryPlay> history_plays(SQLite::Database& db);

// Polls rekordbox's play history: a new row is a new track. Whatever was played before the
// poller started is never reported.
//
// The connection is kept, and a kept connection goes on reading the file it opened: when
// another file takes the database's name (a backup restored, a copy renamed over it), each
// read notices the new file (platform file_identity) and opens it instead; the newest time
// reported so far stays, so the rows of the new file count from there on. When the file is
// gone, reads throw NotFoundError (the watcher opens a new poller once it is back).
class NowPlaying {
 public:
  // Opens the database (throws as `open` does) and keeps the connection.
  explicit NowPlaying(const std::optional<fs::path>& db_path = std::nullopt);
  ~NowPlaying();
  NowPlaying(const NowPlaying&) = delete;
  NowPlaying& operator=(const NowPlaying&) = delete;

  // The newest history row with its track, or absent.
  std::optional<RekordboxNowPlayingEntry> latest();
  // A row newer than any seen before; the first row found only sets the baseline.
  std::optional<RekordboxNowPlayingEntry> poll();

 private:
  // Opens the file at path_ anew when another file has taken its name since it was opened.
  void follow_replacement();

  std::optional<fs::path> path_;
  std::unique_ptr<SQLite::Database> db_;
  std::optional<platform::FileIdentity> identity_;  // of the file db_ reads
  std::optional<double> last_;
};

// The adapter run as a command: what the library holds. Returns the exit status.
int scan(const std::optional<fs::path>& path);

namespace detail {

// One content row as the reader gives it.
struct ContentRow {
  std::string id;
  std::string title;
  std::optional<int64_t> length;
  std::string folder_path;
  std::optional<int64_t> bpm;
  std::optional<int64_t> dj_play_count;
  std::string ext_info;
  std::string key_name;
  std::string artist_name;
  std::string genre_name;
};

// The row filter and mapping.
std::optional<RekordboxTrack> track_from_row(const ContentRow& row, bool include_streaming);

// One playlist row: name, parent id (absent at the top) and folder flag.
struct PlaylistNode {
  std::string name;
  std::optional<std::string> parent;
  bool is_folder = false;
};
// Names from the top down to the playlist, joined by " > "; stops at a loop or a missing
// parent, and after kMaxPlaylistDepth names.
std::string playlist_full_path(const std::string& id,
                               const std::vector<std::pair<std::string, PlaylistNode>>& nodes);

}  // namespace detail

}  // namespace tulvex::sources::rekordbox_adapter
