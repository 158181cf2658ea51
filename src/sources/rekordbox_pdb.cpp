/*
 * Turns the bytes of a rekordbox export.pdb into plain records, and prints them as a summary or as
 * JSON. The PDB constructor reads page 0 for the page size and each table's first and last page.
 * pages() follows one table's page chain, and for_each_row walks each page's row index and hands
 * every distinct row position to a callback. The table readers decode fields through PageBytes and
 * charge decoded text to a TextBudget made for each call. probe and scan_json load the file with
 * load(), build a PDB and turn any FormatError into one line and exit status 1.
 */
#include "sources/rekordbox_pdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "sources/rekordbox_pdb_format.h"
#include "trackmodel/normalize.h"

namespace tulvex::sources::rekordbox_pdb {

namespace f = format;
namespace fs = std::filesystem;

namespace {

// The largest listed page size (16384). It lets the page-size field be read before the real page
// size is known.
constexpr uint32_t kMaxPageLen = f::kPageSizes.back();
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// Bytes the ASCII text of a string field turns into: bytes above 0x7F become U+FFFD.
void append_ascii(std::string& out, const unsigned char* p, size_t n) {
  const unsigned char* end = p + n;
  // Fast path: text with no byte above 0x7F is copied in one append.
  if (std::all_of(p, end, [](unsigned char c) { return c < 0x80; })) {
    out.append(reinterpret_cast<const char*>(p), n);
    return;
  }
  // Each byte above 0x7F grows to three bytes of U+FFFD, so this reserve is only a starting size
  // and the appends below still grow the string as needed.
  out.reserve(out.size() + n + 8);
  for (; p != end; ++p) {
    if (*p < 0x80)
      out.push_back(static_cast<char>(*p));
    else
      out.append(kReplacementUtf8);
  }
}

// The text one operation may decode: rekordbox writes each string once and a string's
// UTF-8 is at most three times its bytes, so a real export stays well inside; a file whose
// rows point at the same strings again and again fails instead of filling the memory.
class TextBudget {
 public:
  // left_ starts at text_budget(data_size). For a 1,000,000-byte file that is 4 * 1,000,000 +
  // 65,536 = 4,065,536 bytes for the whole operation.
  TextBudget(const char* what, size_t data_size)
      : what_(what), data_size_(data_size), left_(text_budget(data_size)) {}

  void spend(size_t bytes) {
    // The comparison is made before subtracting, so left_ never wraps below zero. The first spend
    // that does not fit throws instead.
    if (bytes <= left_) {
      left_ -= bytes;
      return;
    }
    throw FormatError(fmt::format(
        "{}: more than {} bytes of text from a file of {} bytes: its rows point at the same "
        "strings again and again",
        what_, text_budget(data_size_), data_size_));
  }

 private:
  const char* what_;
  size_t data_size_;
  size_t left_;
};

// One page of the data, read field by field: every read checks that the field lies inside the
// page and inside the data, and names the field when it doesn't. Positions count from the
// page's start. The last page of a cut-short file holds fewer bytes than the page size.
class PageBytes {
 public:
  // avail_ is how many bytes of this page the data really holds. With 5000 bytes of data, page_len
  // 4096 and start 4096, avail_ is 904. When start lies past the data, avail_ is 0 and base_
  // points at the data's end, so the pointer stays inside the buffer.
  PageBytes(std::string_view data, size_t start, uint32_t page_len)
      : data_(data),
        start_(start),
        page_len_(page_len),
        avail_(start < data.size() ? std::min<size_t>(page_len, data.size() - start) : 0),
        base_(reinterpret_cast<const unsigned char*>(data.data()) + std::min(start, data.size())) {}

