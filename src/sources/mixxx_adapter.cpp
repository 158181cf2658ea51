/*
 * Reads a Mixxx library database without writing to it. It finds the file in this platform's usual
 * Mixxx folders or at a given path, opens it, and reads tracks, crates and playlists, plus the
 * set-log playlists (the rows `kOnlySetLogs` selects) as play history. Tracks are read through one
 * select list built from whichever `library` and `track_locations` columns the file actually has,
 * so a single row decoder serves full listings, lookups by id and history joins. Any SQLite
 * failure during a read becomes OpenError naming the file. NowPlaying keeps its own connection and
 * uses `data_version` to skip queries until another connection commits, then compares the newest
 * set-log row with the one it saw last.
 */
#include "sources/mixxx_adapter.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::mixxx_adapter {

using platform::print_line;
using platform::sqlite::opt_double;
using platform::sqlite::opt_int;
using platform::sqlite::text;

namespace {

// Passed to every open, so a read waits up to five seconds on a writer's lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

// ChromaticKey 1..12 are the major keys from C up by semitones, 13..24 the minor ones.
constexpr std::array<const char*, 24> kChromaticCamelot = {
    "8B", "3B",  "10B", "5B", "12B", "7B", "2B",  "9B", "4B", "11B", "6B", "1B",    // C .. B
    "5A", "12A", "7A",  "2A", "9A",  "4A", "11A", "6A", "1A", "8A",  "3A", "10A"};  // Cm .. Bm

// Callers then only need to catch OpenError, and the message carries both the file name and
// SQLite's own text.
[[noreturn]] void throw_read_error(SQLite::Database& db, const std::exception& e) {
  throw OpenError("Mixxx library " + db.getFilename() + " couldn't be read: " + e.what());
}

// The columns of "library" a track is read from; any of them but "id" may be missing in an
// older or newer schema, and then reads as absent.
constexpr std::array<const char*, 11> kTrackColumns = {
    "artist", "title",    "album",          "genre",       "bpm",          "key",
    "key_id", "duration", "datetime_added", "timesplayed", "mixxx_deleted"};
// Column 0 is `l.id` and columns 1..11 are the track columns, so this is 12. `tl.location` sits at
// `first + 12` and `tl.fs_deleted` at `first + 13`.
constexpr int kFirstLocationColumn = 1 + static_cast<int>(kTrackColumns.size());

// "SELECT l.id, l.artist ..., tl.location, tl.fs_deleted" over "library l" joined to its
// location; columns the file lacks read as NULL.
struct TrackSelect {
  // Always 14 expressions in the same order whatever the schema, so the column offsets in
  // track_from never shift.
  std::string columns;
  std::string locations;  // the join of "tl", or empty when the file has no locations
  std::string from() const { return "library l" + locations; }
};

// A column that is present becomes `l."name"` and a missing one becomes NULL. For example, a file
// without `key_id` puts ", NULL" in position 7. A `library` with no `id` (including no table at
// all, whose column list is empty) is refused. The location join is added only when both sides of
// it exist, and each of its two columns is then still checked on its own.
TrackSelect track_select(SQLite::Database& db) {
  const auto lib = platform::sqlite::column_names(db, "library");
  if (std::find(lib.begin(), lib.end(), "id") == lib.end())
    throw OpenError("Mixxx library " + db.getFilename() +
                    " couldn't be read: it has no \"library\" table");
  auto has = [](const std::vector<std::string>& cols, const char* c) {
    return std::find(cols.begin(), cols.end(), c) != cols.end();
  };
  TrackSelect s;
  s.columns = "l.id";
  for (const char* c : kTrackColumns)
    s.columns += has(lib, c) ? std::string(", l.\"") + c + "\"" : std::string(", NULL");
  const auto loc = platform::sqlite::column_names(db, "track_locations");
  const bool joined = has(lib, "location") && has(loc, "id");
  s.columns += joined && has(loc, "location") ? ", tl.location" : ", NULL";
  s.columns += joined && has(loc, "fs_deleted") ? ", tl.fs_deleted" : ", NULL";
  if (joined) s.locations = " LEFT JOIN track_locations tl ON tl.id = l.location";
  return s;
}

// A tempo of 0 is Mixxx's "not analysed".
std::optional<double> tempo_of(std::optional<double> bpm) {
  // Any other value is left to `plausible_tempo` to judge.
  if (!bpm || *bpm == 0) return std::nullopt;
  return trackmodel::plausible_tempo(bpm);
}

// NaN, infinities, zero and negatives all read as absent. A duration of 0 or -1, for example,
// gives no duration.
std::optional<double> finite_positive(std::optional<double> v) {
  if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
  return v;
}

// A time column: text as Mixxx writes it, or a number of seconds another writer left there.
std::optional<double> time_of(const SQLite::Column& c) {
  // A NULL or a blob gives no time.
  if (c.isText()) return parse_time(text(c));
  if (c.isInteger() || c.isFloat()) return finite_positive(opt_double(c));
  return std::nullopt;
}

// The track of a row read with track_select's columns, starting at column `first`.
MixxxTrack track_from(SQLite::Statement& q, int first) {
  MixxxTrack t;
  t.id = opt_int(q.getColumn(first)).value_or(0);
  t.artist = text(q.getColumn(first + 1));
  t.title = text(q.getColumn(first + 2));
  t.album = text(q.getColumn(first + 3));
  t.genre = text(q.getColumn(first + 4));
  t.bpm = tempo_of(opt_double(q.getColumn(first + 5)));
  t.key = text(q.getColumn(first + 6));
  // Uses the key text when `normalize_key` accepts it, and falls back to the numeric key id
  // otherwise.
  t.camelot = camelot_of(t.key, opt_int(q.getColumn(first + 7)));
  t.duration = finite_positive(opt_double(q.getColumn(first + 8)));
  t.added_at = time_of(q.getColumn(first + 9));
  // A negative or NULL play count reads as 0.
  t.times_played = std::max<int64_t>(0, opt_int(q.getColumn(first + 10)).value_or(0));
  std::string path = text(q.getColumn(first + kFirstLocationColumn));
  // An empty location stays absent rather than becoming an empty path.
  if (!path.empty()) t.file_path = std::move(path);
  // A NULL here (no location row, or no join at all) counts as the file still being there.
  t.file_gone = opt_int(q.getColumn(first + kFirstLocationColumn + 1)).value_or(0) != 0;
  return t;
}

// Offset 11 is `mixxx_deleted`, the last of kTrackColumns. A NULL or a missing column reads as not
// deleted.
bool deleted(SQLite::Statement& q, int first) {
  return opt_int(q.getColumn(first + 11)).value_or(0) != 0;
}

bool has_table(SQLite::Database& db, const char* table) {
  return !platform::sqlite::column_names(db, table).empty();
}

}  // namespace

