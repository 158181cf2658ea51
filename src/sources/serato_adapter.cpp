/*
 * Reads a Serato master.sqlite library read-only and turns its audio assets, crates, sessions and
 * play history into the program's track and history records. open_master finds the file and opens
 * it through a read-only URI, trying a plain read-only open before an immutable one; SeratoLibrary
 * keeps that connection and caches space names and connected locations for its lifetime. tracks
 * reads one raw row per asset through raw_tracks, detail::group_duplicates groups copies by track
 * id and then by match key, and merge folds each group into its best-ranked row in place. history
 * reads whichever history columns the table has, and transitions pairs consecutive played entries
 * within each session.
 */
#include "sources/serato_adapter.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "platform/unicode.h"

namespace tulvex::sources::serato_adapter {
namespace {

namespace uc = platform::unicode;
using namespace platform::sqlite;

// Space names are compared against the name sets only in this stripped, lowercased form.
std::string lower_trim(const std::string& s) {
  return uc::to_lower(uc::strip(s));
}

// The asset and history scans read every cell of a hundred thousand rows: they step a bare
// statement, where the wrapper's column objects would cost more than the reading. Cells read
// as the shared helpers read them (platform/sqlite): null is absent, numbers as they are,
// numeric text parsed, text repaired to valid UTF-8.
class Scan {
 public:
  // The statement is finalized before throwing because a destructor does not run when its
  // constructor throws; the exception is built from the connection handle so it carries SQLite's
  // own error message.
  Scan(SQLite::Database& db, const std::string& sql) : db_(db.getHandle()) {
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st_);
      throw SQLite::Exception(db_, rc);
    }
  }
  // Copying is removed because two copies would both finalize the one statement in their
  // destructors.
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  ~Scan() { sqlite3_finalize(st_); }

  // True for each row and false once at the end; any other result code, such as a busy or corrupt
  // database, throws instead of ending the scan quietly.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(db_, rc);
  }
  int type(int i) const { return sqlite3_column_type(st_, i); }
  bool is_null(int i) const { return type(i) == SQLITE_NULL; }
  int64_t int64(int i) const { return sqlite3_column_int64(st_, i); }
  // Floats are truncated toward zero, so 3.7 gives 3; values beyond 9.0e18 or not finite give
  // nothing, which keeps the cast inside the int64 range. Text is tried as an integer first, then
  // as a finite number that is truncated, so "42.9" can still give 42 without going through
  // parse_int.
  std::optional<int64_t> opt_int(int i) const {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
        return sqlite3_column_int64(st_, i);
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(st_, i);
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<int64_t>(d);
      }
      default: {
        const std::string_view s = bytes(i);
        if (auto n = platform::parse_int(s)) return n;
        if (auto d = platform::parse_number(s); d && std::isfinite(*d) && std::fabs(*d) < 9.0e18)
          return static_cast<int64_t>(*d);
        return std::nullopt;
      }
    }
  }
  // Integer cells widen to double; text and blob cells are handed to parse_number.
  std::optional<double> opt_double(int i) const {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return sqlite3_column_double(st_, i);
      default:
        return platform::parse_number(bytes(i));
    }
  }
  // A null cell reads as an empty string, so callers cannot tell null from empty text.
  std::string text(int i) const {
    if (is_null(i)) return {};
    const std::string_view s = bytes(i);
    // Nearly all tag text is ASCII, valid as it is.
    if (std::all_of(s.begin(), s.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return std::string(s);
    return uc::sanitize(s);
  }

 private:
  // The blob accessor returns the stored bytes without type conversion, and it is called before
  // the length, the order SQLite asks for so the length matches those bytes. The view is only good
  // until the next step, which is why text() copies it.
  std::string_view bytes(int i) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(st_, i));
    const int n = sqlite3_column_bytes(st_, i);
    return data && n > 0 ? std::string_view(data, static_cast<size_t>(n)) : std::string_view();
  }

  // Borrowed from the Database the scan was built on, which must outlive the scan.
  sqlite3* db_;
  // Owned: finalized in the constructor on failure or in the destructor.
  sqlite3_stmt* st_ = nullptr;
};

// The attached location with the most assets, from (location, count) pairs in the order the
// count query gives them; on equal counts the first wins.
template <class Counts>
std::optional<int64_t> most_assets(const Counts& counts, const std::set<int64_t>& connected) {
  // Example: pairs (5,100), (7,100), (9,300) with connected {5,7} give 5, since 7 does not beat an
  // equal count and 9 is not connected. Null locations are skipped, and starting at -1 lets a
  // connected location with a count of 0 still win.
  std::optional<int64_t> best;
  int64_t best_n = -1;
  for (const auto& [loc, n] : counts) {
    if (loc && connected.count(*loc) && n > best_n) {
      best = loc;
      best_n = n;
    }
  }
  return best;
}

// How a copy ranks among duplicates: connected drive, file size, length, key, tempo, plays.
std::tuple<bool, bool, bool, bool, bool, int64_t> duplicate_rank(
    const Track& t, const std::set<int64_t>& connected) {
  // Tuples compare element by element and merge sorts them in descending order, so a connected
  // copy outranks every unconnected one, and only among equals does a nonzero file size, then a
  // known length, key and tempo, then the higher play count decide.
  return {t.location_id && connected.count(*t.location_id) != 0,
          t.file_size && *t.file_size != 0,
          t.duration_s.has_value(),
          t.key.has_value(),
          t.bpm.has_value(),
          t.play_count};
}

}  // namespace

