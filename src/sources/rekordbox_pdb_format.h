// Byte layout of rekordbox's "export.pdb", the database rekordbox writes to USB sticks and SD
// cards for Pioneer players. Constants only. All numbers are little-endian; offsets and sizes
// are in bytes.
//
// The file is a run of fixed-size pages; page i starts at byte i * page size. Page 0 holds the
// file header and one pointer per table; every table is a chain of pages linked by their
// next-page index. A data page is
//
//   page header (40) | row heap, growing up ... | ... row index, growing down from the end
//
// and its row index is a stack of row groups, group 0 at the very end of the page:
//
//   ... | offset 15 | ... | offset 1 | offset 0 | presence bits | not read |  <- end of group g
//          2 bytes each, counted from the end of the page header
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tulvex::sources::rekordbox_pdb::format {

// File header (page 0):
//   not read (4) | page size (4) | table count (4) | not read (16) | table pointers (16 each)
inline constexpr size_t kPageSizeOffset = 4;
inline constexpr size_t kTableCountOffset = kPageSizeOffset + 4;
inline constexpr size_t kTablePointersOffset = kTableCountOffset + 4 + 16;  // 28
inline constexpr std::array<uint32_t, 6> kPageSizes = {512, 1024, 2048, 4096, 8192, 16384};

// Table pointer: table type (4) | not read (4) | first page (4) | last page (4)
inline constexpr size_t kTablePointerLen = 4 + 4 + 4 + 4;  // 16
inline constexpr size_t kPointerTypeOffset = 0;
inline constexpr size_t kPointerFirstPageOffset = 8;
inline constexpr size_t kPointerLastPageOffset = 12;

// Page header, 40 bytes. Fields read:
//   8: page type (4), the table the page belongs to
//   12: next page of the table (4)
//   24: packed row counts (3); the low 13 bits count the row offsets
//   27: page flags (1); kPageFlagNoRows marks a page without data rows (an index page)
inline constexpr size_t PAGE_HEADER_LEN = 40;
inline constexpr size_t kPageTypeOffset = 8;
inline constexpr size_t kNextPageOffset = 12;
inline constexpr size_t kRowCountsOffset = 24;
inline constexpr uint32_t kRowOffsetCountMask = 0x1fff;
inline constexpr size_t kPageFlagsOffset = 27;
inline constexpr uint8_t kPageFlagNoRows = 0x40;

// Row group: up to 16 row offsets (2 each) | presence bits (2) | not read (2), stored
// backwards: the group ends ROW_GROUP_LEN * g bytes before the end of the page.
inline constexpr size_t kRowsPerGroup = 16;
inline constexpr size_t ROW_GROUP_LEN = kRowsPerGroup * 2 + 2 + 2;             // 36
inline constexpr size_t kPresenceBeforeGroupEnd = 2 + 2;                       // 4
inline constexpr size_t kOffset0BeforeGroupEnd = kPresenceBeforeGroupEnd + 2;  // 6

// rekordbox grows the row index as it adds rows: 2 bytes per row offset, and the presence
// bits and spare 2 bytes once per group begun. A full 4096-byte page of playlist entries
// holds 284 rows of 12 bytes: 284 * (12 + 2) + 18 * 4 = 4048 of the 4056 bytes after the
// page header.
inline constexpr size_t kIndexBytesPerRow = 2;
inline constexpr size_t kIndexBytesPerGroup = 2 + 2;  // 4

// The most row offsets a page can hold when each of its rows takes at least `min_row` bytes:
// the page header, the rows and the row index all lie inside the page.
constexpr size_t max_rows(size_t page_len, size_t min_row) {
  if (page_len <= PAGE_HEADER_LEN) return 0;
  const size_t room = page_len - PAGE_HEADER_LEN;
  const size_t per_row = min_row + kIndexBytesPerRow;
  const size_t per_group = kRowsPerGroup * per_row + kIndexBytesPerGroup;
  const size_t groups = room / per_group;
  const size_t rest = room - groups * per_group;  // less than a whole group
  const size_t more = rest > kIndexBytesPerGroup ? (rest - kIndexBytesPerGroup) / per_row : 0;
  return groups * kRowsPerGroup + more;
}

// String field: a kind byte K, then
//   K = kLongAscii or kLongUtf16: length of the whole field (2) | not read (1) | text
//   any other K: the whole field is K >> 1 bytes; the text follows the kind byte
inline constexpr uint8_t kLongAscii = 0x40;
inline constexpr uint8_t kLongUtf16 = 0x90;
inline constexpr size_t kLongLengthOffset = 1;
inline constexpr size_t kLongHeaderLen = 1 + 2 + 1;  // 4
inline constexpr size_t kShortHeaderLen = 1;

// The fewest bytes of a row of a table this reader doesn't read: rekordbox starts its rows
// on 4-byte boundaries.
inline constexpr size_t kMinRowLen = 4;

// Bit of an artist's or album's subtype that widens the name offset to 2 bytes.
inline constexpr uint16_t kSubtypeFarName = 0x04;

// Genre, history playlist: id (4) | name. Key: id (4) | not read (4) | name.
namespace named {
inline constexpr size_t kId = 0;
inline constexpr size_t kName = 4;
inline constexpr size_t kKeyName = 4 + 4;  // 8
// The fewest bytes of a row: its fields and the kind byte of its name.
inline constexpr size_t kMinLen = kName + kShortHeaderLen;        // 5
inline constexpr size_t kKeyMinLen = kKeyName + kShortHeaderLen;  // 9
}  // namespace named

// Artist: subtype (2) | index shift (2) | id (4) | not read (1) | near name offset (1) |
// far name offset (2)
namespace artist {
inline constexpr size_t kSubtype = 0;
inline constexpr size_t kId = 2 + 2;               // 4
inline constexpr size_t kNearName = kId + 4 + 1;   // 9
inline constexpr size_t kFarName = kNearName + 1;  // 10
inline constexpr size_t kMinLen = kNearName + 1;   // 10: the fields up to the near name offset
}  // namespace artist

// Album: subtype (2) | index shift (2) | not read (4) | artist id (4) | id (4) |
// not read (4) | not read (1) | near name offset (1) | far name offset (2)
namespace album {
inline constexpr size_t kSubtype = 0;
inline constexpr size_t kId = 2 + 2 + 4 + 4;          // 12
inline constexpr size_t kNearName = kId + 4 + 4 + 1;  // 21
inline constexpr size_t kFarName = kNearName + 1;     // 22
inline constexpr size_t kMinLen = kNearName + 1;      // 22: the fields up to the near name offset
}  // namespace album

// Track: a fixed part of 94 bytes, then 21 string offsets (2 each) counted from the row start.
//   0 subtype (2) | 2 index shift (2) | 4 bitmask (4) | 8 sample rate (4) | 12 composer (4) |
//   16 file size (4) | 20 (4) | 24 (2) | 26 (2) | 28 artwork (4) | 32 key id (4) |
//   36 original artist (4) | 40 label (4) | 44 remixer (4) | 48 bit rate (4) |
//   52 track number (4) | 56 tempo in 1/100 BPM (4) | 60 genre id (4) | 64 album id (4) |
//   68 artist id (4) | 72 id (4) | 76 disc (2) | 78 play count (2) | 80 year (2) |
//   82 sample depth (2) | 84 duration in seconds (2) | 86 (2) | 88 colour (1) | 89 rating (1) |
//   90 (2) | 92 (2) | 94 string offsets (21 * 2)
namespace track {
inline constexpr size_t kKeyId = 32;
inline constexpr size_t kTempo = 56;
inline constexpr size_t kGenreId = 60;
inline constexpr size_t kAlbumId = 64;
inline constexpr size_t kArtistId = 68;
inline constexpr size_t kId = 72;
inline constexpr size_t kPlayCount = 78;
inline constexpr size_t kDuration = 84;
inline constexpr size_t kFixedLen = 94;
inline constexpr size_t kStringCount = 21;
inline constexpr size_t kLen = kFixedLen + kStringCount * 2;  // 136
constexpr size_t string_offset_at(size_t number) {
  return kFixedLen + 2 * number;
}
inline constexpr size_t kDateAddedString = 10;  // offset at 114
inline constexpr size_t kTitleString = 17;      // offset at 128
inline constexpr size_t kFilePathString = 20;   // offset at 134
// Tempo is stored in hundredths of a beat per minute.
inline constexpr double kTempoScale = 100.0;
}  // namespace track

// Playlist tree: parent id (4) | not read (4) | sort order (4) | id (4) | folder flag (4) | name
namespace playlist_tree {
inline constexpr size_t kParentId = 0;
inline constexpr size_t kSortOrder = 4 + 4;                 // 8
inline constexpr size_t kId = kSortOrder + 4;               // 12
inline constexpr size_t kFolder = kId + 4;                  // 16
inline constexpr size_t kName = kFolder + 4;                // 20
inline constexpr size_t kMinLen = kName + kShortHeaderLen;  // 21
}  // namespace playlist_tree

// Playlist entry: entry index (4) | track id (4) | playlist id (4)
namespace playlist_entry {
inline constexpr size_t kIndex = 0;
inline constexpr size_t kTrackId = 4;
inline constexpr size_t kPlaylistId = 8;
inline constexpr size_t kLen = 12;
}  // namespace playlist_entry

// History entry, in another order: track id (4) | history playlist id (4) | entry index (4)
namespace history_entry {
inline constexpr size_t kTrackId = 0;
inline constexpr size_t kPlaylistId = 4;
inline constexpr size_t kIndex = 8;
inline constexpr size_t kLen = 12;
}  // namespace history_entry

}  // namespace tulvex::sources::rekordbox_pdb::format