  uint32_t u8(size_t pos, const char* what) const { return *need(pos, 1, what); }
  uint32_t u16(size_t pos, const char* what) const {
    const unsigned char* p = need(pos, 2, what);
    // Little-endian: the first byte is the lowest.
    return p[0] | (uint32_t{p[1]} << 8);
  }
  uint32_t u24(size_t pos, const char* what) const {
    const unsigned char* p = need(pos, 3, what);
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  }
  uint32_t u32(size_t pos, const char* what) const {
    const unsigned char* p = need(pos, 4, what);
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  // A 2-byte field that ends `back` bytes before the end of the page (the row index).
  uint32_t u16_before_end(size_t back, const char* what) const {
    // Guards the subtraction below against wrapping. back == page_len still reads at position 0.
    if (back > page_len_)
      throw FormatError(fmt::format("{} {} bytes before the end of page {} lies before its start",
                                    what, back, index()));
    return u16(page_len_ - back, what);
  }

  // The string field at `pos`: empty when it starts at or past the end of the page, its text
  // cut at the end of the page. Its UTF-8 is spent from `budget`.
  std::string text(size_t pos, TextBudget& budget) const {
    std::string out;
    // The kind byte itself is read without need(), so this check is what keeps that read inside
    // the data.
    if (pos >= avail_) return out;
    const uint8_t kind = base_[pos];
    size_t len = 0;
    size_t from = 0;
    const bool is_long = kind == f::kLongAscii || kind == f::kLongUtf16;
    if (is_long) {
      // The long length counts the whole field, its 4-byte header included, so the text runs from
      // pos + 4 to pos + len. This read goes through need() and can throw when the header is cut
      // off.
      len = u16(pos + f::kLongLengthOffset, "string length");
      from = pos + f::kLongHeaderLen;
    } else {
      // A short field's length also includes its kind byte. Kind 0x0B gives len 5: the text is the
      // 4 bytes after the kind byte.
      len = kind >> 1;
      from = pos + f::kShortHeaderLen;
    }
    // The text is cut at the end of the available bytes. A length shorter than the header leaves
    // from >= to, which gives empty text.
    const size_t to = std::min(pos + len, avail_);
    if (from >= to) return out;
    // Only kLongUtf16 is decoded as UTF-16LE. kLongAscii and every short kind go through
    // append_ascii.
    if (kind == f::kLongUtf16)
      out += platform::unicode::from_utf16(
          std::string_view(reinterpret_cast<const char*>(base_ + from), to - from),
          platform::unicode::Endian::kLittle);
    else
      append_ascii(out, base_ + from, to - from);
    // The budget is charged with the UTF-8 bytes produced, not the bytes read.
    budget.spend(out.size());
    return out;
  }

  size_t start() const { return start_; }

 private:
  size_t index() const { return start_ / page_len_; }

  // Checks the page bound first and the data bound second, so the message says which one failed.
  // Each check is written as width > limit - pos after pos <= limit, so the sums cannot overflow.
  const unsigned char* need(size_t pos, size_t width, const char* what) const {
    if (pos > page_len_ || width > page_len_ - pos)
      throw FormatError(fmt::format("{} at byte {} of page {} lies beyond the end of the page",
                                    what, pos, index()));
    if (pos > avail_ || width > avail_ - pos)
      throw FormatError(
          fmt::format("{} at byte {} of page {} lies beyond the end of the data ({} bytes)", what,
                      pos, index(), data_.size()));
    return base_ + pos;
  }

  std::string_view data_;
  size_t start_;
  size_t page_len_;
  size_t avail_;
  const unsigned char* base_;
};

// Pairs compare lexicographically, which gives the order the inner comment states.
void sort_entries(std::vector<std::pair<int64_t, int64_t>>& entries) {
  // (entry index, track id): by index, ties by track id.
  std::sort(entries.begin(), entries.end());
}

// The fewest bytes a row of the table takes (see max_rows).
size_t min_row_len(uint32_t type) {
  // Feeds max_rows in for_each_row. A larger minimum row means a lower cap on the rows a page may
  // claim.
  switch (type) {
    case T_TRACKS:
      return f::track::kLen;
    case T_GENRES:
    case T_HISTORY_PLAYLISTS:
      return f::named::kMinLen;
    case T_KEYS:
      return f::named::kKeyMinLen;
    case T_ARTISTS:
      return f::artist::kMinLen;
    case T_ALBUMS:
      return f::album::kMinLen;
    case T_PLAYLIST_TREE:
      return f::playlist_tree::kMinLen;
    case T_PLAYLIST_ENTRIES:
      return f::playlist_entry::kLen;
    case T_HISTORY_ENTRIES:
      return f::history_entry::kLen;
    default:  // labels, colours and the tables this reader doesn't know
      return f::kMinRowLen;
  }
}

// Keeps the sorted order and drops the entry indexes.
std::vector<int64_t> track_ids_of(const std::vector<std::pair<int64_t, int64_t>>& entries) {
  std::vector<int64_t> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    out.push_back(e.second);
  return out;
}

}  // namespace

PDB::PDB(std::string data) : data_(std::move(data)) {
  // The page size is read before it is known; page 0 is at most the biggest page.
  page_len_ = PageBytes(data_, 0, kMaxPageLen).u32(f::kPageSizeOffset, "page size");
  if (std::find(f::kPageSizes.begin(), f::kPageSizes.end(), page_len_) == f::kPageSizes.end())
    throw FormatError(fmt::format("not an export.pdb (page size {})", page_len_));
  // Rebuilt with the real page length, so a table pointer that runs past page 0 throws.
  const PageBytes header(data_, 0, page_len_);
  const uint32_t count = header.u32(f::kTableCountOffset, "table count");
  // The pointers must lie in page 0, so a huge count fails after a few hundred pointers.
  for (uint32_t i = 0; i < count; ++i) {
    // Pointer i starts at 28 + 16 * i. Pointer 2, for example, starts at byte 60.
    const size_t at = f::kTablePointersOffset + size_t{i} * f::kTablePointerLen;
    const uint32_t type = header.u32(at + f::kPointerTypeOffset, "table pointer");
    const uint32_t first = header.u32(at + f::kPointerFirstPageOffset, "table pointer");
    const uint32_t last = header.u32(at + f::kPointerLastPageOffset, "table pointer");
    tables_[type] = Pointer{first, last};  // a type given twice keeps its last pointer
  }
}

std::vector<size_t> PDB::pages(uint32_t type) const {
  std::vector<size_t> out;
  const auto it = tables_.find(type);
  // A table without a pointer has no pages, and so no rows.
  if (it == tables_.end()) return out;
  // Pages that start inside the data; a chain visits each at most once.
  const size_t page_count = (data_.size() + page_len_ - 1) / page_len_;
  std::vector<bool> seen(page_count, false);
  uint32_t index = it->second.first;
  // Stops at an index past the data or at a page already visited, so a looping chain ends.
  while (index < page_count && !seen[index]) {
    seen[index] = true;
    const size_t start = size_t{index} * page_len_;
    const PageBytes page(data_, start, page_len_);
    // A page whose type names another table ends the chain, and that page is not taken.
    if (page.u32(f::kPageTypeOffset, "page type") != type) break;
    out.push_back(start);
    // The pointer's last page ends the chain without reading its next-page field.
    if (index == it->second.last) break;
    index = page.u32(f::kNextPageOffset, "next page");
  }
  return out;
}

template <typename Fn>
void PDB::for_each_row(uint32_t type, Fn&& fn) const {
  // A page yields no more rows than its bytes hold, and each row once: a row index that
  // names one row thousands of times would have it decoded thousands of times.
  const size_t most = f::max_rows(page_len_, min_row_len(type));
  // One flag per possible 16-bit offset. This rules out repeats within a page only.
  std::vector<bool> seen(size_t{1} << 16, false);  // by row offset, on the page at hand
  std::vector<uint16_t> marked;
  for (const size_t start : pages(type)) {
    // Clearing only the offsets marked on the last page avoids resetting all 65,536 flags for each
    // page.
    for (const uint16_t offset : marked)
      seen[offset] = false;
    marked.clear();
    const PageBytes page(data_, start, page_len_);
    const uint32_t flags = page.u8(f::kPageFlagsOffset, "page flags");
    const size_t count = page.u24(f::kRowCountsOffset, "row counts") & f::kRowOffsetCountMask;
    const size_t n = std::min(count, most);
    // Pages flagged as having no rows, and pages that count zero rows, are skipped whole.
    if ((flags & f::kPageFlagNoRows) != 0 || n == 0) continue;
    // Ceiling division: n = 17 gives 2 groups, the second holding one row.
    const size_t groups = (n - 1) / f::kRowsPerGroup + 1;
    for (size_t g = 0; g < groups; ++g) {
      // Group g ends 36 * g bytes before the page's end. Its presence bits lie 4 bytes before that
      // end and offset r lies 6 + 2r bytes before it.
      const size_t group_end_back = f::ROW_GROUP_LEN * g;
      const uint32_t presence =
          page.u16_before_end(group_end_back + f::kPresenceBeforeGroupEnd, "row presence bits");
      // The last group may be partial. Rows numbered n and above are not read, even when their
      // presence bit is set.
      for (size_t r = 0; r < f::kRowsPerGroup && f::kRowsPerGroup * g + r < n; ++r) {
        if ((presence >> r & 1) == 0) continue;
        const auto offset = static_cast<uint16_t>(
            page.u16_before_end(group_end_back + f::kOffset0BeforeGroupEnd + 2 * r, "row offset"));
        // An offset already taken on this page is skipped, so no row is handed to fn twice.
        if (seen[offset]) continue;
        seen[offset] = true;
        marked.push_back(offset);
        // Offsets count from the end of the 40-byte page header. A position past the page is still
        // passed on; field reads from it throw FormatError.
        fn(page, f::PAGE_HEADER_LEN + offset);
      }
    }
  }
}

std::vector<RowRef> PDB::rows(uint32_t type) const {
  std::vector<RowRef> out;
  // Records positions only; no field of the row is read.
  for_each_row(type, [&](const PageBytes& page, size_t row) {
    out.push_back(RowRef{page.start(), row});
  });
  return out;
}

std::map<int64_t, std::string> PDB::named(uint32_t type, size_t name_at, const char* what) const {
  std::map<int64_t, std::string> out;
  // One budget serves every row of this call.
  TextBudget budget(what, data_.size());
  for_each_row(type, [&](const PageBytes& page, size_t row) {
    const int64_t id = page.u32(row + f::named::kId, "row id");
    // insert_or_assign lets a later row with the same id replace the earlier name.
    out.insert_or_assign(id, page.text(row + name_at, budget));
  });
  return out;
}

std::map<int64_t, std::string> PDB::genres() const {
  return named(T_GENRES, f::named::kName, "genres");
}

std::map<int64_t, std::string> PDB::keys() const {
  return named(T_KEYS, f::named::kKeyName, "keys");
}

std::map<int64_t, std::string> PDB::artists() const {
  std::map<int64_t, std::string> out;
  TextBudget budget("artists", data_.size());
  for_each_row(T_ARTISTS, [&](const PageBytes& page, size_t row) {
    const uint32_t subtype = page.u16(row + f::artist::kSubtype, "artist subtype");
    const int64_t id = page.u32(row + f::artist::kId, "artist id");
    // The subtype bit selects the 2-byte far name offset; otherwise the 1-byte near offset is
    // used. Either counts from the row's start, so a near offset of 20 reads the string at row +
    // 20.
    const uint32_t name = (subtype & f::kSubtypeFarName) != 0
                              ? page.u16(row + f::artist::kFarName, "artist name offset")
                              : page.u8(row + f::artist::kNearName, "artist name offset");
    out.insert_or_assign(id, page.text(row + name, budget));
  });
  return out;
}

std::map<int64_t, std::string> PDB::albums() const {
  std::map<int64_t, std::string> out;
  TextBudget budget("albums", data_.size());
  for_each_row(T_ALBUMS, [&](const PageBytes& page, size_t row) {
    const uint32_t subtype = page.u16(row + f::album::kSubtype, "album subtype");
    const int64_t id = page.u32(row + f::album::kId, "album id");
    // The same near/far choice as for artists, at the album's positions.
    const uint32_t name = (subtype & f::kSubtypeFarName) != 0
                              ? page.u16(row + f::album::kFarName, "album name offset")
                              : page.u8(row + f::album::kNearName, "album name offset");
    out.insert_or_assign(id, page.text(row + name, budget));
  });
  return out;
}

std::vector<PdbTrack> PDB::tracks() const {
  namespace t = f::track;
  std::vector<PdbTrack> out;
  TextBudget budget("tracks", data_.size());
  for_each_row(T_TRACKS, [&](const PageBytes& page, size_t row) {
    PdbTrack track;
    track.id = page.u32(row + t::kId, "track id");
    track.key_id = page.u32(row + t::kKeyId, "track key id");
    const uint32_t tempo = page.u32(row + t::kTempo, "track tempo");
    // The tempo is stored in hundredths, so a stored 12800 is passed on as 128.0.
    track.bpm = trackmodel::plausible_tempo(tempo / t::kTempoScale);  // 0: not analysed
    track.genre_id = page.u32(row + t::kGenreId, "track genre id");
    track.album_id = page.u32(row + t::kAlbumId, "track album id");
    track.artist_id = page.u32(row + t::kArtistId, "track artist id");
    track.play_count = page.u16(row + t::kPlayCount, "track play count");
    const uint32_t duration = page.u16(row + t::kDuration, "track duration");
    // A stored 0 leaves duration_s empty.
    if (duration != 0) track.duration_s = duration;
    auto string = [&](size_t number, const char* what) {
      // Each string offset counts from the row's start. String 17, the title, takes its offset
      // from row + 128.
      return page.text(row + page.u16(row + t::string_offset_at(number), what), budget);
    };
    track.date_added = string(t::kDateAddedString, "track date added offset");
    track.title = string(t::kTitleString, "track title offset");
    track.file_path = string(t::kFilePathString, "track file path offset");
    out.push_back(std::move(track));
  });
  return out;
}

std::vector<PdbPlaylist> PDB::playlists() const {
  namespace e = f::playlist_entry;
  namespace t = f::playlist_tree;
  // Entries are grouped by playlist id before the tree is read, so each tree row can find its
  // tracks with one lookup.
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>> entries;
  for_each_row(T_PLAYLIST_ENTRIES, [&](const PageBytes& page, size_t row) {
    const int64_t index = page.u32(row + e::kIndex, "playlist entry index");
    const int64_t track = page.u32(row + e::kTrackId, "playlist entry track id");
    const int64_t list = page.u32(row + e::kPlaylistId, "playlist entry playlist id");
    entries[list].emplace_back(index, track);
  });
  // Sorting by entry index, then track id, keeps the order stable when entry indexes repeat.
  for (auto& [list, rows] : entries)
    sort_entries(rows);

  std::vector<PdbPlaylist> out;
  TextBudget budget("playlists", data_.size());
  for_each_row(T_PLAYLIST_TREE, [&](const PageBytes& page, size_t row) {
    PdbPlaylist p;
    p.parent_id = page.u32(row + t::kParentId, "playlist parent id");
    p.sort_order = page.u32(row + t::kSortOrder, "playlist sort order");
    p.id = page.u32(row + t::kId, "playlist id");
    p.is_folder = page.u32(row + t::kFolder, "playlist folder flag") != 0;
    p.name = page.text(row + t::kName, budget);
    // A playlist or folder without entries keeps an empty track_ids. Two tree rows with the same
    // id both get the same tracks.
    if (const auto it = entries.find(p.id); it != entries.end())
      p.track_ids = track_ids_of(it->second);
    out.push_back(std::move(p));
  });
  return out;
}

std::vector<std::pair<std::string, std::vector<int64_t>>> PDB::history() const {
  namespace e = f::history_entry;
  // An ordered map, so the output follows history playlist id.
  std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> entries;
  for_each_row(T_HISTORY_ENTRIES, [&](const PageBytes& page, size_t row) {
    const int64_t track = page.u32(row + e::kTrackId, "history entry track id");
    const int64_t list = page.u32(row + e::kPlaylistId, "history entry playlist id");
    const int64_t index = page.u32(row + e::kIndex, "history entry index");
    entries[list].emplace_back(index, track);
  });
  // The names are read in their own call with their own text budget.
  const auto names = named(T_HISTORY_PLAYLISTS, f::named::kName, "history");
  std::vector<std::pair<std::string, std::vector<int64_t>>> out;
  out.reserve(entries.size());
  for (auto& [list, rows] : entries) {
    sort_entries(rows);
    const auto name = names.find(list);
    // Only playlists that have entries are output. One without a name row is named by its id in
    // decimal.
    out.emplace_back(name != names.end() ? name->second : std::to_string(list), track_ids_of(rows));
  }
  return out;
}

PDB read(std::string data) {
  return PDB(std::move(data));
}

// ---- commands ----

namespace {

using Json = nlohmann::ordered_json;

std::string shown(const fs::path& file) {
  return platform::unicode::sanitize(platform::path_text(file));
}

// The file's bytes, or an error line naming the file.
bool load(const fs::path& file, std::string& data, std::string& error) {
  // The error_code overloads report failures instead of throwing. A failed status is reported as a
  // missing file.
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) {
    error = shown(file) + ": no such file";
    return false;
  }
  if (fs::is_directory(status)) {
    error = shown(file) + ": is a folder, not an export.pdb";
    return false;
  }
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    error = shown(file) + ": cannot be read: " + ec.message();
    return false;
  }
  // The size is checked before any allocation, so no more than kMaxFileSize bytes are reserved.
  if (size > kMaxFileSize) {
    error = fmt::format("{}: too big for an export.pdb ({} bytes, at most {})", shown(file), size,
                        kMaxFileSize);
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = shown(file) + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  data.resize(static_cast<size_t>(size));
  in.read(data.data(), static_cast<std::streamsize>(size));
  // Only bad() fails. A short read sets only eof and fail, so it is accepted and trimmed to gcount
  // below.
  if (in.bad()) {
    error = shown(file) + ": cannot be read";
    return false;
  }
  data.resize(static_cast<size_t>(in.gcount()));  // the file may have shrunk meanwhile
  return true;
}

std::string name_or(const std::map<int64_t, std::string>& names, int64_t id,
                    std::string_view none) {
  const auto it = names.find(id);
  // A missing id yields the given fallback text.
  return it != names.end() ? it->second : std::string(none);
}

Json name_or_null(const std::map<int64_t, std::string>& names, int64_t id) {
  const auto it = names.find(id);
  // A missing id becomes JSON null.
  return it != names.end() ? Json(it->second) : Json(nullptr);
}

Json id_names(const std::map<int64_t, std::string>& names) {
  Json out = Json::array();
  // Rows come out in ascending id order, because the map is ordered by id.
  for (const auto& [id, name] : names) {
    Json row = Json::object();
    row["id"] = id;
    row["name"] = name;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Json to_json(const PDB& pdb) {
  // The four name maps are read once, before the tracks, and then looked up for each track.
  const auto genres = pdb.genres();
  const auto keys = pdb.keys();
  const auto artists = pdb.artists();
  const auto albums = pdb.albums();
  Json out = Json::object();
  // Set to null here so "file" keeps the first position in the ordered object; scan_json fills it
  // in.
  out["file"] = nullptr;
  out["page_len"] = pdb.page_len();
  Json tracks = Json::array();
  for (const auto& t : pdb.tracks()) {
    Json row = Json::object();
    row["id"] = t.id;
    row["title"] = t.title;
    row["artist_id"] = t.artist_id;
    row["artist"] = name_or_null(artists, t.artist_id);
    row["album_id"] = t.album_id;
    row["album"] = name_or_null(albums, t.album_id);
    row["genre_id"] = t.genre_id;
    row["genre"] = name_or_null(genres, t.genre_id);
    row["key_id"] = t.key_id;
    row["key"] = name_or_null(keys, t.key_id);
    row["bpm"] = t.bpm ? Json(*t.bpm) : Json(nullptr);
    row["duration_s"] = t.duration_s ? Json(*t.duration_s) : Json(nullptr);
    row["file_path"] = t.file_path;
    row["play_count"] = t.play_count;
    row["date_added"] = t.date_added;
    tracks.push_back(std::move(row));
  }
  out["tracks"] = std::move(tracks);
  out["artists"] = id_names(artists);
  out["albums"] = id_names(albums);
  out["genres"] = id_names(genres);
  out["keys"] = id_names(keys);
  Json playlists = Json::array();
  for (const auto& p : pdb.playlists()) {
    Json row = Json::object();
    row["id"] = p.id;
    row["parent_id"] = p.parent_id;
    row["name"] = p.name;
    row["is_folder"] = p.is_folder;
    row["sort_order"] = p.sort_order;
    row["track_ids"] = p.track_ids;
    playlists.push_back(std::move(row));
  }
  out["playlists"] = std::move(playlists);
  Json history = Json::array();
  for (const auto& [name, ids] : pdb.history()) {
    Json row = Json::object();
    row["name"] = name;
    row["track_ids"] = ids;
    history.push_back(std::move(row));
  }
  out["history"] = std::move(history);
  return out;
}

int probe(const fs::path& file) {
  std::string data;
  std::string error;
  if (!load(file, data, error)) {
    platform::print_line(error);
    return 1;
  }
  // Only FormatError is turned into a message and status 1; any other exception leaves probe.
  try {
    const PDB pdb(std::move(data));
    const auto tracks = pdb.tracks();
    const auto artists = pdb.artists();
    const auto playlists = pdb.playlists();
    const auto keys = pdb.keys();
    const auto genres = pdb.genres();
    const auto history = pdb.history();
    platform::print_line(fmt::format("{} tracks, {} artists, {} playlists", tracks.size(),
                                     artists.size(), playlists.size()));
    // At most the first five tracks, in row order.
    for (size_t i = 0; i < tracks.size() && i < 5; ++i) {
      const auto& t = tracks[i];
      platform::print_line(fmt::format(
          "  {}: {} - {} | {} {} {}s {}", t.id, name_or(artists, t.artist_id, "?"), t.title,
          name_or(keys, t.key_id, ""), t.bpm ? platform::float_text(*t.bpm) : "?",
          t.duration_s ? std::to_string(*t.duration_s) : "?", name_or(genres, t.genre_id, "")));
    }
    for (const auto& [name, ids] : history)
      platform::print_line(fmt::format("  history {}: {} plays", name, ids.size()));
  } catch (const FormatError& e) {
    platform::print_line(shown(file) + ": " + e.what());
    return 1;
  }
  return 0;
}

int scan_json(const fs::path& file) {
  std::string data;
  std::string error;
  if (!load(file, data, error)) {
    platform::print_line(error);
    return 1;
  }
  try {
    Json out = to_json(PDB(std::move(data)));
    out["file"] = shown(file);
    // Indents by 2 and writes non-ASCII text as UTF-8. The replace handler substitutes invalid
    // UTF-8 in strings instead of throwing.
    platform::print_line(out.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const FormatError& e) {
    platform::print_line(shown(file) + ": " + e.what());
    return 1;
  }
  return 0;
}

}  // namespace tulvex::sources::rekordbox_pdb