// Paths stored with backslashes compare and print the same as forward-slash ones once they pass
// through here.
std::string forward_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Sessions come out in order of each session id's first appearance, and all records without a
// session id form one session. Inside each session records are sorted by start time, with a
// missing start counted as 0 and ties broken by history_id. The pointers point into `history`,
// which must outlive the result.
std::vector<std::vector<const HistoryRecord*>> by_session(
    const std::vector<HistoryRecord>& history) {
  std::vector<std::vector<const HistoryRecord*>> sessions;
  std::map<std::optional<int64_t>, size_t> index;
  for (const auto& r : history) {
    // Only a session id not seen before is given the next free index, and the new empty list is
    // added alongside it.
    auto [it, fresh] = index.try_emplace(r.session_id, sessions.size());
    if (fresh) sessions.emplace_back();
    sessions[it->second].push_back(&r);
  }
  for (auto& records : sessions) {
    std::stable_sort(records.begin(), records.end(),
                     [](const HistoryRecord* a, const HistoryRecord* b) {
                       const double sa = a->start_time.value_or(0), sb = b->start_time.value_or(0);
                       return sa != sb ? sa < sb : a->history_id < b->history_id;
                     });
  }
  return sessions;
}

// The order here is the order of preference in master_db_path. On Windows an unset variable
// contributes no candidate, so the list can be empty.
std::vector<fs::path> master_db_candidates() {
#ifdef _WIN32
  std::vector<fs::path> out;
  for (const char* var : {"LOCALAPPDATA", "APPDATA"})
    if (const auto v = platform::env_text(var))
      out.push_back(platform::u8path(*v) / "Serato" / "Library" / "master.sqlite");
  return out;
#else
  const fs::path home = platform::home_dir();
  return {home / "Library" / "Application Support" / "Serato" / "Library" / "master.sqlite",
          home / ".serato" / "Library" / "master.sqlite"};
#endif
}

// An override is checked on its own: if it is not a regular file the result is empty, with no
// fallback to the standard locations. Filesystem errors count as "not a file" and are not thrown.
std::optional<fs::path> master_db_path(const std::optional<fs::path>& override) {
  std::error_code ec;
  if (override) {
    if (fs::is_regular_file(*override, ec)) return *override;
    return std::nullopt;
  }
  for (const auto& candidate : master_db_candidates()) {
    std::error_code e;
    if (fs::is_regular_file(candidate, e)) return candidate;
  }
  return std::nullopt;
}

// weakly_canonical resolves the parts of the path that exist; if that fails the plain absolute
// path is used. A Windows path such as C:/x gets a leading slash, giving file:/C:/x. The percent
// sign is escaped first, so the percent signs introduced by the later escapes are not escaped
// again: "/a%b?c" becomes "/a%25b%3fc". With immutable=1 SQLite takes no locks and treats the file
// as unchanging.
std::string readonly_uri(const fs::path& path, bool immutable) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) resolved = fs::absolute(path);
  std::string p = forward_slashes(platform::path_text(resolved));
  if (p.empty() || p[0] != '/') p = "/" + p;
  // A folder named with a percent sign, a question mark or a hash must not change what the
  // URI names.
  p = platform::replace_all(p, "%", "%25");
  p = platform::replace_all(p, "?", "%3f");
  p = platform::replace_all(p, "#", "%23");
  return "file:" + p + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

// A plain read-only open is tried before an immutable one, and the immutable fallback warns on
// stderr because it can miss rows not yet checkpointed. Only the last failure's message reaches
// the OpenError. The returned mode string records which way worked.
Opened open_master(const std::optional<fs::path>& path) {
  std::optional<fs::path> target = path ? path : master_db_path();
  if (!target)
    throw NotFoundError("Could not locate Serato's master.sqlite. Is Serato DJ 4.x installed?");
  std::string last_error;
  // The 5000 passed below is SQLite's busy timeout in milliseconds, so a briefly locked file is
  // waited for instead of failing at once.
  for (bool immutable : {false, true}) {
    try {
      // The reader belongs to one thread: no locking inside SQLite.
      auto db = std::make_unique<SQLite::Database>(
          readonly_uri(*target, immutable),
          SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, 5000);
      // "SELECT 1" alone never touches the file: read the schema so that a file that is not
      // a database fails here, naming the path, and not later in some query.
      db->exec("SELECT count(*) FROM sqlite_master");
      if (immutable) {
        std::fputs(
            "WARNING: fell back to immutable read. Play history may be stale by however long it "
            "has been since Serato checkpointed.\n",
            stderr);
      }
      return {std::move(db), immutable ? "immutable" : "ro"};
    } catch (const SQLite::Exception& e) {
      last_error = e.what();
    }
  }
  throw OpenError("Could not open " + platform::path_text(*target) + " read-only: " + last_error);
}

// A nonzero length in seconds wins; otherwise milliseconds are rounded half to even, so 241500
// gives 242 and 240500 gives 240. When both are absent or zero, length_sec is returned as it is,
// so a stored 0 stays 0 and does not become absent.
std::optional<int64_t> item_length(std::optional<int64_t> length_sec,
                                   std::optional<double> length_ms) {
  if (length_sec && *length_sec != 0) return length_sec;
  if (length_ms && *length_ms != 0) return platform::round_half_even(*length_ms / 1000.0);
  return length_sec;
}

SeratoLibrary::SeratoLibrary(Opened opened, fs::path path)
    : db_(std::move(opened.db)), mode_(std::move(opened.mode)), path_(std::move(path)) {}
SeratoLibrary::SeratoLibrary(SeratoLibrary&&) noexcept = default;
SeratoLibrary& SeratoLibrary::operator=(SeratoLibrary&&) noexcept = default;
// Closes the connection through close(), so an error raised while closing never escapes the
// destructor.
SeratoLibrary::~SeratoLibrary() {
  close();
}

// The path is resolved once here, so path_ names the file that was actually opened. When nothing
// is found, open_master throws before *target is read.
SeratoLibrary SeratoLibrary::open(const std::optional<fs::path>& path) {
  std::optional<fs::path> target = path ? path : master_db_path();
  Opened opened = open_master(target);
  return SeratoLibrary(std::move(opened), *target);
}

// Calling close again does nothing, and after it db() throws OpenError for every query method.
void SeratoLibrary::close() {
  try {
    db_.reset();
  } catch (...) {  // errors on closing do not matter
  }
}

