/*
 * Writes djay-style SQLite libraries for tests. `DjayBlob` appends tagged records, and its private
 * `name` always closes a property, so each value record is followed by its name record.
 * `DjayLibraryFixture` creates the key-value table and the tempo index, then seeds a root
 * playlist. Its other methods go through `put` to insert blobs keyed by collection and key;
 * `add_item` spreads one item over up to four rows that share its uuid.
 */
#include "support/djay_fixture.h"

#include "platform/text_path.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <cstring>

namespace tulvex::testing {

namespace {

// Writes the low `width` bytes, least significant first; for example 0x0102 with width 2 gives 02
// 01.
void put_le(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// `memcpy` reads the double's bit pattern without breaking aliasing rules; `put_le` then writes it
// little-endian.
uint64_t bits_of(double d) {
  uint64_t v = 0;
  std::memcpy(&v, &d, sizeof v);
  return v;
}

// A record djay writes that Tulvex ignores: a small integer property.
const std::string kFiller = std::string("\x04\x01", 2) + std::string("\x08version\x00", 9);

}  // namespace

// The name record uses the same form as a string value: byte 8, the text, then a terminating zero.
DjayBlob& DjayBlob::name(const std::string& n) {
  bytes_.push_back('\x08');
  bytes_ += n;
  bytes_.push_back('\0');
  return *this;
}

DjayBlob& DjayBlob::text(const std::string& n, const std::string& value) {
  bytes_.push_back('\x08');
  bytes_ += value;
  bytes_.push_back('\0');
  return name(n);
}

// Tag byte, two zero bytes, then the eight bytes of the double.
DjayBlob& DjayBlob::real(const std::string& n, double value, uint8_t tag) {
  bytes_.push_back(static_cast<char>(tag));
  bytes_ += std::string("\x00\x00", 2);
  put_le(bytes_, bits_of(value), 8);
  return name(n);
}

// The cast to uint16_t writes negative values as two's complement, so -1 becomes FF FF.
DjayBlob& DjayBlob::int16(const std::string& n, int16_t value, uint8_t tag) {
  bytes_.push_back(static_cast<char>(tag));
  put_le(bytes_, static_cast<uint16_t>(value), 2);
  return name(n);
}

// Unlike `real`, no filler bytes sit between the tag and the double.
DjayBlob& DjayBlob::start_time(double seconds) {
  bytes_.push_back('\x13');  // a date record
  put_le(bytes_, bits_of(seconds), 8);
  return name("startTime");
}

DjayBlob& DjayBlob::uuid_array(const std::string& n, const std::vector<std::string>& uuids) {
  bytes_.push_back('\x1b');
  bytes_ += std::string("\x01\x00\x00", 3);
  // The element count takes four bytes, whatever the vector's size type.
  put_le(bytes_, uuids.size(), 4);
  for (const auto& u : uuids) {
    bytes_.push_back('\x08');
    // Each element is forced to exactly 32 characters: longer ones are cut, and shorter ones are
    // padded with '0'. For example, "ab" becomes "ab" followed by 30 zeros.
    bytes_ += u.substr(0, 32) + std::string(32 - std::min<size_t>(32, u.size()), '0');
    bytes_.push_back('\0');
  }
  return name(n);
}

DjayBlob& DjayBlob::raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

std::string djay_uuid(int n) {
  char buf[40];
  // For n = 1 this gives "00000001" + "40008000" + "0000000000000001", which is 32 characters.
  std::snprintf(buf, sizeof buf, "%08X40008000%016X", n, n);
  return buf;
}

std::string djay_dashed_uuid(int n) {
  char buf[40];
  // For n = 1 this gives "00000001-0000-4000-8000-000000000001".
  std::snprintf(buf, sizeof buf, "%08X-0000-4000-8000-%012X", n, n);
  return buf;
}

DjayLibraryFixture::DjayLibraryFixture(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::create_directories(path_.parent_path());
  db_ = std::make_unique<SQLite::Database>(platform::path_text(path_),
                                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // A reader of Tulvex's may hold the file for a moment while the test writes, as with djay
  // itself: the write waits for it instead of failing "database is locked".
  db_->setBusyTimeout(10000);
  // The unique index on (collection, key) makes a second `put` with the same pair fail instead of
  // adding a row.
  db_->exec(
      "CREATE TABLE database2 (rowid INTEGER PRIMARY KEY, collection CHAR NOT NULL, "
      "key CHAR NOT NULL, data BLOB, metadata BLOB);"
      "CREATE UNIQUE INDEX true_primary_key ON database2 (collection, key);"
      "CREATE TABLE secondaryIndex_mediaItemIndex (rowid INTEGER PRIMARY KEY, bpm REAL, "
      "title TEXT, artist TEXT);");
  // Seeds the root playlist, which is the default parent in `add_playlist`.
  put("mediaItemPlaylists", "mediaItemPlaylist-root",
      DjayBlob().raw(kFiller).text("name", "Root").bytes());
}

// Defined here, where `SQLite::Database` is a complete type, because `unique_ptr` must see the
// full type to delete it.
DjayLibraryFixture::~DjayLibraryFixture() = default;

int64_t DjayLibraryFixture::put(const std::string& collection, const std::string& key,
                                const std::string& data) {
  SQLite::Statement q(*db_, "INSERT INTO database2 (collection, key, data) VALUES (?, ?, ?)");
  q.bind(1, collection);
  q.bind(2, key);
  // Bound as a blob with an explicit size, so the zero bytes inside the records are kept.
  q.bind(3, data.data(), static_cast<int>(data.size()));
  q.exec();
  return db_->getLastInsertRowid();
}

void DjayLibraryFixture::exec(const std::string& sql) {
  db_->exec(sql);
}

void DjayLibraryFixture::add_item(const DjayItem& item) {
  DjayBlob b;
  // Only the title is always written; artist, duration and genres appear only when set, and filler
  // records surround the properties.
  b.raw(kFiller).text("title", item.title);
  if (!item.artist.empty()) b.text("artist", item.artist);
  if (item.duration) b.real("duration", *item.duration);
  if (!item.genre_uuids.empty()) b.uuid_array("genreUUIDs", item.genre_uuids);
  b.raw(kFiller);
  const int64_t rowid = put("mediaItems", item.uuid, b.bytes());
  if (item.bpm) {
    SQLite::Statement q(*db_,
                        "INSERT INTO secondaryIndex_mediaItemIndex (rowid, bpm, title, artist) "
                        "VALUES (?, ?, ?, ?)");
    // The index row reuses the item's rowid, which links the tempo to that `mediaItems` row.
    q.bind(1, rowid);
    q.bind(2, *item.bpm);
    q.bind(3, item.title);
    q.bind(4, item.artist);
    q.exec();
  }
  if (item.key_index)
    put("mediaItemAnalyzedData", item.uuid,
        DjayBlob().raw(kFiller).int16("keySignatureIndex", *item.key_index).bytes());
  if (item.location)
    put("localMediaItemLocations", item.uuid,
        DjayBlob().text("bookmark", "opaque").text("url", *item.location).bytes());
}

void DjayLibraryFixture::add_genre(const std::string& uuid, const std::string& name) {
  put("mediaGenres", uuid, DjayBlob().text("name", name).bytes());
}

void DjayLibraryFixture::add_title(const std::string& uuid, const std::string& title,
                                   const std::string& artist, std::optional<double> duration) {
  DjayBlob b;
  b.text("title", title).text("artist", artist);
  if (duration) b.real("duration", *duration);
  put("mediaItemTitleIDs", uuid, b.bytes());
}

void DjayLibraryFixture::add_playlist(const std::string& uuid, const std::string& name,
                                      const std::string& parent) {
  put("mediaItemPlaylists", uuid,
      DjayBlob().text("name", name).text("parentUUID", parent).raw(kFiller).bytes());
}

void DjayLibraryFixture::add_playlist_item(const std::string& playlist_uuid,
                                           const std::string& item_uuid) {
  // The counter is static, so keys stay distinct across every fixture in the process, even when
  // the same item is added to a playlist twice.
  static int n = 0;
  put("mediaItemPlaylistItems", "item-" + std::to_string(++n) + "-" + item_uuid,
      DjayBlob().text("playlistUUID", playlist_uuid).text("mediaItemUUID", item_uuid).bytes());
}

void DjayLibraryFixture::add_history(const std::string& title, const std::string& artist,
                                     const std::string& session, double start,
                                     const std::string& item_uuid) {
  DjayBlob b;
  // The `titleID` record is written only when an item uuid is given.
  if (!item_uuid.empty()) b.text("titleID", item_uuid);
  b.text("title", title).text("artist", artist).text("sessionUUID", session).start_time(start);
  // `history_n_` is per fixture, so history keys restart at 1 in each new database.
  put("historySessionItems", "history-" + std::to_string(++history_n_), b.bytes());
}

}  // namespace tulvex::testing
