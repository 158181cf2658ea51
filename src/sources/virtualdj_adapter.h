// Reads a VirtualDJ library. VirtualDJ keeps its track database as XML files "database.xml":
// one in its home folder and one in a folder "VirtualDJ" at the top of each external drive.
// Its playlists are files below "MyLists" and "Playlists" in the home folder, its play
// history M3U files with "#EXTVDJ:" tag lines below "History". This module finds those
// files, reads them into plain records, fills songs VirtualDJ never analysed from the audio
// files' own tags (kept in a cache file of ours), and follows the newest history file for
// what is playing. It never writes VirtualDJ's files.
//
// Threads: the free functions may be called from any thread. A FileCache and a NowPlaying
// belong to the thread that made them; FileCache::prefetch runs its own reader processes and
// stores their results on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/os.h"
#include "platform/audio_reader.h"
#include "sources/serato_adapter.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::sources::virtualdj_adapter {

namespace fs = std::filesystem;

using NotFoundError = serato_adapter::NotFoundError;
using OpenError = serato_adapter::OpenError;

// The total time one file cache spends reading audio files.
inline constexpr double FILE_BUDGET_S = 30.0;
// Audio files are read by this many reader processes at once.
inline constexpr int FILE_WORKERS = 4;
// The longest the now-playing poll waits for an audio file's tags: less than its pause.
inline constexpr double LIVE_FILE_TIMEOUT_S = 1.0;
// A gap of more than this between two history entries starts a new session.
inline constexpr double SESSION_GAP_S = 3600;
// Seconds between a track's start and its history line when VirtualDJ's settings say nothing.
inline constexpr int64_t DEFAULT_HISTORY_DELAY_S = 45;

// Files bigger than these are not VirtualDJ's and are not read.
// The biggest real databases hold a few hundred thousand songs in a few hundred MiB; a load
// holds the file's bytes once plus about twice as much for its parsed form.
inline constexpr uintmax_t kMaxDatabaseBytes = uintmax_t{512} << 20;
inline constexpr uintmax_t kMaxListBytes = uintmax_t{64} << 20;
inline constexpr uintmax_t kMaxSettingsBytes = uintmax_t{16} << 20;
inline constexpr uintmax_t kMaxCacheBytes = uintmax_t{256} << 20;

// One song of a database.
struct VDJRawTrack {
  std::string id;  // local_id of the stored path; in an index, a song whose path below its
                   // drive another drive's song shares has place_id of its path here instead
  std::string artist;
  std::string title;
  std::string genre;
  std::optional<double> bpm;
  std::string camelot;  // Camelot code or empty
  std::optional<int64_t> duration_s;
  std::string file_path;  // the path on this computer (the address for a streaming song)
  std::string raw_path;   // "FilePath" as stored
  bool is_streaming = false;

  std::string track_id() const;
};

// One playlist file.
struct VDJCrate {
  std::string name;                // the file name without extension
  std::string full_name;           // the path below "MyLists"/"Playlists", "/"-joined, no ext.
  std::vector<std::string> paths;  // stored paths in file order
};

// One line of a history file; also what the now-playing poller reports.
struct VDJHistoryEntry {
  std::string artist;
  std::string title;
  std::string file_path;  // the path line as written
  double start_time = 0;  // seconds since the epoch
  std::optional<int64_t> duration_s;
  std::string session_id;
  std::optional<double> end_time;
  std::string genre;
  std::string key;  // Camelot code or empty
  std::optional<double> bpm;
  std::string deck;  // always empty
  bool played = true;

  std::string track_id() const;
  std::string match_key() const;
  const std::string& camelot() const { return key; }
  // Whole seconds from start to end when the end is known and later, else 0.
  int64_t duration() const;
  std::string display() const { return trackmodel::display_of(artist, title); }
  // The shapes learning and the watcher read.
  trackmodel::HistoryEntry to_history_entry() const;
  trackmodel::NowPlayingEntry to_now_playing() const;
};

// What an audio file's tags say. Empty texts for missing tags.
struct FileInfo {
  std::string artist;
  std::string title;
  std::string genre;
  std::string key;
  std::optional<double> bpm;      // rounded to 2 decimals
  std::optional<int64_t> length;  // whole seconds, absent when not read or 0
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// Local ids, from every index the poller and the bridge consult: the first song per id, in
// database order.
class TrackIndex {
 public:
  // Adds the track unless its id is there already; true when added.
  bool add(VDJRawTrack t);
  const VDJRawTrack* find(std::string_view id) const;
  // The song of a file path (a history line, a playlist entry): the place_id of the path,
  // else its local_id (the song at that path below any drive).
  const VDJRawTrack* find_path(std::string_view path) const;
  const std::vector<VDJRawTrack>& tracks() const { return tracks_; }
  size_t size() const { return tracks_.size(); }
  // Makes `alias` find the track under `id` (which must be there); false otherwise.
  bool add_alias(const std::string& alias, const std::string& id);