SQLite::Database& SeratoLibrary::db() {
  if (!db_) throw OpenError("the Serato library reader is closed");
  return *db_;
}

// Filled on the first call and kept until the object is destroyed, so spaces added to the database
// later are not seen. If an id repeats, the last row wins.
const std::map<int64_t, std::string>& SeratoLibrary::spaces() {
  if (!spaces_) {
    std::map<int64_t, std::string> out;
    SQLite::Statement q(db(), "SELECT id, name FROM space");
    while (q.executeStep())
      out[q.getColumn(0).getInt64()] = text(q.getColumn(1));
    spaces_ = std::move(out);
  }
  return *spaces_;
}

// Ids of spaces whose trimmed, lowercased name is in STREAMING_SPACE_NAMES.
std::set<int64_t> SeratoLibrary::streaming_space_ids() {
  std::set<int64_t> out;
  for (const auto& [id, name] : spaces())
    if (STREAMING_SPACE_NAMES.count(lower_trim(name))) out.insert(id);
  return out;
}

// Ids of spaces whose trimmed, lowercased name is in PRODUCTION_SPACE_NAMES.
std::set<int64_t> SeratoLibrary::production_space_ids() {
  std::set<int64_t> out;
  for (const auto& [id, name] : spaces())
    if (PRODUCTION_SPACE_NAMES.count(lower_trim(name))) out.insert(id);
  return out;
}

// Every row of location_connections, with a null database_uri left absent.
std::vector<Drive> SeratoLibrary::drives() {
  std::vector<Drive> out;
  SQLite::Statement q(db(),
                      "SELECT location_id, database_uri, show_when_disconnected "
                      "FROM location_connections");
  while (q.executeStep()) {
    Drive d;
    d.location_id = q.getColumn(0).getInt64();
    if (!q.getColumn(1).isNull()) d.database_uri = forward_slashes(q.getColumn(1).getString());
    d.show_when_disconnected = opt_int(q.getColumn(2));
    out.push_back(std::move(d));
  }
  return out;
}

// Computed once per object: a drive attached or removed after the first call keeps the state it
// had then. A location counts as connected when its database_uri names a path that exists;
// filesystem errors count as absent.
const std::set<int64_t>& SeratoLibrary::connected_locations() {
  if (!connected_) {
    std::set<int64_t> out;
    for (const Drive& d : drives()) {
      std::error_code ec;
      if (d.database_uri && !d.database_uri->empty() &&
          fs::exists(platform::u8path(*d.database_uri), ec))
        out.insert(d.location_id);
    }
    connected_ = std::move(out);
  }
  return *connected_;
}

// Taken from the newest history entry by id; any SQLite error, such as a missing table or column,
// gives nothing instead of throwing.
std::optional<std::string> SeratoLibrary::app_version() {
  try {
    SQLite::Statement q(db(), "SELECT app_version FROM history_entry ORDER BY id DESC LIMIT 1");
    if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
  }
  return std::nullopt;
}

// With no connected location nothing is queried. Otherwise present audio assets are counted per
// location and the connected location with the most wins.
std::optional<int64_t> SeratoLibrary::default_primary_location() {
  const auto& connected = connected_locations();
  if (connected.empty()) return std::nullopt;
  SQLite::Statement q(db(),
                      "SELECT location_id, COUNT(*) n FROM asset WHERE type='audio' AND "
                      "is_missing=0 GROUP BY location_id");
  std::vector<std::pair<std::optional<int64_t>, int64_t>> counts;
  while (q.executeStep())
    counts.emplace_back(opt_int(q.getColumn(0)), q.getColumn(1).getInt64());
  return most_assets(counts, connected);
}

