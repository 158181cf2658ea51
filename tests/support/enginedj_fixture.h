// Builds Engine DJ databases for tests: an "m.db" or "hm.db" made from a genuine schema dump
// of an Engine DJ release (read in place from the shared test data) or from a small schema
// with a chosen set of the "Track" columns that vary between releases, filled through the
// schema's own tables and triggers. Also points HOME at a temporary folder for one test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tulvex::testing {

// The shared real-world test data: $TULVEX_TESTDATA, else /work/shared/testdata.
std::filesystem::path testdata_dir();
// The schema dumps of every Engine DJ release we have, sorted by file name.
std::vector<std::filesystem::path> engine_schema_dumps();
std::string read_text(const std::filesystem::path& file);

// The "Track" columns that only some releases have.
struct EngineTrackColumns {
  bool bpm_analyzed = true;
  bool streaming_source = true;
  bool uri = true;
};
// A small library schema with the tables Tulvex reads and the chosen "Track" columns.
std::string small_engine_schema(const EngineTrackColumns& columns = {});
// The play-history tables Engine DJ adds to "hm.db" beside the library schema.
std::string engine_history_tables();

class EngineDbFixture {
 public:
  struct TrackRow {
    std::optional<int64_t> id;  // next free id when absent
    std::string artist;
    std::string title;
    std::string genre = "House";
    std::optional<double> bpm = 124;
    std::optional<double> bpm_analyzed;
    std::optional<int64_t> key = 0;
    std::optional<double> length = 300;
    std::optional<std::string> path;
    std::optional<std::string> streaming_source;
    std::optional<std::string> uri;
  };

  // Creates the database at `path` (and its folders) from the schema text.
  EngineDbFixture(const std::filesystem::path& path, const std::string& schema_sql);
  ~EngineDbFixture();

  int64_t add_track(const TrackRow& row);
  int64_t add_playlist(const std::string& title, int64_t parent = 0);
  void add_to_playlist(int64_t list, int64_t track);
  // Needs engine_history_tables() in the schema.
  int64_t add_history_list(const std::string& timezone, const std::string& drive);
  void add_play(int64_t list, int64_t track, double start);
  void exec(const std::string& sql);
  // Closes the connection (the file stays).
  void close();

 private:
  std::unique_ptr<SQLite::Database> db_;
  std::set<std::string> track_columns_;
  std::set<std::string> playlist_columns_;
  std::set<std::string> entity_columns_;
};

// Points HOME at a folder for the lifetime of the object, then restores it.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace tulvex::testing
