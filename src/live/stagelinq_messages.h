// The StageLinQ wire format spoken by Denon DJ / Engine DJ units: the UDP discovery frame, the
// messages of a unit's main TCP connection, the state-map subscription and its updates, and the
// file-transfer exchange that copies a file off a unit's drive. All integers are unsigned and
// big-endian; every string is a 4-byte byte length followed by UTF-16BE text.
//
// The builders and decoders are pure and safe from any thread. Decoders treat their input as
// hostile: discovery frames and state-map payloads decode to absent when damaged; the others
// throw MessageError. Decoded text is always valid UTF-8.
//
// FileTransfer drives one connected file-transfer stream; like the stream, it belongs to one
// thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tulvex::platform::tcp {
class Stream;
}

namespace tulvex::live::stagelinq {

using Token = std::array<uint8_t, 16>;

inline constexpr uint16_t DISCOVERY_PORT = 51337;
// Our own device token, the same in every frame and message we send.
extern const Token CLIENT_TOKEN;
inline constexpr std::string_view CLIENT_NAME = "tulvex";
inline constexpr std::string_view CLIENT_VERSION = "1.0";
inline constexpr std::string_view ACTION_HOWDY = "DISCOVERER_HOWDY_";
inline constexpr std::string_view ACTION_EXIT = "DISCOVERER_EXIT_";

// Message ids of a unit's main connection.
inline constexpr uint32_t MSG_SERVICES_ANNOUNCEMENT = 0, MSG_TIMESTAMP = 1,
                          MSG_SERVICES_REQUEST = 2;

inline constexpr std::string_view STATEMAP_MAGIC = "smaa";
inline constexpr uint32_t STATEMAP_SUBSCRIBE = 2002, STATEMAP_JSON = 0;

inline constexpr std::string_view FILETRANSFER_MAGIC = "fltx";
inline constexpr size_t CHUNK = 4096, STAT_LEN = 53;

// The states subscribed for every deck, in subscription order.
inline constexpr std::array<std::string_view, 12> DECK_STATES = {
    "Track/ArtistName",  "Track/SongName",   "Track/SongLoaded",
    "Track/TrackLength", "Track/SampleRate", "Track/Genre",
    "Track/CurrentKey",  "Track/CurrentBPM", "Play",
    "PlayState",         "DeckIsMaster",     "ExternalMixerVolume"};

namespace format {

inline constexpr size_t U16 = 2, U32 = 4;
// A string: its byte length (4 bytes), then UTF-16BE code units.
inline constexpr size_t STRING_LEN_WIDTH = U32;
inline constexpr size_t TOKEN_LEN = 16;

// Discovery frame: magic (4), token (16), then the strings device, action, software and
// version, then the 2-byte port of the main connection.
inline constexpr std::string_view DISCOVERY_MAGIC = "airD";
inline constexpr size_t DISCOVERY_TOKEN_OFFSET = 4;
inline constexpr size_t DISCOVERY_STRINGS_OFFSET = DISCOVERY_TOKEN_OFFSET + TOKEN_LEN;  // 20

// Main connection: every message opens with a 4-byte id.
inline constexpr size_t MSG_ID_LEN = U32;
// The rest of a timestamp message, read and dropped.
inline constexpr size_t TIMESTAMP_REST_LEN = 40;
// A services request we send: id + token.
inline constexpr size_t SERVICES_REQUEST_LEN = MSG_ID_LEN + TOKEN_LEN;  // 20

// Framed services (state map, file transfer): a 4-byte payload length, then the payload.
inline constexpr size_t FRAME_PREFIX_LEN = U32;
// The longest payload we accept; a longer one fails with "frame too long".
inline constexpr uint32_t MAX_FRAME_LEN = 1 << 20;

// State-map payload: magic (4), kind (4), then per kind.
inline constexpr size_t STATEMAP_KIND_OFFSET = 4;
inline constexpr size_t STATEMAP_HEADER_LEN = STATEMAP_KIND_OFFSET + U32;  // 8
// JSON values nested deeper than this are refused.
inline constexpr int STATEMAP_MAX_JSON_DEPTH = 64;

// File-transfer payload: magic (4), channel word (4), code (4), body.
inline constexpr size_t FLTX_CHANNEL_OFFSET = 4;
inline constexpr size_t FLTX_CODE_OFFSET = FLTX_CHANNEL_OFFSET + U32;  // 8
inline constexpr size_t FLTX_HEADER_LEN = FLTX_CODE_OFFSET + U32;      // 12

// Request codes we send.
inline constexpr uint32_t FLTX_REQ_STAT = 2001, FLTX_REQ_SOURCES = 2002, FLTX_REQ_OPEN = 2004,
                          FLTX_REQ_CHUNKS = 2005, FLTX_REQ_COMPLETE = 2006;
// Reply ids a unit sends.
inline constexpr uint32_t FLTX_STAT = 1, FLTX_SOURCES = 3, FLTX_OPENED = 4, FLTX_CHUNK = 5,
                          FLTX_ENDED = 9;

// Stat reply body: 53 bytes when complete; bytes 23..30 the modification time, the last 4 the
// size. Its fingerprint is the modification time followed by the last 8 bytes.
inline constexpr size_t STAT_MODIFIED_OFFSET = 23, STAT_MODIFIED_LEN = 8;
inline constexpr size_t STAT_SIZE_LEN = U32;
inline constexpr size_t STAT_TAIL_LEN = 8;
inline constexpr size_t FINGERPRINT_LEN = STAT_MODIFIED_LEN + STAT_TAIL_LEN;  // 16

// Sources reply body: a 4-byte count, then that many strings.
inline constexpr size_t SOURCES_COUNT_OFFSET = 0;
// Transfer-opened body: 4 ignored bytes, the 4-byte file size, the 4-byte transfer id.
inline constexpr size_t OPENED_SIZE_OFFSET = 4, OPENED_ID_OFFSET = 8;
inline constexpr size_t OPENED_LEN = OPENED_ID_OFFSET + U32;  // 12
// Chunk body: 8 ignored bytes (the chunk's position), the 4-byte data length n, n data bytes.
inline constexpr size_t CHUNK_LEN_OFFSET = 8;
inline constexpr size_t CHUNK_DATA_OFFSET = CHUNK_LEN_OFFSET + U32;  // 12

}  // namespace format

// A message that can't be decoded or an exchange the unit broke off ("string runs past end of
// message", "unit closed file transfer", "frame too long"). Network failures and time-outs are
// platform::tcp::Error.
class MessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One decoded discovery frame. `ip` is the sender's address as the receiver saw it.
struct Announcement {
  std::string ip;
  Token token{};
  std::string device, action, software, version;
  uint16_t port = 0;
};

// A string: 4-byte byte length, then the text as UTF-16BE (invalid UTF-8 is sent as U+FFFD).
std::string enc_str(std::string_view utf8);
// The string at `offset` of `buf` and the offset just after it. Invalid UTF-16 (lone
// surrogates, an odd trailing byte) reads as U+FFFD. Throws MessageError "string runs past end
// of message" when the length field or the text does not fit.
std::pair<std::string, size_t> read_str(std::string_view buf, size_t offset);

// A discovery datagram; absent unless it is a complete, well-formed frame. Bytes after the port
// are ignored.
std::optional<Announcement> parse_discovery(std::string_view datagram,
                                            const std::string& sender_ip);
// Our discovery frame with the given action.
std::string build_discovery(std::string_view action = ACTION_HOWDY);

// Main connection: our answer to a services request (id 2 + CLIENT_TOKEN, 20 bytes).
std::string services_request();
// The first message on every service connection: id 0, our token, the service name, port 0.
std::string service_hello(std::string_view service);
// The rest of a services announcement after its id: token, name, port. Throws MessageError.
struct ServiceOffer {
  Token token{};
  std::string name;
  uint16_t port = 0;
};
ServiceOffer parse_service_offer(std::string_view rest);

// Framing of the state-map and file-transfer services.
// The payload with its 4-byte length in front.
std::string with_length(std::string_view payload);
// The payload length announced by a 4-byte prefix. Throws MessageError "frame too long" past
// format::MAX_FRAME_LEN, and on a prefix that is not 4 bytes.
uint32_t frame_length(std::string_view prefix);

// "/Engine/Deck{deck}/{name}".
std::string deck_state_path(int deck, std::string_view name);
// One subscription frame for a state path, with its length prefix.
std::string statemap_subscribe(std::string_view path);
// One state-map payload (without its length prefix) -> (path, value); absent unless it is a JSON
// update that decodes. A JSON object answers its first member among "string", "state" and
// "value", or the whole object when it has none of them; any other JSON value is answered whole.
std::optional<std::pair<std::string, nlohmann::json>> parse_statemap(std::string_view payload);

// File-transfer reply bodies (after the message id).
// The size in a stat body: its last 4 bytes; 0 when it is shorter than 4 bytes.
uint64_t stat_size(std::string_view body);
// Modification time and the last 8 bytes of a complete (53-byte) stat body; absent otherwise.
// Equal fingerprints mean the file has not changed.
std::optional<std::string> fingerprint(std::string_view body);
// The drive names of a sources reply. Throws MessageError.
std::vector<std::string> parse_sources(std::string_view body);
struct TransferOpened {
  uint32_t size = 0;
  uint32_t transfer_id = 0;
};
// Throws MessageError on a short body.
TransferOpened parse_transfer_opened(std::string_view body);
// The data bytes of a chunk. Throws MessageError when the body is shorter than its header or
// than the data length it announces.
std::string_view parse_chunk(std::string_view body);

// File-transfer requests, each with its length prefix.
std::string request_sources();
std::string request_stat(std::string_view path);
std::string request_open(std::string_view path);
// Asks for chunks 0..last_chunk of an opened transfer.
std::string request_chunks(uint32_t transfer_id, uint32_t last_chunk);
std::string request_complete();

// Runs file-transfer requests over a stream already connected to a unit's "FileTransfer"
// service and greeted with service_hello. A transfer is bounded by its progress, not by its
// length: it fails with platform::tcp::Error "the unit stopped sending" once `idle_s` has
// passed without progress (the awaited reply, or a chunk of the file), so a library of several
// hundred MB copies as long as the unit keeps sending, and a unit that drips a byte now and
// then, or sends other frames only, is given up. `cancelled`, when given, is asked while
// waiting: once it answers true the operation fails with platform::tcp::Error "the file
// transfer was stopped". Operations throw MessageError or platform::tcp::Error.
class FileTransfer {
 public:
  explicit FileTransfer(platform::tcp::Stream& stream, std::function<bool()> cancelled = nullptr,
                        double idle_s = 30.0);

