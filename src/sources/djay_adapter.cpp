/*
 * Reads djay's media library, an SQLite file whose records are rows of database2 tagged by
 * collection and key, each carrying a binary blob decoded by the djay_blob helpers.
 * discover_db_path and open_db find the file and open it read-only. iter_tracks joins the media
 * items with side collections read once into maps, iter_streaming_tracks adds titles that have no
 * media item, and history_entries pairs each history row with a track by lower-cased artist and
 * title. NowPlaying keeps one open connection and reports the newest history row once per new
 * play, and scan prints a summary of what the library yields.
 */
#include "sources/djay_adapter.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "files/plan_export.h"
#include "files/userdirs.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "sources/djay_blob.h"
#include "sources/djay_format.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::djay_adapter {

namespace blob = djay_blob;
namespace dfmt = djay_format;
using platform::print_line;

namespace {

// The prefix of stored locations; location_in and file_uri_to_path both key on it.
constexpr std::string_view kFileScheme = "file://";
// Inside each "Music" folder.
constexpr const char* kDjayFolder = "djay";
constexpr const char* kDbName = "MediaLibrary.db";
constexpr const char* kBundleDir = "djay Media Library.djayMediaLibrary";
constexpr const char* kPlainDir = "djay Media Library";
// How long a read waits while djay holds the file for a write.
constexpr int kBusyTimeoutMs = 5000;

// The collections of "database2" we read.
constexpr const char* kMediaItems = "mediaItems";
constexpr const char* kTitleIds = "mediaItemTitleIDs";
constexpr const char* kAnalyzed = "mediaItemAnalyzedData";
constexpr const char* kGenres = "mediaGenres";
constexpr const char* kLocations = "localMediaItemLocations";
constexpr const char* kHistoryItems = "historySessionItems";

// A table that doesn't exist has no columns, which reads as absent.
bool has_table(SQLite::Database& db, const std::string& table) {
  return !platform::sqlite::column_names(db, table).empty();
}

// The blob bytes as a view over the column's buffer, valid only while the statement stays on that
// row.
std::string_view data_of(const SQLite::Column& c) {
  return detail::blob_of(c.getBlob(), c.getBytes());
}

// Rethrows an SQLite failure during a walk as OpenError naming the file, so callers such as scan
// catch one type.
[[noreturn]] void throw_read_error(SQLite::Database& db, const std::exception& e) {
  throw OpenError("djay library " + db.getFilename() + " couldn't be read: " + e.what());
}

// A number from outside that is no length or time: NaN, an infinity.
std::optional<double> finite(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// A stored duration: 0 (djay's "not analysed yet") and broken numbers read as absent.
std::optional<double> duration_of(std::string_view data) {
  auto d = finite(blob::float64_before(data, dfmt::kDuration));
  if (!d || *d == 0.0) return std::nullopt;
  return d;
}

// (lower-cased artist, lower-cased title): how the history names a library track.
using PairKey = std::pair<std::string, std::string>;
PairKey pair_key(const std::string& artist, const std::string& title) {
  return {platform::unicode::to_lower(artist), platform::unicode::to_lower(title)};
}

// Single-row lookups by rowid or by key, each one prepared statement for a whole walk.
class Lookup {
 public:
  // With available false no statement is prepared and every find returns null; this covers
  // optional tables.
  Lookup(SQLite::Database& db, const char* sql, bool available) {
    if (available) q_ = std::make_unique<SQLite::Statement>(db, sql);
  }
  // Rebinds the single parameter and steps once. The returned statement holds the row only until
  // the next find on this Lookup.
  template <class Key>
  SQLite::Statement* find(const Key& key) {
    if (!q_) return nullptr;
    q_->reset();
    q_->clearBindings();
    q_->bind(1, key);
    return q_->executeStep() ? q_.get() : nullptr;
  }

 private:
  std::unique_ptr<SQLite::Statement> q_;
};

// The key is bound as parameter 1, and LIMIT 1 keeps a single matching row.
std::string collection_sql(const char* collection) {
  return std::string("SELECT data FROM database2 WHERE collection = '") + collection +
         "' AND key = ? LIMIT 1";
}

// One history row: title and artist default to empty, while session and start stay absent when the
// blob lacks them.
struct HistoryRow {
  int64_t rowid = 0;
  std::string title;
  std::string artist;
  std::optional<std::string> session;
  std::optional<double> start;
  std::string uuid;
};

// Expects the rowid in column 0 and the blob in column 1. A start that isn't finite is dropped,
// and uuid is the first UUID string in the blob.
HistoryRow history_row(SQLite::Statement& q) {
  HistoryRow r;
  r.rowid = q.getColumn(0).getInt64();
  const std::string_view data = data_of(q.getColumn(1));
  const auto strings = blob::extract_strings(data);
  r.title = blob::value_before(strings, dfmt::kTitle).value_or("");
  r.artist = blob::value_before(strings, dfmt::kArtist).value_or("");
  r.session = blob::value_before(strings, dfmt::kSessionUuid);
  r.start = finite(blob::start_time(data));
  r.uuid = blob::first_uuid(strings);
  return r;
}

// The genre's name: the UUID before "genreUUIDs", named by `name_of`. With the blob given, an
// item with several genres prints the multi-genre note.
template <class NameOf>
std::optional<std::string> genre_of(NameOf&& name_of, const std::vector<std::string_view>& strings,
                                    std::optional<std::string_view> data) {
  const auto uuid = blob::value_before(strings, dfmt::kGenreUuids);
  if (!uuid) return std::nullopt;
  if (data) {
    const auto n = blob::array_element_count(*data, blob::name_record(dfmt::kGenreUuids),
                                             dfmt::kMaxArrayElements);
    if (n && *n > 1)
      print_line("  (note: a track has " + std::to_string(*n) +
                 " genres, only using one -- multi-genre isn't fully handled, see djay_adapter)");
  }
  return name_of(*uuid);
}

// The genre record's name string, or nothing.
std::optional<std::string> genre_name(std::string_view data) {
  return blob::value_before(blob::extract_strings(data), dfmt::kName);
}

std::optional<std::string> location_in(std::string_view data) {
  return blob::first_with_prefix(blob::extract_strings(data), kFileScheme);
}

// One value from every row of a collection, by key (the first row of a key counts). A whole
// library walk reads each side collection once instead of looking up row by row, which
// keeps it linear also in a file whose key index is missing.
template <class Value, class Read>
std::unordered_map<std::string, Value> by_key(SQLite::Database& db, const char* collection,
                                              Read&& read) {
  std::unordered_map<std::string, Value> out;
  SQLite::Statement q(db, std::string("SELECT key, data FROM database2 WHERE collection = '") +
                              collection + "' ORDER BY rowid");
  while (q.executeStep()) {
    std::string key = platform::sqlite::text(q.getColumn(0));
    // Skipping keys already seen keeps the lowest rowid's value, since rows arrive in rowid order.
    if (out.count(key)) continue;
    out.emplace(std::move(key), read(data_of(q.getColumn(1))));
  }
  return out;
}

// A default-constructed value, nullopt for the optional maps here, when the key is missing.
template <class Map>
auto find_in(const Map& map, const std::string& key) -> typename Map::mapped_type {
  const auto it = map.find(key);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

// Seconds between start and end, as play_seconds computes them.
int64_t DjayHistoryEntry::duration() const {
  return trackmodel::play_seconds(start_time, end_time);
}

trackmodel::HistoryEntry DjayHistoryEntry::to_history_entry() const {
  return trackmodel::history_entry_of(*this);
}

// A given path is used only if it is a regular file, and nothing else is searched then. Otherwise
// each Music folder is tried in turn: the bundle directory, then the plain one, then any folder
// whose name starts with the plain name. File-system errors land in ec and read as not found.
// Example: with only "djay Media Library 2" and "djay Media Library B", the lexically first path,
// the "2" one, wins.
std::optional<fs::path> discover_db_path(const std::optional<fs::path>& picked, files::Os os) {
  std::error_code ec;
  if (picked) {
    if (fs::is_regular_file(*picked, ec)) return picked;
    return std::nullopt;
  }
  for (const auto& music : files::user_folder("Music", os)) {
    const fs::path djay = music / kDjayFolder;
    if (!fs::is_directory(djay, ec)) continue;
    for (const char* dir : {kBundleDir, kPlainDir}) {
      const fs::path candidate = djay / dir / kDbName;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // "djay Media Library*": any folder whose name begins so, in name order.
    std::vector<fs::path> matches;
    for (fs::directory_iterator it(djay, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = platform::path_text(it->path().filename());
      if (name.rfind(kPlainDir, 0) != 0) continue;
      const fs::path candidate = it->path() / kDbName;
      if (fs::is_regular_file(candidate, ec)) matches.push_back(candidate);
    }
    std::sort(matches.begin(), matches.end());
    if (!matches.empty()) return matches.front();
  }
  return std::nullopt;
}

// Opens read-only through a URI built by the Serato adapter's helper, without SQLite's own mutex,
// waiting up to kBusyTimeoutMs on a lock. The count query makes SQLite actually read the file, so
// a file that isn't a database fails here as OpenError.
std::unique_ptr<SQLite::Database> open_db(const fs::path& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(
        serato_adapter::readonly_uri(path),
        SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
    db->exec("SELECT count(*) FROM sqlite_master");
    return db;
  } catch (const SQLite::Exception& e) {
    throw OpenError("Could not open " + platform::path_text(path) + " read-only: " + e.what());
  }
}

std::string file_uri_to_path(std::string_view uri) {
  if (uri.substr(0, kFileScheme.size()) != kFileScheme) return platform::percent_decode(uri);
  return files::detail::uri_path(uri);
}

// The index halved picks the pair, and its parity picks the letter, odd giving A. Example: 0 gives
// pair 0 and number (7+0)%12+1 = 8, so "8B"; 2 gives pair 1 and (7+7)%12+1 = 3, so "3B"; 3 gives
// "3A". A negative or absent index gives nothing.
std::optional<std::string> key_signature_index_to_camelot(std::optional<int64_t> k) {
  if (!k || *k < 0) return std::nullopt;
  // Each next pair is a semitone up, which is seven steps round the wheel; C major is 8B.
  constexpr int64_t kWheel = 12;
  constexpr int64_t kStepsPerSemitone = 7;
  const int64_t pair = *k / 2;
  const int64_t number = (kStepsPerSemitone + kStepsPerSemitone * (pair % kWheel)) % kWheel + 1;
  return std::to_string(number) + (*k % 2 == 1 ? "A" : "B");
}

namespace detail {

// A null pointer, a non-positive size or more than kMaxBlobBytes bytes give an empty view.
std::string_view blob_of(const void* data, int size) {
  if (data == nullptr || size <= 0 || static_cast<size_t>(size) > dfmt::kMaxBlobBytes) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

// A one-off genre lookup that prepares its own statement on each call; a genre UUID with no record
// gives nothing.
std::optional<std::string> resolve_genre(SQLite::Database& db,
                                         const std::vector<std::string_view>& strings,
                                         std::optional<std::string_view> data) {
  Lookup genres(db, collection_sql(kGenres).c_str(), true);
  return genre_of(
      [&genres](const std::string& uuid) -> std::optional<std::string> {
        auto* row = genres.find(uuid);
        return row ? genre_name(data_of(row->getColumn(0))) : std::nullopt;
      },
      strings, data);
}

// The file path for one item by its uuid, or nothing when it has no location row.
std::optional<std::string> resolve_file_path(SQLite::Database& db, const std::string& uuid) {
  Lookup locations(db, collection_sql(kLocations).c_str(), true);
  auto* row = locations.find(uuid);
  return row ? location_in(data_of(row->getColumn(0))) : std::nullopt;
}

}  // namespace detail

// Returns library items in rowid order, each needing both title and artist. The side collections
// (key index, genres, locations) are read once into maps by item uuid. Tempo comes row by row from
// the secondary index table, only when that table exists. Streaming titles, when asked for, are
// appended after all library items.
std::vector<DjayTrack> iter_tracks(SQLite::Database& db, bool include_streaming) {
  std::vector<DjayTrack> out;
  try {
    Lookup tempo(db, "SELECT bpm FROM secondaryIndex_mediaItemIndex WHERE rowid = ?",
                 has_table(db, "secondaryIndex_mediaItemIndex"));
    const auto key_numbers = by_key<std::optional<int64_t>>(
        db, kAnalyzed, [](std::string_view d) { return blob::decode_key_signature_index(d); });
    const auto genres = by_key<std::optional<std::string>>(db, kGenres, genre_name);
    const auto locations = by_key<std::optional<std::string>>(db, kLocations, location_in);
    SQLite::Statement q(db,
                        std::string("SELECT rowid, key, data FROM database2 WHERE collection = '") +
                            kMediaItems + "' ORDER BY rowid");
    while (q.executeStep()) {
      const int64_t rowid = q.getColumn(0).getInt64();
      const std::string_view data = data_of(q.getColumn(2));
      const auto strings = blob::extract_strings(data);
      DjayTrack t;
      t.title = blob::value_before(strings, dfmt::kTitle).value_or("");
      t.artist = blob::value_before(strings, dfmt::kArtist).value_or("");
      if (t.title.empty() || t.artist.empty()) continue;
      t.uuid = platform::sqlite::text(q.getColumn(1));
      if (auto* row = tempo.find(rowid))
        t.bpm = trackmodel::plausible_tempo(platform::sqlite::opt_double(row->getColumn(0)));
      t.duration = duration_of(data);
      t.key_signature_index = find_in(key_numbers, t.uuid);
      // The Camelot code is derived from djay's key index rather than read from the blob.
      t.camelot_key = key_signature_index_to_camelot(t.key_signature_index);
      t.genre = genre_of([&genres](const std::string& uuid) { return find_in(genres, uuid); },
                         strings, data);
      t.file_path = find_in(locations, t.uuid);
      out.push_back(std::move(t));
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  // This call sits outside the try, but iter_streaming_tracks rethrows its own SQLite errors the
  // same way.
  if (include_streaming) {
    auto streaming = iter_streaming_tracks(db);
    std::move(streaming.begin(), streaming.end(), std::back_inserter(out));
  }
  return out;
}

// Titles in the title-id collection whose key is no media item key count as streaming. Such tracks
// carry only title, artist, uuid and duration, and are kept only when they have both title and
// artist.
std::vector<DjayTrack> iter_streaming_tracks(SQLite::Database& db) {
  std::vector<DjayTrack> out;
  try {
    // The keys of the media items, read once: a title row with one of them is no stream.
    std::unordered_set<std::string> items;
    {
      SQLite::Statement keys(
          db, std::string("SELECT key FROM database2 WHERE collection = '") + kMediaItems + "'");
      while (keys.executeStep())
        items.insert(platform::sqlite::text(keys.getColumn(0)));
    }
    SQLite::Statement q(db, std::string("SELECT key, data FROM database2 WHERE collection = '") +
                                kTitleIds + "' ORDER BY rowid");
    while (q.executeStep()) {
      std::string key = platform::sqlite::text(q.getColumn(0));
      if (items.count(key)) continue;
      const std::string_view data = data_of(q.getColumn(1));
      const auto strings = blob::extract_strings(data);
      DjayTrack t;
      t.title = blob::value_before(strings, dfmt::kTitle).value_or("");
      t.artist = blob::value_before(strings, dfmt::kArtist).value_or("");
      if (t.title.empty() || t.artist.empty()) continue;
      t.uuid = std::move(key);
      t.duration = duration_of(data);
      t.is_streaming = true;
      out.push_back(std::move(t));
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  return out;
}

// Indexes the tracks by lower-cased artist and title, with a later duplicate replacing an earlier
// one. History rows lacking title, artist, session or start, or matching no track, are dropped.
std::vector<DjayHistoryEntry> history_entries(SQLite::Database& db) {
  std::map<PairKey, DjayTrack> index;
  for (auto& t : iter_tracks(db)) {
    PairKey k = pair_key(t.artist, t.title);
    index.insert_or_assign(std::move(k), std::move(t));
  }
  struct Play {
    HistoryRow row;
    const DjayTrack* track;
  };
  std::vector<Play> plays;
  try {
    SQLite::Statement q(db, std::string("SELECT rowid, data FROM database2 WHERE collection = '") +
                                kHistoryItems + "' ORDER BY rowid");
    while (q.executeStep()) {
      HistoryRow r = history_row(q);
      if (r.title.empty() || r.artist.empty() || !r.session || !r.start) continue;
      const auto it = index.find(pair_key(r.artist, r.title));
      if (it == index.end()) continue;
      // The pointer stays valid because std::map nodes don't move and index outlives plays.
      plays.push_back(Play{std::move(r), &it->second});
    }
  } catch (const SQLite::Exception& e) {
    throw_read_error(db, e);
  }
  // Groups plays by session and orders them by start; the stable sort keeps rowid order for equal
  // starts.
  std::stable_sort(plays.begin(), plays.end(), [](const Play& a, const Play& b) {
    if (*a.row.session != *b.row.session) return *a.row.session < *b.row.session;
    return *a.row.start < *b.row.start;
  });
  std::vector<DjayHistoryEntry> out;
  out.reserve(plays.size());
  for (size_t i = 0; i < plays.size(); ++i) {
    const Play& p = plays[i];
    DjayHistoryEntry e;
    e.track_id = p.track->uuid;
    e.artist = p.row.artist;
    e.title = p.row.title;
    e.match_key = trackmodel::make_match_key(e.artist, e.title);
    // Genre, key and bpm come from the matched track; title and artist come from the history row.
    e.genre = p.track->genre.value_or("");
    e.key = p.track->camelot_key.value_or("");
    e.bpm = p.track->bpm;
    e.session_id = *p.row.session;
    e.start_time = *p.row.start;
    // A play ends where the next play of its session starts, and the last play of a session gets
    // no end. Example: session S with starts 100 and 400 gives the first an end of 400 and the
    // second none.
    if (i + 1 < plays.size() && *plays[i + 1].row.session == *p.row.session)
      e.end_time = *plays[i + 1].row.start;
    out.push_back(std::move(e));
  }
  return out;
}

// An explicit path is checked as given; otherwise discovery runs. No library, or a path that isn't
// a file, throws NotFoundError before anything is opened.
NowPlaying::NowPlaying(const std::optional<fs::path>& db_path) {
  const auto path = db_path ? db_path : discover_db_path();
  if (!path) throw NotFoundError(std::string(kNoLibraryMessage));
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec))
    throw NotFoundError("the djay library isn't there: " + platform::path_text(*path));
  db_ = open_db(*path);
}
NowPlaying::~NowPlaying() = default;

// The history row with the highest rowid, even one with empty fields; SQLite errors become
// OpenError.
std::optional<DjayNowPlayingEntry> NowPlaying::newest() {
  std::optional<HistoryRow> r;
  try {
    SQLite::Statement q(*db_,
                        std::string("SELECT rowid, data FROM database2 WHERE collection = '") +
                            kHistoryItems + "' ORDER BY rowid DESC LIMIT 1");
    if (q.executeStep()) r = history_row(q);
  } catch (const SQLite::Exception& e) {
    throw_read_error(*db_, e);
  }
  if (!r) return std::nullopt;
  return DjayNowPlayingEntry{r->uuid, r->title, r->artist, r->rowid, r->start};
}

// The newest row, but only when it has both title and artist.
std::optional<DjayNowPlayingEntry> NowPlaying::latest() {
  auto entry = newest();
  if (!entry || entry->title.empty() || entry->artist.empty()) return std::nullopt;
  return entry;
}

// The first call only records a baseline and returns nothing. A row counts as new when its rowid
// or start time differs from the baseline. Example: with baseline rowid 7, a poll seeing rowid 8
// with title and artist returns it and moves the baseline to 8, and further polls of rowid 8
// return nothing.
std::optional<DjayNowPlayingEntry> NowPlaying::poll() {
  auto entry = newest();
  std::optional<RowIdentity> identity;
  if (entry) identity = RowIdentity{entry->rowid, entry->start_time};
  if (!started_) {
    // What played before we started is not news; an empty history is a baseline too.
    started_ = true;
    last_ = identity;
    return std::nullopt;
  }
  if (!entry) {
    last_.reset();  // emptied: the next row is a new play, whatever its rowid
    return std::nullopt;
  }
  if (identity == last_) return std::nullopt;
  // A row without a title or an artist is nothing yet, and does not move the baseline.
  if (entry->title.empty() || entry->artist.empty()) return std::nullopt;
  last_ = identity;
  return entry;
}

// Prints how many tracks carry each field, then the first five tracks. Returns 1 when no library
// is found or it can't be opened or read, and 0 otherwise.
int scan(const std::optional<fs::path>& path) {
  const auto db_path = discover_db_path(path);
  if (!db_path) {
    print_line(kNoLibraryMessage);
    return 1;
  }
  print_line("reading " + platform::path_text(*db_path) + " (read-only) ...");
  std::vector<DjayTrack> tracks;
  try {
    auto db = open_db(*db_path);
    tracks = iter_tracks(*db);
  } catch (const OpenError& e) {
    // Also catches read errors, which throw_read_error raises as OpenError.
    print_line(e.what());
    return 1;
  }
  int64_t with_bpm = 0, with_duration = 0, with_camelot = 0, with_key_idx = 0, with_genre = 0,
          with_path = 0;
  for (const auto& t : tracks) {
    with_bpm += t.bpm ? 1 : 0;
    with_duration += t.duration ? 1 : 0;
    with_camelot += t.camelot_key ? 1 : 0;
    with_key_idx += t.key_signature_index ? 1 : 0;
    with_genre += t.genre ? 1 : 0;
    with_path += t.file_path ? 1 : 0;
  }
  print_line(std::to_string(tracks.size()) + " tracks -- " + std::to_string(with_bpm) +
             " with bpm, " + std::to_string(with_duration) + " with duration, " +
             std::to_string(with_camelot) + " with camelot_key, " + std::to_string(with_key_idx) +
             " with djay's own key-signature-index, " + std::to_string(with_genre) +
             " with genre, " + std::to_string(with_path) + " with resolved file path");
  print_line("");
  const auto none = std::string("None");
  for (size_t i = 0; i < tracks.size() && i < 5; ++i) {
    const auto& t = tracks[i];
    print_line("  " + t.artist + " - " + t.title + "  [" + t.genre.value_or(none) +
               "]  bpm=" + (t.bpm ? platform::float_text(*t.bpm) : none) +
               "  duration=" + (t.duration ? platform::format_fixed(*t.duration, 1) + "s" : none) +
               "  key=" + t.camelot_key.value_or(none));
    print_line("    " + t.file_path.value_or(none));
  }
  return 0;
}

}  // namespace tulvex::sources::djay_adapter