// One row per audio asset, with its space ids joined into one comma-separated text by
// group_concat. Rows are then dropped for production spaces, streaming spaces and short lengths,
// as the options ask. When `counts` is given, each location is tallied before those filters run,
// so the tally covers every row the query returned.
std::vector<trackmodel::TrackPtr> SeratoLibrary::raw_tracks(const TracksOptions& o,
                                                            LocationCounts* counts) {
  std::string sql =
      "SELECT a.id, a.portable_id, a.location_id, a.file_size, a.artist, a.name, a.album, "
      "a.genre, a.label, a.key, a.bpm, a.length_sec, a.length_ms, a.dj_play_count, "
      "a.time_added, group_concat(sa.space_id) AS spaces FROM asset a "
      "LEFT JOIN space_asset sa ON sa.asset_id = a.id WHERE a.type = 'audio'";
  // Missing files are left out unless the options ask for them.
  if (!o.include_missing) sql += " AND a.is_missing = 0";
  if (o.locations) {
    sql += " AND a.location_id IN (";
    bool first = true;
    for (int64_t loc : *o.locations) {  // integers only: nothing else reaches the statement
      sql += (first ? "" : ",") + std::to_string(loc);
      first = false;
    }
    sql += ")";
  }
  // A join rather than a sub-query per asset: SQLite indexes the join by itself when the
  // table has no index of its own, where a sub-query would scan it once per asset.
  sql += " GROUP BY a.id ORDER BY a.id";
  const auto streaming = streaming_space_ids();
  const auto production = production_space_ids();
  // Each row is built where it stays: tracks are big, and moving them through lists and into
  // the library's shared records would cost more than reading them.
  std::vector<trackmodel::TrackPtr> out;
  // A library spells its keys a few dozen ways: each spelling is worked out once.
  std::unordered_map<std::string, std::optional<std::string>> key_cache;
  Scan q(db(), sql);
  while (q.step()) {
    if (counts) {
      switch (q.type(2)) {
        case SQLITE_INTEGER:
          ++counts->per_location[q.int64(2)];
          break;
        case SQLITE_NULL:
          break;
        default:  // grouped by the stored value, which only the count query does alike
          counts->exact = false;
      }
    }
    // An asset in no space gives null here, which reads as empty text and so as an empty list.
    const auto space_ids = detail::parse_space_list(q.text(15));
    const auto in_any = [&space_ids](const std::set<int64_t>& set) {
      return std::any_of(space_ids.begin(), space_ids.end(),
                         [&set](int64_t s) { return set.count(s) != 0; });
    };
    // Production rows are dropped before the streaming check, so a row in both kinds of space is
    // dropped unless production is included.
    if (!o.include_production && in_any(production)) continue;
    const bool is_streaming = in_any(streaming);
    if (is_streaming && !o.include_streaming) continue;
    const auto length = item_length(q.opt_int(11), q.opt_double(12));
    // A minimum of 0 turns the filter off, and an unknown length never drops a row: with a 60 s
    // minimum, 45 s is dropped and an absent length is kept.
    if (o.min_duration_s != 0 && length && *length < o.min_duration_s) continue;

    // The record is built inside its shared holder and filled through this reference, so it is not
    // copied afterwards.
    auto shared = std::make_shared<trackmodel::LibraryTrack>(Track());
    Track& t = std::get<Track>(shared->record());
    t.serato_asset_id = q.int64(0);
    t.portable_id = forward_slashes(q.text(1));
    t.location_id = q.opt_int(2);
    t.file_size = q.opt_int(3);
    t.artist = q.text(4);
    t.title = q.text(5);
    t.album = q.text(6);
    t.genre = q.text(7);
    t.label = q.text(8);
    t.key_raw = q.text(9);
    // Each distinct raw spelling, the empty one included, is normalized once and looked up after
    // that.
    auto cached_key = key_cache.find(t.key_raw);
    if (cached_key == key_cache.end())
      cached_key = key_cache.emplace(t.key_raw, normalize_key(t.key_raw)).first;
    t.key = cached_key->second;
    t.bpm_raw = q.opt_double(10);
    // plausible_tempo screens the stored tempo first, then normalize_bpm derives the tempo, its
    // alternative and the ambiguity flag from it together with the genre and length.
    const auto tempo = normalize_bpm(trackmodel::plausible_tempo(t.bpm_raw), t.genre, length);
    t.bpm = tempo.bpm;
    t.bpm_alt = tempo.bpm_alt;
    t.bpm_ambiguous = tempo.ambiguous;
    t.duration_s = length;
    t.play_count = q.opt_int(13).value_or(0);
    t.time_added = q.opt_int(14);
    t.is_streaming = is_streaming;
    // The smallest of the asset's space ids is kept as its single space.
    if (!space_ids.empty()) t.space_id = *std::min_element(space_ids.begin(), space_ids.end());
    // Track id and match key come only from artist, title and length, so copies of one song on
    // different drives get the same identity.
    auto identity = trackmodel::make_identity(t.artist, t.title, t.duration_s);
    t.track_id = std::move(identity.track_id);
    t.match_key = std::move(identity.match_key);
    out.push_back(std::move(shared));
  }
  return out;
}

namespace detail {

// Keeps only items made of ASCII digits alone: "3,12,,x7,5" gives 3, 12, 5, and items with signs
// or spaces are dropped. The <= bound reads the item after the last comma, and an empty list
// yields one empty item that adds nothing.
std::vector<int64_t> parse_space_list(const std::string& list) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start <= list.size()) {
    // find gives npos when no comma is left; clamping it to the size makes the last item run to
    // the end.
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    if (!item.empty() &&
        std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto n = platform::parse_int(item)) out.push_back(*n);
    }
    start = comma + 1;
  }
  return out;
}

namespace {

// Numbers distinct track ids or match keys in order of first appearance. Open addressing over
// views of text that outlives the index: a hundred thousand keys, no allocation per key.
class DigestIndex {
 public:
  // Capacity is the smallest power of two that is at least 16 and at least twice `keys`, so 100
  // keys give 256 slots. The table stays at most half full as long as no more than `keys` distinct
  // keys are added, so probing always reaches an empty slot, and the power of two lets the mask
  // stand in for a modulus.
  explicit DigestIndex(size_t keys) {
    size_t capacity = 16;
    while (capacity < 2 * keys)
      capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // The number of `key`, and whether it is new (then it took the next number).
  std::pair<uint32_t, bool> find_or_add(std::string_view key) {
    // Linear probing: a free slot ends the search and stores the key, an equal key returns its
    // number, anything else moves to the next slot. Only the view is stored, so the text must not
    // move or be freed while the index is in use.
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.number == kEmpty) {
        slot = {key, count_};
        return {count_++, true};
      }
      if (slot.key == key) return {slot.number, false};
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::string_view key;
    uint32_t number = kEmpty;
  };
  // The keys are hex digests, evenly spread already: 16 of their digits make the hash (other
  // text is hashed whole).
  static size_t hash(std::string_view s) {
    if (s.size() < 16) return std::hash<std::string_view>()(s);
    uint64_t a = 0, b = 0;
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + 8, 8);
    const uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ b * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  uint32_t count_ = 0;
};

// Marks the end of a chain in the `next` arrays.
constexpr uint32_t kEnd = UINT32_MAX;

// A list kept as a chain through a shared `next` array.
struct Chain {
  uint32_t first, last, size;
};
// A fresh chain is pushed onto the end, so its position equals the number DigestIndex just handed
// out: numbers start at 0, rise by one, and are new exactly when `fresh` is set. Otherwise the
// item is linked after the chain's last one.
void append(std::vector<Chain>& chains, std::vector<uint32_t>& next, uint32_t chain, bool fresh,
            uint32_t item) {
  if (fresh) {
    chains.push_back({item, item, 1});
    return;
  }
  Chain& c = chains[chain];
  next[c.last] = item;
  c.last = item;
  ++c.size;
}

}  // namespace

