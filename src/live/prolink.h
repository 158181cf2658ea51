// The messages of a Pro DJ Link network of Pioneer players and mixers: the keep-alive frame
// every device broadcasts on UDP 50000 (read and written), the status datagram players send
// to UDP 50002 (read only), and the requests and replies of a player's database service (the
// dbserver, over TCP) from which the loaded track's title, artist and the rest come. Also
// builds the same metadata for a whole USB/SD medium from its export.pdb.
//
// Every received byte is treated as hostile: fields are read through one bounds-checked
// reader, the datagram decoders answer absent for anything they can't read, the dbserver
// decoders answer a value or throw one of the two errors below, and all text comes back as
// valid UTF-8. No sockets, threads or clocks here.
//
// Threads: pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "live/prolink_format.h"

namespace tulvex::live::prolink {

// ---- Protocol constants ----
inline constexpr std::string_view MAGIC = format::kMagic;
inline constexpr uint16_t PORT_ANNOUNCE = 50000;
inline constexpr uint16_t PORT_STATUS = 50002;
inline constexpr size_t KEEPALIVE_LEN = format::keepalive::kLen;  // 54
inline constexpr std::string_view NAME = "tulvex";

// Bits of a status datagram's flags byte.
inline constexpr uint8_t F_PLAY = 0x40;
inline constexpr uint8_t F_MASTER = 0x20;
inline constexpr uint8_t F_SYNC = 0x10;  // defined for completeness; nothing decides on it
inline constexpr uint8_t F_ON_AIR = 0x08;
// Play states that count as playing.
inline constexpr std::array<uint8_t, 2> PLAYING_STATES = {3, 4};

// Slot number -> the name log lines use.
inline constexpr std::array<std::pair<uint8_t, std::string_view>, 4> SLOTS = {
    {{1, "CD"}, {2, "SD"}, {3, "USB"}, {4, "rekordbox"}}};
// The slot's name, or absent for a number not in SLOTS.
std::optional<std::string_view> slot_name(uint8_t slot);

// Track type of a rekordbox-analysed track, the only type whose metadata is looked up.
inline constexpr uint8_t TRACK_REKORDBOX = 1;

inline constexpr uint32_t DB_MAGIC = 0x872349AE;
inline constexpr uint32_t DB_SETUP_TX = 0xFFFFFFFE;
// Asks a device on TCP 12523 for its dbserver port: 00 00 00 0F "RemoteDBServer" 00.
inline constexpr std::string_view DB_PORT_QUERY{
    "\x00\x00\x00\x0F"
    "RemoteDBServer\x00",
    format::port_query::kLen};
inline constexpr uint16_t DB_QUERY_PORT = 12523;

// Message kinds.
inline constexpr uint16_t MSG_SETUP = 0x0000;      // announce our player number
inline constexpr uint16_t MSG_METADATA = 0x2002;   // request one track's metadata menu
inline constexpr uint16_t MSG_RENDER = 0x3000;     // send the prepared menu
inline constexpr uint16_t MSG_AVAILABLE = 0x4000;  // yes; argument 1 counts the menu items
inline constexpr uint16_t MSG_MENU_HEADER = 0x4001;
inline constexpr uint16_t MSG_MENU_ITEM = 0x4101;
inline constexpr uint16_t MSG_MENU_FOOTER = 0x4201;

// Argument tags in a message's tag blob.
inline constexpr uint8_t TAG_STRING = 2;
inline constexpr uint8_t TAG_BLOB = 3;
inline constexpr uint8_t TAG_NUMBER = 6;

// Menu item kinds (argument 6 of a menu item) that fill metadata; every other kind is ignored.
inline constexpr uint32_t ITEM_ALBUM = 2;      // text
inline constexpr uint32_t ITEM_TITLE = 4;      // text
inline constexpr uint32_t ITEM_GENRE = 6;      // text
inline constexpr uint32_t ITEM_ARTIST = 7;     // text
inline constexpr uint32_t ITEM_DURATION = 11;  // number: whole seconds, 0 = not given
inline constexpr uint32_t ITEM_TEMPO = 13;     // number: BPM x 100, 0 = not given
inline constexpr uint32_t ITEM_KEY = 15;       // text, as the player writes it

// ---- Keep-alive ----

// One device heard on the network.
struct Peer {
  uint8_t number = 0;
  std::string name;  // at most 20 characters; bytes outside ASCII read as U+FFFD
  std::array<uint8_t, 6> mac{};
  std::string ip;  // dotted IPv4 text
  bool is_mixer = false;
  double seen = 0;  // when its last keep-alive came, on the receiver's monotonic clock
  friend bool operator==(const Peer&, const Peer&) = default;
};

// The device of a keep-alive frame: at least 54 bytes, the magic and type 0x06; bytes past 54
// are ignored. Anything else is absent.
std::optional<Peer> parse_keepalive(std::string_view datagram);

// The two forms of the frame: the one a CDJ-3000 needs (0x64 in its last byte; without it a
// CDJ-3000 set to player 5 or 6 drops off the network), which every player accepts, and the
// one older players send themselves (0x00 there).
enum class KeepaliveForm { kCdj3000, kClassic };

// The 54-byte frame announcing a player. The name is sent as ASCII (every other character as
// '?'), cut to 20 bytes; a shorter hardware address is padded with zero bytes, a longer one
// cut to 6; the device count is sent modulo 256. Throws std::invalid_argument for an ip that
// is not dotted IPv4 text ("192.168.1.20").
std::string build_keepalive(uint8_t number, std::span<const uint8_t> mac, std::string_view ip,
                            std::string_view name = NAME, uint64_t device_count = 1,
                            bool first_on_network = false,
                            KeepaliveForm form = KeepaliveForm::kCdj3000);

// ---- Status ----

// The identity of a loaded track across all players: two decks that load the same track
// from the same medium have equal keys.
struct TrackKey {
  uint8_t src_player = 0;
  uint8_t slot = 0;
  uint8_t track_type = 0;
  uint32_t rekordbox_id = 0;
  friend auto operator<=>(const TrackKey&, const TrackKey&) = default;
};

// One decoded status datagram.
struct PlayerStatus {
  uint8_t player = 0;         // the sender
  uint8_t src_player = 0;     // the player whose medium holds the loaded track; 0: none loaded
  uint8_t slot = 0;           // of that medium (SLOTS)
  uint8_t track_type = 0;     // 0: none loaded; TRACK_REKORDBOX: an analysed track
  uint32_t rekordbox_id = 0;  // the track's id in the medium's database
  uint8_t play_state = 0;
  uint8_t flags = 0;
  std::optional<double> bpm;    // the track's tempo
  std::optional<double> pitch;  // playback speed factor, 1.0 = normal

