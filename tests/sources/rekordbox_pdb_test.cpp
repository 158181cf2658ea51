/*
 * Tests the export.pdb reader in two ways: against real export files and single real pages when
 * the shared test data is present, and against files built page by page with the pdb builder. The
 * helpers wrap real pages behind a minimal header and forge row indexes by writing offsets and
 * presence bits directly. every_operation runs each reader call over damaged input, where each
 * call must either return valid UTF-8 text or throw FormatError. The tests cover page sizes, page
 * chains, row groups, string forms, per-table fields, the text budget, the JSON document, and the
 * probe and scan_json commands' printed output and exit status.
 */
#include "sources/rekordbox_pdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "sources/rekordbox_pdb_format.h"
#include "support/enginedj_fixture.h"
#include "support/pdb_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace rb = tulvex::sources::rekordbox_pdb;
namespace rf = tulvex::sources::rekordbox_pdb::format;
namespace pb = tulvex::testing::pdb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using IdNames = std::map<int64_t, std::string>;
using Ids = std::vector<int64_t>;

// ---- helpers ----

fs::path export_dir() {
  // Real export files and pages are looked up under the shared testdata folder; tests that need
  // them skip when the files are absent instead of failing.
  return tulvex::testing::testdata_dir() / "export-pdb";
}

// Reads the whole file in binary mode so no byte is translated; a file that can't be opened gives
// nullopt, which REAL_OR_SKIP turns into a skip.
std::optional<std::string> real_bytes(const std::string& relative) {
  std::ifstream in(export_dir() / relative, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Declares `var` as a reference into a hidden optional named var_opt. GTEST_SKIP returns from the
// enclosing test body, so the dereference only runs when the bytes were read. Because it returns,
// a skip inside a loop ends the whole test, not just that iteration.
#define REAL_OR_SKIP(var, relative)                                                     \
  const auto var##_opt = real_bytes(relative);                                          \
  if (!var##_opt) GTEST_SKIP() << "no shared test data: " << export_dir() / (relative); \
  const std::string& var = *var##_opt

// A real page of the given table behind a header that points at it.
rb::PDB real_page(const std::string& bytes, uint32_t type) {
  // The returned PDB is built from the wrapped bytes, so construction itself can already throw
  // FormatError on input the reader rejects.
  return rb::PDB(pb::wrap_page(bytes, type));
}

// Two real pages, each its own table.
std::string two_real_pages(const std::string& a, uint32_t a_type, const std::string& b,
                           uint32_t b_type) {
  // Both pages go into one file with 4096-byte pages. Each table's first and last pointers name
  // the same page, so each table's chain is exactly that one page.
  pb::File file(4096);
  pb::Page pa;
  pa.raw = a;
  pb::Page pbb;
  pbb.raw = b;
  const auto ia = file.add_page(pa);
  const auto ib = file.add_page(pbb);
  file.point(a_type, ia, ia);
  file.point(b_type, ib, ib);
  return file.bytes();
}

// Builds the value from the most significant byte down, so bytes 01 02 03 04 at `at` give
// 0x04030201. data.at throws std::out_of_range past the end instead of reading beyond the string.
uint32_t le32(const std::string& data, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(data.at(at + i));
  return v;
}

// The 4-byte ids at the start of a table's rows, in row order.
Ids row_ids(const rb::PDB& pdb, uint32_t type) {
  Ids out;
  // Each row begins at page_start + row_pos in the whole file's data, so the id is read straight
  // from the bytes, independently of the table decoders it is compared with.
  for (const auto& r : pdb.rows(type))
    out.push_back(le32(pdb.data(), r.page_start + r.row_pos));
  return out;
}

// Both ends are inclusive: iota_ids(1, 3) is {1, 2, 3}, and from > to gives an empty list.
Ids iota_ids(int64_t from, int64_t to) {
  Ids out;
  for (int64_t i = from; i <= to; ++i)
    out.push_back(i);
  return out;
}

// add_table spreads the rows over as many pages as they need, as the 600-row test below shows with
// three pages.
std::string genre_table(const std::vector<std::string>& rows, uint32_t page_len = 4096) {
  pb::File file(page_len);
  file.add_table(rb::T_GENRES, rows);
  return file.bytes();
}

// Text counts as valid when sanitize returns it unchanged, that is, when nothing in it had to be
// replaced.
bool valid_utf8(const std::string& s) {
  return tulvex::platform::unicode::sanitize(s) == s;
}

// Runs every operation; each must give a value with valid text or fail with FormatError.
void every_operation(std::string data) {
  // The PDB is held in an optional so that a constructor throwing FormatError can end the run
  // early; that outcome is accepted, since no operation can run without a PDB.
  std::optional<rb::PDB> pdb;
  try {
    pdb.emplace(std::move(data));
  } catch (const rb::FormatError&) {
    return;
  }
  // Only FormatError is swallowed: any other exception escapes and fails the test. An ASSERT
  // inside op returns from that lambda alone, which is why callers check HasFatalFailure.
  auto check = [](const std::function<void()>& op) {
    try {
      op();
    } catch (const rb::FormatError&) {
    }
  };
  auto names = [](const IdNames& m) {
    for (const auto& [id, name] : m)
      ASSERT_TRUE(valid_utf8(name)) << id;
  };
  // Each table type gets its own check, so one table throwing does not hide a problem in the
  // others. Every row it yields must start inside the data.
  for (const uint32_t type : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 11u, 12u, 13u})
    check([&] {
      for (const auto& r : pdb->rows(type))
        ASSERT_LT(r.page_start, pdb->data().size());
    });
  // Every name map must hold valid UTF-8 for every id it returns.
  check([&] { names(pdb->genres()); });
  check([&] { names(pdb->keys()); });
  check([&] { names(pdb->artists()); });
  check([&] { names(pdb->albums()); });
  // All three text fields of every track are checked together; the id is not reported on failure
  // here.
  check([&] {
    for (const auto& t : pdb->tracks())
      ASSERT_TRUE(valid_utf8(t.title) && valid_utf8(t.file_path) && valid_utf8(t.date_added));
  });
  check([&] {
    for (const auto& p : pdb->playlists())
      ASSERT_TRUE(valid_utf8(p.name));
  });
  check([&] {
    for (const auto& [name, ids] : pdb->history())
      ASSERT_TRUE(valid_utf8(name));
  });
}

// Where the offset of row k (0, 1, ...) lies in the row index of a page.
size_t offset_slot(size_t page_start, uint32_t page_len, size_t k) {
  // The row index grows backwards from the page end. Each group of kRowsPerGroup rows takes
  // ROW_GROUP_LEN bytes, and inside a group the 2-byte offsets move toward the page start. The
  // tests' group cases imply 16 rows per group, which puts k = 17 at position 1 (17 % 16) of group
  // 1 (17 / 16). With page_start 0 the result is a position within a lone page.
  return page_start + page_len - rf::ROW_GROUP_LEN * (k / rf::kRowsPerGroup) -
         rf::kOffset0BeforeGroupEnd - 2 * (k % rf::kRowsPerGroup);
}

// A data page of the table claiming `count` row offsets, the first `rows` of them at
// `offset(k)` with their presence bits set; its other bytes are `fill` repeated.
std::string page_of_rows(uint32_t page_len, uint32_t type, uint32_t count, size_t rows,
                         const std::function<uint16_t(size_t)>& offset,
                         const std::string& fill = std::string(1, '\0')) {
  // Repeating fill can overshoot page_len when fill is longer than one byte, so the page is cut
  // back to its exact length afterwards.
  std::string page;
  while (page.size() < page_len)
    page += fill;
  page.resize(page_len);
  // The header is zeroed so that only the fields written below are set, whatever bytes the fill
  // left there.
  std::fill(page.begin(), page.begin() + rf::PAGE_HEADER_LEN, '\0');
  pb::put_u32(page, rf::kPageTypeOffset, type);
  // Masking keeps the count inside its field. The caller may pass a count larger than `rows`,
  // which claims offsets that have no presence bits.
  pb::put_u16(page, rf::kRowCountsOffset, static_cast<uint16_t>(count & rf::kRowOffsetCountMask));
  page[rf::kPageFlagsOffset] = static_cast<char>(pb::kDataPageFlags);
  // One group per kRowsPerGroup rows, with the last group possibly partial. Group g's block ends
  // ROW_GROUP_LEN * g bytes before the page end.
  for (size_t g = 0; g * rf::kRowsPerGroup < rows; ++g) {
    const size_t end = page_len - rf::ROW_GROUP_LEN * g;
    uint16_t bits = 0;
    // Bit r of the group's presence word marks row r of that group as present; each present row's
    // offset comes from the caller's function.
    for (size_t r = 0; r < rf::kRowsPerGroup && g * rf::kRowsPerGroup + r < rows; ++r) {
      bits = static_cast<uint16_t>(bits | 1u << r);
      pb::put_u16(page, offset_slot(0, page_len, g * rf::kRowsPerGroup + r),
                  offset(g * rf::kRowsPerGroup + r));
    }
    // The presence word and the final two bytes of each group are written after its offsets, so
    // these fields are correct whatever the fill put there.
    pb::put_u16(page, end - rf::kPresenceBeforeGroupEnd, bits);
    pb::put_u16(page, end - 2, 0);
  }
  return page;
}

// Captures stdout around run and returns it. On a status mismatch, the failure message shows what
// was printed. A capture must be taken back before another one starts.
std::string captured(const std::function<int()>& run, int expected_status) {
  ::testing::internal::CaptureStdout();
  const int status = run();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, expected_status) << out;
  return out;
}

// Splits on '\n' without keeping it. A trailing newline adds no empty last line, and empty text
// gives no lines. For example, "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ---- real files ----

TEST(RekordboxPdbRealExport, DemoTracksExportGivesWhatRekordboxWrote) {
  REAL_OR_SKIP(data, "rekordcrate-demo_tracks-export.pdb");
  // The page length comes from the file header and drives every page position the reader computes.
  const rb::PDB pdb(data);
  EXPECT_EQ(pdb.page_len(), 4096u);
  const auto tracks = pdb.tracks();
  ASSERT_EQ(tracks.size(), 2u);  // the page holds 7 row offsets, 2 of them present
  const auto& t1 = tracks[0];
  EXPECT_EQ(t1.id, 1);
  EXPECT_EQ(t1.title, "Demo Track 1");
  EXPECT_EQ(t1.artist_id, 1);
  // An album or genre id of 0 names no row; the JSON test below shows such names as null.
  EXPECT_EQ(t1.album_id, 0);
  EXPECT_EQ(t1.genre_id, 0);
  EXPECT_EQ(t1.key_id, 5);
  EXPECT_EQ(t1.bpm, 128.0);
  EXPECT_EQ(t1.duration_s, 172);
  EXPECT_EQ(t1.play_count, 0);
  EXPECT_EQ(t1.file_path, "/Contents/Loopmasters/UnknownAlbum/Demo Track 1.mp3");
  EXPECT_EQ(t1.date_added, "2018-05-25");
  const auto& t2 = tracks[1];
  EXPECT_EQ(t2.id, 2);
  EXPECT_EQ(t2.title, "Demo Track 2");
  EXPECT_EQ(t2.bpm, 120.0);
  EXPECT_EQ(t2.duration_s, 128);
  EXPECT_EQ(t2.key_id, 5);
  EXPECT_EQ(t2.file_path, "/Contents/Loopmasters/UnknownAlbum/Demo Track 2.mp3");

  EXPECT_EQ(pdb.artists(), (IdNames{{1, "Loopmasters"}}));
  // The map orders entries by id, so the comparison does not depend on the order of rows on the
  // page.
  EXPECT_EQ(pdb.keys(), (IdNames{{1, "Dm"}, {2, "Am"}, {3, "E"}, {4, "D"}, {5, "Fm"}}));
  EXPECT_TRUE(pdb.genres().empty());
  EXPECT_TRUE(pdb.albums().empty());
  EXPECT_TRUE(pdb.playlists().empty());
  EXPECT_TRUE(pdb.history().empty());
}

TEST(RekordboxPdbRealExport, EmptyExportHasNoRowsInAnyTable) {
  REAL_OR_SKIP(data, "rekordcrate-empty-export.pdb");
  const rb::PDB pdb(data);
  EXPECT_EQ(pdb.page_len(), 4096u);
  // These tables are all empty in the empty export; the colours table is the exception and is
  // checked separately.
  for (const uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 11u, 12u})
    EXPECT_TRUE(pdb.rows(type).empty()) << type;
  EXPECT_EQ(pdb.rows(rb::T_COLORS).size(), 8u);  // rekordbox always writes its eight colours
  EXPECT_TRUE(pdb.tracks().empty());
  EXPECT_TRUE(pdb.history().empty());
}