// Rows with the same track id form a group, and groups whose first rows share a match key form a
// family. The result is flat: group k is members[starts[k]] up to members[starts[k+1]], with a
// final entry closing the last group, and rows keep their input order within each group. Within a
// family that mixes groups with and without a length, the lengthless ones are folded into the
// largest group that has a length. Example: A (length, 2 rows), B (no length), C (length, 3 rows)
// gives A, then C followed by B.
Grouping group_duplicates(const std::vector<Track*>& raw) {
  const auto n = static_cast<uint32_t>(raw.size());
  // Stage 1: groups of rows by track id, in order of first appearance.
  std::vector<Chain> groups;
  std::vector<uint32_t> next_row(n, kEnd);
  {
    DigestIndex by_id(n);
    for (uint32_t i = 0; i < n; ++i) {
      const auto [g, fresh] = by_id.find_or_add(raw[i]->track_id);
      append(groups, next_row, g, fresh, i);
    }
  }
  // Stage 2: families of groups by the match key of each group's first row.
  const auto group_count = static_cast<uint32_t>(groups.size());
  std::vector<Chain> families;
  std::vector<uint32_t> next_group(group_count, kEnd);
  {
    DigestIndex by_key(group_count);
    for (uint32_t g = 0; g < group_count; ++g) {
      // A group joins a family by the match key of its first row only.
      const auto [f, fresh] = by_key.find_or_add(raw[groups[g].first]->match_key);
      append(families, next_group, f, fresh, g);
    }
  }
  Grouping out;
  out.members.reserve(raw.size());
  out.starts.reserve(groups.size() + 1);
  const auto emit = [&](uint32_t g) {
    for (uint32_t i = groups[g].first; i != kEnd; i = next_row[i])
      out.members.push_back(i);
  };
  std::vector<uint32_t> all, with_length, without;
  for (const Chain& family : families) {
    // A family of one group is emitted as it is.
    if (family.size == 1) {
      out.starts.push_back(static_cast<uint32_t>(out.members.size()));
      emit(family.first);
      continue;
    }
    all.clear();
    with_length.clear();
    without.clear();
    for (uint32_t g = family.first; g != kEnd; g = next_group[g]) {
      all.push_back(g);
      (raw[groups[g].first]->duration_s ? with_length : without).push_back(g);
    }
    // Folding happens only in a mixed family; when no group has a length, or every group has one,
    // each group stays separate.
    const bool fold = !with_length.empty() && !without.empty();
    // The strict > keeps the first of equally large groups, in family order.
    uint32_t largest = with_length.empty() ? 0 : with_length.front();
    for (uint32_t g : with_length)
      if (groups[g].size > groups[largest].size) largest = g;
    for (uint32_t g : fold ? with_length : all) {
      out.starts.push_back(static_cast<uint32_t>(out.members.size()));
      emit(g);
      // Copies without a length join the largest group that has one.
      if (fold && g == largest)
        for (uint32_t w : without)
          emit(w);
    }
  }
  out.starts.push_back(static_cast<uint32_t>(out.members.size()));
  return out;
}

}  // namespace detail

// Folds the rows in [first, last) into the best-ranked one and returns that row's index; the other
// rows are left unchanged and are not returned. Ranking puts copies in the primary location first,
// then sorts by duplicate_rank in descending order, with the stable sort keeping input order on
// full ties. Key and tempo are voted, other fields come from the first ranked copy that has them,
// and play count, locations, paths and asset ids are gathered over all copies.
uint32_t SeratoLibrary::merge(const std::vector<Track*>& rows, const uint32_t* first,
                              const uint32_t* last, std::optional<int64_t> primary) {
  // A single row only has its list fields filled from itself.
  if (last - first == 1) {  // most tracks: no copies
    Track& t = *rows[*first];
    if (t.location_id) t.locations = {*t.location_id};
    t.merged_asset_ids = {t.serato_asset_id};
    t.merged_paths = {t.portable_id};
    return *first;
  }
  const auto& connected = connected_locations();
  const auto in_primary = [&primary](const Track& t) {
    return primary && t.location_id && *t.location_id == *primary;
  };
  std::vector<uint32_t> order(first, last);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t ia, uint32_t ib) {
    const Track& a = *rows[ia];
    const Track& b = *rows[ib];
    if (in_primary(a) != in_primary(b)) return in_primary(a);
    return duplicate_rank(a, connected) > duplicate_rank(b, connected);
  });
  std::vector<const Track*> group;
  group.reserve(order.size());
  for (uint32_t i : order)
    group.push_back(rows[i]);
  Track base = *group.front();

  // Key and tempo votes: a copy in the primary location decides; else the most frequent.
  const auto vote = [&](auto get, bool& conflict) {
    conflict = false;
    for (const Track* t : group)
      if (in_primary(*t) && get(*t)) return get(*t);
    std::vector<std::pair<decltype(get(base)), int>> counts;
    for (const Track* t : group) {
      auto v = get(*t);
      if (!v) continue;
      auto it =
          std::find_if(counts.begin(), counts.end(), [&v](const auto& c) { return c.first == v; });
      if (it == counts.end()) {
        counts.emplace_back(v, 1);
      } else {
        ++it->second;
      }
    }
    if (counts.empty()) return get(base);
    conflict = counts.size() > 1;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    return best->first;
  };
  // Tempo disagreement is judged below by spread, not by how many values the vote saw.
  bool unused = false;
  base.key = vote([](const Track& t) { return t.key; }, base.key_conflict);
  base.bpm = vote([](const Track& t) { return t.bpm; }, unused);

  // The spread covers every copy, even when a primary copy decided the vote: tempos of 126 and 128
  // differ by 2 > 1.5 and mark a conflict.
  std::optional<double> lo, hi;
  for (const Track* t : group) {
    if (!t->bpm) continue;
    lo = lo ? std::min(*lo, *t->bpm) : *t->bpm;
    hi = hi ? std::max(*hi, *t->bpm) : *t->bpm;
  }
  base.bpm_conflict = lo && *hi - *lo > 1.5;

  // The first copy that has a value gives it.
  const auto first_set = [&group](auto get, auto fallback) {
    for (const Track* t : group) {
      const auto v = get(*t);
      if (v) return v;
    }
    return fallback;
  };
  base.duration_s = first_set(
      [](const Track& t) {
        return t.duration_s && *t.duration_s != 0 ? t.duration_s : std::nullopt;
      },
      base.duration_s);
  base.file_size = first_set(
      [](const Track& t) { return t.file_size && *t.file_size != 0 ? t.file_size : std::nullopt; },
      base.file_size);
  base.bpm_alt = first_set(
      [](const Track& t) { return t.bpm_alt && *t.bpm_alt != 0 ? t.bpm_alt : std::nullopt; },
      base.bpm_alt);
  // The first nonempty text in rank order wins.
  const auto first_text = [&group](std::string Track::*field, const std::string& fallback) {
    for (const Track* t : group)
      if (!(t->*field).empty()) return t->*field;
    return fallback;
  };
  base.album = first_text(&Track::album, base.album);
  base.label = first_text(&Track::label, base.label);
  base.genre = first_text(&Track::genre, base.genre);

  // The track id is worked out again because the merged length may differ from the best copy's.
  base.track_id = make_track_id(base.artist, base.title, base.duration_s);
  // Play count is the highest of any copy, not the sum, and the tempo counts as ambiguous if any
  // copy's was.
  base.play_count = 0;
  base.bpm_ambiguous = false;
  // The sets sort and deduplicate locations and paths; the asset ids are sorted below.
  std::set<int64_t> locations;
  std::set<std::string> paths;
  base.merged_asset_ids.clear();
  for (const Track* t : group) {
    base.play_count = std::max(base.play_count, t->play_count);
    base.bpm_ambiguous = base.bpm_ambiguous || t->bpm_ambiguous;
    if (t->location_id) locations.insert(*t->location_id);
    if (!t->portable_id.empty()) paths.insert(t->portable_id);
    base.merged_asset_ids.push_back(t->serato_asset_id);
  }
  std::sort(base.merged_asset_ids.begin(), base.merged_asset_ids.end());
  base.locations.assign(locations.begin(), locations.end());
  base.merged_paths.assign(paths.begin(), paths.end());
  base.copies = static_cast<int64_t>(group.size());
  *rows[order.front()] = std::move(base);
  return order.front();
}

