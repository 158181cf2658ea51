/*
 * Reads a rekordbox library through a SQLCipher reader opened read-only, with a key from the
 * environment or a built-in default. Tracks come from djmdContent and its key, artist and genre
 * tables, playlists from djmdPlaylist with djmdSongPlaylist, and plays from djmdSongHistory; rows
 * marked locally deleted are filtered wherever the table has that column. Failed reads go through
 * one path: a damaged page is reported first, busy or locked results become InterruptedError, and
 * anything else becomes OpenError. NowPlaying keeps one connection, reopens it when the file is
 * replaced or rekordbox starts after it, and reports the newest history row once it is later than
 * the baseline.
 */
#include "sources/rekordbox_adapter.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/sqlcipher_vfs.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::rekordbox_adapter {

using platform::print_line;
using platform::sqlite::opt_int;
using platform::sqlite::text;

namespace {

// rekordbox marks rows it deleted locally (before syncing the deletion) instead of removing
// them at once; such rows are gone for the DJ.
constexpr const char* kDeletedColumn = "rb_local_deleted";
// "Attribute" of a playlist row: 1 is a folder (0 a playlist, 4 a SmartList).
constexpr int64_t kFolderAttribute = 1;
// An "ExtInfo" holding this names a track of a streaming service.
constexpr std::string_view kStreamingMarker = "StreamingInfo";
// SQLite's page cache of a connection, at most.
constexpr int kPageCacheKiB = 64 * 1024;
// Settings files larger than this are not rekordbox's.
constexpr std::uintmax_t kMaxOptionsBytes = 4 << 20;

// Asks column_names for the table's columns on each call, so the queries adapt to files whose
// tables lack optional columns.
bool has_column(SQLite::Database& db, const std::string& table, const std::string& column) {
  const auto names = platform::sqlite::column_names(db, table);
  return std::find(names.begin(), names.end(), column) != names.end();
}

// "AND t.rb_local_deleted ..." when the table has the column.
std::string not_deleted(SQLite::Database& db, const std::string& table, const std::string& alias) {
  // COALESCE reads NULL as 0, so a row with the column unset counts as present; only a non-zero
  // value hides it.
  if (!has_column(db, table, kDeletedColumn)) return {};
  return " AND COALESCE(" + alias + "." + kDeletedColumn + ", 0) = 0";
}

// SQLite's result codes of a file another program holds locked past the busy time-out.
bool locked_code(int code) {
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// The reader's error as ours: InterruptedError when rekordbox opened the library after the
// connection did, or holds it locked; OpenError otherwise.
[[noreturn]] void throw_decrypt_error(const platform::sqlcipher::DecryptError& d) {
  using Reason = platform::sqlcipher::DecryptError::Reason;
  // SQLite's own words for its busy and locked results, which an open that failed on them
  // reports as the reason a file can't be read.
  const std::string_view what = d.what();
  // Only an unreadable reason is searched for those words. Any other reason except kReopen, a
  // damaged page for example, stays OpenError.
  const bool locked = d.reason() == Reason::kUnreadable &&
                      (what.find("database is locked") != std::string_view::npos ||
                       what.find("database table is locked") != std::string_view::npos);
  if (d.reason() == Reason::kReopen || locked) throw InterruptedError(d.what());
  throw OpenError(d.what());
}

// What a failed read says: the damaged page when a page failed its check, else SQLite's
// reason.
[[noreturn]] void throw_read_error(SQLite::Database& db, const std::exception& e) {
  // A damaged page takes precedence: when throw_if_damaged throws, that error is what the caller
  // sees, and only when it returns normally does e's message go out.
  try {
    platform::sqlcipher::throw_if_damaged(db);
  } catch (const platform::sqlcipher::DecryptError& damaged) {
    throw_decrypt_error(damaged);
  } catch (const std::exception& damaged) {
    throw OpenError(damaged.what());
  }
  std::string message = "rekordbox library " + db.getFilename() + " couldn't be read: " + e.what();
  // Only a SQLite::Exception carries a result code; any other exception type ends as OpenError.
  if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e);
      sqlite != nullptr && locked_code(sqlite->getErrorCode()))
    throw InterruptedError(std::move(message));
  throw OpenError(std::move(message));
}

