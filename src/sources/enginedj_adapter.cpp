/*
 * Reads an Engine DJ library. discover_db_path finds m.db, open_db opens it read-only and checks
 * that it really is a database, iter_tracks and iter_crates read tracks and playlists from it, and
 * history_entries reads plays from hm.db beside it. Track queries adapt to the columns the Track
 * table actually has, through OptionalColumn choices. Key numbers become Camelot notation through
 * the camelot_for overloads, which accept integers, doubles and text. scan prints a summary of all
 * of these and returns an exit status.
 */
#include "sources/enginedj_adapter.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "files/userdirs.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::enginedj_adapter {

using platform::print_line;
using platform::sqlite::opt_double;
using platform::sqlite::opt_int;
using platform::sqlite::text;

namespace {

// Key numbers run 0..23: even numbers are major (ring B), odd ones minor (ring A); 0 and 1 sit
// at wheel number 8.
constexpr int64_t kKeyNumbers = 24;
constexpr int64_t kFirstWheel = 8;

// Columns of "Track" that only some releases have, and what the query reads in their place.
struct OptionalColumn {
  // `column` is looked up in the table's column set; the query uses when_present if it is there
  // and when_absent if not.
  const char* column;
  const char* when_present;
  const char* when_absent;
};
// bpmAnalyzed is preferred, falling back to bpm row by row where it is null. The NULL placeholders
// below keep column positions fixed, so the stream and uri indices in iter_tracks don't shift.
constexpr OptionalColumn kTempoColumn{"bpmAnalyzed", "COALESCE(bpmAnalyzed, bpm)", "bpm"};
constexpr OptionalColumn kStreamColumn{"streamingSource", "streamingSource", "NULL"};
constexpr OptionalColumn kUriColumn{"uri", "uri", "NULL"};

std::string pick(const std::set<std::string>& columns, const OptionalColumn& c) {
  return columns.count(c.column) ? c.when_present : c.when_absent;
}

// The key column holds integers, but nothing stops another writer from storing text.
std::string camelot_of_column(const SQLite::Column& c) {
  // Integer, float and text values each go through the matching camelot_for overload; NULL or blob
  // values give an empty string.
  if (c.isInteger()) return camelot_for(c.getInt64());
  if (c.isFloat()) return camelot_for(c.getDouble());
  if (c.isText()) return camelot_for(std::string_view(c.getString()));
  return {};
}

// Absolute, with "." and ".." parts and links resolved as far as the path exists.
std::string resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) out = abs.lexically_normal();
  return platform::path_text(out);
}

}  // namespace

// Example: k=0 gives ((8-1+0)%12)+1 = 8 and "B", so "8B", and k=1 gives "8A". k=9 gives
// ((7+4)%12)+1 = 12, so "12A". k=10 wraps to ((7+5)%12)+1 = 1, so "1B".
std::string camelot_for(int64_t k) {
  if (k < 0 || k >= kKeyNumbers) return {};
  const int64_t wheel = ((kFirstWheel - 1 + k / 2) % 12) + 1;
  return std::to_string(wheel) + (k % 2 == 0 ? "B" : "A");
}

std::string camelot_for(std::optional<int64_t> k) {
  return k ? camelot_for(*k) : std::string();
}

std::string camelot_for(double k) {
  // The cast truncates toward zero, so 23.9 gives key 23 and -0.5 passes the range check and
  // becomes key 0, "8B".
  if (!std::isfinite(k) || k <= -1.0 || k >= static_cast<double>(kKeyNumbers)) return {};
  return camelot_for(static_cast<int64_t>(k));
}

std::string camelot_for(std::string_view k) {
  return camelot_for(platform::parse_int(k));
}

// The id is built from artist, title and whole-second duration, so tracks equal in all three share
// an id.
std::string EngineRawTrack::track_id() const {
  return trackmodel::make_track_id(artist, title, duration_s);
}

int64_t EngineHistoryEntry::duration() const {
  return trackmodel::play_seconds(start_time, end_time);
}

trackmodel::HistoryEntry EngineHistoryEntry::to_history_entry() const {
  return trackmodel::history_entry_of(*this);
}