// The primary location is fixed before connected_only narrows the locations. With connected_only,
// asked locations {1,2} and connected {2,3} leave {2}; no asked locations means every connected
// one, and an empty result returns no tracks without querying.
std::vector<Track> SeratoLibrary::tracks(const TracksOptions& options) {
  TracksOptions o = options;
  const std::optional<int64_t> primary =
      o.primary_location ? o.primary_location : default_primary_location();
  if (o.connected_only) {
    const auto& connected = connected_locations();
    std::set<int64_t> keep;
    if (o.locations && !o.locations->empty()) {
      for (int64_t l : *o.locations)
        if (connected.count(l)) keep.insert(l);
    } else {
      keep = connected;
    }
    if (keep.empty()) return {};
    o.locations = keep;
  }
  std::vector<trackmodel::TrackPtr> raw = raw_tracks(o);
  std::vector<Track> out;
  // Moves each record out of its shared holder; `raw` is dropped afterwards, so those holders are
  // left emptied.
  const auto take = [&out, &raw](uint32_t i) {
    out.push_back(std::move(std::get<Track>(raw[i]->record())));
  };
  // Without deduplication every filtered row is returned, in asset id order.
  if (!o.dedupe) {
    out.reserve(raw.size());
    for (uint32_t i = 0; i < raw.size(); ++i)
      take(i);
    return out;
  }
  const std::vector<uint32_t> merged = merge_all(rows_of(raw), primary);
  out.reserve(merged.size());
  for (uint32_t i : merged)
    take(i);
  return out;
}

// The pointers point into the shared records and stay valid only while `tracks` holds them.
std::vector<Track*> SeratoLibrary::rows_of(const std::vector<trackmodel::TrackPtr>& tracks) {
  std::vector<Track*> rows;
  rows.reserve(tracks.size());
  for (const auto& t : tracks)
    rows.push_back(&std::get<Track>(t->record()));
  return rows;
}

// One merge per group, in group order; each result is the index of the row that group kept.
std::vector<uint32_t> SeratoLibrary::merge_all(const std::vector<Track*>& rows,
                                               std::optional<int64_t> primary) {
  const detail::Grouping grouping = detail::group_duplicates(rows);
  std::vector<uint32_t> out;
  out.reserve(grouping.starts.size());
  for (size_t g = 0; g + 1 < grouping.starts.size(); ++g) {
    const uint32_t* members = grouping.members.data();
    out.push_back(
        merge(rows, members + grouping.starts[g], members + grouping.starts[g + 1], primary));
  }
  return out;
}

