/*
 * Creates or opens an SQLite file laid out by kSchema and inserts rows the way a library of that
 * schema is filled. MixxxFixture keeps one connection open in db for its whole life. add_track()
 * writes a track_locations row when the track has a file, then the library row. add_crate() and
 * add_playlist() write their parent row and then the member rows, and add_playlist() hands its
 * tracks to log_play(), which stamps each one through utc_text().
 */
#include "support/mixxx_fixture.h"
#include "support/portable.h"

#include "platform/text_path.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>

namespace tulvex::testing {

namespace {

// The tables as Mixxx 2.3 (schema version 32) leaves them.
constexpr const char* kSchema = R"(
CREATE TABLE library (
        id INTEGER primary key AUTOINCREMENT,
        artist varchar(64),
        title varchar(64),
        album varchar(64),
        year varchar(16),
        genre varchar(64),
        tracknumber varchar(3),
        location integer REFERENCES track_locations(location),
        comment varchar(256),
        url varchar(256),
        duration float,
        bitrate integer,
        samplerate integer,
        cuepoint integer,
        bpm float,
        wavesummaryhex blob,
        channels integer,
        datetime_added DEFAULT CURRENT_TIMESTAMP,
        mixxx_deleted integer,
        played integer,
        header_parsed integer DEFAULT 0, filetype varchar(8) DEFAULT "?", replaygain float DEFAULT 0, timesplayed integer DEFAULT 0, rating integer DEFAULT 0, key varchar(8) DEFAULT "", beats BLOB, beats_version TEXT, composer varchar(64) DEFAULT "", bpm_lock INTEGER DEFAULT 0, beats_sub_version TEXT DEFAULT '', keys BLOB, keys_version TEXT, keys_sub_version TEXT, key_id INTEGER DEFAULT 0, grouping TEXT DEFAULT "", album_artist TEXT DEFAULT "", coverart_source INTEGER DEFAULT 0, coverart_type INTEGER DEFAULT 0, coverart_location TEXT DEFAULT "", coverart_hash INTEGER DEFAULT 0, replaygain_peak REAL DEFAULT -1.0, tracktotal TEXT DEFAULT '//', color INTEGER);
CREATE TABLE track_locations (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        location varchar(512) UNIQUE,
        filename varchar(512),
        directory varchar(512),
        filesize INTEGER,
        fs_deleted INTEGER,
        needs_verification INTEGER);
CREATE TABLE crates (
        id integer PRIMARY KEY AUTOINCREMENT,
        name varchar(48) UNIQUE NOT NULL,
        count integer DEFAULT 0,
        show integer DEFAULT 1, locked integer DEFAULT 0, autodj_source integer DEFAULT 0);
CREATE TABLE crate_tracks (
        crate_id integer NOT NULL REFERENCES crates(id),
        track_id integer NOT NULL REFERENCES "library_old"(id),
        UNIQUE (crate_id, track_id));
CREATE TABLE Playlists (
        id INTEGER primary key,
        name varchar(48),
        position INTEGER,
        hidden INTEGER DEFAULT 0 NOT NULL,
        date_created datetime,
        date_modified datetime, locked integer DEFAULT 0);
CREATE TABLE PlaylistTracks (
        id INTEGER primary key,
        playlist_id INTEGER REFERENCES Playlists(id),
        track_id INTEGER REFERENCES "library_old"(id),
        position INTEGER, pl_datetime_added);
)";

// The cast drops the fraction, so 12.7 and 12.0 print the same second.
std::string utc_text(double t) {
  const std::time_t s = static_cast<std::time_t>(t);
  const std::tm tm = utc_time(s);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

MixxxFixture::MixxxFixture(const std::filesystem::path& p, Mode mode) : path(p) {
  // The parent directory may not exist yet, and SQLite does not create it.
  std::filesystem::create_directories(path.parent_path());
  db = std::make_unique<SQLite::Database>(platform::path_text(path),
                                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // A reader of Tulvex's may hold the file for a moment while the test writes, as with Mixxx
  // itself: the write waits for it instead of failing "database is locked".
  db->setBusyTimeout(10000);
  // On a file that already has these tables, kCreate makes exec throw, because the statements lack
  // IF NOT EXISTS; kOpen leaves the schema as found.
  if (mode == kCreate) db->exec(kSchema);
}

MixxxFixture::~MixxxFixture() = default;

int64_t MixxxFixture::add_track(const MixxxTrackRow& row) {
  std::optional<int64_t> location;
  // A track without a path gets no location row; parameter 8 below then stays unbound, which
  // SQLite reads as NULL.
  if (!row.path.empty()) {
    // filesize is always 1000 and needs_verification is always 0; only fs_deleted follows the row.
    SQLite::Statement q(*db,
                        "INSERT INTO track_locations (location, filename, directory, filesize, "
                        "fs_deleted, needs_verification) VALUES (?, ?, ?, 1000, ?, 0)");
    const std::filesystem::path file(row.path);
    q.bind(1, row.path);
    q.bind(2, file.filename().string());
    q.bind(3, file.parent_path().string());
    q.bind(4, row.file_gone ? 1 : 0);
    q.exec();
    // Read right after the insert, before any other insert on db changes it.
    location = db->getLastInsertRowid();
  }
  SQLite::Statement q(*db,
                      "INSERT INTO library (artist, title, genre, bpm, key, key_id, duration, "
                      "location, datetime_added, mixxx_deleted, timesplayed) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)");
  q.bind(1, row.artist);
  q.bind(2, row.title);
  q.bind(3, row.genre);
  q.bind(4, row.bpm);
  q.bind(5, row.key);
  q.bind(6, row.key_id);
  q.bind(7, row.duration);
  if (location) q.bind(8, *location);
  q.bind(9, row.added);
  q.bind(10, row.deleted ? 1 : 0);
  q.exec();
  // This is the library id, which add_crate() and add_playlist() take as track ids.
  return db->getLastInsertRowid();
}

int64_t MixxxFixture::add_crate(const std::string& name, const std::vector<int64_t>& tracks) {
  // crates.name is UNIQUE NOT NULL, so a repeated name makes exec throw. The count column stays at
  // its default of 0.
  SQLite::Statement q(*db, "INSERT INTO crates (name) VALUES (?)");
  q.bind(1, name);
  q.exec();
  const int64_t id = db->getLastInsertRowid();
  // A track listed twice breaks UNIQUE (crate_id, track_id) and throws, after the crate and the
  // earlier members are already written.
  for (int64_t t : tracks) {
    SQLite::Statement m(*db, "INSERT INTO crate_tracks (crate_id, track_id) VALUES (?, ?)");
    m.bind(1, id);
    m.bind(2, t);
    m.exec();
  }
  return id;
}

int64_t MixxxFixture::add_playlist(const std::string& name, int hidden,
                                   const std::vector<int64_t>& tracks) {
  // position is one more than the number of playlists at insert time: the third playlist added
  // gets 3.
  SQLite::Statement q(*db,
                      "INSERT INTO Playlists (name, position, hidden, date_created, "
                      "date_modified) VALUES (?, (SELECT count(*) + 1 FROM Playlists), ?, "
                      "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  q.bind(1, name);
  q.bind(2, hidden);
  q.exec();
  const int64_t id = db->getLastInsertRowid();
  double t = 1764619200;  // 2025-12-01 20:00:00 UTC
  // Plays fall 240 seconds apart, the first 240 seconds after the start value: three tracks log at
  // start+240, start+480 and start+720.
  for (int64_t track : tracks)
    log_play(id, track, t += 240);
  return id;
}

int64_t MixxxFixture::log_play(int64_t set_log, int64_t track, double time) {
  // position counts only this playlist's rows, which is why set_log is bound twice (parameters 1
  // and 3). A fourth play in one log gets 4, whatever other logs hold.
  SQLite::Statement q(*db,
                      "INSERT INTO PlaylistTracks (playlist_id, track_id, position, "
                      "pl_datetime_added) VALUES (?, ?, (SELECT count(*) + 1 FROM PlaylistTracks "
                      "WHERE playlist_id = ?), ?)");
  q.bind(1, set_log);
  q.bind(2, track);
  q.bind(3, set_log);
  q.bind(4, utc_text(time));
  q.exec();
  return db->getLastInsertRowid();
}

void MixxxFixture::exec(const std::string& sql) {
  // Runs any number of statements; a failure throws like the other writes.
  db->exec(sql);
}

}  // namespace tulvex::testing
