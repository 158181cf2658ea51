// Reads rekordbox's "export.pdb", the database on USB sticks and SD cards that rekordbox
// prepares for Pioneer players: tracks, artists, albums, genres, keys, playlists and play
// histories as plain records. The caller loads the file whole; a PDB owns a copy of its bytes
// and reads its tables anew on every call, so callers take each table once per file. Nothing
// here caches, opens files (except probe and scan_json) or matches ids to other libraries.
//
// Every byte is treated as hostile: fields are read through one bounds-checked reader, a
// broken page chain (a loop, a page past the end, a page of another table) ends that table
// quietly, a numeric field beyond its page or the data fails that operation with FormatError
// naming the field, and all text comes back as valid UTF-8 (bad bytes become U+FFFD). What
// an operation makes is bounded by the file's size: a page yields no more rows than its
// bytes can hold (a larger row count is cut to that), a row offset the page's index names
// again is skipped, and the text an operation decodes is capped by text_budget.
//
// Threads: pure. A PDB is immutable after construction; any thread may call any member, also
// several threads on the same PDB at once. probe and scan_json print with platform::print_line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tulvex::sources::rekordbox_pdb {

// "not an export.pdb (page size {page_len})" for a page size rekordbox never writes; a field
// beyond its page or the data names the field and where it lies; an operation whose rows
// decode to more text than text_budget allows names the operation.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The UTF-8 text one operation (tracks(), artists(), ...) may decode from a file of
// `data_size` bytes. rekordbox writes each string once, and a string's UTF-8 is at most three
// times its bytes (a byte above 0x7F becomes U+FFFD), so real exports never come near it.
inline constexpr size_t kTextPerDataByte = 4;
inline constexpr size_t kTextAllowance = size_t{64} << 10;
constexpr size_t text_budget(size_t data_size) {
  return kTextPerDataByte * data_size + kTextAllowance;
}

enum TableType : uint32_t {
  T_TRACKS = 0,
  T_GENRES = 1,
  T_ARTISTS = 2,
  T_ALBUMS = 3,
  T_LABELS = 4,
  T_KEYS = 5,
  T_COLORS = 6,
  T_PLAYLIST_TREE = 7,
  T_PLAYLIST_ENTRIES = 8,
  T_HISTORY_PLAYLISTS = 11,
  T_HISTORY_ENTRIES = 12,
};

struct PdbTrack {
  int64_t id = 0;
  std::string title;
  int64_t artist_id = 0, album_id = 0, genre_id = 0, key_id = 0;
  std::optional<double> bpm;          // absent when the stored tempo is 0
  std::optional<int64_t> duration_s;  // absent when 0
  std::string file_path;              // on the medium: "/Contents/Artist/Album/Title.mp3"
  int64_t play_count = 0;
  std::string date_added;  // as stored: "2018-05-25"
};

struct PdbPlaylist {
  int64_t id = 0;
  int64_t parent_id = 0;  // 0 at the top of the tree
  std::string name;
  bool is_folder = false;
  int64_t sort_order = 0;
  std::vector<int64_t> track_ids;  // in entry order
};

// A row at data[page_start + row_pos].
struct RowRef {
  size_t page_start;
  size_t row_pos;
};

class PDB {
 public:
  // Throws FormatError for a page size rekordbox never writes, or a header that lies beyond
  // the data or its page.
  explicit PDB(std::string data);

  uint32_t page_len() const { return page_len_; }
  // Every existing row of the table: in page-chain order, then group order, then row order.
  std::vector<RowRef> rows(uint32_t type) const;
  // Id to name; a later row with the same id replaces an earlier one. An id missing from a
  // map has no name.
  std::map<int64_t, std::string> genres() const;
  std::map<int64_t, std::string> keys() const;  // names as stored ("Am", "8A", ...)
  std::map<int64_t, std::string> artists() const;
  std::map<int64_t, std::string> albums() const;
  std::vector<PdbTrack> tracks() const;  // in row order
  // In row order of the tree, folders included; track ids sorted by entry index.
  std::vector<PdbPlaylist> playlists() const;
  // (name, track ids in entry order) for every history playlist that has entries, ordered by
  // history playlist id; one without a row of its own is named by its id in decimal.
  std::vector<std::pair<std::string, std::vector<int64_t>>> history() const;
  const std::string& data() const { return data_; }

 private:
  struct Pointer {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  // Starts of the pages of a table's chain.
  std::vector<size_t> pages(uint32_t type) const;
  template <typename Fn>
  void for_each_row(uint32_t type, Fn&& fn) const;
  // `what` names the operation in a FormatError.
  std::map<int64_t, std::string> named(uint32_t type, size_t name_at, const char* what) const;

  std::string data_;
  uint32_t page_len_ = 0;
  std::map<uint32_t, Pointer> tables_;
};

// The same as PDB(std::move(data)).
PDB read(std::string data);

// The biggest file probe and scan_json read.
inline constexpr uintmax_t kMaxFileSize = uintmax_t{256} << 20;

// Reads the file whole and prints "{n} tracks, {n} artists, {n} playlists", the first five
// tracks and a line per history playlist. Returns the exit status: 0, or 1 after one line
// naming the problem for a missing, unreadable or oversized file or a FormatError.
int probe(const std::filesystem::path& file);

// Every table as one JSON document: {"file", "page_len", "tracks", "artists", "albums",
// "genres", "keys", "playlists", "history"}; absent values are null. "file" is null here and
// set by scan_json. Throws FormatError like the PDB's operations.
nlohmann::ordered_json to_json(const PDB& pdb);
// Prints to_json of the file, with its name, on standard output (dump(2), text as UTF-8).
// Exit status like probe.
int scan_json(const std::filesystem::path& file);

}  // namespace tulvex::sources::rekordbox_pdb