// An id as rekordbox writes it: a decimal number. Text that is not one stays as it is.
std::string id_text(const SQLite::Column& c) {
  // Ids are compared as text across tables. An integer column and a text column holding a number
  // therefore both come out in to_string's form, while text that doesn't parse, empty text
  // included, is kept unchanged.
  if (c.isInteger()) return std::to_string(c.getInt64());
  std::string s = text(c);
  if (auto n = platform::parse_int(s)) return std::to_string(*n);
  return s;
}

// The select list and joins of one content row; `c` is the content table.
std::string content_select(SQLite::Database& db) {
  const bool has_ext = has_column(db, "djmdContent", "ExtInfo");
  // This column order is the one content_row reads by offset. A missing ExtInfo is replaced by
  // NULL so that the later columns keep their places.
  return std::string("c.ID, c.Title, c.Length, c.FolderPath, c.BPM, c.DJPlayCount, ") +
         (has_ext ? "c.ExtInfo" : "NULL") + ", k.ScaleName, a.Name, g.Name";
}
// Left joins keep a track whose key, artist or genre row is missing instead of dropping it.
constexpr const char* kContentJoins =
    " LEFT JOIN djmdKey k ON k.ID = c.KeyID"
    " LEFT JOIN djmdArtist a ON a.ID = c.ArtistID"
    " LEFT JOIN djmdGenre g ON g.ID = c.GenreID";

// first is the offset of c.ID in the result: 0 for a plain content query, 3 after the leading
// columns of history_songs.
detail::ContentRow content_row(SQLite::Statement& q, int first) {
  detail::ContentRow r;
  r.id = id_text(q.getColumn(first));
  r.title = text(q.getColumn(first + 1));
  r.length = opt_int(q.getColumn(first + 2));
  r.folder_path = text(q.getColumn(first + 3));
  r.bpm = opt_int(q.getColumn(first + 4));
  r.dj_play_count = opt_int(q.getColumn(first + 5));
  r.ext_info = text(q.getColumn(first + 6));
  r.key_name = text(q.getColumn(first + 7));
  r.artist_name = text(q.getColumn(first + 8));
  r.genre_name = text(q.getColumn(first + 9));
  return r;
}

std::optional<double> bpm_of(std::optional<int64_t> hundredths) {
  if (!hundredths) return std::nullopt;
  // BPM is stored in hundredths: 12800 gives 128.0, which plausible_tempo then judges.
  return trackmodel::plausible_tempo(static_cast<double>(*hundredths) / 100.0);
}

// One row of the song history with its track.
struct HistorySong {
  std::string history_id;
  std::optional<double> created_at;
  std::optional<detail::ContentRow> content;  // absent when the track is gone
};

// Every history song in table order, or only the newest one.
std::vector<HistorySong> history_songs(SQLite::Database& db, bool newest_only) {
  // The deleted filter for content sits in the join's ON clause, so a deleted track turns into
  // NULL columns instead of removing the history row. Column 2 then reads 0 and content stays
  // absent. WHERE 1 gives the history filter an AND to join to.
  std::string sql = "SELECT h.HistoryID, h.created_at, (c.ID IS NOT NULL), " + content_select(db) +
                    " FROM djmdSongHistory h"
                    " LEFT JOIN djmdContent c ON c.ID = h.ContentID" +
                    not_deleted(db, "djmdContent", "c") + kContentJoins + " WHERE 1" +
                    not_deleted(db, "djmdSongHistory", "h");
  // With newest_only, ties on created_at are broken by rowid, so of two rows with the same time
  // the one inserted later wins.
  sql += newest_only ? " ORDER BY h.created_at DESC, h.rowid DESC LIMIT 1" : " ORDER BY h.rowid";
  SQLite::Statement q(db, sql);
  std::vector<HistorySong> out;
  while (q.executeStep()) {
    HistorySong s;
    s.history_id = id_text(q.getColumn(0));
    s.created_at = platform::parse_datetime(text(q.getColumn(1)));
    if (q.getColumn(2).getInt() != 0) s.content = content_row(q, 3);
    out.push_back(std::move(s));
  }
  return out;
}

