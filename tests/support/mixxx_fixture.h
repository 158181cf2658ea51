// Builds Mixxx libraries for tests: a "mixxxdb.sqlite" with the tables Mixxx 2.3 creates for
// its tracks, their files, crates, playlists and set logs (their schema as Mixxx writes it),
// filled row by row the way Mixxx fills them. The connection stays open, so rows added later
// appear in the file while a reader has it open, as when Mixxx logs a play.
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

struct MixxxTrackRow {
  std::string artist;
  std::string title;
  std::string genre = "House";
  double bpm = 124;        // 0 is "not analysed"
  std::string key = "Am";  // as Mixxx's key notation writes it
  int64_t key_id = 22;     // ChromaticKey
  double duration = 300;   // seconds
  std::string path;        // the file; empty for none
  std::string added = "2026-12-01T20:00:00.000Z";
  bool deleted = false;    // removed from the library
  bool file_gone = false;  // Mixxx found the file missing
};

class MixxxFixture {
 public:
  // Creates the file with Mixxx's tables; with kOpen, opens one made before.
  enum Mode { kCreate, kOpen };
  explicit MixxxFixture(const std::filesystem::path& path, Mode mode = kCreate);
  ~MixxxFixture();

  // Adds a track (and its location when it has a path); answers its library id.
  int64_t add_track(const MixxxTrackRow& row);
  // A crate with the given members.
  int64_t add_crate(const std::string& name, const std::vector<int64_t>& tracks);
  // A playlist: hidden 0 a DJ's playlist, 1 Auto DJ, 2 a set log.
  int64_t add_playlist(const std::string& name, int hidden,
                       const std::vector<int64_t>& tracks = {});
  // Appends a play to a set log as Mixxx does ("YYYY-MM-DD HH:MM:SS" in UTC); answers its row id.
  int64_t log_play(int64_t set_log, int64_t track, double time);
  // Runs SQL of the test's own (damage, older schemas).
  void exec(const std::string& sql);

  std::filesystem::path path;
  std::unique_ptr<SQLite::Database> db;
};

}  // namespace tulvex::testing
