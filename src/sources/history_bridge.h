// Serato's play history, read live: one read-only connection per database kept open for
// the whole run, history rows as Entry records, and the NowPlaying poller the watcher asks
// every two seconds whether a new track was loaded.
//
// The connection cache is shared by every thread (the one building the library reads all
// entries, the watcher polls); its lock is held while a connection is looked up, proven or
// opened, never while it is queried (SQLite serialises calls on one connection).
// A NowPlaying belongs to the thread that polls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trackmodel/bridge_common.h"

namespace tulvex::sources::history_bridge {

namespace fs = std::filesystem;

inline constexpr int64_t MIN_REAL_PLAY_SEC = 45;
inline constexpr double MAX_TRANSITION_GAP_SEC = 900;

// One row of Serato's history.
struct Entry {
  int64_t id = 0;
  std::string portable_id;
  std::string artist;
  std::string title;
  std::string genre;
  std::string key;  // Camelot code or empty
  std::optional<double> bpm;
  int64_t session_id = -1;
  std::string deck;
  int64_t start_time = 0;
  std::optional<int64_t> end_time;
  bool played = false;
  std::string device;
  int64_t length_sec = 0;
  std::string track_id;
  std::string match_key;
  std::string key_raw;
  std::optional<double> bpm_raw;
  std::optional<double> bpm_alt;

  int64_t duration() const;
  bool was_real() const { return played && duration() >= MIN_REAL_PLAY_SEC; }
  std::string display() const { return trackmodel::display_of(artist, title); }
  const std::string& camelot() const { return key; }
  // Still on air: no end time yet and not past its length (or 20 minutes) plus the grace.
  bool is_live(double now, double grace = 20) const;
  bool is_live() const;
};

struct Transition {
  Entry frm;
  Entry to;
  int64_t gap = 0;
};

// The history entry learning reads, and the now-playing entry the watcher reads.
trackmodel::HistoryEntry to_history_entry(const Entry& e);
trackmodel::NowPlayingEntry to_now_playing(const Entry& e);

// This computer's Serato database: the one set with set_default_db, else the located
// master.sqlite, else "master.sqlite" (located once). Safe from any thread.
fs::path default_db();
// Makes `path` this computer's Serato database for the rest of the process (demo mode: the
// demo library stands in for Serato's own, so its history is what learning reads); absent
// goes back to the located one. Call it before the service starts.
void set_default_db(std::optional<fs::path> path);

// Newest modification time of the database and its -wal and -shm files; 0 when none exists.
double freshness(const fs::path& path);

class Connection;
// The cached read-only connection for a database (opened, or replaced when it stopped
// working). Throws serato_adapter::NotFoundError or OpenError.
std::shared_ptr<Connection> open_resilient(const std::optional<fs::path>& path = std::nullopt,
                                           bool verbose = false);
// Closes every cached connection.
void close_all();

std::vector<Entry> recent(const std::optional<fs::path>& db = std::nullopt, int64_t limit = 20);
std::optional<Entry> entry_by_id(int64_t entry_id,
                                 const std::optional<fs::path>& db = std::nullopt);
// Every entry, by session, start time and id: what learning reads for Serato.
std::vector<Entry> all_entries(const std::optional<fs::path>& db = std::nullopt);

struct SessionSummary {
  int64_t id = 0;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::string name;
  int64_t entries = 0;
  int64_t played = 0;
};
std::vector<SessionSummary> sessions(const std::optional<fs::path>& db = std::nullopt);

std::vector<Transition> transitions(const std::optional<fs::path>& db = std::nullopt,
                                    bool real_only = true, bool collapse_repeats = true);

// Reports each newly loaded track once. The track already loaded when polling starts is
// never reported; nothing is queried while the database and its log are unchanged.
class NowPlaying {
 public:
  // How long after a change of the files the history is still read on every poll.
  static constexpr double kStampSettleS = 2.0;
  explicit NowPlaying(std::optional<fs::path> db = std::nullopt);
  std::optional<Entry> latest();
  // The entry read again (Serato fills the end time in later), or itself when gone.
  Entry fresh(const Entry& entry);
  bool ended(const Entry& entry);
  std::optional<Entry> poll();

 private:
  fs::path db_;
  double last_stamp_ = 0.0;
  int64_t last_id_ = 0;
  bool primed_ = false;
};

// The history check command: recent sessions, recent entries, transitions. Returns the
// exit status.
int history_check(const std::optional<fs::path>& db = std::nullopt);

}  // namespace tulvex::sources::history_bridge
