// Builds djay Pro libraries for tests: a "MediaLibrary.db" with djay's key-value table
// ("database2": collection, key, data) and tempo index, whose "data" blobs are written by a
// small writer of djay's tagged records (the forms Tulvex reads, plus filler records around
// them as djay writes many properties we ignore). The connection stays open, so rows added
// later appear in the file while a reader has it open, as when djay records a play.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tulvex::testing {

// Writes one blob of djay's tagged records. Each property is its value record followed by
// its name record.
class DjayBlob {
 public:
  // A string property.
  DjayBlob& text(const std::string& name, const std::string& value);
  // A double property (tag 20, two filler bytes, the little-endian double).
  DjayBlob& real(const std::string& name, double value, uint8_t tag = 20);
  // A 16-bit integer property (tag 16, the little-endian value).
  DjayBlob& int16(const std::string& name, int16_t value, uint8_t tag = 16);
  // A history item's start time: a date tag, the 8-byte double, the name.
  DjayBlob& start_time(double seconds);
  // An array of 32-character UUIDs (tag 27, three filler bytes, the count, the elements).
  DjayBlob& uuid_array(const std::string& name, const std::vector<std::string>& uuids);
  // Bytes as they are (other record kinds, damage).
  DjayBlob& raw(const std::string& bytes);

  const std::string& bytes() const { return bytes_; }

 private:
  DjayBlob& name(const std::string& name);
  std::string bytes_;
};

// 32 hexadecimal digits made from a number, as djay's media item and genre keys look.
std::string djay_uuid(int n);
// The 8-4-4-4-12 form djay writes inside history items.
std::string djay_dashed_uuid(int n);

struct DjayItem {
  std::string uuid;
  std::string title;
  std::string artist;
  std::optional<double> duration;
  std::optional<double> bpm;             // a tempo index row when present
  std::optional<int16_t> key_index;      // an analysed-data row when present
  std::vector<std::string> genre_uuids;  // the genre array when not empty
  std::optional<std::string> location;   // a location row with this "file://" URI
};

class DjayLibraryFixture {
 public:
  // Creates the database at `path` (its folder is made when missing).
  explicit DjayLibraryFixture(std::filesystem::path path);
  ~DjayLibraryFixture();

  void add_item(const DjayItem& item);
  void add_genre(const std::string& uuid, const std::string& name);
  // A streaming title ("mediaItemTitleIDs").
  void add_title(const std::string& uuid, const std::string& title, const std::string& artist,
                 std::optional<double> duration);
  // A playlist; the parent is the root unless given.
  void add_playlist(const std::string& uuid, const std::string& name,
                    const std::string& parent = "mediaItemPlaylist-root");
  void add_playlist_item(const std::string& playlist_uuid, const std::string& item_uuid);
  // One history item: djay writes one when the DJ loads a track.
  void add_history(const std::string& title, const std::string& artist, const std::string& session,
                   double start, const std::string& item_uuid = std::string());
  // Any row of the key-value table; answers its rowid.
  int64_t put(const std::string& collection, const std::string& key, const std::string& data);
  // Runs any SQL.
  void exec(const std::string& sql);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<SQLite::Database> db_;
  int history_n_ = 0;
};

}  // namespace tulvex::testing