TEST(RekordboxPdbRealExport, JsonOfTheDemoExportNamesEveryId) {
  REAL_OR_SKIP(data, "rekordcrate-demo_tracks-export.pdb");
  // The expected key order is not alphabetical, so the comparison shows that the document keeps
  // keys in the order they are written.
  const auto j = rb::to_json(rb::PDB(data));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items())
    keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("file", "page_len", "tracks", "artists", "albums", "genres", "keys",
                                "playlists", "history"));
  const auto& t = j["tracks"][0];
  std::vector<std::string> track_keys;
  for (const auto& [k, v] : t.items())
    track_keys.push_back(k);
  EXPECT_THAT(track_keys, ElementsAre("id", "title", "artist_id", "artist", "album_id", "album",
                                      "genre_id", "genre", "key_id", "key", "bpm", "duration_s",
                                      "file_path", "play_count", "date_added"));
  EXPECT_EQ(t["artist"], "Loopmasters");
  EXPECT_EQ(t["key"], "Fm");
  EXPECT_TRUE(t["album"].is_null());
  EXPECT_TRUE(t["genre"].is_null());
  // Dumping 128.0 keeps the ".0", which shows bpm is held as a floating-point number, not an
  // integer.
  EXPECT_EQ(t["bpm"].dump(), "128.0");
  EXPECT_EQ(j["keys"].size(), 5u);
  EXPECT_EQ(j["artists"][0]["name"], "Loopmasters");
}

// ---- real pages, each read behind a minimal header ----

TEST(RekordboxPdbRealPages, Artists) {
  REAL_OR_SKIP(page, "pages/artists_page.bin");
  const auto artists = real_page(page, rb::T_ARTISTS).artists();
  // Ids 1 to 120 are checked at a few spots: plain ASCII, an apostrophe, UTF-16 text and trailing
  // blanks.
  ASSERT_EQ(artists.size(), 120u);
  EXPECT_EQ(artists.at(1), "Andreas Gehm");
  EXPECT_EQ(artists.at(2), "D'marc Cantu");
  EXPECT_EQ(artists.at(35), "Manie Sans D\u00e9lire");  // stored as UTF-16
  EXPECT_EQ(artists.at(40), "traxx   ");                // trailing blanks as stored
  EXPECT_EQ(artists.at(60), "D'Marc Cantu");
}

TEST(RekordboxPdbRealPages, ArtistsWithLongNamesUseTheFarNameOffset) {
  REAL_OR_SKIP(page, "pages/artist_page_long.bin");
  const auto artists = real_page(page, rb::T_ARTISTS).artists();
  // U+2764 is three bytes in UTF-8, so hearts holds 256 characters in 768 bytes.
  std::string hearts;
  for (int i = 0; i < 256; ++i)
    hearts += "\u2764";
  EXPECT_EQ(artists, (IdNames{{1, std::string(256, 'D')},
                              {2, "Insert 2"},
                              {3, std::string(256, 'C')},
                              {4, "Insert 1"},
                              {5, std::string(254, 'B')},
                              {6, hearts}}));
}

TEST(RekordboxPdbRealPages, Albums) {
  REAL_OR_SKIP(page, "pages/albums_page.bin");
  const auto albums = real_page(page, rb::T_ALBUMS).albums();
  ASSERT_EQ(albums.size(), 82u);
  EXPECT_EQ(albums.at(1), "The Worst of Gehm");
  EXPECT_EQ(albums.at(2), "1\u00d8PILLS003 MASTER MP3s");
  EXPECT_EQ(albums.at(13), "Simoncino \u200e\u2013 Mystic Adventures");
  EXPECT_EQ(albums.at(82), "Mmmmmusic");
}

TEST(RekordboxPdbRealPages, GenresAndKeys) {
  REAL_OR_SKIP(genres_page, "pages/genres_page.bin");
  REAL_OR_SKIP(keys_page, "pages/keys_page.bin");
  const auto genres = real_page(genres_page, rb::T_GENRES).genres();
  ASSERT_EQ(genres.size(), 18u);
  // std::map orders by id, so begin() is the smallest id on the page, 168 here.
  EXPECT_EQ(genres.begin()->first, 168);
  EXPECT_EQ(genres.at(168), "#techno #deep #beatdown");
  EXPECT_EQ(genres.at(179), "Minimal / Deep Tech");
  EXPECT_EQ(genres.at(181), "#classic #beatdown   ");
  EXPECT_EQ(genres.at(185), "#techno #deep #intro");
  const auto keys = real_page(keys_page, rb::T_KEYS).keys();
  ASSERT_EQ(keys.size(), 52u);
  EXPECT_EQ(keys.at(1), "Emin");
  EXPECT_EQ(keys.at(13), "Am");
  EXPECT_EQ(keys.at(45), "A m");
  EXPECT_EQ(keys.at(49), "Unknown");
  EXPECT_EQ(keys.at(52), "Ab");
}