std::pair<std::vector<trackmodel::TrackPtr>, std::vector<trackmodel::TrackPtr>>
SeratoLibrary::local_and_streaming_tracks() {
  TracksOptions all;
  all.include_streaming = true;
  // The rows read are the present audio assets the primary location is chosen by.
  LocationCounts counts;
  std::vector<trackmodel::TrackPtr> raw = raw_tracks(all, &counts);
  std::optional<int64_t> primary;
  // When every location id read was an integer, the scan's own tallies stand in for a second count
  // query; otherwise that query is run.
  if (counts.exact) {
    std::vector<std::pair<std::optional<int64_t>, int64_t>> in_order(counts.per_location.begin(),
                                                                     counts.per_location.end());
    primary = most_assets(in_order, connected_locations());
  } else {
    primary = default_primary_location();
  }
  // Families with a streaming copy are merged a second time, streaming copies included, on
  // copies of their rows: merging changes the rows it keeps.
  std::set<std::string> streaming_keys;
  for (const auto& t : raw)
    if (std::get<Track>(t->record()).is_streaming)
      streaming_keys.insert(std::get<Track>(t->record()).match_key);
  std::vector<trackmodel::TrackPtr> mixed;
  std::vector<Track*> local;
  local.reserve(raw.size());
  std::vector<uint32_t> local_index;
  local_index.reserve(raw.size());
  // mixed receives copies of every row whose match key has a streaming copy, local rows included,
  // so merging them cannot disturb the rows merged from `raw` below. Only non-streaming rows go
  // into `local`, and local_index maps each position there back to its index in `raw`.
  for (uint32_t i = 0; i < raw.size(); ++i) {
    Track& t = std::get<Track>(raw[i]->record());
    if (!streaming_keys.empty() && streaming_keys.count(t.match_key))
      mixed.push_back(trackmodel::make_track(Track(t)));
    if (!t.is_streaming) {
      local.push_back(&t);
      local_index.push_back(i);
    }
  }
  std::vector<trackmodel::TrackPtr> streaming;
  // A family's merged record is returned as streaming only when its best-ranked copy is a
  // streaming one; if a local copy outranks it, that family adds no streaming track.
  for (uint32_t i : merge_all(rows_of(mixed), primary))
    if (std::get<Track>(mixed[i]->record()).is_streaming) streaming.push_back(std::move(mixed[i]));
  std::vector<trackmodel::TrackPtr> merged;
  // Local rows are merged in place inside `raw`, and each kept row is moved out through
  // local_index.
  const std::vector<uint32_t> kept = merge_all(local, primary);
  merged.reserve(kept.size());
  for (uint32_t i : kept)
    merged.push_back(std::move(raw[local_index[i]]));
  return {std::move(merged), std::move(streaming)};
}

// Adapts to the schema: memberships come straight from container_asset.container_id or through
// location_container, and with neither column there are no crates. Members keep list_order when
// that column exists, else the container_asset row id. Only containers in the DJ's own space, or
// in none, take members, and containers left without members are skipped.
trackmodel::CrateList SeratoLibrary::crates() {
  const auto ca_cols = column_names(db(), "container_asset");
  const auto has = [](const std::vector<std::string>& cols, const char* n) {
    return std::find(cols.begin(), cols.end(), n) != cols.end();
  };
  std::string membership;
  // The order column is chosen before either membership query, so both shapes share it.
  const std::string order = has(ca_cols, "list_order") ? "ca.list_order" : "ca.id";
  if (has(ca_cols, "container_id")) {
    membership =
        "SELECT ca.container_id, ca.asset_id FROM container_asset ca "
        "JOIN container c ON c.id = ca.container_id ORDER BY ca.container_id, " +
        order;
  } else if (has(ca_cols, "location_container_id")) {
    membership =
        "SELECT lc.container_id, ca.asset_id FROM container_asset ca "
        "JOIN location_container lc ON lc.id = ca.location_container_id "
        "JOIN container c ON c.id = lc.container_id ORDER BY lc.container_id, " +
        order;
  } else {
    return {};
  }

  struct Container {
    int64_t id;
    std::string name;
    std::optional<int64_t> parent_id, type, space_id;
    std::vector<trackmodel::LocalId> members;
  };
  const auto c_cols = column_names(db(), "container");
  std::string sql = "SELECT id, name";
  for (const char* col : {"parent_id", "type", "space_id"})
    sql += has(c_cols, col) ? std::string(", ") + col : std::string(", NULL");
  sql += " FROM container ORDER BY id";
  std::vector<Container> containers;
  std::unordered_map<int64_t, size_t> index;
  {
    SQLite::Statement q(db(), sql);
    while (q.executeStep()) {
      Container c{
          q.getColumn(0).getInt64(), trackmodel::detail::clean_crate_name(text(q.getColumn(1))),
          opt_int(q.getColumn(2)),   opt_int(q.getColumn(3)),
          opt_int(q.getColumn(4)),   {}};
      // index maps a container id to its place in `containers`, used for memberships and parent
      // lookups.
      index[c.id] = containers.size();
      containers.push_back(std::move(c));
    }
  }
  // The DJ's own crates live in the "Serato Library" space (or have none).
  std::optional<std::set<int64_t>> own_spaces;
  // If the query fails or no space has that name, own_spaces stays empty and every container
  // counts as the DJ's own.
  try {
    std::set<int64_t> own;
    SQLite::Statement q(db(), "SELECT id FROM space WHERE name = ?");
    q.bind(1, OWN_SPACE_NAME);
    while (q.executeStep())
      own.insert(q.getColumn(0).getInt64());
    if (!own.empty()) own_spaces = std::move(own);
  } catch (const SQLite::Exception&) {
  }
  const auto is_own = [&own_spaces](const Container& c) {
    return !own_spaces || !c.space_id || own_spaces->count(*c.space_id) != 0;
  };
  {
    SQLite::Statement q(db(), membership);
    while (q.executeStep()) {
      auto it = index.find(q.getColumn(0).getInt64());
      // Memberships of unknown or foreign containers are skipped.
      if (it == index.end() || !is_own(containers[it->second])) continue;
      containers[it->second].members.emplace_back(q.getColumn(1).getInt64());
    }
  }
  // Joins ancestor names from the top down with " > ": House under Deep under Genres gives "Genres
  // > Deep > House". The walk stops at a missing parent, before a parent of type 0, or after nine
  // names, which also ends a parent loop.
  const auto full_name = [&](const Container& c) {
    std::vector<const std::string*> names{&c.name};
    const Container* cur = &c;
    while (names.size() < 9 && cur->parent_id) {
      auto it = index.find(*cur->parent_id);
      if (it == index.end()) break;
      const Container& parent = containers[it->second];
      if (parent.type && *parent.type == 0) break;
      names.push_back(&parent.name);
      cur = &parent;
    }
    std::string out;
    for (auto n = names.rbegin(); n != names.rend(); ++n)
      out += (out.empty() ? "" : " > ") + **n;
    return out;
  };
  trackmodel::CrateList out;
  for (const Container& c : containers) {
    if (c.members.empty()) continue;
    auto crate = std::make_shared<trackmodel::Crate>();
    crate->id = c.id;
    crate->name = c.name;
    crate->full_name = full_name(c);
    crate->kind = "crate";
    crate->parent_id = c.parent_id;
    crate->track_ids = c.members;
    out.push_back(std::move(crate));
  }
  return out;
}

