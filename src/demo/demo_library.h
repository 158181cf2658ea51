// The demo library: a Serato-format "master.sqlite" that Tulvex makes for itself in the
// "demo" folder of the data folder (~/.tulvex/demo), so that Tulvex can be seen working on a
// machine without DJ software. It holds the invented library of demo_content: tracks on two
// drives whose Serato databases sit beside it (so both count as attached), crates, and the
// history of past sets that learning reads.
//
// The database is made once and reused; it is built under a temporary name and renamed into
// place, so a half-written one is never picked up. It carries a small table of its own
// ("tulvex_demo") saying which version of the demo it is and which sessions were built; the
// readers never look at it.
//
// Call these from one thread at a time (the thread that starts the service, or a test).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tulvex::demo::demo_library {

namespace fs = std::filesystem;

// The demo's folder: "demo" in the data folder.
fs::path demo_folder();

struct Figures {
  int64_t assets = 0;
  int64_t crates = 0;  // with members (folders of crates not counted)
  int64_t sessions = 0;
  int64_t history_rows = 0;
};

// Writes the whole demo database at `path` (which must not exist), with its drives'
// databases under `folder`/"drives". Throws what SQLite throws.
Figures build(const fs::path& path, const fs::path& folder);

struct Ready {
  fs::path db;         // `folder`/"master.sqlite"
  bool built = false;  // false: an earlier one was reused
  double seconds = 0;  // how long building took
  Figures figures;     // of the build (zero when reused)
};
// The demo database in `folder`, built first when there is none, or when the one there is
// from another version of the demo or another folder. Prints a line when it builds.
Ready ensure(const fs::path& folder = demo_folder());

// Removes the sets the simulated DJ played into the database on earlier runs, so that every
// demo run learns from the same past; answers how many history rows went.
int64_t clear_simulated_sets(const fs::path& db);

// Writes history into a demo database the way Serato does: a session when the software
// starts, a row when a track is loaded on a deck (the track's fields copied from its asset
// row as they are at that moment), the end time once the deck stops. Uses the connection it
// is given, on that connection's thread.
class HistoryWriter {
 public:
  explicit HistoryWriter(SQLite::Database& db);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  int64_t begin_session(const std::string& name, int64_t start,
                        std::optional<int64_t> end = std::nullopt);
  void end_session(int64_t session, int64_t end);
  // Answers the new row's id.
  int64_t load(int64_t session, int64_t asset, const std::string& deck, int64_t start,
               std::optional<int64_t> end = std::nullopt, bool played = true);
  void stop(int64_t row, int64_t end);

 private:
  SQLite::Database& db_;
  std::unique_ptr<SQLite::Statement> load_;
};

// Points this process at the demo, before the service starts: makes sure the library is
// there (ensure), clears the simulated sets of earlier runs, makes the demo database this
// computer's Serato database (its history is what learning reads), keeps what the demo learns
// in the demo folder's own learning store ("tulvex.db" there, so the DJ's own offers,
// verdicts and learned models stay untouched), boots into the Serato kind, and shortens the
// settle time to suit the simulated DJ's pace (DEMO_TRACK_SECONDS).
Ready enter_demo_mode(const fs::path& folder = demo_folder());
// Points Serato's database and the learning store back at their usual places (tests).
void leave_demo_mode();

// The id of the last session that was part of the build: later ones are simulated sets.
std::optional<int64_t> last_built_session(const fs::path& db);

}  // namespace tulvex::demo::demo_library