TEST(RekordboxPdbRealPages, Tracks) {
  REAL_OR_SKIP(page, "pages/track_page.bin");
  const auto tracks = real_page(page, rb::T_TRACKS).tracks();
  // Five of the page's row offsets are present; titles come out in row order.
  ASSERT_EQ(tracks.size(), 5u);
  std::vector<std::string> titles;
  for (const auto& t : tracks)
    titles.push_back(t.title);
  EXPECT_THAT(titles, ElementsAre("NOISE", "SINEWAVE", "SIREN", "HORN", "Demo Track 1"));
  EXPECT_EQ(tracks[0].id, 1);
  EXPECT_EQ(tracks[0].bpm, std::nullopt);  // no tempo stored
  EXPECT_EQ(tracks[0].duration_s, 5);
  EXPECT_EQ(tracks[0].file_path, "/Contents/UnknownArtist/UnknownAlbum/NOISE.wav");
  EXPECT_EQ(tracks[0].date_added, "2015-09-07");
  EXPECT_EQ(tracks[2].duration_s, 7);
  EXPECT_EQ(tracks[4].id, 5);
  EXPECT_EQ(tracks[4].artist_id, 1);
  EXPECT_EQ(tracks[4].bpm, 128.0);
  EXPECT_EQ(tracks[4].duration_s, 172);
  EXPECT_EQ(tracks[4].date_added, "2018-05-25");
}

TEST(RekordboxPdbRealPages, PlaylistTreeWithItsEntries) {
  REAL_OR_SKIP(tree, "pages/playlist_tree_page.bin");
  REAL_OR_SKIP(entries, "pages/playlist_entries_page.bin");
  // The playlist tree and its entries are each given their own one-page table in one file, so
  // playlists() can join them.
  const rb::PDB pdb(two_real_pages(tree, rb::T_PLAYLIST_TREE, entries, rb::T_PLAYLIST_ENTRIES));
  EXPECT_EQ(pdb.rows(rb::T_PLAYLIST_ENTRIES).size(), 284u);  // 18 row groups
  const auto lists = pdb.playlists();
  ASSERT_EQ(lists.size(), 27u);
  EXPECT_EQ(lists[0].id, 1);
  EXPECT_EQ(lists[0].name, "folderb");
  EXPECT_TRUE(lists[0].is_folder);
  EXPECT_EQ(lists[0].parent_id, 0);
  EXPECT_TRUE(lists[0].track_ids.empty());
  // Row order of the tree, not the sort order or the id.
  std::vector<std::string> names;
  for (const auto& p : lists)
    names.push_back(p.name);
  EXPECT_EQ(names[1], "listaz");
  EXPECT_EQ(names[26], "listab");
  EXPECT_EQ(lists[4].name, "listaw");
  const auto& av = lists[5];
  EXPECT_EQ(av.id, 6);
  EXPECT_EQ(av.name, "listav");
  EXPECT_EQ(av.parent_id, 1);
  EXPECT_EQ(av.sort_order, 8);
  EXPECT_FALSE(av.is_folder);
  // Playlist listav's entries, in entry-index order, name tracks 1 to 27.
  EXPECT_EQ(av.track_ids, iota_ids(1, 27));
  const auto& au = lists[6];
  EXPECT_EQ(au.name, "listau");
  ASSERT_EQ(au.track_ids.size(), 49u);
  // Track ids follow entry-index order, not track id order: 15 comes between 37 and 38.
  EXPECT_THAT(Ids(au.track_ids.begin(), au.track_ids.begin() + 12),
              ElementsAre(28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 15, 38));
  EXPECT_EQ(lists[7].track_ids.size(), 103u);
  EXPECT_THAT(Ids(lists[8].track_ids.begin(), lists[8].track_ids.begin() + 5),
              ElementsAre(169, 170, 171, 57, 172));
}

TEST(RekordboxPdbRealPages, HistoryPlaylistsWithTheirEntries) {
  REAL_OR_SKIP(lists, "pages/history_playlists_page.bin");
  REAL_OR_SKIP(entries, "pages/history_entries_page.bin");
  // Read alone, the history playlists page holds a single row.
  EXPECT_EQ(real_page(lists, rb::T_HISTORY_PLAYLISTS).rows(rb::T_HISTORY_PLAYLISTS).size(), 1u);
  // The two pages come from different exports: the entries belong to history playlist 2,
  // which has no row here, and "HISTORY 001" (id 1) has no entries.
  const rb::PDB pdb(two_real_pages(lists, rb::T_HISTORY_PLAYLISTS, entries, rb::T_HISTORY_ENTRIES));
  const auto history = pdb.history();
  ASSERT_EQ(history.size(), 1u);
  // Without a matching history playlist row, the playlist id in decimal stands in as the name.
  EXPECT_EQ(history[0].first, "2");
  EXPECT_THAT(history[0].second, ElementsAre(35, 18, 25, 5, 12, 19, 6));
  // With the entries renumbered to playlist 1 the name is found.
  std::string renamed = pdb.data();
  for (const auto& r : pdb.rows(rb::T_HISTORY_ENTRIES))
    pb::put_u32(renamed, r.page_start + r.row_pos + 4, 1);
  const auto named = rb::PDB(renamed).history();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].first, "HISTORY 001");
}

// ---- damaged input ----