// Sessions ordered by start time; SQLite sorts null start times first.
std::vector<SessionRecord> SeratoLibrary::sessions() {
  std::vector<SessionRecord> out;
  SQLite::Statement q(db(),
                      "SELECT id, name, start_time, end_time FROM history_session "
                      "ORDER BY start_time");
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), text(q.getColumn(1)), opt_double(q.getColumn(2)),
                   opt_double(q.getColumn(3))});
  }
  return out;
}

// Each wanted column found in the table gets the next place in the select list, at[] maps it back,
// and absent ones read as defaults. With none found the query selects NULL so it still runs. Rows
// come by start time then id, so a limit keeps the earliest entries, not the latest.
std::vector<HistoryRecord> SeratoLibrary::history(std::optional<int64_t> limit) {
  // Older databases lack some columns: read what is there, defaults for the rest.
  enum Col {
    kId,
    kSession,
    kArtist,
    kName,
    kGenre,
    kKey,
    kBpm,
    kLengthSec,
    kLengthMs,
    kDeck,
    kStart,
    kEnd,
    kPlayed,
    kColumns
  };
  static constexpr const char* kWanted[kColumns] = {
      "id",         "session_id", "artist", "name",       "genre",    "key",   "bpm",
      "length_sec", "length_ms",  "deck",   "start_time", "end_time", "played"};
  const auto present = column_names(db(), "history_entry");
  int at[kColumns];  // place in the select list, or -1 when the table lacks the column
  std::string list;
  int placed = 0;
  for (int c = 0; c < kColumns; ++c) {
    at[c] = -1;
    if (std::find(present.begin(), present.end(), kWanted[c]) == present.end()) continue;
    at[c] = placed++;
    // Names are quoted because some of them, such as key, are also SQL words.
    list += std::string(list.empty() ? "" : ", ") + "\"" + kWanted[c] + "\"";
  }
  std::string sql = "SELECT " + (list.empty() ? std::string("NULL") : list) +
                    " FROM history_entry ORDER BY " + (at[kStart] >= 0 ? "start_time, id" : "id");
  if (limit) sql += " LIMIT " + std::to_string(*limit);
  std::vector<HistoryRecord> out;
  // A history holds the same few dozen key spellings over and over.
  std::unordered_map<std::string, std::optional<std::string>> key_cache;
  Scan q(db(), sql);
  // These accessors give absent, or empty text, for a column the table lacks, so the loop below
  // reads every field the same way.
  const auto int_at = [&q, &at](Col c) { return at[c] < 0 ? std::nullopt : q.opt_int(at[c]); };
  const auto double_at = [&q, &at](Col c) {
    return at[c] < 0 ? std::nullopt : q.opt_double(at[c]);
  };
  const auto text_at = [&q, &at](Col c) { return at[c] < 0 ? std::string() : q.text(at[c]); };
  while (q.step()) {
    HistoryRecord r;
    // An entry without an id column gets history_id 0.
    r.history_id = int_at(kId).value_or(0);
    r.session_id = int_at(kSession);
    r.artist = text_at(kArtist);
    r.title = text_at(kName);
    r.genre = text_at(kGenre);
    // The key is normalized once per spelling and then moved into the cache as its entry.
    std::string key = text_at(kKey);
    auto cached_key = key_cache.find(key);
    if (cached_key == key_cache.end()) {
      auto normal = normalize_key(key);
      cached_key = key_cache.emplace(std::move(key), std::move(normal)).first;
    }
    r.key = cached_key->second;
    const auto length = item_length(int_at(kLengthSec), double_at(kLengthMs));
    const auto tempo = normalize_bpm(trackmodel::plausible_tempo(double_at(kBpm)), r.genre, length);
    r.bpm = tempo.bpm;
    r.bpm_alt = tempo.bpm_alt;
    r.bpm_ambiguous = tempo.ambiguous;
    auto identity = trackmodel::make_identity(r.artist, r.title, length);
    r.track_id = std::move(identity.track_id);
    r.match_key = std::move(identity.match_key);
    r.deck = text_at(kDeck);
    r.start_time = double_at(kStart);
    r.end_time = double_at(kEnd);
    // A nonzero value means played; without the column every entry reads as not played.
    r.played = int_at(kPlayed).value_or(0) != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// Only played entries are used, grouped and ordered by by_session, and each kept record is paired
// with the next one in its session, so A, B, C give (A,B) and (B,C). With collapse_repeats, a
// record whose track id equals the last kept one is skipped, so A, A, B gives only (A,B). Pairs
// hold copies of the records.
std::vector<std::pair<HistoryRecord, HistoryRecord>> SeratoLibrary::transitions(
    bool collapse_repeats) {
  std::vector<HistoryRecord> played;
  for (auto& r : history())
    if (r.played) played.push_back(std::move(r));
  std::vector<std::pair<HistoryRecord, HistoryRecord>> out;
  for (const auto& records : by_session(played)) {
    std::vector<const HistoryRecord*> kept;
    for (const HistoryRecord* r : records) {
      if (collapse_repeats && !kept.empty() && kept.back()->track_id == r->track_id) continue;
      kept.push_back(r);
    }
    for (size_t i = 0; i + 1 < kept.size(); ++i)
      out.emplace_back(*kept[i], *kept[i + 1]);
  }
  return out;
}

// Reads the whole history and returns its last entry, the latest by start time, or by id when the
// table has no start_time column.
std::optional<HistoryRecord> SeratoLibrary::now_playing() {
  auto all = history();
  if (all.empty()) return std::nullopt;
  return std::move(all.back());
}

}  // namespace tulvex::sources::serato_adapter
