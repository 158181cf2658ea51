/*
 * Encodes and decodes the StageLinQ messages the client exchanges with units: discovery datagrams,
 * the services handshake, state-map subscriptions and updates, and file-transfer requests and
 * replies. Strings travel as a length followed by big-endian UTF-16 text, and TCP payloads are
 * framed by a length prefix (`with_length`, `frame_length`). Parsers that return an optional
 * silently drop foreign or malformed input; the others throw MessageError. `FileTransfer` drives
 * one file-transfer connection: it sends a request, then reads frames until the awaited reply
 * arrives. It gives up at a progress deadline, which only awaited replies and chunks move, or when
 * its cancel callback answers true.
 */
#include "live/stagelinq_messages.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "platform/tcp.h"
#include "platform/unicode.h"

namespace tulvex::live::stagelinq {

// "tulvex" followed by a fixed tail; never changes, so units see the same device every run.
const Token CLIENT_TOKEN = {0x74, 0x75, 0x6C, 0x76, 0x65, 0x78, 0x2D, 0x53,
                            0x4C, 0x51, 0x01, 0x7A, 0x3C, 0x95, 0xE2, 0x48};

namespace {

namespace fm = format;

constexpr std::string_view kStringOverrun = "string runs past end of message";

using platform::ByteReader;
using platform::put_number;

// The number at `offset`, or MessageError naming what was being read.
uint32_t need_u32(const ByteReader& in, size_t offset, std::string_view what) {
  // The reader yields nothing when fewer than four bytes remain at `offset`.
  auto v = in.u32(offset);
  if (!v) throw MessageError(fmt::format("{} runs past end of message", what));
  return *v;
}

void put_token(std::string& out, const Token& token) {
  out.append(reinterpret_cast<const char*>(token.data()), token.size());
}

// The view is indexed without checks, so the caller must pass at least a token's length of bytes.
Token take_token(std::string_view sixteen) {
  Token token{};
  for (size_t i = 0; i < token.size(); ++i)
    token[i] = static_cast<uint8_t>(sixteen[i]);
  return token;
}

// A file-transfer payload with our channel word and the request code, framed.
std::string fltx_request(uint32_t code, std::string_view body = {}) {
  // The payload is the magic, a zero channel word, the request code, then the body. `receive`
  // accepts only replies whose channel word is also zero.
  std::string payload(FILETRANSFER_MAGIC);
  put_number(payload, 0, fm::U32);
  put_number(payload, code, fm::U32);
  payload.append(body);
  return with_length(payload);
}

}  // namespace

std::string enc_str(std::string_view utf8) {
  const std::string text = platform::unicode::to_utf16(utf8, platform::unicode::Endian::kBig);
  std::string out;
  // The length counts the bytes of the UTF-16 text, not its characters: "ab" becomes 4 bytes of
  // text with a length of 4.
  put_number(out, static_cast<uint32_t>(text.size()), fm::STRING_LEN_WIDTH);
  return out + text;
}

std::pair<std::string, size_t> read_str(std::string_view buf, size_t offset) {
  const ByteReader in(buf);
  // Returns the text together with the offset just past it, so that successive fields can be read
  // in a chain. A short length field and a short body raise the same error.
  auto len = in.u32(offset);
  if (!len) throw MessageError(std::string(kStringOverrun));
  const size_t start = offset + fm::STRING_LEN_WIDTH;
  auto text = in.bytes(start, *len);
  if (!text) throw MessageError(std::string(kStringOverrun));
  return {platform::unicode::from_utf16(*text, platform::unicode::Endian::kBig), start + *len};
}

std::optional<Announcement> parse_discovery(std::string_view datagram,
                                            const std::string& sender_ip) {
  const ByteReader in(datagram);
  // Anything shorter than the fixed header, or with a different magic, is not a discovery frame.
  // It yields nullopt rather than an error, because any datagram may reach the port.
  if (in.size() < fm::DISCOVERY_STRINGS_OFFSET ||
      in.bytes(0, fm::DISCOVERY_MAGIC.size()) != fm::DISCOVERY_MAGIC)
    return std::nullopt;
  Announcement ann;
  ann.ip = sender_ip;
  ann.token = take_token(*in.bytes(fm::DISCOVERY_TOKEN_OFFSET, fm::TOKEN_LEN));
  size_t at = fm::DISCOVERY_STRINGS_OFFSET;
  try {
    // The four strings are read in this fixed order, each starting where the previous one ended;
    // any overrun drops the whole datagram.
    for (std::string* field : {&ann.device, &ann.action, &ann.software, &ann.version})
      std::tie(*field, at) = read_str(datagram, at);
  } catch (const MessageError&) {
    return std::nullopt;
  }
  // The service port is the 16-bit number right after the last string.
  auto port = in.u16(at);
  if (!port) return std::nullopt;
  ann.port = *port;
  return ann;
}

// Mirrors `parse_discovery`: our name is sent as both device and software, and the trailing port
// is zero.
std::string build_discovery(std::string_view action) {
  std::string out(fm::DISCOVERY_MAGIC);
  put_token(out, CLIENT_TOKEN);
  out += enc_str(CLIENT_NAME);
  out += enc_str(action);
  out += enc_str(CLIENT_NAME);
  out += enc_str(CLIENT_VERSION);
  put_number(out, 0, fm::U16);
  return out;
}

// This message is not length-framed: it is a message id followed by our token.
std::string services_request() {
  std::string out;
  put_number(out, MSG_SERVICES_REQUEST, fm::MSG_ID_LEN);
  put_token(out, CLIENT_TOKEN);
  return out;
}

std::string service_hello(std::string_view service) {
  std::string out;
  put_number(out, MSG_SERVICES_ANNOUNCEMENT, fm::MSG_ID_LEN);
  put_token(out, CLIENT_TOKEN);
  out += enc_str(service);
  put_number(out, 0, fm::U16);
  return out;
}

// `rest` is the message after its id. The token comes first, then the service name, then the port
// that follows the name.
ServiceOffer parse_service_offer(std::string_view rest) {
  const ByteReader in(rest);
  auto token = in.bytes(0, fm::TOKEN_LEN);
  if (!token) throw MessageError("service token runs past end of message");
  ServiceOffer offer;
  offer.token = take_token(*token);
  size_t at = 0;
  std::tie(offer.name, at) = read_str(rest, fm::TOKEN_LEN);
  auto port = in.u16(at);
  if (!port) throw MessageError("service port runs past end of message");
  offer.port = *port;
  return offer;
}

std::string with_length(std::string_view payload) {
  std::string out;
  put_number(out, static_cast<uint32_t>(payload.size()), fm::FRAME_PREFIX_LEN);
  out.append(payload);
  return out;
}

// The prefix must be exactly the prefix length. A length above the maximum is refused before any
// of the payload is read.
uint32_t frame_length(std::string_view prefix) {
  const ByteReader in(prefix);
  auto len = in.u32(0);
  if (!len || prefix.size() != fm::FRAME_PREFIX_LEN)
    throw MessageError("frame length is not 4 bytes");
  if (*len > fm::MAX_FRAME_LEN) throw MessageError("frame too long");
  return *len;
}

std::string deck_state_path(int deck, std::string_view name) {
  // For example, deck 2 and "Play" give "/Engine/Deck2/Play".
  return fmt::format("/Engine/Deck{}/{}", deck, name);
}

std::string statemap_subscribe(std::string_view path) {
  // The payload is the magic, the subscribe code, the path, and a trailing zero word, then the
  // whole is framed.
  std::string payload(STATEMAP_MAGIC);
  put_number(payload, STATEMAP_SUBSCRIBE, fm::U32);
  payload += enc_str(path);
  put_number(payload, 0, fm::U32);
  return with_length(payload);
}

std::optional<std::pair<std::string, nlohmann::json>> parse_statemap(std::string_view payload) {
  const ByteReader in(payload);
  // Only state-map messages of the JSON kind are taken; any other kind yields nullopt.
  if (in.size() < fm::STATEMAP_HEADER_LEN || in.bytes(0, STATEMAP_MAGIC.size()) != STATEMAP_MAGIC ||
      in.u32(fm::STATEMAP_KIND_OFFSET) != STATEMAP_JSON)
    return std::nullopt;
  std::string path, text;
  try {
    size_t at = fm::STATEMAP_HEADER_LEN;
    std::tie(path, at) = read_str(payload, at);
    std::tie(text, at) = read_str(payload, at);
  } catch (const MessageError&) {
    return std::nullopt;
  }
  // Deeply nested values are refused before anything walks them recursively.
  bool too_deep = false;
  auto guard = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > fm::STATEMAP_MAX_JSON_DEPTH) too_deep = true;
    return !too_deep;
  };
  // With exceptions off, a syntax error gives a discarded value. The guard discards the parse as
  // soon as any depth exceeds the limit.
  nlohmann::json value = nlohmann::json::parse(text, guard, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  // The first of these members present wins: {"state":true,"value":1} yields true. An object with
  // none of them is returned whole, as are non-objects.
  if (value.is_object()) {
    for (const char* member : {"string", "state", "value"}) {
      auto it = value.find(member);
      if (it != value.end()) {
        nlohmann::json picked = std::move(*it);
        return std::pair{std::move(path), std::move(picked)};
      }
    }
  }
  return std::pair{std::move(path), std::move(value)};
}