std::vector<fs::path> default_library_dirs(files::Os os) {
  std::vector<fs::path> out;
  // One candidate for each Music folder that user_folder reports for the OS.
  for (const auto& music : files::user_folder("Music", os))
    out.push_back(music / "Engine Library");
  return out;
}

std::optional<fs::path> discover_db_path(const std::optional<fs::path>& path, files::Os os) {
  std::vector<fs::path> candidates;
  if (path) {
    candidates = {*path, *path / "m.db", *path / "Database2" / "m.db",
                  *path / "Engine Library" / "Database2" / "m.db"};
  } else {
    for (const auto& dir : default_library_dirs(os))
      candidates.push_back(dir / "Database2" / "m.db");
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (c.filename() == "m.db" && fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

// Any SQLite failure, including the schema probe, becomes OpenError naming the path; 5000 is the
// busy timeout in milliseconds.
std::unique_ptr<SQLite::Database> open_db(const fs::path& path) {
  try {
    // One connection per reader and thread: no locking inside SQLite.
    auto db = std::make_unique<SQLite::Database>(
        serato_adapter::readonly_uri(path),
        SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, 5000);
    // Opening alone does not read the file: read the schema so that a file that is not a
    // database fails here, naming the path.
    db->exec("SELECT count(*) FROM sqlite_master");
    return db;
  } catch (const SQLite::Exception& e) {
    throw OpenError("Could not open " + platform::path_text(path) + " read-only: " + e.what());
  }
}

fs::path library_dir(const fs::path& db_path) {
  // m.db sits in Database2 inside the library folder, so /x/Engine Library/Database2/m.db gives
  // /x/Engine Library, which track paths are relative to.
  return db_path.parent_path().parent_path();
}

namespace detail {

// The names go into a set so optional-column checks are simple membership tests.
std::set<std::string> cols(SQLite::Database& db, const std::string& table) {
  const auto names = platform::sqlite::column_names(db, table);
  return {names.begin(), names.end()};
}

TrackExpressions track_expressions(const std::set<std::string>& columns) {
  return {pick(columns, kTempoColumn), pick(columns, kStreamColumn), pick(columns, kUriColumn)};
}

std::optional<int64_t> whole_seconds(std::optional<double> length) {
  if (!length || !std::isfinite(*length)) return std::nullopt;
  const int64_t s = platform::round_half_even(*length);
  // A length that rounds to 0 is treated as unknown, as are NaN and infinity.
  if (s == 0) return std::nullopt;
  return s;
}

}  // namespace detail

// Rows with an empty title are skipped. A NULL id becomes 0, and the tempo passes through
// plausible_tempo.
std::vector<EngineRawTrack> iter_tracks(SQLite::Database& db,
                                        const std::optional<fs::path>& db_path,
                                        bool include_streaming) {
  const auto ex = detail::track_expressions(detail::cols(db, "Track"));
  SQLite::Statement q(db, "SELECT id, artist, title, genre, " + ex.bpm + " AS bpm, key, length, " +
                              "path, " + ex.stream + " AS stream, " + ex.uri +
                              " AS uri FROM Track ORDER BY id");
  const std::optional<fs::path> root =
      db_path ? std::optional<fs::path>(library_dir(*db_path)) : std::nullopt;
  std::vector<EngineRawTrack> out;
  while (q.executeStep()) {
    std::string title = text(q.getColumn(2));
    if (title.empty()) continue;
    // A row is streaming when its streamingSource or uri column holds text. On releases without
    // those columns both read NULL, so no track there is streaming.
    const bool streaming = !text(q.getColumn(8)).empty() || !text(q.getColumn(9)).empty();
    if (streaming && !include_streaming) continue;
    std::optional<std::string> file_path;
    const std::string rel = text(q.getColumn(7));
    // A file path exists only for local tracks when db_path was given; relative paths are resolved
    // against the library folder.
    if (!streaming && root && !rel.empty()) file_path = resolved(*root / platform::u8path(rel));
    const std::optional<double> bpm = trackmodel::plausible_tempo(opt_double(q.getColumn(4)));
    out.push_back(EngineRawTrack{.id = opt_int(q.getColumn(0)).value_or(0),
                                 .artist = text(q.getColumn(1)),
                                 .title = std::move(title),
                                 .genre = text(q.getColumn(3)),
                                 .bpm = bpm,
                                 .camelot = camelot_of_column(q.getColumn(5)),
                                 .duration_s = detail::whole_seconds(opt_double(q.getColumn(6))),
                                 .file_path = std::move(file_path),
                                 .is_streaming = streaming});
  }
  return out;
}

namespace {

// `parent` is parentListId; null or 0 means a top-level playlist.
struct PlaylistRow {
  std::string title;
  std::optional<int64_t> parent;
};

// Deep enough for any real folder tree; a loop in the parent links stops here.
constexpr int kMaxPlaylistDepth = 32;

// Parent names are prefixed recursively with "/": list 3 "House" under 2 "Club" under 1 "Sets"
// (parent 0) gives "Sets/Club/House". An unknown parent, or a depth past kMaxPlaylistDepth, yields
// an empty prefix, so the name stands alone from that point.
std::string full_name(const std::unordered_map<int64_t, PlaylistRow>& rows, int64_t id, int depth) {
  auto it = rows.find(id);
  if (it == rows.end() || depth > kMaxPlaylistDepth) return {};
  std::string parent;
  if (it->second.parent && *it->second.parent != 0)
    parent = full_name(rows, *it->second.parent, depth + 1);
  return parent.empty() ? it->second.title : parent + "/" + it->second.title;
}

}  // namespace

// Crates come out in playlist id order, and a repeated id keeps its first row. Members keep
// PlaylistEntity id order with duplicates, and entries for unknown lists are never emitted.
std::vector<EngineCrate> iter_crates(SQLite::Database& db) {
  std::vector<int64_t> order;
  std::unordered_map<int64_t, PlaylistRow> rows;
  {
    // Without an order SQLite may walk the (title, parent) index; keep the table's order.
    SQLite::Statement q(db, "SELECT id, title, parentListId FROM Playlist ORDER BY id");
    while (q.executeStep()) {
      const auto id = opt_int(q.getColumn(0));
      if (!id || rows.count(*id)) continue;
      order.push_back(*id);
      rows[*id] = PlaylistRow{.title = text(q.getColumn(1)), .parent = opt_int(q.getColumn(2))};
    }
  }
  std::unordered_map<int64_t, std::vector<int64_t>> members;
  {
    SQLite::Statement q(db, "SELECT listId, trackId FROM PlaylistEntity ORDER BY id");
    while (q.executeStep()) {
      const auto list = opt_int(q.getColumn(0));
      const auto track = opt_int(q.getColumn(1));
      if (list && track) members[*list].push_back(*track);
    }
  }
  std::vector<EngineCrate> out;
  out.reserve(order.size());
  for (int64_t id : order) {
    auto m = members.find(id);
    out.push_back(EngineCrate{
        .id = id,
        .name = rows[id].title,
        .full_name = full_name(rows, id, 0),
        .track_ids = m == members.end() ? std::vector<int64_t>{} : std::move(m->second)});
  }
  return out;
}

// A missing hm.db gives an empty list instead of an error. Rows are ordered by list, then by start
// time, which the end-time step below relies on.
std::vector<EngineHistoryEntry> history_entries(const fs::path& hm_path) {
  std::error_code ec;
  if (!fs::is_regular_file(hm_path, ec)) return {};
  auto db = open_db(hm_path);
  struct Row {
    std::string list;
    double start = 0;
    std::string artist, title, genre, key;
    std::optional<int64_t> duration_s;
    std::optional<double> bpm;
    std::string timezone, drive;
  };
  std::vector<Row> rows;
  try {
    const auto ex = detail::track_expressions(detail::cols(*db, "Track"));
    SQLite::Statement q(*db,
                        "SELECT h.listId, h.startTime, t.artist, t.title, t.genre, t.key, "
                        "t.length, " +
                            ex.bpm +
                            " AS bpm, hl.timezone, hl.originDriveName FROM HistorylistEntity h "
                            "JOIN Track t ON t.id = h.trackId LEFT JOIN Historylist hl ON hl.id = "
                            "h.listId ORDER BY h.listId, h.startTime");
    while (q.executeStep()) {
      rows.push_back(Row{.list = text(q.getColumn(0)),
                         .start = opt_double(q.getColumn(1)).value_or(0),
                         .artist = text(q.getColumn(2)),
                         .title = text(q.getColumn(3)),
                         .genre = text(q.getColumn(4)),
                         .key = camelot_of_column(q.getColumn(5)),
                         .duration_s = detail::whole_seconds(opt_double(q.getColumn(6))),
                         .bpm = trackmodel::plausible_tempo(opt_double(q.getColumn(7))),
                         .timezone = text(q.getColumn(8)),
                         .drive = text(q.getColumn(9))});
    }
  } catch (const SQLite::Exception& e) {
    throw OpenError("Could not read " + platform::path_text(hm_path) + ": " + e.what());
  }
  // The connection is closed once all rows are in memory; the entries are built without it.
  db.reset();

  std::vector<EngineHistoryEntry> out;
  // A titleless row yields no entry, but it still ends the play before it. For list "a" with
  // starts 100 and 340, the first play ends at 340 and the last play of a list has no end.
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    if (r.title.empty()) continue;
    std::optional<double> end;
    // The next play of the same list ends this one, whatever that row holds.
    if (i + 1 < rows.size() && rows[i + 1].list == r.list && rows[i + 1].start != 0)
      end = rows[i + 1].start;
    auto ident = trackmodel::make_identity(r.artist, r.title, r.duration_s);
    out.push_back(EngineHistoryEntry{.track_id = std::move(ident.track_id),
                                     .match_key = std::move(ident.match_key),
                                     .artist = std::move(r.artist),
                                     .title = std::move(r.title),
                                     .genre = std::move(r.genre),
                                     .key = std::move(r.key),
                                     .bpm = r.bpm,
                                     .session_id = r.list,
                                     .deck = {},
                                     .start_time = r.start,
                                     .end_time = end,
                                     .duration_s = r.duration_s,
                                     .played = true,
                                     .timezone = std::move(r.timezone),
                                     .drive = std::move(r.drive)});
  }
  return out;
}

// Returns 1 when no library is found or any read fails with OpenError, and 0 after printing the
// summary.
int scan(const std::optional<fs::path>& path) {
  const auto db_path = discover_db_path(path);
  if (!db_path) {
    print_line("no Engine DJ library found");
    return 1;
  }
  print_line(platform::path_text(*db_path));
  try {
    std::vector<EngineRawTrack> tracks;
    size_t playlists = 0;
    {
      auto db = open_db(*db_path);
      // SQLite errors while reading become OpenError, so the outer handler reports them like open
      // failures.
      try {
        tracks = iter_tracks(*db);
        playlists = iter_crates(*db).size();
      } catch (const SQLite::Exception& e) {
        throw OpenError("Could not read " + platform::path_text(*db_path) + ": " + e.what());
      }
    }
    const auto keyed = std::count_if(tracks.begin(), tracks.end(),
                                     [](const EngineRawTrack& t) { return !t.camelot.empty(); });
    const auto streaming = std::count_if(tracks.begin(), tracks.end(),
                                         [](const EngineRawTrack& t) { return t.is_streaming; });
    print_line("  " + platform::with_thousands(static_cast<int64_t>(tracks.size())) + " tracks, " +
               platform::with_thousands(keyed) + " with a key, " +
               platform::with_thousands(streaming) + " streaming");
    print_line("  " + std::to_string(playlists) + " playlists");
    // hm.db is looked for in the same folder as m.db.
    const auto history = history_entries(db_path->parent_path() / "hm.db");
    print_line("  " + std::to_string(history.size()) + " history entries");
    // Only the last five entries are printed, or all of them when there are fewer.
    const size_t first = history.size() > 5 ? history.size() - 5 : 0;
    for (size_t i = first; i < history.size(); ++i) {
      const auto& h = history[i];
      print_line("    " + platform::format_fixed(h.start_time, 0) + "  " + h.artist + " - " +
                 h.title + "  (" + h.key + ")");
    }
  } catch (const OpenError& e) {
    print_line(std::string("  ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace tulvex::sources::enginedj_adapter