  // The names of the drives attached to the unit.
  std::vector<std::string> sources();
  // The stat reply body for a path, unchanged.
  std::string stat_raw(const std::string& path);
  // The file size from a stat.
  uint64_t stat(const std::string& path);
  // The whole file: exactly the size the unit announced on opening it.
  std::string get(const std::string& path);
  // The same bytes handed to `sink` piece by piece as they arrive (nothing is held in
  // memory beyond one frame); gives the number of bytes handed over. `on_size` hears the
  // size the unit announces before any chunk is asked for, and may refuse it by throwing.
  uint64_t get_to(const std::string& path, const std::function<void(std::string_view)>& sink,
                  const std::function<void(uint64_t)>& on_size = nullptr);

 private:
  using Clock = std::chrono::steady_clock;
  struct Reply {
    uint32_t id = 0;
    std::string body;
  };
  // The next file-transfer payload on our channel; other frames are skipped.
  Reply receive();
  // Receives until a reply with `id`; an "ended" reply fails, others are skipped.
  std::string wait_for(uint32_t id);
  // Exactly n bytes, by the progress deadline.
  std::string read(size_t n);
  // Something useful arrived: the deadline moves on.
  void progressed();

  platform::tcp::Stream& stream_;
  std::function<bool()> cancelled_;
  Clock::duration idle_;
  Clock::time_point progress_by_ = Clock::now();
};

}  // namespace tulvex::live::stagelinq
