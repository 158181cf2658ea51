// Builds rekordbox libraries for tests: a plain SQLite database with rekordbox's table and
// column names (the columns Tulvex reads, and the local-deletion marks), laid out with the 80
// spare bytes per page that encryption needs, then encrypted into a "master.db" the way
// rekordbox writes it. Rows added later are written into the encrypted file in place, as
// rekordbox updates its library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace SQLite {
class Database;
}

namespace tulvex::testing {

struct RekordboxRow {
  std::string id;
  std::string title;
  std::string artist;
  std::string genre;
  std::string key;                   // rekordbox's key name ("Am", "8A", ...)
  std::optional<int64_t> bpm;        // hundredths
  std::optional<int64_t> length = 300;
  std::string path = "/music/track.mp3";
  std::string ext_info;
  int64_t dj_play_count = 0;
  bool deleted = false;
};

class RekordboxFixture {
 public:
  // The plain database is made at `plain_path` (which must not exist yet), with a rollback
  // journal or, as rekordbox keeps its library, a write-ahead log.
  explicit RekordboxFixture(std::filesystem::path plain_path, bool write_ahead_log = false);
  ~RekordboxFixture();

  void add_track(const RekordboxRow& row);
  // A playlist ("Attribute" 0), folder (1) or SmartList (4) under `parent` ("root" at the top).
  void add_playlist(const std::string& id, const std::string& name,
                    const std::string& parent = "root", int attribute = 0);
  void add_to_playlist(const std::string& playlist_id, const std::string& content_id,
                       int64_t track_no);
  // One history row; `created_at` as rekordbox writes it ("2024-03-01 22:15:07.123 +00:00").
  void add_history(const std::string& history_id, const std::string& content_id,
                   const std::string& created_at);
  // Runs any SQL on the plain database.
  void exec(const std::string& sql);

  // Encrypts the plain database into `out` with the passphrase (rekordbox's by default).
  void encrypt_to(const std::filesystem::path& out,
                  const std::string& passphrase = std::string());
  // Writes the plain database's current pages into the encrypted file, in place.
  void rewrite(const std::filesystem::path& encrypted,
               const std::string& passphrase = std::string());

  const std::filesystem::path& plain_path() const { return plain_; }

 private:
  std::string id_of(const std::string& table, const std::string& name);

  std::filesystem::path plain_;
  std::unique_ptr<SQLite::Database> db_;
  std::map<std::string, std::string> names_;  // "table\tname" -> id
  int64_t next_row_ = 1;
};

// "2024-03-01 22:00:00.000 +00:00" plus the given seconds.
std::string rekordbox_time(int64_t seconds_after);

}  // namespace tulvex::testing