 private:
  std::vector<VDJRawTrack> tracks_;
  std::unordered_map<std::string, size_t> by_id_;
};

// ".tulvex/virtualdj/files.json" in the home folder.
fs::path file_cache_path();

// Where VirtualDJ's home folder may be on the system, best first.
std::vector<fs::path> home_candidates(files::Os os = files::kHostOs);
// The first candidate that holds "settings.xml" or "database.xml".
std::optional<fs::path> home_folder(files::Os os = files::kHostOs);

// Where to look for the drives' databases: the given roots, or the mounted volumes.
using Drives = std::optional<std::vector<std::string>>;

// "database.xml" of the home folder when it exists, then "VirtualDJ/database.xml" of each
// drive that has one and that is not the same file as one listed already.
std::vector<fs::path> database_files(const std::optional<fs::path>& home,
                                     const Drives& drives = std::nullopt);

struct Discovery {
  std::optional<fs::path> home;
  std::vector<fs::path> databases;
};
// A file: VirtualDJ's home folder and that file alone. A folder: that folder as home and its
// databases. Anything else: nothing. No path: the home folder found and its databases.
Discovery discover(const std::optional<std::string>& path = std::nullopt,
                   files::Os os = files::kHostOs, const Drives& drives = std::nullopt);

// The "historyDelay" of the home folder's "settings.xml" in seconds; absent when there is no
// home, no readable file or no such setting.
std::optional<int64_t> history_delay_s(const std::optional<fs::path>& home);

// A drive-letter path, a path from "/" or a network share ("\\"); not a web address.
bool is_file_path(std::string_view stored);

// The drive a database lies on: the folder above its "VirtualDJ" folder, when that is a drive.
std::optional<fs::path> drive_of(const std::optional<fs::path>& database,
                                 files::Os os = files::kHostOs,
                                 const Drives& drives = std::nullopt);

// Stored path -> path on this computer. A drive's database written on Windows names its files
// by drive letter; they lie under wherever the drive is mounted now.
using PathMapper = std::function<std::string(const std::string&)>;
PathMapper path_mapper(const std::optional<fs::path>& database, files::Os os = files::kHostOs,
                       const Drives& drives = std::nullopt);

// The tags of an audio file through the audio reader, within `timeout_s`; absent when it
// can't be read in time.
std::optional<FileInfo> read_file_info(const fs::path& file,
                                       double timeout_s = platform::audio::kFileTimeoutS);

// Audio-file tags read once per (path, size) and kept across runs in a JSON file. A file
// the reader could not read (no tags it knows, or it crashed or hung the reader) is kept as
// unreadable with its size and modification time, and tried again only once those change.
class FileCache {
 public:
  // Loads `file` (the usual cache file when absent); a missing or damaged file gives an empty
  // cache. `budget_s` bounds the time all prefetches together spend reading; `reader` says
  // how files are read (readers, time-out per file, the program).
  explicit FileCache(std::optional<fs::path> file = std::nullopt,
                     std::optional<double> budget_s = std::nullopt,
                     platform::audio::Options reader = {.readers = FILE_WORKERS});

  // Reads the files of (path, stored size) pairs not cached yet, first pairs first, on up to
  // `workers` reader processes, until the budget runs out.
  void prefetch(const std::vector<std::pair<std::string, std::string>>& items,
                std::optional<int> workers = std::nullopt);
  // How many readers a prefetch without a count runs (FILE_WORKERS unless set).
  void set_workers(int workers) { workers_ = workers; }
  // Writes the cache when it changed, whole through a temporary sibling; errors are ignored.
  void save();

  static std::string key(const std::string& path, const std::string& size);
  const FileInfo* find(const std::string& path, const std::string& size) const;
  // The stamp of a file found unreadable; absent for a file read or never tried.
  std::optional<platform::audio::FileStamp> unreadable(const std::string& path,
                                                       const std::string& size) const;
  const std::unordered_map<std::string, FileInfo>& data() const { return data_; }
  bool changed() const { return changed_; }
  const fs::path& file() const { return file_; }

