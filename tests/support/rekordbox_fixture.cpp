/*
 * Builds an unencrypted SQLite database with a reduced rekordbox schema, fills it through one open
 * connection, then encrypts it or rewrites an encrypted copy from it. Artist, genre and key names
 * become rows on first use and are cached by table and name. One counter, next_row_, supplies
 * those ids, the playlist sequence numbers and the entry ids. Tests add rows first, then call
 * encrypt_to or rewrite.
 */
#include "support/rekordbox_fixture.h"
#include "support/portable.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>
#include <stdexcept>

#include "sources/rekordbox_adapter.h"
#include "support/sqlcipher_writer.h"

namespace tulvex::testing {

namespace {

// The tables and columns rekordbox 6/7 has, cut to what a reader touches.
constexpr const char* kSchema = R"(
CREATE TABLE djmdContent ("ID" VARCHAR(255), "FolderPath" VARCHAR(255), "Title" VARCHAR(255),
  "ArtistID" VARCHAR(255), "GenreID" VARCHAR(255), "KeyID" VARCHAR(255), "BPM" INTEGER,
  "Length" INTEGER, "DJPlayCount" INTEGER, "ExtInfo" TEXT, "rb_local_deleted" TINYINT(1) DEFAULT 0,
  "created_at" DATETIME NOT NULL, "updated_at" DATETIME NOT NULL, PRIMARY KEY("ID"));
CREATE TABLE djmdArtist ("ID" VARCHAR(255), "Name" VARCHAR(255), PRIMARY KEY("ID"));
CREATE TABLE djmdGenre ("ID" VARCHAR(255), "Name" VARCHAR(255), PRIMARY KEY("ID"));
CREATE TABLE djmdKey ("ID" VARCHAR(255), "ScaleName" VARCHAR(255), "Seq" INTEGER, PRIMARY KEY("ID"));
CREATE TABLE djmdPlaylist ("ID" VARCHAR(255), "Seq" INTEGER, "Name" VARCHAR(255),
  "Attribute" INTEGER, "ParentID" VARCHAR(255), "SmartList" TEXT,
  "rb_local_deleted" TINYINT(1) DEFAULT 0, PRIMARY KEY("ID"));
CREATE TABLE djmdSongPlaylist ("ID" VARCHAR(255), "PlaylistID" VARCHAR(255),
  "ContentID" VARCHAR(255), "TrackNo" INTEGER, "rb_local_deleted" TINYINT(1) DEFAULT 0,
  PRIMARY KEY("ID"));
CREATE TABLE djmdHistory ("ID" VARCHAR(255), "Name" VARCHAR(255), "DateCreated" VARCHAR(255),
  PRIMARY KEY("ID"));
CREATE TABLE djmdSongHistory ("ID" VARCHAR(255), "HistoryID" VARCHAR(255),
  "ContentID" VARCHAR(255), "TrackNo" INTEGER, "rb_local_deleted" TINYINT(1) DEFAULT 0,
  "created_at" DATETIME NOT NULL, "updated_at" DATETIME NOT NULL, PRIMARY KEY("ID"));
CREATE INDEX djmd_song_playlist__playlist_i_d ON djmdSongPlaylist ("PlaylistID");
)";

// Used for both created_at and updated_at of tracks, which the schema declares NOT NULL.
constexpr const char* kCreated = "2024-01-01 00:00:00.000 +00:00";

}  // namespace