int64_t MixxxHistoryEntry::duration() const {
  return trackmodel::play_seconds(start_time, end_time);
}

trackmodel::HistoryEntry MixxxHistoryEntry::to_history_entry() const {
  return trackmodel::history_entry_of(*this);
}

std::string camelot_for_key_id(std::optional<int64_t> key_id) {
  // Valid ids are 1..24 and index the table at id - 1. For example, id 13 gives "5A". An absent
  // id, 0, a negative or anything above 24 gives an empty code.
  if (!key_id || *key_id < 1 || *key_id > static_cast<int64_t>(kChromaticCamelot.size())) return {};
  return kChromaticCamelot[static_cast<size_t>(*key_id - 1)];
}

std::string camelot_of(std::string_view key_text, std::optional<int64_t> key_id) {
  // The text key wins whenever it normalises; the id is consulted only when it doesn't.
  if (auto code = trackmodel::normalize_key(key_text)) return *code;
  return camelot_for_key_id(key_id);
}

std::optional<double> parse_time(std::string_view text) {
  // SQLite's CURRENT_TIMESTAMP is UTC without saying so; a time with a zone keeps it.
  if (auto t = platform::parse_datetime(std::string(text) + "Z")) return t;
  return platform::parse_datetime(text);
}

std::vector<fs::path> default_dirs(files::Os os) {
  // Candidate folders, in search order. Without LOCALAPPDATA, Windows has no candidates. On macOS
  // the container folder is tried before the plain Application Support folder.
  switch (os) {
    case files::Os::kWindows: {
      const auto local = platform::env_text("LOCALAPPDATA");
      if (!local) return {};
      return {platform::u8path(*local) / "Mixxx"};
    }
    case files::Os::kMac: {
      const fs::path support = fs::path("Library") / "Application Support" / "Mixxx";
      return {
          platform::home_dir() / "Library" / "Containers" / "org.mixxx.mixxx" / "Data" / support,
          platform::home_dir() / support};
    }
    case files::Os::kLinux:
      return {platform::home_dir() / ".mixxx"};
  }
  return {};
}

