// Builds rekordbox "export.pdb" byte strings for tests and benchmarks: string fields in each
// form rekordbox writes, the rows of every table we read, pages with their row groups and
// presence bits, and whole files with a header, table pointers and page chains. Everything
// is plain data, so a test can lay out a broken file on purpose (a chain that loops, a next
// page past the end, a presence bit cleared, more offsets than the count admits) or patch
// the finished bytes with put_u16 / put_u32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::testing::pdb {

// ---- string fields ----
// Kind ((length + 1) << 1) | 1, then the bytes: at most 126 of them.
std::string short_ascii(std::string_view text);
// Kind 0x40, the field's length (2), one zero byte, the bytes.
std::string long_ascii(std::string_view text);
// Kind 0x90, the field's length (2), one zero byte, the UTF-16LE units as given (they may hold
// unpaired surrogates).
std::string long_utf16(std::u16string_view units);
// The same with UTF-8 text converted to UTF-16.
std::string utf16_text(std::string_view utf8);
// The form rekordbox picks: short ASCII up to 126 characters, long ASCII beyond, UTF-16 for
// text with anything but ASCII.
std::string text(std::string_view utf8);

// ---- rows ----
struct Track {
  uint32_t id = 1;
  std::string title = "Title";
  uint32_t artist_id = 0;
  uint32_t album_id = 0;
  uint32_t genre_id = 0;
  uint32_t key_id = 0;
  uint32_t tempo = 12000;  // hundredths of a beat per minute
  uint16_t duration_s = 300;
  uint16_t play_count = 0;
  std::string file_path = "/Contents/Artist/Album/Title.mp3";
  std::string date_added = "2024-01-01";
};
// The fixed part, the 21 string offsets and the strings (each in the form text() picks; the
// ones we don't read are empty).
std::string track_row(const Track& track);
// Subtype 0x60 with a 1-byte name offset at 9, or with `far` 0x64 and a 2-byte offset at 10.
// `name` is an encoded string field (text(), short_ascii(), ...).
std::string artist_row(uint32_t id, std::string_view name, bool far = false);
// Subtype 0x80 with a 1-byte name offset at 21, or with `far` 0x84 and 2 bytes at 22.
std::string album_row(uint32_t id, std::string_view name, bool far = false, uint32_t artist_id = 0);
std::string genre_row(uint32_t id, std::string_view name);
std::string key_row(uint32_t id, std::string_view name);
std::string history_playlist_row(uint32_t id, std::string_view name);
std::string playlist_tree_row(uint32_t id, uint32_t parent_id, uint32_t sort_order, bool folder,
                              std::string_view name);
std::string playlist_entry_row(uint32_t index, uint32_t track_id, uint32_t playlist_id);
std::string history_entry_row(uint32_t track_id, uint32_t history_playlist_id, uint32_t index);

// ---- pages and files ----
inline constexpr uint8_t kDataPageFlags = 0x24;
inline constexpr uint8_t kIndexPageFlags = 0x64;

struct Row {
  std::string bytes;
  bool present = true;  // its presence bit; the offset is written either way
};

struct Page {
  uint32_t type = 0;
  std::vector<Row> rows;  // laid out from byte 40, 4-byte aligned, indexed in this order
  uint8_t flags = kDataPageFlags;
  // The next page of the chain. Unset: a page index past the end of the file.
  std::optional<uint32_t> next;
  // The row-offset count in the header, when it should differ from rows.size().
  std::optional<uint32_t> offset_count;
  // The whole page as given (a real page): everything above is ignored.
  std::optional<std::string> raw;
};

class File {
 public:
  // Any page length: a file that rekordbox would never write is a test case too.
  explicit File(uint32_t page_len = 4096);

  // Appends a page and returns its index (page 0 is the file header).
  uint32_t add_page(Page page);
  // One more table pointer; a type may be given twice.
  void point(uint32_t type, uint32_t first, uint32_t last);
  // A table as rekordbox lays it out: an index page, then the rows packed into as many data
  // pages as they need, chained by next-page indexes; the pointer names the index page and
  // the last data page. Returns the data pages' indexes.
  std::vector<uint32_t> add_table(uint32_t type, const std::vector<std::string>& rows);

  uint32_t page_len() const { return page_len_; }
  // Pages including the header.
  uint32_t page_count() const { return static_cast<uint32_t>(pages_.size()) + 1; }
  size_t page_start(uint32_t index) const { return size_t{index} * page_len_; }
  // Throws std::length_error when a page's rows or the table pointers don't fit.
  std::string bytes() const;

 private:
  struct Pointer {
    uint32_t type, first, last;
  };
  uint32_t page_len_;
  std::vector<Page> pages_;  // page i + 1
  std::vector<Pointer> pointers_;
};

// One real page (a 4096-byte page of a table) behind a header whose only pointer names it.
std::string wrap_page(std::string_view page, uint32_t type);

void put_u16(std::string& data, size_t at, uint16_t value);
void put_u32(std::string& data, size_t at, uint32_t value);

// A whole export of made-up tracks for benchmarks and tests of big tables: tracks with
// every third title in UTF-16 and some long paths, artists of both subtypes, albums, genres,
// keys, a folder of playlists and history playlists.
struct Library {
  int tracks = 3000;
  int artists = 600;
  int albums = 400;
  int genres = 40;
  int keys = 24;
  int playlists = 60;         // under one folder
  int playlist_entries = 40;  // per playlist
  int history_playlists = 20;
  int history_entries = 30;  // per history playlist
};
std::string synthetic_export(const Library& library);

}  // namespace tulvex::testing::pdb
