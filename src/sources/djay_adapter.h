// Reads a djay Pro library. djay keeps it in the SQLite file "MediaLibrary.db": one
// key-value table ("database2") whose rows are objects of a "collection", each a blob of
// tagged records that djay_blob scans for the values Tulvex needs. This module finds and
// opens the file (always read-only; djay may write it meanwhile), reads tracks, streaming
// titles, keys, genres and file locations, the play history, and polls the history for what
// is playing.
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
#include <vector>

#include "files/os.h"
#include "sources/serato_adapter.h"
#include "trackmodel/bridge_common.h"

namespace SQLite {
class Database;
}

namespace tulvex::sources::djay_adapter {

namespace fs = std::filesystem;

using NotFoundError = serato_adapter::NotFoundError;
using OpenError = serato_adapter::OpenError;

// What the DJ is told when no library is found.
inline constexpr std::string_view kNoLibraryMessage =
    "no djay Pro library found under ~/Music/djay";
// The playlist row that is the root of the tree, not a playlist.
inline constexpr std::string_view kPlaylistRoot = "mediaItemPlaylist-root";

// One track read from djay.
struct DjayTrack {
  std::string uuid;  // the media item's key
  std::string title;
  std::string artist;
  std::optional<std::string> genre;
  std::optional<double> bpm;                   // from djay's tempo index
  std::optional<double> duration;              // seconds; a stored 0 reads as absent
  std::optional<int64_t> key_signature_index;  // djay's own key number
  std::optional<std::string> camelot_key;
  std::optional<std::string> file_path;  // a percent-encoded "file://" URI, not a path
  bool is_streaming = false;

  std::string display() const { return trackmodel::display_of(artist, title); }
};

// The newest item of djay's play history.
struct DjayNowPlayingEntry {
  std::string uuid;  // the first UUID-form string of the item, or empty
  std::string title;
  std::string artist;
  int64_t rowid = 0;
  std::optional<double> start_time;  // the item's "startTime", as stored

  std::string display() const { return trackmodel::display_of(artist, title); }
};

// One play of the history, matched to a library track.
struct DjayHistoryEntry {
  std::string track_id;  // the media item UUID
  std::string match_key;
  std::string artist;
  std::string title;
  std::string genre;
  std::string key;  // Camelot code or empty
  std::optional<double> bpm;
  std::string session_id;  // djay's "sessionUUID"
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

// The user's pick when it is an existing file (nothing else is tried); else, in each "Music"
// folder in turn, the first match inside its "djay" folder of "djay Media
// Library.djayMediaLibrary/MediaLibrary.db", "djay Media Library/MediaLibrary.db", then
// "djay Media Library*/MediaLibrary.db".
std::optional<fs::path> discover_db_path(const std::optional<fs::path>& picked = std::nullopt,
                                         files::Os os = files::kHostOs);

// Opens the database read-only ("file:...?mode=ro") and reads its schema, so that a file that
// is not a database fails here: OpenError naming the file.
std::unique_ptr<SQLite::Database> open_db(const fs::path& path);

// "file:///Users/dj/a%20b.mp3" -> "/Users/dj/a b.mp3"; "file:///C:/x.mp3" -> "C:/x.mp3".
std::string file_uri_to_path(std::string_view uri);

// djay's key number as a Camelot code: pairs of major and relative minor, a semitone up per
// pair from C major (0 -> 8B, 1 -> 8A); absent for an absent or negative number.
std::optional<std::string> key_signature_index_to_camelot(std::optional<int64_t> k);

// Every media item with a title and an artist, in table order; the streaming titles follow
// when asked for. Throws OpenError when the file can't be read.
std::vector<DjayTrack> iter_tracks(SQLite::Database& db, bool include_streaming = false);
// The streaming titles: title rows without a media item, with a title and an artist.
std::vector<DjayTrack> iter_streaming_tracks(SQLite::Database& db);

// The key in a file's tags, as a Camelot code, read by the audio reader within `timeout_s`;
// absent for any other file, any error or a file too slow to read.
std::optional<std::string> read_camelot_key_from_file(const fs::path& file,
                                                      double timeout_s = 10.0);

// The plays of the history that match library tracks (by lower-cased artist and title),
// session by session in start order, each ending when the next of its session starts.
std::vector<DjayHistoryEntry> history_entries(SQLite::Database& db);

// Polls djay's play history: every new history row is a new play, even of the same track.
// Whatever was played before the poller started is never reported; the first row of a
// history that was empty when the poller started, or was cleared since, is a new play. A row
// is told apart by its rowid and its start time, since SQLite gives a row added after the
// newest ones were deleted (a cleared history) the rowid of the last one deleted.
class NowPlaying {
 public:
  // Opens the database at the given path, else the one found; throws NotFoundError when
  // there is none, OpenError when it can't be read.
  explicit NowPlaying(const std::optional<fs::path>& db_path = std::nullopt);
  ~NowPlaying();
  NowPlaying(const NowPlaying&) = delete;
  NowPlaying& operator=(const NowPlaying&) = delete;

  // The history row with the highest rowid, when it has a title and an artist.
  std::optional<DjayNowPlayingEntry> latest();
  // The newest row with a title and an artist when it is not the one seen last; the first
  // poll only takes the newest row (titled or not), or the empty history, as the baseline.
  std::optional<DjayNowPlayingEntry> poll();

 private:
  // The history row with the highest rowid, whatever it holds; absent when there is none.
  std::optional<DjayNowPlayingEntry> newest();

  // A history row: its rowid and start time.
  using RowIdentity = std::pair<int64_t, std::optional<double>>;

  std::unique_ptr<SQLite::Database> db_;
  bool started_ = false;             // the baseline was taken
  std::optional<RowIdentity> last_;  // the row seen last; absent: the history was empty
};

// The adapter run as a command: what the library holds. Returns the exit status.
int scan(const std::optional<fs::path>& path);

namespace detail {

// A row's blob as bytes, read as empty when it is larger than any record djay writes.
std::string_view blob_of(const void* data, int size);
// The genre's name: the UUID before "genreUUIDs" looked up in "mediaGenres". With the blob
// given, an item with several genres prints the multi-genre note.
std::optional<std::string> resolve_genre(SQLite::Database& db,
                                         const std::vector<std::string_view>& strings,
                                         std::optional<std::string_view> blob);
// The first "file://" string of the item's "localMediaItemLocations" row.
std::optional<std::string> resolve_file_path(SQLite::Database& db, const std::string& uuid);

}  // namespace detail

}  // namespace tulvex::sources::djay_adapter