uint64_t stat_size(std::string_view body) {
  // The size is read as a 32-bit number at the tail of the stat body. It is 0 when the body is too
  // short.
  if (body.size() < fm::STAT_SIZE_LEN) return 0;
  return ByteReader(body).u32(body.size() - fm::STAT_SIZE_LEN).value_or(0);
}

std::optional<std::string> fingerprint(std::string_view body) {
  // Only a stat body of exactly the expected length gets a fingerprint. The modified field and the
  // tail are joined, so a change in either gives a new fingerprint.
  if (body.size() != STAT_LEN) return std::nullopt;
  std::string out(body.substr(fm::STAT_MODIFIED_OFFSET, fm::STAT_MODIFIED_LEN));
  out.append(body.substr(STAT_LEN - fm::STAT_TAIL_LEN));
  return out;
}

std::vector<std::string> parse_sources(std::string_view body) {
  const ByteReader in(body);
  const uint32_t count = need_u32(in, fm::SOURCES_COUNT_OFFSET, "source count");
  std::vector<std::string> names;
  size_t at = fm::SOURCES_COUNT_OFFSET + fm::U32;
  // Each name needs at least its length field, so a false count fails on the bytes at hand
  // rather than growing the list.
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    // A count that overstates the names runs into a MessageError from `read_str`.
    std::tie(name, at) = read_str(body, at);
    names.push_back(std::move(name));
  }
  return names;
}