  // bpm x pitch, the tempo heard; absent when either is.
  std::optional<double> tempo() const;
  bool loaded() const { return src_player != 0 && track_type != 0; }
  // The F_PLAY bit and a play state of PLAYING_STATES, both.
  bool playing() const;
  bool on_air() const { return (flags & F_ON_AIR) != 0; }
  bool master() const { return (flags & F_MASTER) != 0; }
  TrackKey track_key() const { return {src_player, slot, track_type, rekordbox_id}; }
  friend bool operator==(const PlayerStatus&, const PlayerStatus&) = default;
};

// The status of a datagram of at least 160 bytes with the magic and type 0x0A; else absent.
std::optional<PlayerStatus> parse_cdj_status(std::string_view datagram);

// ---- dbserver ----

// A field of a dbserver message failed to decode. IncompleteError: more bytes are needed.
// MalformedError: the bytes can't be a dbserver message ("lost framing", "unknown dbserver
// field type 0x5", a head field of the wrong type).
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class IncompleteError : public DbError {
 public:
  using DbError::DbError;
};
class MalformedError : public DbError {
 public:
  using DbError::DbError;
};

// A decoded field: a number (any width), a blob's bytes, or a string's text (UTF-8).
struct DbBlob {
  std::string bytes;
  friend bool operator==(const DbBlob&, const DbBlob&) = default;
};
using DbValue = std::variant<uint32_t, DbBlob, std::string>;

// The number a value holds, or absent for a blob or text.
std::optional<uint32_t> as_number(const DbValue& value);
// The text a value holds, or absent for a number or blob.
std::optional<std::string> as_text(const DbValue& value);

// Encoded fields. db_number: width 1, 2 or 4 bytes; throws std::invalid_argument for another
// width or a value that does not fit. db_string: the text (UTF-8; bad bytes sent as U+FFFD)
// with a NUL appended, as UTF-16BE.
std::string db_number(uint32_t value, int width = 4);
std::string db_blob(std::string_view bytes);
std::string db_string(std::string_view text);

// One argument of a message to send: its tag and its encoded field.
struct DbArg {
  uint8_t tag = TAG_NUMBER;
  std::string field;
};
// The encoded message: the 32-byte head, then the argument fields in order. Throws
// std::invalid_argument for more than 12 arguments.
std::string db_message(uint32_t transaction_id, uint16_t kind, const std::vector<DbArg>& args);

// The 4-byte number field of the request-origin word: our player number, the menu location,
// the slot and the track type, one byte each from the top.
std::string dmst(uint8_t ours, uint8_t menu, uint8_t slot, uint8_t track_type);

// A decoded message.
struct DbMessage {
  uint32_t transaction_id = 0;
  uint32_t kind = 0;
  std::vector<DbValue> args;
  friend bool operator==(const DbMessage&, const DbMessage&) = default;
};
struct DbMessages {
  std::vector<DbMessage> messages;
  // The bytes of a message not yet complete, to be put before the next bytes received.
  std::string remainder;
};
// Decodes the whole messages the bytes hold; a message cut short stays in the remainder.
// A message that declares more arguments than it carries ends where the next message's magic
// begins, or at the end of the bytes when every missing argument is a blob. Throws
// MalformedError ("lost framing" for a message not opening with the magic, or a field's
// error); never IncompleteError.
DbMessages parse_db_messages(std::string_view bytes);

// ---- Metadata ----

// What the program knows of a track. An empty title counts as no metadata.
struct TrackMetadata {
  std::string title, artist, album, genre, key;
  std::optional<int64_t> duration_s;  // whole seconds
  std::optional<double> bpm;
  friend bool operator==(const TrackMetadata&, const TrackMetadata&) = default;
};

// The metadata of one rendered menu from the argument lists of its menu items in arrival
// order. Lists of fewer than 7 arguments, unknown kinds, and items whose number or text
// argument holds another type are skipped; a later item of a kind replaces an earlier one.
TrackMetadata metadata_from_items(const std::vector<std::vector<DbValue>>& items);

// Rekordbox track id -> metadata, for every track of an export.pdb (titled or not). Throws
// sources::rekordbox_pdb::FormatError when the database can't be read.
std::map<int64_t, TrackMetadata> stick_index(std::string export_pdb);

namespace detail {
// The field at offset and the offset just past it. Throws IncompleteError when the field
// runs past the bytes, MalformedError for an unknown type byte.
struct DbField {
  DbValue value;
  size_t next = 0;
};
DbField db_field(std::string_view bytes, size_t offset);
}  // namespace detail

}  // namespace tulvex::live::prolink
