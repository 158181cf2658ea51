// Builds a Serato "master.sqlite" for tests, with the tables and columns Tulvex reads:
// assets on several locations, spaces, crates in folders (either membership layout) and
// history sessions. The fixture keeps a read-write connection open, as Serato does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tulvex::testing {

class SeratoFixture {
 public:
  struct Options {
    bool location_container_layout = false;  // crates through "location_container"
    bool list_order = true;                  // "container_asset" has "list_order"
    bool wal = false;                        // write-ahead log, as a running Serato has
    std::vector<std::string> omit_history_columns;
  };
  struct Asset {
    std::string artist;
    std::string title;
    std::optional<double> bpm = 124.0;
    std::string key = "8A";
    std::string genre = "House";
    std::optional<int64_t> length_sec = 300;
    std::optional<int64_t> length_ms;
    int64_t location_id = 1;
    std::string portable_id;
    std::optional<int64_t> file_size = 8000000;
    int64_t play_count = 0;
    std::vector<int64_t> spaces;
    std::string type = "audio";
    int is_missing = 0;
    std::string album;
    std::string label;
  };
  struct Play {
    int64_t session = 1;
    std::string artist;
    std::string title;
    double start = 0;
    std::optional<double> end;
    bool played = true;
    std::string deck = "1";
    std::optional<double> bpm = 124.0;
    std::string key = "8A";
    std::string genre = "House";
    std::optional<int64_t> length_sec = 300;
    std::string app_version = "3.1.0";
  };

  explicit SeratoFixture(std::filesystem::path path);
  SeratoFixture(std::filesystem::path path, Options options);
  ~SeratoFixture();

  const std::filesystem::path& path() const { return path_; }
  SQLite::Database& db() { return *db_; }

  void location(int64_t id, std::optional<std::string> database_uri, int show = 1);
  void space(int64_t id, const std::string& name);
  int64_t asset(const Asset& a);
  int64_t container(const std::string& name, std::optional<int64_t> parent = std::nullopt,
                    std::optional<int64_t> type = 1,
                    std::optional<int64_t> space_id = std::nullopt);
  void member(int64_t container, int64_t asset, std::optional<int64_t> list_order = std::nullopt);
  int64_t session(const std::string& name, double start, std::optional<double> end);
  int64_t play(const Play& p);
  // Ends a history row: Serato writes the end time once the deck stops.
  void end_play(int64_t entry, double end);
  // Closes the fixture's connection (checkpointing the log).
  void close();
  // Opens the closed database again (the file is back in place).
  void reopen();

 private:
  std::filesystem::path path_;
  Options options_;
  std::unique_ptr<SQLite::Database> db_;
  int64_t next_asset_ = 1;
};

}  // namespace tulvex::testing