 private:
  fs::path file_;
  double budget_s_;
  platform::audio::Options reader_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::unordered_map<std::string, FileInfo> data_;
  std::unordered_map<std::string, platform::audio::FileStamp> unreadable_;
  bool changed_ = false;
  int workers_ = FILE_WORKERS;
};

// The id of a file across drive letters, mount points and case.
std::string path_key(std::string_view stored);
std::string local_id(std::string_view stored);
// The id of a file at its place on this computer, drive included (case and separators
// aside): what tells apart two drives' songs at the same path below the drive, which share a
// local_id. 20 hexadecimal digits, so it never equals a local_id (16).
std::string place_id(std::string_view path);

// The songs of one database with a title, in file order. Untitled file songs and songs
// without a length are filled from `cache` (read now, those whose path key is in
// `read_first` first). Throws OpenError naming the file when it can't be read or parsed.
std::vector<VDJRawTrack> iter_tracks(const fs::path& database, FileCache* cache = nullptr,
                                     const std::unordered_set<std::string>& read_first = {},
                                     files::Os os = files::kHostOs,
                                     const Drives& drives = std::nullopt);

// The playlists below "MyLists" then "Playlists", in path order; never those we export to
// "Playlists/Tulvex Plans", filtered folders or files that can't be read.
std::vector<VDJCrate> iter_crates(const std::optional<fs::path>& home);

// Every "*.m3u" below "History", sorted by path.
std::vector<fs::path> history_files(const std::optional<fs::path>& home);

// The first song of each local id over all databases, history files' songs read first.
// Songs at the same path below different drives (two sticks, or the computer and a stick,
// with "Music\a.mp3" each) are different files: when the file songs of one local id lie at
// more than one place on this computer, each place keeps its first song, under the place_id
// of its path, and the local id names none of them. A database that can't be read is
// reported and left out; when none can be read, the first error is thrown.
TrackIndex library_index(const std::vector<fs::path>& databases, FileCache* cache = nullptr,
                         const std::optional<fs::path>& home = std::nullopt,
                         files::Os os = files::kHostOs, const Drives& drives = std::nullopt);

// The entries of one history file in file order; none when it can't be read.
std::vector<VDJHistoryEntry> parse_history_file(const fs::path& file);

// The entry with what the library (or, with `read_file`, the audio file, read within
// `timeout_s`) knows of its song.
VDJHistoryEntry enrich(VDJHistoryEntry entry, const TrackIndex& by_id, bool read_file = false,
                       double timeout_s = LIVE_FILE_TIMEOUT_S);

// Every history file's entries in start order, numbered in sessions, each ending where the
// next of its session starts.
std::vector<VDJHistoryEntry> history_entries(const std::optional<fs::path>& home,
                                             const TrackIndex* by_id = nullptr);

// Follows the newest history file: each new line is the track the DJ plays.
class NowPlaying {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch

  // Throws NotFoundError when there is no home folder.
  explicit NowPlaying(const std::optional<fs::path>& home = std::nullopt, TrackIndex by_id = {},
                      Clock clock = {});

  // The last entry of the newest history file.
  std::optional<VDJHistoryEntry> latest();
  // A new entry once; on the first poll, an old entry only while its track still plays.
  std::optional<VDJHistoryEntry> poll();
  // Whether the track can still be playing: its real start is the history time less the delay.
  bool still_playing(const VDJHistoryEntry& entry) const;
  int64_t delay_s() const { return delay_s_; }
  // The longest a poll waits for an audio file's tags (LIVE_FILE_TIMEOUT_S unless set).
  void set_file_timeout(double seconds) { file_timeout_s_ = seconds; }
  const fs::path& home() const { return home_; }

 private:
  struct Parsed {
    int64_t mtime_ns = 0;
    uintmax_t size = 0;
    std::vector<VDJHistoryEntry> entries;
  };
  fs::path home_;
  int64_t delay_s_ = DEFAULT_HISTORY_DELAY_S;
  TrackIndex by_id_;
  Clock clock_;
  std::map<fs::path, Parsed> parsed_;
  std::optional<std::pair<double, std::string>> last_;
  bool started_empty_ = false;
  double file_timeout_s_ = LIVE_FILE_TIMEOUT_S;
};

// The adapter run as a command: home, delay and what each database holds. Exit status.
int scan(const std::optional<std::string>& path = std::nullopt);

namespace detail {

// The (name, value) pairs of an "#EXTVDJ:" line; a later pair of the same name wins.
std::map<std::string, std::string> tag_pairs(std::string_view line);
// "&lt;", "&gt;", "&quot;", "&apos;", then "&amp;" replaced.
std::string unescape(std::string_view text);
// A file's text, at most `cap` bytes; absent when it can't be read or is bigger.
std::optional<std::string> read_capped(const fs::path& file, uintmax_t cap);
// The fields of one file's tags, from the tag reader's properties: name -> values.
FileInfo info_from_properties(const std::map<std::string, std::vector<std::string>>& props,
                              std::optional<int> length_ms);

}  // namespace detail

}  // namespace tulvex::sources::virtualdj_adapter