TEST(RekordboxPdbDamage, EveryTruncationOfTheRealFilesGivesAValueOrAFormatError) {
  // The demo export, its Ext variant and the empty export each get their own truncation sweep.
  const std::vector<std::string> names = {"rekordcrate-demo_tracks-export.pdb",
                                          "rekordcrate-demo_tracks-exportExt.pdb",
                                          "rekordcrate-empty-export.pdb"};
  for (const auto& name : names) {
    REAL_OR_SKIP(data, name);
    // Every length over the first three pages, then every 97th.
    for (size_t len = 0; len <= data.size(); len += len < 3 * 4096 ? 1 : 97) {
      SCOPED_TRACE(name + " cut to " + std::to_string(len));
      // Each prefix, including the empty one, must either yield valid values or throw FormatError;
      // a crash or invalid text fails the test.
      every_operation(data.substr(0, len));
      // A fatal failure inside every_operation only returns from that helper, so the loop is
      // stopped here at the first bad length instead of reporting thousands.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(RekordboxPdbDamage, EverySingleByteFlipOfEveryRealPageGivesAValueOrAFormatError) {
  struct PageFile {
    const char* name;
    uint32_t type;
  };
  // Table types with no named constant are given as raw numbers, and tag_page.bin is read under
  // the type it claims.
  const std::vector<PageFile> pages = {
      {"albums_page.bin", rb::T_ALBUMS},
      {"artist_page_long.bin", rb::T_ARTISTS},
      {"artists_page.bin", rb::T_ARTISTS},
      {"artworks_page.bin", 13},
      {"colors_page.bin", rb::T_COLORS},
      {"genres_page.bin", rb::T_GENRES},
      {"history_entries_page.bin", rb::T_HISTORY_ENTRIES},
      {"history_playlists_page.bin", rb::T_HISTORY_PLAYLISTS},
      {"index_page.bin", rb::T_TRACKS},
      {"keys_page.bin", rb::T_KEYS},
      {"labels_page.bin", rb::T_LABELS},
      {"menu_page.bin", 17},
      {"playlist_entries_page.bin", rb::T_PLAYLIST_ENTRIES},
      {"playlist_tree_page.bin", rb::T_PLAYLIST_TREE},
      {"tag_page.bin", rb::T_ALBUMS},  // an exportExt.pdb page read as the type it claims
      {"track_page.bin", rb::T_TRACKS},
      {"track_tag_page.bin", rb::T_LABELS},
  };
  for (const auto& p : pages) {
    REAL_OR_SKIP(page, std::string("pages/") + p.name);
    // Each page read as the table it belongs to (pages of tables we don't read as one we do).
    const std::string wrapped = pb::wrap_page(page, p.type);
    // The wrapped page is taken to begin 4096 bytes into the file, so byte `at` of the page sits
    // at start + at.
    const size_t start = 4096;
    for (size_t at = 0; at < page.size(); ++at) {
      // 0xff inverts every bit of the byte and 0x01 only its lowest one, so each byte gets both a
      // large change and a one-off change.
      for (const unsigned char mask : {0xffu, 0x01u}) {
        SCOPED_TRACE(std::string(p.name) + " byte " + std::to_string(at) + " ^ " +
                     std::to_string(mask));
        std::string damaged = wrapped;
        damaged[start + at] = static_cast<char>(damaged[start + at] ^ mask);
        every_operation(std::move(damaged));
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(RekordboxPdbDamage, EveryRealPageReadAsEveryTableGivesAValueOrAFormatError) {
  // Without the pages folder there is nothing to iterate; the check is made before
  // directory_iterator, which would throw on a missing folder.
  if (!fs::is_directory(export_dir() / "pages")) GTEST_SKIP() << "no shared test data";
  for (const auto& entry : fs::directory_iterator(export_dir() / "pages")) {
    REAL_OR_SKIP(page, "pages/" + entry.path().filename().string());
    for (const uint32_t type : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 11u, 12u}) {
      // Claim the table's type in the page header so that its rows are read as that table's.
      std::string claimed = page;
      // Byte 8 of a page is where its type is read, as the header-damage message "page type at
      // byte 8" shows. Rewriting it makes the reader treat the page's rows as rows of `type`.
      pb::put_u32(claimed, 8, type);
      SCOPED_TRACE(entry.path().filename().string() + " as " + std::to_string(type));
      every_operation(pb::wrap_page(claimed, type));
    }
  }
}

// A numeric field past the end of its page, or of the data, fails that operation and names
// the field; the other tables still read.
TEST(RekordboxPdbDamage, FieldsBeyondThePageOrTheDataFailTheOperationByName) {
  struct Case {
    const char* name;
    std::function<std::string()> build;
    std::function<void(const rb::PDB&)> op;
    const char* message;
  };
  // Builds a file with 512-byte pages holding one genre row and one track row. damage receives the
  // File so it can compute page positions in the finished bytes.
  auto genres_then_tracks = [](const std::function<void(std::string&, const pb::File&)>& damage) {
    pb::File file(512);
    file.add_table(rb::T_GENRES, {pb::genre_row(1, pb::text("House"))});
    file.add_table(rb::T_TRACKS, {pb::track_row({})});
    std::string data = file.bytes();
    damage(data, file);
    return data;
  };
  // Page 2 holds the genre row, page 4 the track row.
  const std::vector<Case> cases = {
      {"row offset at the last byte of the page",
       [&] {
         return genres_then_tracks([](std::string& d, const pb::File& f) {
           // page_start(3) - 6 lies in page 2's row index, where row 0's offset is stored. The
           // value 512 - 40 - 1 = 471 moves the row so that the expected message places its id at
           // byte 511, the page's last byte, where a 4-byte id can't fit.
           pb::put_u16(d, f.page_start(3) - 6, static_cast<uint16_t>(512 - 40 - 1));
         });
       },
       [](const rb::PDB& p) { p.genres(); },
       "row id at byte 511 of page 2 lies beyond the end of the page"},
      {"track row running past the page",
       [&] {
         return genres_then_tracks([](std::string& d, const pb::File& f) {
           // 512 - 40 - 60 = 412 starts the track row 60 bytes before the page end, too close for
           // its fields; the message only has to name the track.
           pb::put_u16(d, f.page_start(5) - 6, static_cast<uint16_t>(512 - 40 - 60));
         });
       },
       [](const rb::PDB& p) { p.tracks(); }, "track"},
      {"file cut inside the track page",
       [&] {
         return genres_then_tracks(
             [](std::string& d, const pb::File& f) { d.resize(f.page_start(4) + 40 + 70); });
       },
       [](const rb::PDB& p) { p.tracks(); }, "beyond the end of the data"},
      {"file cut inside a page header",
       [&] {
         return genres_then_tracks(
             [](std::string& d, const pb::File& f) { d.resize(f.page_start(4) + 10); });
       },
       [](const rb::PDB& p) { p.tracks(); },
       "page type at byte 8 of page 4 lies beyond the end of the data"},
      {"long string length past the page",
       [&] {
         pb::File file(512);
         file.add_table(rb::T_GENRES, {pb::genre_row(1, pb::text("House"))});
         std::string d = file.bytes();
         // The name's position moved onto the page's last byte, which reads as kind 0x40.
         d[file.page_start(2) + 511] = 0x40;
         // 512 - 40 - 4 - 1 = 467 is the row offset that lands the name on the last byte. The long
         // string's length field would then start past the page.
         pb::put_u16(d, file.page_start(3) - 6, static_cast<uint16_t>(512 - 40 - 4 - 1));
         return d;
       },
       [](const rb::PDB& p) { p.genres(); }, "string length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const rb::PDB pdb(c.build());
    try {
      c.op(pdb);
      // Reaching this line means op returned normally, although every case must throw.
      ADD_FAILURE() << "no error";
    } catch (const rb::FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // A broken track row leaves the genres readable.
  const rb::PDB pdb(cases[1].build());
  // After tracks() fails, genres() still reads, so an error is kept to the operation that met it.
  EXPECT_EQ(pdb.genres(), (IdNames{{1, "House"}}));
}

// Rows that all point at the same long strings would decode them again for every row (a
// page of 16 KiB gives megabytes of text): each operation stops at its text budget with an
// error that names it.
TEST(RekordboxPdbDamage, RowsSharingLongStringsStopAtTheTextBudget) {
  struct Case {
    const char* name;
    uint32_t type;
    std::function<void(const rb::PDB&)> op;
    const char* what;  // the operation the error names
  };
  const std::vector<Case> cases = {
      {"tracks", rb::T_TRACKS, [](const rb::PDB& p) { p.tracks(); }, "tracks"},
      {"artists", rb::T_ARTISTS, [](const rb::PDB& p) { p.artists(); }, "artists"},
      {"albums", rb::T_ALBUMS, [](const rb::PDB& p) { p.albums(); }, "albums"},
      {"genres", rb::T_GENRES, [](const rb::PDB& p) { p.genres(); }, "genres"},
      {"keys", rb::T_KEYS, [](const rb::PDB& p) { p.keys(); }, "keys"},
      {"playlists", rb::T_PLAYLIST_TREE, [](const rb::PDB& p) { p.playlists(); }, "playlists"},
      {"history", rb::T_HISTORY_PLAYLISTS, [](const rb::PDB& p) { p.history(); }, "history"},
      {"JSON of the tracks", rb::T_TRACKS, [](const rb::PDB& p) { rb::to_json(p); }, "tracks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes 0x40 0x00 over and over: from every even position, a number field reads 0x40
    // (64) or 0, and a string field is a long ASCII string of 0x4000 bytes, cut at the page
    // end. 100 distinct rows at the even offsets 0 to 198 each find such a string.
    const std::string page = page_of_rows(
        16384, c.type, 100, 100, [](size_t k) { return static_cast<uint16_t>(2 * k); },
        std::string("\x40\x00", 2));
    const std::string data = pb::wrap_page(page, c.type);
    const rb::PDB pdb(data);
    // All 100 rows are present and at distinct offsets, so each decodes its strings separately and
    // the total grows with the row count.
    ASSERT_EQ(pdb.rows(c.type).size(), 100u);
    try {
      c.op(pdb);
      ADD_FAILURE() << "no error";
    } catch (const rb::FormatError& e) {
      // The message names the operation, the budget text_budget derives from the file size, and
      // the file size itself. The JSON case fails under the tracks budget, so to_json reads tracks
      // under the same limit.
      EXPECT_THAT(e.what(), HasSubstr(std::string(c.what) + ": more than " +
                                      std::to_string(rb::text_budget(data.size())) +
                                      " bytes of text from a file of " +
                                      std::to_string(data.size()) + " bytes"));
    }
  }
}

TEST(RekordboxPdbDamage, HeaderProblemsAreFormatErrors) {
  struct Case {
    const char* name;
    std::string data;
    const char* message;
  };
  // A table count of 0xffffffff asks for far more pointers than page 0 holds; the expected message
  // names a pointer at byte 516, past the 512-byte page.
  std::string many_tables = pb::File(512).bytes();
  pb::put_u32(many_tables, 8, 0xffffffffu);
  const std::vector<Case> cases = {
      {"empty", "", "page size at byte 4 of page 0 lies beyond the end of the data (0 bytes)"},
      {"six bytes", std::string("\0\0\0\0\0\x10", 6), "page size"},
      {"no table count", std::string("\0\0\0\0\0\x10\0\0", 8), "table count"},
      {"table pointers past page 0", many_tables,
       "table pointer at byte 516 of page 0 lies beyond the end of the page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      rb::PDB pdb(c.data);
      ADD_FAILURE() << "no error";
    } catch (const rb::FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// ---- file header and page chains ----

TEST(RekordboxPdbHeader, OnlyTheSixPageSizesAreAnExportPdb) {
  // Each valid size must give both the page length and the genre row back.
  for (const uint32_t size : {512u, 1024u, 2048u, 4096u, 8192u, 16384u}) {
    pb::File file(size);
    file.add_table(rb::T_GENRES, {pb::genre_row(7, pb::text("House"))});
    const rb::PDB pdb(file.bytes());
    EXPECT_EQ(pdb.page_len(), size);
    EXPECT_EQ(pdb.genres(), (IdNames{{7, "House"}})) << size;
  }
  // Zero, a size below (256), a size between two valid ones (1000), a size just short of one
  // (4095), a size above (32768) and the largest value are all refused with the same message.
  for (const uint32_t size : {0u, 256u, 1000u, 4095u, 32768u, 0xffffffffu}) {
    std::string data = pb::File(4096).bytes();
    pb::put_u32(data, 4, size);
    try {
      rb::read(data);
      // Returning normally counts as a failure that names the size.
      ADD_FAILURE() << size;
    } catch (const rb::FormatError& e) {
      EXPECT_EQ(std::string(e.what()),
                "not an export.pdb (page size " + std::to_string(size) + ")");
    }
  }
}

TEST(RekordboxPdbHeader, ATableGivenTwiceKeepsItsLastPointer) {
  pb::File file(512);
  // Two genre pointers are written; the reader keeps the later one, so the "Old" row on the first
  // table's page is never reached.
  const auto first = file.add_table(rb::T_GENRES, {pb::genre_row(1, pb::text("Old"))});
  file.add_table(rb::T_GENRES, {pb::genre_row(2, pb::text("New"))});
  file.point(rb::T_KEYS, first.front(),
             first.front());  // another type between them changes nothing
  EXPECT_EQ(rb::PDB(file.bytes()).genres(), (IdNames{{2, "New"}}));
}

// Each case lays out pages 1, 2, ... of genres and expects the genre ids in row order.
TEST(RekordboxPdbRows, PagesGroupsAndChains) {
  struct PageSpec {
    int from, to;                  // genre ids of its rows
    std::optional<uint32_t> next;  // unset: past the end of the file
    uint32_t type = rb::T_GENRES;
    uint8_t flags = pb::kDataPageFlags;
    std::optional<uint32_t> offset_count;
    std::vector<int> absent;  // rows whose presence bit is clear
  };
  struct Case {
    const char* name;
    std::vector<PageSpec> pages;
    uint32_t first, last;
    Ids ids;
  };
  // A page index far beyond the few pages these files hold, used both as a next link and as a
  // first pointer.
  const uint32_t kPastEnd = 4000;
  // In "chain order, not page order", page 1 leads to 3 and 3 leads to 2, and the last pointer
  // names 2. The ids therefore come out as 1, 2 from page 1, then 3, 4 from page 3, then 5, 6 from
  // page 2, and page 2's next of 9 is not followed. In the flag case the index page is skipped,
  // yet its next link still leads on to page 2.
  const std::vector<Case> cases = {
      {"one row", {{1, 1}}, 1, 1, {1}},
      {"flag 0x40 page contributes nothing even with a count",
       {{.from = 1, .to = 3, .next = 2, .flags = pb::kIndexPageFlags}, {4, 5}},
       1,
       2,
       {4, 5}},
      {"17 offsets read row 0 of the second group only",
       {{.from = 1, .to = 20, .offset_count = 17}},
       1,
       1,
       iota_ids(1, 17)},
      {"presence bit clear skips the row",
       {{.from = 1, .to = 18, .absent = {3, 17}}},
       1,
       1,
       {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18}},
      {"no offsets", {{.from = 1, .to = 3, .offset_count = 0}}, 1, 1, {}},
      {"chain looping back stops at the visited page", {{1, 2, 2}, {3, 4, 1}}, 1, 3, {1, 2, 3, 4}},
      {"page looping to itself", {{1, 2, 1}}, 1, 9, {1, 2}},
      {"next page past the end stops the chain", {{1, 2, kPastEnd}, {3, 4}}, 1, 2, {1, 2}},
      {"first page past the end", {{1, 2}}, kPastEnd, kPastEnd, {}},
      {"page of another table stops the chain",
       {{1, 2, 2}, {.from = 3, .to = 4, .next = 3, .type = rb::T_KEYS}, {5, 6}},
       1,
       3,
       {1, 2}},
      {"the last page ends the chain whatever its next",
       {{1, 2, 2}, {3, 4, 3}, {5, 6}},
       1,
       2,
       {1, 2, 3, 4}},
      {"chain order, not page order", {{1, 2, 3}, {5, 6, 9}, {3, 4, 2}}, 1, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default page length is 4096, as the JSON test's page_len shows.
    pb::File file;
    for (const auto& layout : c.pages) {
      pb::Page page;
      page.type = layout.type;
      page.flags = layout.flags;
      page.next = layout.next;
      page.offset_count = layout.offset_count;
      for (int id = layout.from; id <= layout.to; ++id) {
        const bool present =
            std::find(layout.absent.begin(), layout.absent.end(), id) == layout.absent.end();
        // Each row keeps its own presence flag, so an absent row still occupies its offset slot
        // and page space.
        page.rows.push_back(
            {pb::genre_row(static_cast<uint32_t>(id), pb::text("G" + std::to_string(id))),
             present});
      }
      file.add_page(page);
    }
    file.point(rb::T_GENRES, c.first, c.last);
    // The keys pointer names page 1 too; the genre results must be unaffected by it.
    file.point(rb::T_KEYS, 1, 1);  // a pointer of another table changes nothing
    const rb::PDB pdb(file.bytes());
    // Ids read straight from the bytes are compared with the expectation, and genres() must find
    // the same number of rows.
    EXPECT_EQ(row_ids(pdb, rb::T_GENRES), c.ids);
    EXPECT_EQ(pdb.genres().size(), c.ids.size());
  }
}

TEST(RekordboxPdbRows, ABigTableSpreadsOverChainedPagesOfManyGroups) {
  std::vector<std::string> rows;
  for (uint32_t i = 1; i <= 600; ++i)
    rows.push_back(pb::genre_row(i, pb::text("Genre " + std::to_string(i))));
  pb::File file;
  // 600 genre rows need three 4096-byte pages, each page holding several row groups.
  EXPECT_EQ(file.add_table(rb::T_GENRES, rows).size(), 3u);
  const rb::PDB pdb(file.bytes());
  EXPECT_EQ(row_ids(pdb, rb::T_GENRES), iota_ids(1, 600));
  EXPECT_EQ(pdb.genres().at(600), "Genre 600");
}

TEST(RekordboxPdbRows, AFileCutAtAPageBoundaryEndsTheChainThere) {
  pb::File file(512);
  std::vector<std::string> rows;
  for (uint32_t i = 1; i <= 60; ++i)
    rows.push_back(pb::genre_row(i, pb::text("G")));
  const auto pages = file.add_table(rb::T_GENRES, rows);
  ASSERT_EQ(pages.size(), 2u);
  const std::string whole = file.bytes();
  size_t on_first = 0;
  // Counts the rows on the first page; fewer than 60 shows that the table really spans two pages.
  for (const auto& r : rb::PDB(whole).rows(rb::T_GENRES))
    on_first += r.page_start == file.page_start(pages[0]);
  ASSERT_LT(on_first, 60u);
  // The data ends exactly where page 2 begins. The chain stops there without an error, and only
  // the first page's ids, 1 to on_first, remain.
  const rb::PDB cut(whole.substr(0, file.page_start(pages[1])));
  EXPECT_EQ(row_ids(cut, rb::T_GENRES), iota_ids(1, static_cast<int64_t>(on_first)));
}

TEST(RekordboxPdbRows, ALaterRowWithTheSameIdReplacesTheEarlierOne) {
  const rb::PDB pdb(
      genre_table({pb::genre_row(1, pb::text("House")), pb::genre_row(2, pb::text("Techno")),
                   pb::genre_row(1, pb::text("Deep House"))}));
  EXPECT_EQ(pdb.genres(), (IdNames{{1, "Deep House"}, {2, "Techno"}}));
}

// A row index may name one row many times (a page is small, its index is not): each row
// offset is read once per page, so no row is decoded twice.
TEST(RekordboxPdbRows, AnOffsetNamedAgainOnItsPageIsReadOnce) {
  struct PageSpec {
    int from, to;                  // genre ids of its rows
    std::vector<size_t> take;      // row k takes the offset of row take[k]; empty: its own
    std::vector<int> absent = {};  // rows whose presence bit is clear
  };
  struct Case {
    const char* name;
    std::vector<PageSpec> pages;
    Ids ids;
  };
  // In {0, 1, 0, 3}, slot 2 names row 0 again, so id 3's row is named nowhere and the result is 1,
  // 2, 4. In the absent case, slot 0 names id 1's row but has no presence bit, slot 1 gives id 2,
  // and slot 2 names id 1's row with its own presence bit set. The result is therefore 2, then 1.
  const std::vector<Case> cases = {
      {"every offset names the first row", {{1, 5, {0, 0, 0, 0, 0}}}, {1}},
      {"one offset names an earlier row", {{1, 4, {0, 1, 0, 3}}}, {1, 2, 4}},
      {"a row of the next group names one of the first",
       {{1, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2, 17, 18, 19}}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20}},
      {"an absent row's offset still reads where a present row names it",
       {{.from = 1, .to = 3, .take = {0, 1, 0}, .absent = {1}}},
       {2, 1}},
      {"the same offset on another page is another row", {{1, 2, {}}, {3, 4, {}}}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::File file(512);
    std::vector<uint32_t> indexes;
    for (const auto& layout : c.pages) {
      pb::Page page;
      page.type = rb::T_GENRES;
      // Each page links on to the next page added, and the table's last pointer ends the chain at
      // the final one.
      page.next = static_cast<uint32_t>(indexes.size() + 2);
      for (int id = layout.from; id <= layout.to; ++id) {
        const bool present =
            std::find(layout.absent.begin(), layout.absent.end(), id) == layout.absent.end();
        page.rows.push_back({pb::genre_row(static_cast<uint32_t>(id), pb::text("G")), present});
      }
      indexes.push_back(file.add_page(page));
    }
    file.point(rb::T_GENRES, indexes.front(), indexes.back());
    std::string data = file.bytes();
    // All of a page's original offsets are read before any slot is rewritten, so a rewritten slot
    // never feeds a later one.
    for (size_t p = 0; p < c.pages.size(); ++p) {
      const auto& take = c.pages[p].take;
      const size_t start = file.page_start(indexes[p]);
      std::vector<uint16_t> offsets;
      for (size_t k = 0; k < take.size(); ++k)
        offsets.push_back(le32(data, offset_slot(start, 512, k)) & 0xffff);
      for (size_t k = 0; k < take.size(); ++k)
        pb::put_u16(data, offset_slot(start, 512, k), offsets[take[k]]);
    }
    const rb::PDB pdb(data);
    EXPECT_EQ(row_ids(pdb, rb::T_GENRES), c.ids);
  }

  // Tracks: one row named by every offset of the page is one track.
  pb::File file;
  const auto pages = file.add_table(
      rb::T_TRACKS, {pb::track_row({.id = 1}), pb::track_row({.id = 2}), pb::track_row({.id = 3})});
  std::string data = file.bytes();
  const size_t start = file.page_start(pages.front());
  for (size_t k = 1; k < 3; ++k)
    pb::put_u16(data, offset_slot(start, 4096, k),
                static_cast<uint16_t>(le32(data, offset_slot(start, 4096, 0)) & 0xffff));
  const auto tracks = rb::PDB(data).tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].id, 1);
}

// A page holds its header, its rows and its row index (2 bytes per row, 4 per group): a row
// count beyond what that allows for the table's smallest rows is cut to it.
TEST(RekordboxPdbRows, ARowCountBeyondWhatThePageHoldsIsCut) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t page_len;
    size_t rows;
  };
  const std::vector<Case> cases = {
      {"genres of at least 5 bytes", rb::T_GENRES, 512, 64},
      {"keys of at least 9 bytes", rb::T_KEYS, 16384, 1452},
      {"tracks of at least 136 bytes", rb::T_TRACKS, 4096, 29},
      {"playlist entries of 12 bytes, as many as rekordbox fits", rb::T_PLAYLIST_ENTRIES, 4096,
       284},
      {"a table this reader doesn't read: rows of at least 4 bytes", rb::T_LABELS, 512, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 8191 offsets; every row index slot that fits on the page names a row of its own.
    const size_t slots = (c.page_len - rf::PAGE_HEADER_LEN) / rf::ROW_GROUP_LEN * rf::kRowsPerGroup;
    ASSERT_GT(slots, c.rows);
    const std::string page = page_of_rows(c.page_len, c.type, rf::kRowOffsetCountMask, slots,
                                          [](size_t k) { return static_cast<uint16_t>(4 * k); });
    // With the largest count the field holds, the reader caps the rows at what the page can hold
    // for that table's smallest row, giving c.rows.
    EXPECT_EQ(rb::PDB(pb::wrap_page(page, c.type)).rows(c.type).size(), c.rows);
    // One row fewer than the count allows: every one of them is read.
    const std::string fewer =
        page_of_rows(c.page_len, c.type, static_cast<uint32_t>(c.rows - 1), slots,
                     [](size_t k) { return static_cast<uint16_t>(4 * k); });
    // With a count of c.rows - 1 the cap does not apply, so exactly that many rows come back.
    EXPECT_EQ(rb::PDB(pb::wrap_page(fewer, c.type)).rows(c.type).size(), c.rows - 1);
  }

  // A count of 8191 needs 512 groups, far more than a page: the groups past the first hold
  // no rows here, and the genre of the first is read.
  pb::File file(512);
  const auto pages = file.add_table(rb::T_GENRES, {pb::genre_row(1, pb::text("House"))});
  std::string data = file.bytes();
  // The largest count is written over a real one-row page built by the builder.
  pb::put_u16(data, file.page_start(pages.front()) + rf::kRowCountsOffset,
              static_cast<uint16_t>(rf::kRowOffsetCountMask));
  const rb::PDB pdb(data);
  EXPECT_EQ(row_ids(pdb, rb::T_GENRES), Ids{1});
  EXPECT_EQ(pdb.genres(), (IdNames{{1, "House"}}));
}

// ---- strings ----

TEST(RekordboxPdbStrings, EveryFormDecodesToValidUtf8) {
  struct Case {
    const char* name;
    std::string field;
    std::string text;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // From these cases: short kinds 0x0B, 0x09 and 0x03 give 4, 3 and 0 bytes, and 0x01 gives
  // nothing. The long forms' length counts their 4-byte header, so a length of 7 leaves 3 bytes
  // and 2 leaves none. In the ASCII forms, each byte above 0x7F becomes U+FFFD, even when the
  // bytes form valid UTF-8.
  const std::vector<Case> cases = {
      {"short ASCII kind 0x0B holds 4 characters",
       std::string("\x0b"
                   "Emin"
                   "XYZ"),
       "Emin"},
      {"short ASCII of the builder", pb::short_ascii("8A"), "8A"},
      {"empty short string", std::string("\x03"), ""},
      {"kind 0x01 holds nothing",
       std::string("\x01"
                   "abc"),
       ""},
      {"short ASCII with bytes above 0x7F",
       std::string("\x0b"
                   "Em\xe9n"),
       "Em" + replacement + "n"},
      {"short ASCII with a UTF-8 sequence",
       std::string("\x09"
                   "\xc3\xa9"
                   "x"),
       replacement + replacement + "x"},
      {"long ASCII", pb::long_ascii("Deep House"), "Deep House"},
      {"long ASCII with bytes above 0x7F",
       std::string("\x40\x07\x00\x00"
                   "a\xff"
                   "b",
                   7),
       "a" + replacement + "b"},
      {"long ASCII shorter than its header",
       std::string("\x40\x02\x00\x00"
                   "abc",
                   7),
       ""},
      {"long UTF-16 of length 12 holds 4 characters",
       std::string("\x90\x0c\x00\x00"
                   "\xdc\x00"
                   "n\x00"
                   "\xef\x00"
                   "c\x00"
                   "Z\x00",
                   14),
       "\u00dcn\u00efc"},
      {"UTF-16 surrogate pair", pb::long_utf16(u"\xd83d\xde00!"), "\U0001F600!"},
      {"UTF-16 unpaired high surrogate",
       pb::long_utf16(u"a\xd83d"
                      "b"),
       "a" + replacement + "b"},
      {"UTF-16 high surrogate at the end", pb::long_utf16(u"a\xd83d"), "a" + replacement},
      {"UTF-16 unpaired low surrogate",
       pb::long_utf16(u"\xde00"
                      "a"),
       replacement + "a"},
      {"UTF-16 odd byte count",
       std::string("\x90\x07\x00\x00"
                   "A\x00"
                   "B",
                   7),
       "A" + replacement},
      {"UTF-16 NUL unit kept", pb::long_utf16(std::u16string(u"a\0b", 3)), std::string("a\0b", 3)},
      {"builder text in UTF-16", pb::text("Caf\u00e9 del Mar"), "Caf\u00e9 del Mar"},
      {"builder text over 126 ASCII characters", pb::text(std::string(300, 'x')),
       std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field becomes the name of genre 1 in a one-row table, so the string decoder is reached
    // through genres().
    const auto genres = rb::PDB(genre_table({pb::genre_row(1, c.field)})).genres();
    ASSERT_EQ(genres.size(), 1u);
    EXPECT_EQ(genres.at(1), c.text);
    EXPECT_TRUE(valid_utf8(genres.at(1)));
  }
}

// The most text a real export gives: every string once, each byte above 0x7F (3 bytes of
// U+FFFD each). That is three times the strings' bytes, and inside the budget.
TEST(RekordboxPdbStrings, TextThreeTimesTheStringsStaysWithinTheBudget) {
  std::vector<std::string> rows;
  for (uint32_t id = 1; id <= 300; ++id)
    rows.push_back(pb::genre_row(id, pb::long_ascii(std::string(1000, '\xff'))));
  pb::File file(16384);
  file.add_table(rb::T_GENRES, rows);
  const std::string data = file.bytes();
  const auto genres = rb::PDB(data).genres();
  ASSERT_EQ(genres.size(), 300u);
  size_t text = 0;
  for (const auto& [id, name] : genres)
    text += name.size();
  std::string replacements;
  for (int i = 0; i < 1000; ++i)
    replacements += "\xEF\xBF\xBD";
  EXPECT_EQ(genres.at(300), replacements);
  EXPECT_GT(text, 2 * data.size());  // more than a budget of twice the file would allow
}

TEST(RekordboxPdbStrings, TextIsCutAtThePageEndAndAPositionPastItIsEmpty) {
  pb::File file(512);
  file.add_table(rb::T_GENRES, {pb::genre_row(1, pb::long_ascii("House"))});
  file.add_table(rb::T_ARTISTS, {pb::artist_row(2, pb::text("Name"), true)});
  file.add_table(rb::T_TRACKS, {pb::track_row({.id = 3, .title = "Song"})});
  std::string data = file.bytes();
  // The genre's name claims 60000 bytes; it ends with the page.
  pb::put_u16(data, file.page_start(2) + 40 + 4 + 1, 60000);
  // The artist's far name offset and the track's title offset point past the page.
  pb::put_u16(data, file.page_start(4) + 40 + 10, 0xffff);
  // 512 - 40 = 472 places the title's position exactly at the page end.
  pb::put_u16(data, file.page_start(6) + 40 + 128, 512 - 40);
  const rb::PDB pdb(data);
  const std::string genre = pdb.genres().at(1);
  // 512 - 40 - 4 - 4 = 464 bytes: the text runs from the string's content to the page end, not for
  // 60000 bytes.
  EXPECT_EQ(genre.size(), 512u - 40 - 4 - 4);
  EXPECT_EQ(genre.substr(0, 5), "House");
  EXPECT_EQ(pdb.artists(), (IdNames{{2, ""}}));
  ASSERT_EQ(pdb.tracks().size(), 1u);
  EXPECT_EQ(pdb.tracks()[0].title, "");
  // date_added still reads, so an out-of-page string empties only its own field.
  EXPECT_EQ(pdb.tracks()[0].date_added, "2024-01-01");
}

// ---- rows of each table ----

TEST(RekordboxPdbTables, ArtistAndAlbumSubtypesChooseTheNameOffset) {
  struct Case {
    const char* name;
    std::string row;
    uint32_t type;
  };
  // Each row's other name offset points at a decoy string behind the real one.
  auto decoy = [](std::string row, size_t other_offset_at, size_t width) {
    const auto at = row.size();
    row += pb::text("Decoy");
    if (width == 1)
      row[other_offset_at] = static_cast<char>(at);
    else
      pb::put_u16(row, other_offset_at, static_cast<uint16_t>(at));
    return row;
  };
  // For subtype 0x64 the decoy goes into the 1-byte offset at 9, and for album 0x84 into the one
  // at 21, so reading the near offset instead of the far one shows up.
  const std::vector<Case> cases = {
      {"artist 0x64: 2 bytes at 10", decoy(pb::artist_row(5, pb::text("Name"), true), 9, 1),
       rb::T_ARTISTS},
      {"artist 0x60: 1 byte at 9", pb::artist_row(5, pb::text("Name"), false), rb::T_ARTISTS},
      {"album 0x84: 2 bytes at 22", decoy(pb::album_row(5, pb::text("Name"), true, 9), 21, 1),
       rb::T_ALBUMS},
      {"album 0x80: 1 byte at 21", pb::album_row(5, pb::text("Name"), false, 9), rb::T_ALBUMS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::File file;
    file.add_table(c.type, {c.row});
    const rb::PDB pdb(file.bytes());
    EXPECT_EQ(c.type == rb::T_ARTISTS ? pdb.artists() : pdb.albums(), (IdNames{{5, "Name"}}));
  }
  // A near row whose byte 10 onwards is the name: subtype 0x60 must not read 2 bytes at 10.
  std::string near = pb::artist_row(6, pb::text("Zz"), false);
  pb::File file;
  file.add_table(rb::T_ARTISTS, {near});
  EXPECT_EQ(rb::PDB(file.bytes()).artists(), (IdNames{{6, "Zz"}}));
  // Read as subtype 0x64, bytes 10-11 (the name's kind 0x07 and "Z") point past the page.
  near[0] = 0x64;
  pb::File broken;
  broken.add_table(rb::T_ARTISTS, {near});
  EXPECT_EQ(rb::PDB(broken.bytes()).artists(), (IdNames{{6, ""}}));
}

TEST(RekordboxPdbTables, TrackFields) {
  struct Case {
    const char* name;
    pb::Track track;
    std::optional<double> bpm;
    std::optional<int64_t> duration;
  };
  // Tempo is stored in hundredths, so 12345 gives 123.45. A tempo of 0 and the largest value both
  // give no bpm, 5120000 still gives 51200.0, and a duration of 0 gives none.
  const std::vector<Case> cases = {
      {"tempo 12800", {.tempo = 12800, .duration_s = 300}, 128.0, 300},
      {"tempo 0 is absent", {.tempo = 0, .duration_s = 200}, std::nullopt, 200},
      {"hundredths kept", {.tempo = 12345, .duration_s = 1}, 123.45, 1},
      {"duration 0 is absent", {.tempo = 9000, .duration_s = 0}, 90.0, std::nullopt},
      {"largest values: no tempo",
       {.tempo = 0xffffffffu, .duration_s = 0xffff},
       std::nullopt,
       65535},
      {"fastest tempo kept", {.tempo = 5120000, .duration_s = 1}, 51200.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::File file;
    file.add_table(rb::T_TRACKS, {pb::track_row(c.track)});
    const auto tracks = rb::PDB(file.bytes()).tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].bpm, c.bpm);
    EXPECT_EQ(tracks[0].duration_s, c.duration);
  }
  pb::File file;
  file.add_table(rb::T_TRACKS,
                 {pb::track_row({.id = 0xffffffffu,
                                 .title = "\u00c9t\u00e9 \U0001F3B5",
                                 .artist_id = 11,
                                 .album_id = 12,
                                 .genre_id = 13,
                                 .key_id = 14,
                                 .play_count = 65535,
                                 .file_path = "/Contents/" + std::string(200, 'p') + ".flac",
                                 .date_added = "2023-12-31"})});
  const auto t = rb::PDB(file.bytes()).tracks().at(0);
  EXPECT_EQ(t.id, 4294967295);  // ids are unsigned
  EXPECT_EQ(t.title, "\u00c9t\u00e9 \U0001F3B5");
  EXPECT_EQ(t.artist_id, 11);
  EXPECT_EQ(t.album_id, 12);
  EXPECT_EQ(t.genre_id, 13);
  EXPECT_EQ(t.key_id, 14);
  EXPECT_EQ(t.play_count, 65535);
  EXPECT_EQ(t.file_path, "/Contents/" + std::string(200, 'p') + ".flac");
  EXPECT_EQ(t.date_added, "2023-12-31");
}

TEST(RekordboxPdbTables, PlaylistsTakeTheirEntriesInIndexOrder) {
  pb::File file(512);
  file.add_table(rb::T_PLAYLIST_TREE, {pb::playlist_tree_row(10, 0, 1, true, pb::text("Gigs")),
                                       pb::playlist_tree_row(12, 10, 2, false, pb::text("Friday")),
                                       pb::playlist_tree_row(11, 10, 1, false, pb::text("Empty")),
                                       pb::playlist_tree_row(13, 0, 3, false, pb::text("Ties"))});
  // Friday (12) has entries at indexes 3, 1 and 2, then 100 down to 4, so index order gives tracks
  // 101, 102, 103, 1004, and so on up to 1100. Playlist 13's two entries share index 1 and are
  // ordered by track id, 7 before 9.
  std::vector<std::string> entries = {
      pb::playlist_entry_row(3, 103, 12), pb::playlist_entry_row(1, 101, 12),
      pb::playlist_entry_row(2, 102, 12), pb::playlist_entry_row(1, 9, 13),
      pb::playlist_entry_row(1, 7, 13),   // same index: by track id
      pb::playlist_entry_row(1, 55, 99),  // an entry of no playlist
  };
  // Enough entries of "Friday" to spread it over several pages.
  for (uint32_t i = 100; i > 3; --i)
    entries.push_back(pb::playlist_entry_row(i, 1000 + i, 12));
  const auto pages = file.add_table(rb::T_PLAYLIST_ENTRIES, entries);
  ASSERT_GT(pages.size(), 2u);
  // One list per tree row, in row order; the entry for playlist 99 has no tree row and creates no
  // list.
  const auto lists = rb::PDB(file.bytes()).playlists();
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].name, "Gigs");
  EXPECT_TRUE(lists[0].is_folder);
  EXPECT_TRUE(lists[0].track_ids.empty());
  EXPECT_EQ(lists[1].name, "Friday");
  EXPECT_EQ(lists[1].id, 12);
  EXPECT_EQ(lists[1].parent_id, 10);
  EXPECT_EQ(lists[1].sort_order, 2);
  EXPECT_FALSE(lists[1].is_folder);
  ASSERT_EQ(lists[1].track_ids.size(), 100u);
  EXPECT_THAT(Ids(lists[1].track_ids.begin(), lists[1].track_ids.begin() + 5),
              ElementsAre(101, 102, 103, 1004, 1005));
  EXPECT_EQ(lists[1].track_ids.back(), 1100);
  EXPECT_EQ(lists[2].name, "Empty");
  EXPECT_TRUE(lists[2].track_ids.empty());
  EXPECT_THAT(lists[3].track_ids, ElementsAre(7, 9));
}

TEST(RekordboxPdbTables, HistoryByPlaylistIdWithEntriesInIndexOrder) {
  pb::File file(512);
  file.add_table(rb::T_HISTORY_PLAYLISTS,
                 {pb::history_playlist_row(3, pb::text("HISTORY 003")),
                  pb::history_playlist_row(1, pb::text("HISTORY 001")),
                  pb::history_playlist_row(2, pb::text("HISTORY 002"))});  // no entries
  // Arguments are track, playlist, index: playlist 1's entries at indexes 3, 1 and 2 give tracks
  // 11, 12, 10. Playlist 7 has no row, and playlist 2 has no entries.
  file.add_table(rb::T_HISTORY_ENTRIES,
                 {pb::history_entry_row(30, 3, 2), pb::history_entry_row(31, 3, 1),
                  pb::history_entry_row(10, 1, 3), pb::history_entry_row(11, 1, 1),
                  pb::history_entry_row(12, 1, 2), pb::history_entry_row(70, 7, 1)});
  const auto history = rb::PDB(file.bytes()).history();
  // Lists come out by playlist id (1, 3, then 7). HISTORY 002, which has no entries, is left out.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].first, "HISTORY 001");
  EXPECT_THAT(history[0].second, ElementsAre(11, 12, 10));
  EXPECT_EQ(history[1].first, "HISTORY 003");
  EXPECT_THAT(history[1].second, ElementsAre(31, 30));
  EXPECT_EQ(history[2].first, "7");  // entries without a history playlist row
  EXPECT_THAT(history[2].second, ElementsAre(70));
}

TEST(RekordboxPdbTables, SyntheticExportOfThousandsOfTracks) {
  const rb::PDB pdb(pb::synthetic_export({.tracks = 3000}));
  const auto tracks = pdb.tracks();
  ASSERT_EQ(tracks.size(), 3000u);
  EXPECT_EQ(tracks[2].title, "Tr\u00e4ck 3 (Extended Mix)");
  // Track 10 is at index 9; its stored path is 120 characters longer than the plain name shown.
  EXPECT_EQ(tracks[9].file_path.size(),
            std::string("/Contents/Artist 11/Album 11/Track 10 (Original Mix).mp3").size() + 120);
  EXPECT_EQ(tracks[49].bpm, std::nullopt);
  EXPECT_EQ(pdb.artists().size(), 600u);
  EXPECT_EQ(pdb.artists().at(4), "\u00c4rtist 4");
  EXPECT_EQ(pdb.albums().size(), 400u);
  EXPECT_EQ(pdb.genres().size(), 40u);
  EXPECT_EQ(pdb.keys().size(), 24u);
  const auto lists = pdb.playlists();
  ASSERT_EQ(lists.size(), 61u);
  EXPECT_EQ(lists[1].track_ids.size(), 40u);
  const auto history = pdb.history();
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0].first, "HISTORY 001");
  EXPECT_EQ(history[19].second.size(), 30u);
}

// ---- JSON and the commands ----

TEST(RekordboxPdbJson, AbsentValuesAreNull) {
  pb::File file;
  file.add_table(
      rb::T_TRACKS,
      {pb::track_row(
          {.id = 1, .title = "A", .artist_id = 4, .key_id = 2, .tempo = 0, .duration_s = 0})});
  file.add_table(rb::T_KEYS, {pb::key_row(2, pb::text("8A"))});
  file.add_table(rb::T_PLAYLIST_TREE, {pb::playlist_tree_row(5, 0, 0, false, pb::text("L"))});
  file.add_table(rb::T_PLAYLIST_ENTRIES, {pb::playlist_entry_row(1, 1, 5)});
  file.add_table(rb::T_HISTORY_ENTRIES, {pb::history_entry_row(1, 9, 1)});
  // Tempo and duration of 0 become null. Artist 4 has no row, so its name is null while artist_id
  // stays 4. The history list without a playlist row is named "9", and file is null because no
  // path was given.
  const auto j = rb::to_json(rb::PDB(file.bytes()));
  EXPECT_EQ(
      j.dump(),
      R"({"file":null,"page_len":4096,"tracks":[{"id":1,"title":"A","artist_id":4,"artist":null,)"
      R"("album_id":0,"album":null,"genre_id":0,"genre":null,"key_id":2,"key":"8A","bpm":null,)"
      R"("duration_s":null,"file_path":"/Contents/Artist/Album/Title.mp3","play_count":0,)"
      R"("date_added":"2024-01-01"}],"artists":[],"albums":[],"genres":[],"keys":[{"id":2,"name":"8A"}],)"
      R"("playlists":[{"id":5,"parent_id":0,"name":"L","is_folder":false,"sort_order":0,"track_ids":[1]}],)"
      R"("history":[{"name":"9","track_ids":[1]}]})");
}

TEST(RekordboxPdbCommands, ProbeOfTheDemoExport) {
  const auto file = export_dir() / "rekordcrate-demo_tracks-export.pdb";
  if (!fs::exists(file)) GTEST_SKIP() << "no shared test data: " << file;
  const auto out = captured([&] { return rb::probe(file); }, 0);
  // The line form is id, artist, title, key, bpm, duration and genre; the demo tracks have no
  // genre, which leaves a trailing space.
  EXPECT_THAT(lines(out), ElementsAre("2 tracks, 1 artists, 0 playlists",
                                      "  1: Loopmasters - Demo Track 1 | Fm 128.0 172s ",
                                      "  2: Loopmasters - Demo Track 2 | Fm 120.0 128s "));
}

TEST(RekordboxPdbCommands, ProbeShowsFiveTracksAndTheHistory) {
  tulvex::testing::TempDir dir;
  pb::File file;
  std::vector<std::string> tracks;
  for (uint32_t i = 1; i <= 7; ++i)
    tracks.push_back(pb::track_row({.id = i,
                                    .title = "T" + std::to_string(i),
                                    .artist_id = i == 2 ? 0u : 1u,
                                    .genre_id = 3,
                                    .key_id = i == 3 ? 9u : 2u,
                                    .tempo = i == 4 ? 0u : 12050,
                                    .duration_s = 61}));
  file.add_table(rb::T_TRACKS, tracks);
  file.add_table(rb::T_ARTISTS, {pb::artist_row(1, pb::text("Ann"))});
  file.add_table(rb::T_KEYS, {pb::key_row(2, pb::text("4A"))});
  file.add_table(rb::T_GENRES, {pb::genre_row(3, pb::text("Disco"))});
  file.add_table(rb::T_HISTORY_PLAYLISTS, {pb::history_playlist_row(1, pb::text("HISTORY 001"))});
  file.add_table(rb::T_HISTORY_ENTRIES,
                 {pb::history_entry_row(1, 1, 1), pb::history_entry_row(2, 1, 2)});
  const auto path = dir.write("PIONEER/rekordbox/export.pdb", file.bytes());
  const auto out = captured([&] { return rb::probe(path); }, 0);
  // 12050 prints as 120.5. Artist 0 shows as "?", key 9 has no row and leaves the key empty, and
  // tempo 0 shows as "?". Only five of the seven tracks are listed before the history line.
  EXPECT_THAT(lines(out),
              ElementsAre("7 tracks, 1 artists, 0 playlists", "  1: Ann - T1 | 4A 120.5 61s Disco",
                          "  2: ? - T2 | 4A 120.5 61s Disco", "  3: Ann - T3 |  120.5 61s Disco",
                          "  4: Ann - T4 | 4A ? 61s Disco", "  5: Ann - T5 | 4A 120.5 61s Disco",
                          "  history HISTORY 001: 2 plays"));
}

TEST(RekordboxPdbCommands, ProblemsGiveOneLineAndStatusOne) {
  tulvex::testing::TempDir dir;
  std::string bad_size = pb::File(4096).bytes();
  pb::put_u32(bad_size, 4, 1000);
  pb::File cut_file(512);
  cut_file.add_table(rb::T_TRACKS, {pb::track_row({})});
  std::string cut = cut_file.bytes();
  // The file ends 100 bytes into page 2, inside the track table's page.
  cut.resize(cut_file.page_start(2) + 100);
  struct Case {
    const char* name;
    fs::path path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing", dir.path() / "nothing.pdb", "no such file"},
      {"folder", dir.path(), "is a folder"},
      {"page size 1000", dir.write("bad.pdb", bad_size), "not an export.pdb (page size 1000)"},
      {"cut inside a track", dir.write("cut.pdb", cut), "beyond the end of the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both commands must report each problem as one line holding the message and the file's name,
    // with status 1.
    for (const auto& command : {rb::probe, rb::scan_json}) {
      const auto out = lines(captured([&] { return command(c.path); }, 1));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_THAT(out[0], HasSubstr(c.message));
      EXPECT_THAT(out[0], HasSubstr(c.path.filename().string()));
    }
  }
}

TEST(RekordboxPdbCommands, ScanJsonPrintsTheWholeDocumentWithTheFileName) {
  tulvex::testing::TempDir dir;
  pb::File file;
  file.add_table(rb::T_ARTISTS, {pb::artist_row(1, pb::text("Bj\u00f6rk"))});
  const auto path = dir.write("export.pdb", file.bytes());
  const auto out = captured([&] { return rb::scan_json(path); }, 0);
  // Standard output must parse as a single JSON document, whose file key holds the path it was
  // given.
  const auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["file"], path.string());
  EXPECT_EQ(j["artists"][0]["name"], "Bj\u00f6rk");
  EXPECT_NE(out.find("Bj\u00f6rk"), std::string::npos);  // kept as UTF-8
  // The output is indented by two spaces, and page_len follows file on its own line.
  EXPECT_NE(out.find("\n  \"page_len\": 4096"), std::string::npos);
}

}  // namespace