std::optional<fs::path> discover_db_path(const std::optional<fs::path>& path, files::Os os) {
  // Filesystem errors go into `ec` and simply count as "not there".
  std::error_code ec;
  // An explicit path may be the database file or a folder holding DB_FILE_NAME. It never falls
  // back to the default folders.
  if (path) {
    if (fs::is_regular_file(*path, ec)) return path;
    const fs::path inside = *path / DB_FILE_NAME;
    if (fs::is_directory(*path, ec) && fs::is_regular_file(inside, ec)) return inside;
    return std::nullopt;
  }
  for (const auto& dir : default_dirs(os)) {
    const fs::path candidate = dir / DB_FILE_NAME;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::unique_ptr<SQLite::Database> open_db(const fs::path& path) {
  std::string last_error;
  // Tries a plain read-only URI first and then one built with `immutable` set. The first attempt
  // that passes both checks is returned.
  for (bool immutable : {false, true}) {
    try {
      auto db = std::make_unique<SQLite::Database>(
          serato_adapter::readonly_uri(path, immutable),
          SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
      // Forces the file to actually be read now, so a broken file fails here rather than at the
      // first real query.
      db->exec("SELECT count(*) FROM sqlite_master");
      if (!has_table(*db, "library"))
        throw OpenError("Mixxx library " + platform::path_text(path) +
                        " couldn't be read: it has no \"library\" table");
      return db;
    } catch (const SQLite::Exception& e) {
      last_error = e.what();
    }
  }
  // Only the error from the last attempt is reported.
  throw OpenError("Could not open " + platform::path_text(path) + " read-only: " + last_error);
}

std::unique_ptr<SQLite::Database> open(const std::optional<fs::path>& path) {
  const auto found = discover_db_path(path);
  if (!found) {
    // The message names the path when one was given, and uses the general message when only the
    // default folders were searched.
    if (path) throw NotFoundError("No Mixxx library at " + platform::path_text(*path));
    throw NotFoundError(std::string(kNoLibraryMessage));
  }
  return open_db(*found);
}

std::vector<MixxxTrack> iter_tracks(SQLite::Database& db) {
  std::vector<MixxxTrack> out;
  try {
    const TrackSelect s = track_select(db);
    SQLite::Statement q(db, "SELECT " + s.columns + " FROM " + s.from() + " ORDER BY l.id");
    while (q.executeStep()) {
      // Rows Mixxx flags as deleted are skipped. The rest come out in id order.
      if (deleted(q, 0)) continue;
      out.push_back(track_from(q, 0));
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  return out;
}

// Unlike iter_tracks, this returns a track even when it is flagged deleted. It returns absent only
// when no row has that id.
std::optional<MixxxTrack> track_by_id(SQLite::Database& db, int64_t id) {
  try {
    const TrackSelect s = track_select(db);
    SQLite::Statement q(db, "SELECT " + s.columns + " FROM " + s.from() + " WHERE l.id = ?");
    q.bind(1, id);
    if (q.executeStep()) return track_from(q, 0);
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  return std::nullopt;
}

trackmodel::CrateList iter_crates(SQLite::Database& db,
                                  const std::unordered_set<std::string>& playable) {
  trackmodel::CrateList out;
  // Keeps members in statement order, keyed by their decimal id string. NULL ids and ids not in
  // `playable` are dropped, so a list can come out empty but is still added.
  auto members = [&](SQLite::Statement& q) {
    std::vector<trackmodel::LocalId> ids;
    while (q.executeStep()) {
      const auto id = opt_int(q.getColumn(0));
      if (!id) continue;
      std::string key = std::to_string(*id);
      if (playable.count(key)) ids.emplace_back(std::move(key));
    }
    return ids;
  };
  try {
    // Crates come first, then only playlists with `hidden = 0`. Each table pair is read only when
    // both of its tables exist.
    if (has_table(db, "crates") && has_table(db, "crate_tracks")) {
      std::vector<std::pair<int64_t, std::string>> crates;
      SQLite::Statement q(db, "SELECT id, name FROM crates ORDER BY id");
      while (q.executeStep())
        if (auto id = opt_int(q.getColumn(0))) crates.emplace_back(*id, text(q.getColumn(1)));
      SQLite::Statement m(db,
                          "SELECT track_id FROM crate_tracks WHERE crate_id = ? ORDER BY rowid");
      for (auto& [id, name] : crates) {
        // A single member statement is reused: it is reset and rebound for each list.
        m.reset();
        m.bind(1, id);
        // The name is copied before being moved, so the crate's name and its full name carry the
        // same text.
        std::string full = name;
        out.push_back(
            trackmodel::make_crate(std::move(name), members(m), "crate", std::move(full)));
      }
    }
    if (has_table(db, "Playlists") && has_table(db, "PlaylistTracks")) {
      std::vector<std::pair<int64_t, std::string>> lists;
      SQLite::Statement q(db, "SELECT id, name FROM Playlists WHERE hidden = 0 ORDER BY id");
      while (q.executeStep())
        if (auto id = opt_int(q.getColumn(0))) lists.emplace_back(*id, text(q.getColumn(1)));
      SQLite::Statement m(db,
                          "SELECT track_id FROM PlaylistTracks WHERE playlist_id = ? "
                          "ORDER BY position, id");
      for (auto& [id, name] : lists) {
        m.reset();
        m.bind(1, id);
        std::string full = name;
        out.push_back(
            trackmodel::make_crate(std::move(name), members(m), "crate", std::move(full)));
      }
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  return out;
}

namespace {

constexpr const char* kSetLogs = "FROM PlaylistTracks pt JOIN Playlists p ON p.id = pt.playlist_id";
constexpr const char* kOnlySetLogs = " WHERE p.hidden = 2";

// When each row was logged; older files may lack the column, and then no row has a time.
std::string added_column(SQLite::Database& db) {
  // Returns a column expression for the select list, not a value.
  const auto cols = platform::sqlite::column_names(db, "PlaylistTracks");
  return std::find(cols.begin(), cols.end(), "pl_datetime_added") != cols.end()
             ? "pt.pl_datetime_added"
             : "NULL";
}

// The set logs' rows grouped by set log, rows in position order, set logs in the order of
// their first play. `make` turns one result row into a record, or absent to leave it out.
template <typename Row, typename Make>
std::vector<Row> in_set_log_order(SQLite::Statement& q, Make&& make) {
  // The query already orders rows by log and position, and each vector keeps that order.
  std::map<int64_t, std::vector<Row>> by_log;  // set log id -> rows in position order
  while (q.executeStep())
    if (auto r = make(q)) by_log[r->set_log].push_back(std::move(*r));
  std::vector<std::pair<double, int64_t>> order;  // (first play, set log)
  for (auto& [log, rows] : by_log) {
    // A log's first play is its earliest time, not the time of its first position, because
    // positions and times may disagree.
    double first = rows.front().time;
    for (const auto& r : rows)
      first = std::min(first, r.time);
    order.emplace_back(first, log);
  }
  // Ties on time fall back to the smaller log id, since the pairs compare their second element.
  // For example, log 7 first played at 100 and log 3 at 200 put log 7's rows first.
  std::stable_sort(order.begin(), order.end());
  std::vector<Row> out;
  for (const auto& [first, log] : order)
    for (auto& r : by_log[log])
      out.push_back(std::move(r));
  return out;
}

struct HistoryRow {
  MixxxTrack track;
  int64_t set_log = 0;
  double time = 0;
};

}  // namespace

std::vector<MixxxPlay> set_log_plays(SQLite::Database& db) {
  // Without both tables there are no set logs, so the result is empty rather than an error.
  if (!has_table(db, "Playlists") || !has_table(db, "PlaylistTracks")) return {};
  try {
    SQLite::Statement q(db, "SELECT pt.id, pt.playlist_id, pt.track_id, pt.position, " +
                                added_column(db) + " " + kSetLogs + kOnlySetLogs +
                                " ORDER BY pt.playlist_id, pt.position, pt.id");
    return in_set_log_order<MixxxPlay>(q, [](SQLite::Statement& r) -> std::optional<MixxxPlay> {
      const auto time = time_of(r.getColumn(4));
      const auto track = opt_int(r.getColumn(2));
      // Rows without a parsable time or a track id are left out. The row id, log and position read
      // as 0 when NULL.
      if (!time || !track) return std::nullopt;
      return MixxxPlay{opt_int(r.getColumn(0)).value_or(0), opt_int(r.getColumn(1)).value_or(0),
                       *track, opt_int(r.getColumn(3)).value_or(0), *time};
    });
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
}

std::vector<MixxxHistoryEntry> history_entries(SQLite::Database& db) {
  if (!has_table(db, "Playlists") || !has_table(db, "PlaylistTracks")) return {};
  std::vector<HistoryRow> rows;
  try {
    // Track columns follow the five play columns, so they are decoded from column 5.
    const TrackSelect s = track_select(db);
    // Rows whose library row is gone drop out of the join.
    SQLite::Statement q(db, "SELECT pt.id, pt.playlist_id, pt.track_id, pt.position, " +
                                added_column(db) + ", " + s.columns + " " + kSetLogs +
                                " JOIN library l ON l.id = pt.track_id" + s.locations +
                                kOnlySetLogs + " ORDER BY pt.playlist_id, pt.position, pt.id");
    rows = in_set_log_order<HistoryRow>(q, [&](SQLite::Statement& r) -> std::optional<HistoryRow> {
      const auto time = time_of(r.getColumn(4));
      const auto track = opt_int(r.getColumn(2));
      if (!time || !track) return std::nullopt;
      HistoryRow h;
      h.set_log = opt_int(r.getColumn(1)).value_or(0);
      h.time = *time;
      h.track = track_from(r, 5);
      return h;
    });
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  std::vector<MixxxHistoryEntry> out;
  out.reserve(rows.size());
  // Relies on in_set_log_order keeping each log's rows together. A row ends when the next row of
  // the same log starts, and the last row of each log has no end. For example, rows at 100 and 340
  // in log 3 give the first row an end of 340.
  for (size_t i = 0; i < rows.size(); ++i) {
    const MixxxTrack& t = rows[i].track;
    MixxxHistoryEntry e;
    e.track_id = std::to_string(t.id);
    e.artist = t.artist;
    e.title = t.title;
    e.match_key = trackmodel::make_match_key(e.artist, e.title);
    e.genre = t.genre;
    e.key = t.camelot;
    e.bpm = t.bpm;
    e.session_id = rows[i].set_log;
    e.start_time = rows[i].time;
    if (i + 1 < rows.size() && rows[i + 1].set_log == rows[i].set_log)
      e.end_time = rows[i + 1].time;
    out.push_back(std::move(e));
  }
  return out;
}

// Resolves the path the same way `open` does and keeps one connection for the object's whole life.
NowPlaying::NowPlaying(const std::optional<fs::path>& db_path) {
  const auto found = discover_db_path(db_path);
  if (!found)
    throw NotFoundError(db_path ? "No Mixxx library at " + platform::path_text(*db_path)
                                : std::string(kNoLibraryMessage));
  path_ = *found;
  db_ = open_db(path_);
}

NowPlaying::~NowPlaying() = default;

// Picks the newest set-log row by log id, then position, then row id. Its time is left at 0
// because poll only compares identities.
std::optional<MixxxPlay> NowPlaying::latest() {
  try {
    if (!has_table(*db_, "Playlists") || !has_table(*db_, "PlaylistTracks")) return std::nullopt;
    SQLite::Statement q(*db_, std::string("SELECT pt.id, pt.playlist_id, pt.track_id, "
                                          "pt.position ") +
                                  kSetLogs + kOnlySetLogs +
                                  " ORDER BY pt.playlist_id DESC, pt.position DESC, pt.id DESC "
                                  "LIMIT 1");
    if (!q.executeStep()) return std::nullopt;
    return MixxxPlay{opt_int(q.getColumn(0)).value_or(0), opt_int(q.getColumn(1)).value_or(0),
                     opt_int(q.getColumn(2)).value_or(0), opt_int(q.getColumn(3)).value_or(0), 0};
  } catch (const SQLite::Exception& e) {
    std::error_code ec;
    // When the file itself has vanished, the failure is reported as NotFoundError rather than as a
    // read error.
    if (!fs::exists(path_, ec))
      throw NotFoundError("the Mixxx library " + platform::path_text(path_) + " is gone");
    throw_read_error(*db_, e);
  }
}

std::optional<MixxxTrack> NowPlaying::poll() {
  std::error_code ec;
  if (!fs::exists(path_, ec))
    throw NotFoundError("the Mixxx library " + platform::path_text(path_) + " is gone");
  std::optional<int64_t> version;
  try {
    // `data_version` changes only when another connection commits. An equal value after the first
    // poll means nothing new, and no query runs.
    version = db_->execAndGet("PRAGMA data_version").getInt64();
  } catch (const SQLite::Exception& e) {
    throw_read_error(*db_, e);
  }
  if (started_ && version == data_version_) return std::nullopt;
  data_version_ = version;
  const auto row = latest();
  // The first poll records a baseline and never reports anything.
  if (!started_) {  // what was there before we started is not news
    started_ = true;
    last_ = row;
    return std::nullopt;
  }
  // When no row is found, `last_` keeps the row seen before, so the next row to appear is compared
  // with that one.
  if (!row) return std::nullopt;
  // Row ids only grow while Mixxx appends. When the DJ removes the newest row, the row
  // before it becomes the newest: not news, but the next row appended (which may take the
  // removed row's id) is.
  const bool news = !last_ || row->row_id > last_->row_id ||
                    (row->row_id == last_->row_id &&
                     (row->track_id != last_->track_id || row->set_log != last_->set_log));
  last_ = row;
  if (!news) return std::nullopt;
  // Returns absent when the library row for that track id is gone. Deleted tracks are not filtered
  // here.
  return track_by_id(*db_, row->track_id);
}

// Prints any NotFoundError or OpenError and returns 1. Otherwise it prints counts and a sample of
// tracks and returns 0.
int scan(const std::optional<fs::path>& path) {
  std::vector<MixxxTrack> tracks;
  try {
    auto db = open(path);
    tracks = iter_tracks(*db);
  } catch (const NotFoundError& e) {
    print_line(e.what());
    return 1;
  } catch (const OpenError& e) {
    print_line(e.what());
    return 1;
  }
  int64_t with_bpm = 0, with_key = 0, with_genre = 0, with_path = 0;
  for (const auto& t : tracks) {
    with_bpm += t.bpm ? 1 : 0;
    with_key += t.camelot.empty() ? 0 : 1;
    with_genre += t.genre.empty() ? 0 : 1;
    std::error_code ec;
    // Checks each track's file on disk, so on a large library this loop touches the filesystem
    // once per track.
    with_path += t.file_path && fs::exists(platform::u8path(*t.file_path), ec) ? 1 : 0;
  }
  print_line(std::to_string(tracks.size()) + " tracks -- " + std::to_string(with_bpm) +
             " with bpm, " + std::to_string(with_key) + " with key, " + std::to_string(with_genre) +
             " with genre, " + std::to_string(with_path) + " with a file that actually exists");
  print_line("");
  // Shows at most the first five tracks in id order. Absent values print as "None".
  for (size_t i = 0; i < tracks.size() && i < 5; ++i) {
    const auto& t = tracks[i];
    print_line("  " + t.artist + " - " + t.title + "  [" + t.genre +
               "]  bpm=" + (t.bpm ? platform::float_text(*t.bpm) : std::string("None")) +
               "  key=" + (t.camelot.empty() ? std::string("None") : t.camelot) + "  duration=" +
               (t.duration ? platform::float_text(*t.duration) : std::string("None")) +
               "s  plays=" + std::to_string(t.times_played));
  }
  return 0;
}

}  // namespace tulvex::sources::mixxx_adapter
