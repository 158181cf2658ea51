// What the demo library holds, made up from a seed: about 3,000 recordings by invented
// artists across nineteen genres, with keys in every spelling Serato users end up with,
// tempos stored as analysers write them (half-time and double-time readings included), copies
// of some recordings on a second drive, crates of every kind a DJ's library grows, and a
// history of past sets with the transitions a DJ keeps and the ones they pull.
//
// Plain records only; demo_library writes them as a Serato database. Pure: the same seed
// gives the same content on every machine. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::demo::demo_content {

inline constexpr uint64_t DEMO_SEED = 20240906;
// The two drives: the computer's own music folder and a USB stick with copies.
inline constexpr int64_t MUSIC_LOCATION = 1;
inline constexpr int64_t USB_LOCATION = 2;

// One row of Serato's asset table.
struct Asset {
  int64_t id = 0;
  std::string artist;
  std::string title;
  std::string album;
  std::string genre;
  std::string label;
  std::string key;  // as the analyser wrote it; empty when never analysed
  std::optional<double> bpm;
  int64_t length_sec = 0;  // 0 when only length_ms was written
  std::optional<int64_t> length_ms;
  int64_t location_id = MUSIC_LOCATION;
  std::string portable_id;
  int64_t file_size = 0;
  int64_t time_added = 0;
  int64_t play_count = 0;  // Serato's own counter: the played rows of the history
};

// A crate, or a folder of crates (no members of its own).
struct Crate {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> parent;
  std::vector<int64_t> assets;
};

struct Session {
  int64_t id = 0;
  std::string name;
  int64_t start = 0;
  int64_t end = 0;
};

// One history row: a track loaded on a deck. The row's track fields are the asset's.
struct Play {
  int64_t session = 0;
  int64_t asset = 0;
  std::string deck;
  int64_t start = 0;
  std::optional<int64_t> end;  // when the deck stopped
  bool played = true;          // false: loaded, never played out
};

struct Content {
  std::vector<Asset> assets;      // by id, from 1
  std::vector<Crate> crates;      // parents before their children
  std::vector<Session> sessions;  // by id, from 1, oldest first
  std::vector<Play> plays;        // session by session, in load order
};

Content generate(uint64_t seed = DEMO_SEED);

namespace detail {
// Spellings of Camelot code `wheel` (1..12), `minor` ring A, in style `style` (see the table
// in the source); every one of them reads back as that code.
std::string spell_key(int wheel, bool minor, int style, int variant);
inline constexpr int KEY_STYLES = 12;
}  // namespace detail

}  // namespace tulvex::demo::demo_content