// The history songs that count: a track that is there, with a title and a readable time.
bool counts(const HistorySong& s) {
  // history_plays asks for less than this: it keeps a row that has a track and a time even when
  // the title is empty.
  return s.content && !s.content->title.empty() && s.created_at;
}

}  // namespace

int64_t RekordboxHistoryEntry::duration() const {
  return trackmodel::play_seconds(start_time, end_time);
}

trackmodel::HistoryEntry RekordboxHistoryEntry::to_history_entry() const {
  return trackmodel::history_entry_of(*this);
}

std::string db_key() {
  // When the environment variable is set, it wins over the built-in key.
  if (auto v = platform::env_text("TULVEX_REKORDBOX_DB_KEY")) return *v;
  return std::string(kDefaultDbKey);
}

fs::path pioneer_app_dir(files::Os os) {
  // On Windows the folder hangs off APPDATA and is empty when that variable is unset; everywhere
  // else it is under the home folder's Library.
  if (os == files::Os::kWindows) {
    const auto appdata = platform::env_text("APPDATA");
    if (!appdata) return {};
    return platform::u8path(*appdata) / "Pioneer";
  }
  return platform::home_dir() / "Library" / "Application Support" / "Pioneer";
}

fs::path default_db_path(files::Os os) {
  if (os == files::Os::kWindows) {
    const fs::path pioneer = pioneer_app_dir(os);
    if (pioneer.empty()) return {};
    return pioneer / "rekordbox" / "master.db";
  }
  // Outside Windows the library sits under Library/Pioneer, not under the Application Support
  // folder that pioneer_app_dir gives.
  return platform::home_dir() / "Library" / "Pioneer" / "rekordbox" / "master.db";
}