// The result is formatted like kCreated, with zero milliseconds and a +00:00 zone: 0 gives
// 22:00:00.000 on that day and 3600 gives 23:00:00.000.
std::string rekordbox_time(int64_t seconds_after) {
  // 2024-03-01 22:00:00 UTC
  const std::time_t t = static_cast<std::time_t>(1709330400 + seconds_after);
  const std::tm tm = utc_time(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000 +00:00", &tm);
  return buf;
}

RekordboxFixture::RekordboxFixture(std::filesystem::path plain_path, bool write_ahead_log)
    : plain_(std::move(plain_path)) {
  // Refuses an existing path, so a fixture never writes into a database left behind earlier.
  if (std::filesystem::exists(plain_)) throw std::runtime_error("fixture file exists already");
  make_plain_database(plain_, kSchema,
                      write_ahead_log ? JournalMode::kWal : JournalMode::kRollback);
  // The file is reopened after it is created, and db_ is the connection that every add_ method
  // writes through.
  db_ = std::make_unique<SQLite::Database>(open_plain(plain_));
}

RekordboxFixture::~RekordboxFixture() = default;

std::string RekordboxFixture::id_of(const std::string& table, const std::string& name) {
  // An empty name maps to an empty id, which add_track leaves unbound.
  if (name.empty()) return {};
  // The cache key joins table and name with a tab, so the same name in two tables gets two rows.
  const std::string key = table + "\t" + name;
  if (auto it = names_.find(key); it != names_.end()) return it->second;
  // The counter is shared with the other add_ methods, so an id is 1000 plus however many numbers
  // any of them has taken before.
  const std::string id = std::to_string(1000 + next_row_++);
  // Keys keep their name in ScaleName, while artists and genres use Name.
  const char* column = table == "djmdKey" ? "ScaleName" : "Name";
  SQLite::Statement q(*db_, "INSERT INTO " + table + " (ID, " + column + ") VALUES (?, ?)");
  q.bind(1, id);
  q.bind(2, name);
  q.exec();
  names_[key] = id;
  return id;
}

void RekordboxFixture::add_track(const RekordboxRow& r) {
  const std::string artist = id_of("djmdArtist", r.artist);
  const std::string genre = id_of("djmdGenre", r.genre);
  const std::string key = id_of("djmdKey", r.key);
  SQLite::Statement q(*db_,
                      "INSERT INTO djmdContent (ID, FolderPath, Title, ArtistID, GenreID, KeyID, "
                      "BPM, Length, DJPlayCount, ExtInfo, rb_local_deleted, created_at, "
                      "updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  q.bind(1, r.id);
  q.bind(2, r.path);
  q.bind(3, r.title);
  // Unbound parameters are NULL in SQLite, so missing lookups, BPM and length leave those columns
  // NULL.
  if (!artist.empty()) q.bind(4, artist);
  if (!genre.empty()) q.bind(5, genre);
  if (!key.empty()) q.bind(6, key);
  if (r.bpm) q.bind(7, *r.bpm);
  if (r.length) q.bind(8, *r.length);
  q.bind(9, r.dj_play_count);
  // An empty ExtInfo is stored as the text "null", not as SQL NULL.
  q.bind(10, r.ext_info.empty() ? std::string("null") : r.ext_info);
  q.bind(11, r.deleted ? 1 : 0);
  q.bind(12, kCreated);
  q.bind(13, kCreated);
  q.exec();
}

void RekordboxFixture::add_playlist(const std::string& id, const std::string& name,
                                    const std::string& parent, int attribute) {
  SQLite::Statement q(*db_,
                      "INSERT INTO djmdPlaylist (ID, Seq, Name, Attribute, ParentID) "
                      "VALUES (?, ?, ?, ?, ?)");
  q.bind(1, id);
  // Seq takes the shared counter, so playlists sort in the order they were added.
  q.bind(2, next_row_++);
  q.bind(3, name);
  q.bind(4, attribute);
  q.bind(5, parent);
  q.exec();
}

void RekordboxFixture::add_to_playlist(const std::string& playlist_id,
                                       const std::string& content_id, int64_t track_no) {
  SQLite::Statement q(*db_,
                      "INSERT INTO djmdSongPlaylist (ID, PlaylistID, ContentID, TrackNo) "
                      "VALUES (?, ?, ?, ?)");
  q.bind(1, std::to_string(next_row_++));
  q.bind(2, playlist_id);
  q.bind(3, content_id);
  q.bind(4, track_no);
  q.exec();
}

void RekordboxFixture::add_history(const std::string& history_id, const std::string& content_id,
                                   const std::string& created_at) {
  SQLite::Statement q(*db_,
                      "INSERT INTO djmdSongHistory (ID, HistoryID, ContentID, TrackNo, "
                      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
  q.bind(1, std::to_string(next_row_++));
  q.bind(2, history_id);
  q.bind(3, content_id);
  // TrackNo gets the counter after the increment above, so it is one more than the number used for
  // the ID.
  q.bind(4, next_row_);
  q.bind(5, created_at);
  q.bind(6, created_at);
  q.exec();
}

void RekordboxFixture::exec(const std::string& sql) {
  db_->exec(sql);
}

void RekordboxFixture::encrypt_to(const std::filesystem::path& out, const std::string& passphrase) {
  // An empty passphrase selects the adapter's default key.
  encrypt_file(
      plain_, out,
      passphrase.empty() ? std::string(sources::rekordbox_adapter::kDefaultDbKey) : passphrase);
}

void RekordboxFixture::rewrite(const std::filesystem::path& encrypted,
                               const std::string& passphrase) {
  // An empty passphrase falls back to the same default key as encrypt_to.
  rewrite_in_place(
      plain_, encrypted,
      passphrase.empty() ? std::string(sources::rekordbox_adapter::kDefaultDbKey) : passphrase);
}

}  // namespace tulvex::testing