TransferOpened parse_transfer_opened(std::string_view body) {
  const ByteReader in(body);
  TransferOpened opened;
  opened.size = need_u32(in, fm::OPENED_SIZE_OFFSET, "transfer size");
  opened.transfer_id = need_u32(in, fm::OPENED_ID_OFFSET, "transfer id");
  return opened;
}

// The returned view points into `body`, which must outlive it; `get_to` keeps the reply alive
// until the sink has run.
std::string_view parse_chunk(std::string_view body) {
  const ByteReader in(body);
  const uint32_t n = need_u32(in, fm::CHUNK_LEN_OFFSET, "chunk length");
  auto data = in.bytes(fm::CHUNK_DATA_OFFSET, n);
  if (!data) throw MessageError("chunk data runs past end of message");
  return *data;
}

std::string request_sources() {
  std::string body;
  put_number(body, 0, fm::U32);
  return fltx_request(fm::FLTX_REQ_SOURCES, body);
}

std::string request_stat(std::string_view path) {
  return fltx_request(fm::FLTX_REQ_STAT, enc_str(path));
}

std::string request_open(std::string_view path) {
  std::string body = enc_str(path);
  put_number(body, 0, fm::U32);
  return fltx_request(fm::FLTX_REQ_OPEN, body);
}

// The transfer id is the second of six words and the last chunk index is the sixth; the rest are
// zero.
std::string request_chunks(uint32_t transfer_id, uint32_t last_chunk) {
  std::string body;
  for (uint32_t word : {0u, transfer_id, 0u, 0u, 0u, last_chunk})
    put_number(body, word, fm::U32);
  return fltx_request(fm::FLTX_REQ_CHUNKS, body);
}

std::string request_complete() {
  return fltx_request(fm::FLTX_REQ_COMPLETE);
}

// The idle time is converted to the clock's units. The deadline itself is only set by
// `progressed()`, which `wait_for` and `get_to` call before reading.
FileTransfer::FileTransfer(platform::tcp::Stream& stream, std::function<bool()> cancelled,
                           double idle_s)
    : stream_(stream),
      cancelled_(std::move(cancelled)),
      idle_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle_s))) {}

void FileTransfer::progressed() {
  progress_by_ = Clock::now() + idle_;
}

