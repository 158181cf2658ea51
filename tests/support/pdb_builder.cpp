/*
 * Encodes the pieces of a rekordbox export.pdb as little-endian byte strings: string fields, the
 * rows of each table, and whole files. Row builders return encoded strings that File::add_table
 * packs into pages, or that a test wraps in Page objects and hands to add_page, while point
 * records table pointers. Nothing is laid out until bytes() runs, which writes page 0 from the
 * pointers and then each page's rows, row-group index and header fields. synthetic_export drives
 * that whole path for a generated library.
 */
#include "support/pdb_builder.h"

#include <algorithm>
#include <stdexcept>

#include "platform/unicode.h"
#include "sources/rekordbox_pdb.h"
#include "sources/rekordbox_pdb_format.h"

namespace tulvex::testing::pdb {

namespace f = sources::rekordbox_pdb::format;
namespace rb = sources::rekordbox_pdb;

namespace {

// Integers are written low byte first: add_u32(0x01020304) appends 04 03 02 01.
void add_u8(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
}
void add_u16(std::string& out, uint32_t v) {
  add_u8(out, v);
  add_u8(out, v >> 8);
}
void add_u32(std::string& out, uint32_t v) {
  add_u16(out, v & 0xffff);
  add_u16(out, v >> 16);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The stored length counts the header as well as the payload and must fit the 2-byte field, so a
// payload near 65535 bytes throws instead of wrapping.
std::string long_field(uint8_t kind, std::string_view payload) {
  const size_t len = f::kLongHeaderLen + payload.size();
  if (len > 0xffff) throw std::length_error("string field longer than 65535 bytes");
  std::string out;
  add_u8(out, kind);
  add_u16(out, static_cast<uint32_t>(len));
  add_u8(out, 0);
  out.append(payload);
  return out;
}

// A row of id (4) | `gap` zero bytes | name.
std::string id_name_row(uint32_t id, size_t gap, std::string_view name) {
  std::string out;
  add_u32(out, id);
  out.append(gap, '\0');
  out.append(name);
  return out;
}

// Rounds up to a multiple of 4: 5 and 8 both give 8, and 0 stays 0.
size_t align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// Ceiling division: no rows need no group, kRowsPerGroup rows need one, and one row more needs
// two.
size_t groups_for(size_t rows) {
  return rows == 0 ? 0 : (rows - 1) / f::kRowsPerGroup + 1;
}

}  // namespace

// The kind byte packs the length plus one, shifted left, with the low bit set: "abc" gives (4 <<
// 1) | 1 = 9 and the empty string gives 3. The 126-byte cap keeps it in one byte, since 127 bytes
// would give 257.
std::string short_ascii(std::string_view text) {
  if (text.size() > 126) throw std::length_error("short string longer than 126 bytes");
  std::string out;
  add_u8(out, static_cast<uint32_t>(((text.size() + 1) << 1) | 1));
  out.append(text);
  return out;
}

std::string long_ascii(std::string_view text) {
  return long_field(f::kLongAscii, text);
}

// Each unit goes out as two little-endian bytes with no check, so unpaired surrogates pass through
// unchanged.
std::string long_utf16(std::u16string_view units) {
  std::string payload;
  for (const char16_t u : units)
    add_u16(payload, u);
  return long_field(f::kLongUtf16, payload);
}

std::string utf16_text(std::string_view utf8) {
  std::u16string units;
  for (const char32_t cp : platform::unicode::decode(utf8)) {
    // Code points past U+FFFF become a surrogate pair: U+1F3B5 minus 0x10000 is 0xF3B5, whose top
    // ten bits give 0xD83C and whose low ten give 0xDFB5.
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return long_utf16(units);
}

std::string text(std::string_view utf8) {
  // Any non-ASCII byte picks UTF-16 whatever the length, so "Träck 3" becomes a long field while a
  // 126-byte ASCII title still takes the short form.
  if (!is_ascii(utf8)) return utf16_text(utf8);
  return utf8.size() <= 126 ? short_ascii(utf8) : long_ascii(utf8);
}

std::string track_row(const Track& t) {
  namespace tr = f::track;
  // The fixed part starts zeroed, so any field not written below reads as 0; put writes `width`
  // bytes little-endian at `at`.
  std::string out(tr::kLen, '\0');
  auto put = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i)
      out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0, 0x24, 2);  // subtype
  put(tr::kKeyId, t.key_id, 4);
  put(tr::kTempo, t.tempo, 4);
  put(tr::kGenreId, t.genre_id, 4);
  put(tr::kAlbumId, t.album_id, 4);
  put(tr::kArtistId, t.artist_id, 4);
  put(tr::kId, t.id, 4);
  put(tr::kPlayCount, t.play_count, 2);
  put(tr::kDuration, t.duration_s, 2);
  // Each string is appended after the ones before it, and its slot records where it starts,
  // measured from the row's first byte, so the first string starts at tr::kLen.
  for (size_t n = 0; n < tr::kStringCount; ++n) {
    std::string field;
    if (n == tr::kDateAddedString)
      field = text(t.date_added);
    else if (n == tr::kTitleString)
      field = text(t.title);
    else if (n == tr::kFilePathString)
      field = text(t.file_path);
    else
      field = short_ascii("");
    // The check comes before the offset is written because the slot holds only 2 bytes, and a
    // start past 65535 would wrap.
    if (out.size() > 0xffff) throw std::length_error("track row longer than 65535 bytes");
    put(tr::string_offset_at(n), static_cast<uint32_t>(out.size()), 2);
    out += field;
  }
  return out;
}

// The name is appended right after the offset field: at byte 10 in the near form (2+2+4+1+1), or
// at byte 12 in the far form with its zero byte and 2-byte offset.
std::string artist_row(uint32_t id, std::string_view name, bool far) {
  std::string out;
  add_u16(out, far ? 0x64 : 0x60);
  add_u16(out, 0);  // index shift
  add_u32(out, id);
  add_u8(out, 0x03);
  if (far) {
    add_u8(out, 0);
    add_u16(out, static_cast<uint32_t>(f::artist::kFarName + 2));
  } else {
    add_u8(out, static_cast<uint32_t>(f::artist::kNearName + 1));
  }
  out.append(name);
  return out;
}

// The fixed part runs 21 bytes (2+2+4·4+1) before the offset field, so the name starts at byte 22
// in the near form or 24 in the far form.
std::string album_row(uint32_t id, std::string_view name, bool far, uint32_t artist_id) {
  std::string out;
  add_u16(out, far ? 0x84 : 0x80);
  add_u16(out, 0);  // index shift
  add_u32(out, 0);
  add_u32(out, artist_id);
  add_u32(out, id);
  add_u32(out, 0);
  add_u8(out, 0x03);
  if (far) {
    add_u8(out, 0);
    add_u16(out, static_cast<uint32_t>(f::album::kFarName + 2));
  } else {
    add_u8(out, static_cast<uint32_t>(f::album::kNearName + 1));
  }
  out.append(name);
  return out;
}

std::string genre_row(uint32_t id, std::string_view name) {
  return id_name_row(id, 0, name);
}

// Keys differ from genres only by the 4 zero bytes between the id and the name.
std::string key_row(uint32_t id, std::string_view name) {
  return id_name_row(id, 4, name);
}

std::string history_playlist_row(uint32_t id, std::string_view name) {
  return id_name_row(id, 0, name);
}

// Five 4-byte fields, then the name directly at byte 20, with no offset field in the row.
std::string playlist_tree_row(uint32_t id, uint32_t parent_id, uint32_t sort_order, bool folder,
                              std::string_view name) {
  std::string out;
  add_u32(out, parent_id);
  add_u32(out, 0);
  add_u32(out, sort_order);
  add_u32(out, id);
  add_u32(out, folder ? 1 : 0);
  out.append(name);
  return out;
}

std::string playlist_entry_row(uint32_t index, uint32_t track_id, uint32_t playlist_id) {
  std::string out;
  add_u32(out, index);
  add_u32(out, track_id);
  add_u32(out, playlist_id);
  return out;
}

std::string history_entry_row(uint32_t track_id, uint32_t history_playlist_id, uint32_t index) {
  std::string out;
  add_u32(out, track_id);
  add_u32(out, history_playlist_id);
  add_u32(out, index);
  return out;
}

// A page must hold its header and at least one row group, or add_table could never place a row.
File::File(uint32_t page_len) : page_len_(page_len) {
  if (page_len < f::PAGE_HEADER_LEN + f::ROW_GROUP_LEN)
    throw std::length_error("page too small for a test file");
}

// The returned index is 1-based because page 0 is the file header: pages_[k] is page k + 1.
uint32_t File::add_page(Page page) {
  pages_.push_back(std::move(page));
  return static_cast<uint32_t>(pages_.size());
}

void File::point(uint32_t type, uint32_t first, uint32_t last) {
  pointers_.push_back(Pointer{type, first, last});
}

// The index page gets no rows, and only data pages are returned; a table with no rows gets just
// the index page.
std::vector<uint32_t> File::add_table(uint32_t type, const std::vector<std::string>& rows) {
  Page index_page;
  index_page.type = type;
  index_page.flags = kIndexPageFlags;
  const uint32_t first = add_page(index_page);
  std::vector<uint32_t> data_pages;
  Page page;
  page.type = type;
  size_t heap = 0;
  // flush copies the page into the file and then reuses it for the next one, keeping its type.
  auto flush = [&] {
    data_pages.push_back(add_page(page));
    page.rows.clear();
    heap = 0;
  };
  // Before a row is placed, the page must still fit its header, the aligned heap with this row,
  // and the row groups for one more row; if not, the current page is flushed first. An empty page
  // takes the row anyway, so a row larger than a page sits alone and bytes() throws later.
  for (const auto& row : rows) {
    const size_t need = f::PAGE_HEADER_LEN + align4(heap) + row.size() +
                        groups_for(page.rows.size() + 1) * f::ROW_GROUP_LEN;
    if (need > page_len_ && !page.rows.empty()) flush();
    heap = align4(heap) + row.size();
    page.rows.push_back(Row{row, true});
  }
  if (!page.rows.empty()) flush();
  // Chain: index page -> data pages in order; the last one's next lies past the end.
  pages_[first - 1].next = data_pages.empty() ? std::nullopt : std::optional(data_pages.front());
  for (size_t i = 0; i + 1 < data_pages.size(); ++i)
    pages_[data_pages[i] - 1].next = data_pages[i + 1];
  // With no data pages, the pointer's last page is the index page itself.
  point(type, first, data_pages.empty() ? first : data_pages.back());
  return data_pages;
}

// Each page after page 0 is built from its Page entry alone, and nothing checks that chains or
// pointers name real pages, so broken layouts come out exactly as given.
std::string File::bytes() const {
  const uint32_t count = page_count();
  std::string out;
  out.reserve(size_t{count} * page_len_);

  std::string header;
  add_u32(header, 0);
  add_u32(header, page_len_);
  add_u32(header, static_cast<uint32_t>(pointers_.size()));
  // count includes the header page, so the first unused index equals count.
  add_u32(header, count);  // next unused page
  add_u32(header, 5);
  add_u32(header, 1);  // sequence
  add_u32(header, 0);
  for (const auto& p : pointers_) {
    add_u32(header, p.type);
    add_u32(header, 0x03ff'ffff);  // not read
    add_u32(header, p.first);
    add_u32(header, p.last);
  }
  // Page 0 holds 28 header bytes plus 16 per pointer; more pointers than fit throw rather than
  // spill into page 1.
  if (header.size() > page_len_) throw std::length_error("table pointers overflow page 0");
  header.resize(page_len_, '\0');
  out += header;

  for (uint32_t i = 1; i < count; ++i) {
    const Page& page = pages_[i - 1];
    // A raw page is padded with zeros or cut to the page length, and its own header bytes are
    // kept.
    if (page.raw) {
      std::string raw = *page.raw;
      raw.resize(page_len_, '\0');
      out += raw;
      continue;
    }
    std::string bytes(page_len_, '\0');
    size_t heap = f::PAGE_HEADER_LEN;
    std::vector<uint16_t> offsets;
    uint32_t present = 0;
    for (const auto& row : page.rows) {
      // Row offsets are measured from the end of the page header and rounded up to 4: a 10-byte
      // row at 0 puts the next row at 12.
      heap = f::PAGE_HEADER_LEN + align4(heap - f::PAGE_HEADER_LEN);
      offsets.push_back(static_cast<uint16_t>(heap - f::PAGE_HEADER_LEN));
      if (heap + row.bytes.size() > page_len_) throw std::length_error("rows overflow a page");
      std::copy(row.bytes.begin(), row.bytes.end(),
                bytes.begin() + static_cast<std::ptrdiff_t>(heap));
      heap += row.bytes.size();
      if (row.present) ++present;
    }
    // Row groups are written backward from the page end: group g ends g·ROW_GROUP_LEN bytes before
    // it, and row r's offset sits 2·r bytes before the group's first offset slot. An absent row
    // clears its presence bit but keeps its offset.
    const size_t groups = groups_for(page.rows.size());
    // Once all rows are placed, the heap must stop before the first group begins.
    if (heap + groups * f::ROW_GROUP_LEN > page_len_)
      throw std::length_error("row index overlaps the rows of a page");
    for (size_t g = 0; g < groups; ++g) {
      const size_t end = page_len_ - g * f::ROW_GROUP_LEN;
      uint32_t bits = 0;
      for (size_t r = 0; r < f::kRowsPerGroup && g * f::kRowsPerGroup + r < page.rows.size(); ++r) {
        const size_t k = g * f::kRowsPerGroup + r;
        if (page.rows[k].present) bits |= 1u << r;
        put_u16(bytes, end - f::kOffset0BeforeGroupEnd - 2 * r, offsets[k]);
      }
      put_u16(bytes, end - f::kPresenceBeforeGroupEnd, static_cast<uint16_t>(bits));
    }
    // offset_count lets a test claim more or fewer offsets than the rows placed.
    const uint32_t n = page.offset_count.value_or(static_cast<uint32_t>(page.rows.size()));
    put_u32(bytes, 4, i);
    put_u32(bytes, f::kPageTypeOffset, page.type);
    // An unset next becomes count + 3, beyond the last page index, which is count - 1.
    put_u32(bytes, f::kNextPageOffset, page.next.value_or(count + 3));
    put_u32(bytes, 16, 1);  // sequence
    // Row counts: offsets in the low 13 bits, rows present in the next 11; then the flags.
    const uint32_t packed = (n & f::kRowOffsetCountMask) | ((present & 0x7ff) << 13);
    // For example, 5 offsets with 4 rows present pack to 5 | (4 << 13) = 0x8005, stored low byte
    // first as 05 80 00.
    bytes[f::kRowCountsOffset] = static_cast<char>(packed & 0xff);
    bytes[f::kRowCountsOffset + 1] = static_cast<char>((packed >> 8) & 0xff);
    bytes[f::kRowCountsOffset + 2] = static_cast<char>((packed >> 16) & 0xff);
    bytes[f::kPageFlagsOffset] = static_cast<char>(page.flags);
    // Byte 28 gets the free space between the heap and the row groups, and byte 30 the heap's used
    // size.
    put_u16(bytes, 28, static_cast<uint16_t>(page_len_ - heap - groups * f::ROW_GROUP_LEN));
    put_u16(bytes, 30, static_cast<uint16_t>(heap - f::PAGE_HEADER_LEN));
    out += bytes;
  }
  return out;
}

// The page length is the given page's size, so page 0 is as long as the page it wraps, and page 1
// is both first and last of the one table.
std::string wrap_page(std::string_view page, uint32_t type) {
  File file(static_cast<uint32_t>(page.size()));
  Page raw;
  raw.raw = std::string(page);
  const uint32_t index = file.add_page(std::move(raw));
  file.point(type, index, index);
  return file.bytes();
}

// at() throws std::out_of_range for a position past the end instead of growing the string.
void put_u16(std::string& data, size_t at, uint16_t value) {
  data.at(at) = static_cast<char>(value & 0xff);
  data.at(at + 1) = static_cast<char>(value >> 8);
}

void put_u32(std::string& data, size_t at, uint32_t value) {
  put_u16(data, at, static_cast<uint16_t>(value & 0xffff));
  put_u16(data, at + 2, static_cast<uint16_t>(value >> 16));
}

// The 24 key names are used in turn, so key 25 reuses key 1's name.
std::string synthetic_export(const Library& lib) {
  static const char* const kKeyNames[] = {"Am", "Em", "Bm", "F#m", "C#m", "G#m", "D#m", "Bbm",
                                          "Fm", "Cm", "Gm", "Dm",  "C",   "G",   "D",   "A",
                                          "E",  "B",  "F#", "Db",  "Ab",  "Eb",  "Bb",  "F"};
  File file(4096);
  std::vector<std::string> rows;
  for (int i = 1; i <= lib.tracks; ++i) {
    Track t;
    t.id = static_cast<uint32_t>(i);
    t.title = i % 3 == 0 ? "Träck " + std::to_string(i) + " (Extended Mix)"
                         : "Track " + std::to_string(i) + " (Original Mix)";
    // Ids are given round robin in 1..n as i % n + 1, so with 600 artists track 1 gets artist 2
    // and track 600 gets artist 1; a count of zero gives id 0.
    t.artist_id = lib.artists > 0 ? static_cast<uint32_t>(i % lib.artists + 1) : 0;
    t.album_id = lib.albums > 0 ? static_cast<uint32_t>(i % lib.albums + 1) : 0;
    t.genre_id = lib.genres > 0 ? static_cast<uint32_t>(i % lib.genres + 1) : 0;
    t.key_id = lib.keys > 0 ? static_cast<uint32_t>(i % lib.keys + 1) : 0;
    // Every 50th track has tempo 0, and the rest fall between 9000 and 14999 hundredths.
    t.tempo = i % 50 == 0 ? 0 : static_cast<uint32_t>(9000 + (i * 37) % 6000);
    t.duration_s = static_cast<uint16_t>(120 + i % 400);
    t.play_count = static_cast<uint16_t>(i % 7);
    t.file_path = "/Contents/Artist " + std::to_string(t.artist_id) + "/Album " +
                  std::to_string(t.album_id) + "/" + t.title + ".mp3";
    if (i % 10 == 0) t.file_path += std::string(120, 'x');  // past the short form's 126 bytes
    // The day runs from 10 to 29, so every date is a real January day.
    t.date_added = "2024-01-" + std::to_string(10 + i % 20);
    rows.push_back(track_row(t));
  }
  file.add_table(rb::T_TRACKS, rows);
  rows.clear();
  // Each name goes through text() first because the row builders take an already encoded field.
  for (int i = 1; i <= lib.genres; ++i)
    rows.push_back(genre_row(static_cast<uint32_t>(i), text("Genre " + std::to_string(i))));
  file.add_table(rb::T_GENRES, rows);
  rows.clear();
  for (int i = 1; i <= lib.artists; ++i)
    rows.push_back(artist_row(static_cast<uint32_t>(i),
                              text((i % 4 == 0 ? "Ärtist " : "Artist ") + std::to_string(i)),
                              i % 5 == 0));
  file.add_table(rb::T_ARTISTS, rows);
  rows.clear();
  for (int i = 1; i <= lib.albums; ++i)
    rows.push_back(album_row(static_cast<uint32_t>(i), text("Album " + std::to_string(i)),
                             i % 5 == 0, static_cast<uint32_t>(i)));
  file.add_table(rb::T_ALBUMS, rows);
  rows.clear();
  for (int i = 1; i <= lib.keys; ++i)
    rows.push_back(key_row(static_cast<uint32_t>(i), text(kKeyNames[(i - 1) % 24])));
  file.add_table(rb::T_KEYS, rows);
  rows.clear();
  // One folder with id 1 and parent 0 holds all playlists, which are numbered from 2 with sort
  // orders from 0; with no playlists the tree table stays empty.
  if (lib.playlists > 0) rows.push_back(playlist_tree_row(1, 0, 0, true, text("Sets")));
  for (int p = 0; p < lib.playlists; ++p)
    rows.push_back(playlist_tree_row(static_cast<uint32_t>(p + 2), 1, static_cast<uint32_t>(p),
                                     false, text("Playlist " + std::to_string(p + 1))));
  file.add_table(rb::T_PLAYLIST_TREE, rows);
  rows.clear();
  for (int p = 0; p < lib.playlists; ++p)
    for (int e = 1; e <= lib.playlist_entries && lib.tracks > 0; ++e)
      rows.push_back(playlist_entry_row(static_cast<uint32_t>(e),
                                        static_cast<uint32_t>((p * 31 + e * 7) % lib.tracks + 1),
                                        static_cast<uint32_t>(p + 2)));
  file.add_table(rb::T_PLAYLIST_ENTRIES, rows);
  rows.clear();
  for (int h = 1; h <= lib.history_playlists; ++h)
    rows.push_back(history_playlist_row(static_cast<uint32_t>(h),
                                        text("HISTORY " + std::to_string(1000 + h).substr(1))));
  file.add_table(rb::T_HISTORY_PLAYLISTS, rows);
  rows.clear();
  for (int h = 1; h <= lib.history_playlists; ++h)
    for (int e = 1; e <= lib.history_entries && lib.tracks > 0; ++e)
      rows.push_back(history_entry_row(static_cast<uint32_t>((h * 13 + e * 5) % lib.tracks + 1),
                                       static_cast<uint32_t>(h), static_cast<uint32_t>(e)));
  // Every table is added even when empty, which gives an index page and a pointer to it.
  file.add_table(rb::T_HISTORY_ENTRIES, rows);
  return file.bytes();
}

}  // namespace tulvex::testing::pdb