namespace {

// The "db-path" option of rekordbox's agent settings; absent when the file is missing, can't
// be read, is damaged or has no such option.
std::optional<fs::path> agent_db_path(const fs::path& options) {
  std::error_code ec;
  // The size cap, 4 << 20 bytes (4 MiB), keeps a stray large file from being read whole; an error
  // from the size check also gives absent.
  if (!fs::is_regular_file(options, ec)) return std::nullopt;
  const auto size = fs::file_size(options, ec);
  if (ec || size > kMaxOptionsBytes) return std::nullopt;
  std::ifstream in(options, std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value instead of a throw. The expected shape
  // is an object whose "options" array holds pairs such as ["db-path", "<folder>/master.db"], and
  // the first pair naming db-path with non-empty text wins.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("options");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  for (const auto& pair : *it) {
    if (pair.is_array() && pair.size() >= 2 && pair[0] == "db-path" && pair[1].is_string() &&
        !pair[1].get_ref<const std::string&>().empty())
      return platform::u8path(pair[1].get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> config_db_path(const std::string& version, files::Os os) {
  // Only these two version names are known; any other gives absent before any file is looked at. A
  // path taken from the agent settings is returned without checking that it exists;
  // discover_db_path checks that.
  if (version != "rekordbox7" && version != "rekordbox6") return std::nullopt;
  const fs::path pioneer = pioneer_app_dir(os);
  if (pioneer.empty()) return std::nullopt;
  if (auto configured = agent_db_path(pioneer / "rekordboxAgent" / "storage" / "options.json"))
    return configured;
  return default_db_path(os);
}

std::optional<fs::path> discover_db_path(const std::optional<fs::path>& picked, files::Os os) {
  std::error_code ec;
  if (picked) {
    // A path given by the caller is the only one tried. If it isn't a regular file, there is no
    // fallback to the default places.
    if (fs::is_regular_file(*picked, ec)) return picked;
    return std::nullopt;
  }
  // Version 7's settings are tried before version 6's, and each candidate must be an existing
  // regular file.
  for (const char* version : {"rekordbox7", "rekordbox6"}) {
    const std::optional<fs::path> db = config_db_path(version, os);
    if (db && fs::is_regular_file(*db, ec)) return db;
  }
  return std::nullopt;
}

std::unique_ptr<SQLite::Database> open(const std::optional<fs::path>& path) {
  std::optional<fs::path> db_path = path;
  if (!db_path) {
    db_path = discover_db_path();
    if (!db_path) throw NotFoundError("no rekordbox library found on this computer");
  }
  std::error_code ec;
  // The path is checked here as well, so a path given directly that isn't a file gets the same
  // NotFoundError with its name in it.
  if (!fs::is_regular_file(*db_path, ec))
    throw NotFoundError("the rekordbox library isn't there: " + platform::path_text(*db_path));
  try {
    auto db = std::make_unique<SQLite::Database>(platform::sqlcipher::open_readonly(
        platform::path_text(*db_path), db_key(), "rekordbox library"));
    // Every page read again after SQLite's small default cache let it go is decrypted and
    // checked again: give the joins of a whole-library read room (it grows only as used).
    db->exec("PRAGMA cache_size = -" + std::to_string(kPageCacheKiB));
    return db;
  } catch (const platform::sqlcipher::DecryptError& d) {
    throw_decrypt_error(d);
  } catch (const SQLite::Exception& e) {
    if (locked_code(e.getErrorCode())) throw InterruptedError(e.what());
    throw OpenError(e.what());
  } catch (const std::exception& e) {
    throw OpenError(e.what());
  }
}

namespace detail {

std::optional<RekordboxTrack> track_from_row(const ContentRow& row, bool include_streaming) {
  if (row.title.empty()) return std::nullopt;
  // A row needs a title, a length of at least MIN_TRACK_SECONDS and a file path; a row missing any
  // of these is no track here. The length is in whole seconds as stored and becomes the duration
  // unchanged.
  if (!row.length || static_cast<double>(*row.length) < MIN_TRACK_SECONDS) return std::nullopt;
  if (row.folder_path.empty()) return std::nullopt;
  // A streaming track is told apart only by the marker text inside ExtInfo.
  const bool streaming =
      !row.ext_info.empty() && row.ext_info.find(kStreamingMarker) != std::string::npos;
  if (streaming && !include_streaming) return std::nullopt;
  RekordboxTrack t;
  t.id = row.id;
  t.title = row.title;
  t.artist = row.artist_name;
  t.genre = row.genre_name;
  // camelot_key is whatever normalize_key makes of the key name; scan counts a key as present only
  // when that has a value.
  t.camelot_key = trackmodel::normalize_key(row.key_name);
  t.bpm = bpm_of(row.bpm);
  t.duration = static_cast<double>(*row.length);
  t.file_path = row.folder_path;
  t.play_count = row.dj_play_count.value_or(0);
  t.is_streaming = streaming;
  return t;
}

std::string playlist_full_path(const std::string& id,
                               const std::vector<std::pair<std::string, PlaylistNode>>& nodes) {
  // The lookup is rebuilt from nodes on every call. Its string_views point into nodes and id, both
  // of which outlive it.
  std::map<std::string_view, const PlaylistNode*> by_id;
  for (const auto& [nid, node] : nodes)
    by_id.emplace(nid, &node);
  std::vector<std::string_view> names;
  std::set<std::string_view> seen;
  std::string_view at = id;
  // The walk climbs from id toward the root. It stops at an unknown id, an id already seen (a
  // loop), a missing parent, the root marker, or after kMaxPlaylistDepth steps. Names are gathered
  // leaf first and joined root first: playlist "Peak" in folder "Club" under the root gives "Club
  // > Peak".
  for (int step = 0; step < kMaxPlaylistDepth; ++step) {
    const auto it = by_id.find(at);
    if (it == by_id.end() || !seen.insert(at).second) break;
    names.push_back(it->second->name);
    const auto& parent = it->second->parent;
    if (!parent || *parent == PLAYLIST_ROOT) break;
    at = *parent;
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out += " > ";
    out += *n;
  }
  return out;
}

}  // namespace detail

// Rows are read in rowid order and filtered by track_from_row. Any SQLite failure during the read
// goes to throw_read_error, which never returns.
std::vector<RekordboxTrack> iter_tracks(SQLite::Database& db, bool include_streaming) {
  std::vector<RekordboxTrack> out;
  try {
    SQLite::Statement q(db, "SELECT " + content_select(db) + " FROM djmdContent c" + kContentJoins +
                                " WHERE 1" + not_deleted(db, "djmdContent", "c") +
                                " ORDER BY c.rowid");
    while (q.executeStep()) {
      if (auto t = detail::track_from_row(content_row(q, 0), include_streaming))
        out.push_back(std::move(*t));
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  return out;
}

std::optional<RekordboxTrack> track_by_id(SQLite::Database& db, std::string_view id) {
  const auto n = platform::parse_int(id);
  // An id that isn't a decimal number can't match, so no query is run.
  if (!n) return std::nullopt;
  try {
    SQLite::Statement q(db, "SELECT " + content_select(db) + " FROM djmdContent c" + kContentJoins +
                                " WHERE c.ID = ?" + not_deleted(db, "djmdContent", "c") +
                                " LIMIT 1");
    q.bind(1, std::to_string(*n));
    if (!q.executeStep()) return std::nullopt;
    // include_streaming is true here, so a streaming track found by its id is still returned.
    return detail::track_from_row(content_row(q, 0), true);
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
}

trackmodel::CrateList iter_crates(SQLite::Database& db,
                                  const std::unordered_set<std::string>& playable) {
  trackmodel::CrateList out;
  try {
    std::vector<std::pair<std::string, detail::PlaylistNode>> nodes;
    {
      // Without an Attribute column the fourth column is NULL, which never equals
      // kFolderAttribute, so no playlist is a folder.
      const bool has_attribute = has_column(db, "djmdPlaylist", "Attribute");
      SQLite::Statement q(db, std::string("SELECT p.ID, p.Name, p.ParentID, ") +
                                  (has_attribute ? "p.Attribute" : "NULL") +
                                  " FROM djmdPlaylist p WHERE 1" +
                                  not_deleted(db, "djmdPlaylist", "p") + " ORDER BY p.rowid");
      std::set<std::string> ids;
      while (q.executeStep()) {
        detail::PlaylistNode node;
        node.name = text(q.getColumn(1));
        // A nameless playlist is left out entirely; the path of a child whose parent was left out
        // ends at the child's own level.
        if (node.name.empty()) continue;
        std::string id = id_text(q.getColumn(0));
        const std::string parent = id_text(q.getColumn(2));
        // An empty or "0" parent means the playlist is at the top level.
        if (!parent.empty() && parent != "0") node.parent = parent;
        node.is_folder = opt_int(q.getColumn(3)) == kFolderAttribute;
        // A second row with the same id replaces the first, where the first stood.
        if (!ids.insert(id).second) {
          for (auto& [nid, n] : nodes)
            if (nid == id) n = node;
          continue;
        }
        nodes.emplace_back(std::move(id), std::move(node));
      }
    }
    // Members of every playlist in one pass, in playlist order.
    struct Member {
      int64_t track_no;
      int64_t rowid;
      std::string content_id;
    };
    // Members are grouped by the playlist id's text, which matches the ids that id_text gave the
    // playlist rows.
    std::unordered_map<std::string, std::vector<Member>> members;
    {
      const bool has_track_no = has_column(db, "djmdSongPlaylist", "TrackNo");
      SQLite::Statement q(db, std::string("SELECT s.PlaylistID, s.ContentID, ") +
                                  (has_track_no ? "s.TrackNo" : "NULL") +
                                  ", s.rowid FROM djmdSongPlaylist s WHERE 1" +
                                  not_deleted(db, "djmdSongPlaylist", "s"));
      while (q.executeStep()) {
        // A missing TrackNo reads as 0, so such members fall back to rowid order.
        members[id_text(q.getColumn(0))].push_back(Member{opt_int(q.getColumn(2)).value_or(0),
                                                          q.getColumn(3).getInt64(),
                                                          id_text(q.getColumn(1))});
      }
    }
    for (const auto& [id, node] : nodes) {
      std::vector<trackmodel::LocalId> ids;
      if (auto it = members.find(id); it != members.end()) {
        auto& list = it->second;
        // Members are ordered by TrackNo, then by rowid for equal numbers: TrackNo 2 with rowid 9
        // comes after TrackNo 1 with rowid 40.
        std::stable_sort(list.begin(), list.end(), [](const Member& a, const Member& b) {
          return a.track_no != b.track_no ? a.track_no < b.track_no : a.rowid < b.rowid;
        });
        // Members whose track isn't in playable are dropped. The crate is still made even when
        // that leaves it empty.
        for (const auto& m : list)
          if (playable.count(m.content_id)) ids.emplace_back(m.content_id);
      }
      auto crate =
          trackmodel::make_crate(node.name, std::move(ids), node.is_folder ? "folder" : "crate",
                                 detail::playlist_full_path(id, nodes));
      // rule_filled comes from the text alone: any crate, folders included, whose full path
      // contains "smartlist" in any case.
      crate->rule_filled =
          platform::unicode::to_lower(crate->full_name).find("smartlist") != std::string::npos;
      out.push_back(std::move(crate));
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  return out;
}

std::vector<RekordboxHistoryEntry> history_entries(SQLite::Database& db) {
  std::vector<HistorySong> songs;
  try {
    songs = history_songs(db, false);
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  std::vector<const HistorySong*> kept;
  for (const auto& s : songs)
    if (counts(s)) kept.push_back(&s);
  // Plays are grouped by history id, compared as text, and ordered by time within each group; the
  // stable sort keeps table order for equal times.
  std::stable_sort(kept.begin(), kept.end(), [](const HistorySong* a, const HistorySong* b) {
    if (a->history_id != b->history_id) return a->history_id < b->history_id;
    return *a->created_at < *b->created_at;
  });
  std::vector<RekordboxHistoryEntry> out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const HistorySong& s = *kept[i];
    const auto& c = *s.content;
    RekordboxHistoryEntry e;
    e.track_id = c.id;
    e.artist = c.artist_name;
    e.title = c.title;
    e.match_key = trackmodel::make_match_key(e.artist, e.title);
    e.genre = c.genre_name;
    e.key = trackmodel::normalize_key(c.key_name).value_or("");
    e.bpm = bpm_of(c.bpm);
    e.session_id = s.history_id;
    // A play ends when the next kept play of the same history starts, and the last play of each
    // history has no end. Plays at 100, 340 and 600 in one history end at 340, at 600 and unknown.
    e.start_time = *s.created_at;
    if (i + 1 < kept.size() && kept[i + 1]->history_id == s.history_id)
      e.end_time = *kept[i + 1]->created_at;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<HistoryPlay> history_plays(SQLite::Database& db) {
  std::vector<HistorySong> songs;
  try {
    songs = history_songs(db, false);
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  // Unlike history_entries, rows without a title still count here, and table order is kept with no
  // grouping or sorting.
  std::vector<HistoryPlay> out;
  for (const auto& s : songs)
    if (s.content && s.created_at) out.push_back(HistoryPlay{s.content->id, *s.created_at});
  return out;
}

// path_ is the given path or the discovered one and may be absent. In that case open searches
// again and throws NotFoundError when it finds nothing.
NowPlaying::NowPlaying(const std::optional<fs::path>& db_path)
    : path_(db_path ? db_path : discover_db_path()) {
  // The identity first: should the file be replaced between the two, the next read sees a
  // change and opens it again, rather than keep reading the old file.
  if (path_) identity_ = platform::file_identity(*path_);
  db_ = open(path_);
}
NowPlaying::~NowPlaying() = default;

void NowPlaying::follow_replacement() {
  // With no path there is nothing to compare, so nothing is reopened.
  if (!path_) return;
  const auto now = platform::file_identity(*path_);
  if (!now) {
    std::error_code ec;
    // Only a file that is surely gone throws. An error while checking whether it exists is treated
    // like a file that can't be examined.
    if (!fs::exists(*path_, ec) && !ec)
      throw NotFoundError("the rekordbox library isn't there: " + platform::path_text(*path_));
    return;  // there but can't be examined: keep what is open
  }
  // A changed identity means a different file now sits at the path. The new connection is opened
  // before the identity is updated, so a failed open keeps the old connection and identity, and
  // the next call tries again.
  if (identity_ == now) return;
  db_ = open(path_);
  identity_ = now;
}

std::optional<RekordboxNowPlayingEntry> NowPlaying::latest() {
  follow_replacement();
  std::vector<HistorySong> songs;
  // One reconnect is allowed per call: only a kReopen result on the first attempt opens a new
  // connection and retries. A second failure, or any other reason, is thrown.
  for (int attempt = 0;; ++attempt) {
    try {
      songs = history_songs(*db_, true);
      break;
    } catch (const SQLite::Exception& e) {
      try {
        platform::sqlcipher::throw_if_damaged(*db_);
      } catch (const platform::sqlcipher::DecryptError& d) {
        // rekordbox started after this connection opened: its log index is shared from now
        // on, which only a new connection can join.
        if (d.reason() == platform::sqlcipher::DecryptError::Reason::kReopen && attempt == 0) {
          if (path_) identity_ = platform::file_identity(*path_);
          db_ = open(path_);
          continue;
        }
        throw_decrypt_error(d);
      }
      // This is reached when the page check passed; throw_read_error checks again and raises
      // InterruptedError or OpenError.
      throw_read_error(*db_, e);
    }
  }
  // A newest row that doesn't count, such as one whose track was deleted or has no title, hides
  // every older row: the result is absent rather than the previous play.
  if (songs.empty() || !counts(songs.front())) return std::nullopt;
  const HistorySong& s = songs.front();
  return RekordboxNowPlayingEntry{s.content->id, s.content->title, s.content->artist_name,
                                  *s.created_at};
}

std::optional<RekordboxNowPlayingEntry> NowPlaying::poll() {
  auto entry = latest();
  if (!entry) return std::nullopt;
  if (!last_) {
    last_ = entry->created_at;  // what played before we started is not news
    return std::nullopt;
  }
  // Only a strictly later time is news, so a row with the same created_at as the last one is not
  // reported. A time earlier than the mark is ignored until a later one passes it.
  if (entry->created_at <= *last_) return std::nullopt;
  last_ = entry->created_at;
  return entry;
}

int scan(const std::optional<fs::path>& path) {
  // An error while opening or reading prints its message and gives status 1 before anything is
  // counted.
  std::vector<RekordboxTrack> tracks;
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
    with_key += t.camelot_key ? 1 : 0;
    with_genre += t.genre.empty() ? 0 : 1;
    std::error_code ec;
    // A file counts only when it exists at its stored path on this computer; an error while
    // checking counts as absent.
    with_path += fs::exists(platform::u8path(t.file_path), ec) ? 1 : 0;
  }
  print_line(std::to_string(tracks.size()) + " tracks -- " + std::to_string(with_bpm) +
             " with bpm, " + std::to_string(with_key) + " with camelot_key, " +
             std::to_string(with_genre) + " with genre, " + std::to_string(with_path) +
             " with a file that actually exists");
  print_line("");
  // At most the first five tracks in rowid order are listed, with "None" for a missing BPM or key.
  for (size_t i = 0; i < tracks.size() && i < 5; ++i) {
    const auto& t = tracks[i];
    print_line("  " + t.artist + " - " + t.title + "  [" + t.genre +
               "]  bpm=" + (t.bpm ? platform::float_text(*t.bpm) : std::string("None")) + "  key=" +
               t.camelot_key.value_or("None") + "  duration=" + platform::float_text(t.duration) +
               "s  plays=" + std::to_string(t.play_count));
  }
  return 0;
}

}  // namespace tulvex::sources::rekordbox_adapter