std::string FileTransfer::read(size_t n) {
  // Waits in short steps, so that a call-off is noticed and a unit that sends a byte now
  // and then can't hold the transfer past its progress deadline.
  constexpr double kStep = 0.5;
  std::string out;
  while (out.size() < n) {
    if (cancelled_ && cancelled_()) throw platform::tcp::Error("the file transfer was stopped");
    // The time left before the deadline. Each wait is capped at the step, so cancellation and the
    // deadline are rechecked at least that often.
    const double left = std::chrono::duration<double>(progress_by_ - Clock::now()).count();
    if (left <= 0) throw platform::tcp::Error("the unit stopped sending");
    // A wait that times out loops back to the cancellation and deadline checks.
    if (!stream_.wait_readable(std::min(left, kStep))) continue;
    const std::string part = stream_.receive_some(n - out.size());
    // An empty receive means the unit closed the connection.
    if (part.empty()) throw platform::tcp::Error("closed by device");
    out += part;
  }
  return out;
}

FileTransfer::Reply FileTransfer::receive() {
  for (;;) {
    if (cancelled_ && cancelled_()) throw platform::tcp::Error("the file transfer was stopped");
    // Frames that are skipped still consume time from the deadline, because `read` never extends
    // it.
    const uint32_t len = frame_length(read(fm::FRAME_PREFIX_LEN));
    std::string payload = read(len);
    const ByteReader in(payload);
    // Frames that are too short, carry a different magic or use a nonzero channel are skipped, not
    // rejected.
    if (in.size() < fm::FLTX_HEADER_LEN ||
        in.bytes(0, FILETRANSFER_MAGIC.size()) != FILETRANSFER_MAGIC ||
        in.u32(fm::FLTX_CHANNEL_OFFSET) != 0u)
      continue;
    Reply reply;
    // The reply id is the code word of the header; the body is everything after the header.
    reply.id = *in.u32(fm::FLTX_CODE_OFFSET);
    reply.body = payload.substr(fm::FLTX_HEADER_LEN);
    return reply;
  }
}

std::string FileTransfer::wait_for(uint32_t id) {
  // Only the awaited reply is progress: other frames, however many, don't extend the wait.
  progressed();
  for (;;) {
    Reply reply = receive();
    if (reply.id == id) return std::move(reply.body);
    // An end-of-transfer frame aborts the wait for any reply.
    if (reply.id == fm::FLTX_ENDED) throw MessageError("unit closed file transfer");
  }
}

std::vector<std::string> FileTransfer::sources() {
  stream_.send_all(request_sources());
  return parse_sources(wait_for(fm::FLTX_SOURCES));
}

std::string FileTransfer::stat_raw(const std::string& path) {
  stream_.send_all(request_stat(path));
  return wait_for(fm::FLTX_STAT);
}

uint64_t FileTransfer::stat(const std::string& path) {
  return stat_size(stat_raw(path));
}

std::string FileTransfer::get(const std::string& path) {
  // Grows as data arrives: the announced size alone never decides an allocation.
  std::string data;
  get_to(path, [&](std::string_view piece) { data.append(piece); });
  return data;
}

uint64_t FileTransfer::get_to(const std::string& path,
                              const std::function<void(std::string_view)>& sink,
                              const std::function<void(uint64_t)>& on_size) {
  // A download runs in order: open, wait for the size and transfer id, request every chunk at
  // once, take the chunks, then send complete.
  stream_.send_all(request_open(path));
  const TransferOpened opened = parse_transfer_opened(wait_for(fm::FLTX_OPENED));
  if (on_size) on_size(opened.size);
  // A zero-size file sends neither a chunk request nor a complete message.
  if (opened.size == 0) return 0;
  // The chunk count is rounded up: a size of 2 × CHUNK + 1 needs 3 chunks, so the last index
  // requested is 2.
  const uint64_t chunks = (uint64_t{opened.size} + CHUNK - 1) / CHUNK;
  stream_.send_all(request_chunks(opened.transfer_id, static_cast<uint32_t>(chunks - 1)));
  uint64_t got = 0;
  progressed();
  while (got < opened.size) {
    // Replies other than chunks or the end are ignored, and they do not refresh the deadline.
    Reply reply = receive();
    if (reply.id == fm::FLTX_CHUNK) {
      progressed();
      std::string_view piece = parse_chunk(reply.body);
      // The last chunk may overshoot the announced size; what lies beyond it is no file.
      piece =
          piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), opened.size - got)));
      sink(piece);
      got += piece.size();
    } else if (reply.id == fm::FLTX_ENDED) {
      throw MessageError("unit closed file transfer mid-download");
    }
  }
  // Complete is sent only after every announced byte has reached the sink.
  stream_.send_all(request_complete());
  return got;
}

}  // namespace tulvex::live::stagelinq
