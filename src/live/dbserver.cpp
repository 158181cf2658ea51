/*
 * Talks to one player's database server over TCP. open asks the query port for the service port,
 * connects there, echoes the greeting and announces our player number; metadata then sends a
 * metadata request and a render request and gathers menu items until the footer. Every reply goes
 * through read_message, which holds unparsed bytes in leftover_ and parsed but unread messages in
 * queued_, so one receive may carry several messages and one message may span several receives.
 * open must come before metadata, each request takes the next transaction number, and the
 * destructor calls close.
 */
#include "live/dbserver.h"

#include <cstdio>

namespace tulvex::live {

namespace {

using prolink::DbArg;
using prolink::DbError;
using prolink::DbMessage;

// Most bytes taken from one receive; a longer message just takes several rounds of read_message's
// loop.
constexpr size_t kReceiveChunk = 65536;
// A metadata menu has a dozen items; a player that sends more, or a message that never ends,
// is not followed further.
constexpr size_t kMaxMenuItems = 256;
// Cap on bytes held in leftover_ while waiting for a message to complete: past 1 MiB read_message
// throws instead of growing the buffer.
constexpr size_t kMaxPendingBytes = 1 << 20;
// A reply to the greeting: the same 5 bytes.
const std::string kGreeting = prolink::db_number(1);
// The slot of the menu we ask for: the data menu.
constexpr uint8_t kDataMenu = 1;
// The player's answer to a track it does not have.
constexpr uint32_t kNotOffered = 0xFFFFFFFF;

// A 4-byte number field tagged as a number argument, the form every numeric argument here takes.
DbArg number_arg(uint32_t v) {
  return DbArg{prolink::TAG_NUMBER, prolink::db_number(v)};
}

// A message kind in hex for error text, e.g. 255 gives "0xff"; 16 bytes hold any 32-bit value.
std::string hex(uint32_t kind) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", kind);
  return buf;
}

}  // namespace

DBServer::DBServer(std::string player_ip, int our_number, double timeout_s, uint16_t query_port,
                   const platform::StopEvent* stop, unsigned via_interface)
    : ip_(std::move(player_ip)),
      via_interface_(via_interface),
      number_(our_number),
      timeout_s_(timeout_s),
      query_port_(query_port),
      stop_(stop) {}

DBServer::~DBServer() {
  close();
}

void DBServer::open() {
  // The block closes the query connection before the service connection is opened.
  uint16_t port = 0;
  {
    auto query =
        platform::tcp::Stream::connect(ip_, query_port_, timeout_s_, stop_, via_interface_);
    query.send_all(prolink::DB_PORT_QUERY);
    // The answer is a big-endian 16-bit port: bytes 0x04 0x00 give 1024.
    const std::string answer = query.receive_exact(2);
    port = static_cast<uint16_t>((static_cast<uint8_t>(answer[0]) << 8) |
                                 static_cast<uint8_t>(answer[1]));
  }
  stream_ = platform::tcp::Stream::connect(ip_, port, timeout_s_, stop_, via_interface_);
  stream_.send_all(kGreeting);
  // The server must send back exactly the greeting bytes; anything else stops open.
  if (stream_.receive_exact(kGreeting.size()) != kGreeting)
    throw DbError("unexpected dbserver greeting");
  stream_.send_all(prolink::db_message(prolink::DB_SETUP_TX, prolink::MSG_SETUP,
                                       {number_arg(static_cast<uint32_t>(number_))}));
  const DbMessage reply = read_message();
  if (reply.kind != prolink::MSG_AVAILABLE)
    throw DbError("dbserver refused our player number (" + hex(reply.kind) + ")");
}

void DBServer::close() {
  stream_.close();
}

DbMessage DBServer::read_message() {
  // Receives only once every queued message has been handed out; a receive that completes no
  // message leaves queued_ empty and loops for more.
  while (next_queued_ >= queued_.size()) {
    const std::string got = stream_.receive_some(kReceiveChunk);
    if (got.empty()) throw DbError("dbserver closed the connection");
    leftover_ += got;
    if (leftover_.size() > kMaxPendingBytes) throw DbError("dbserver message too long");
    auto parsed = prolink::parse_db_messages(leftover_);
    // Bytes of a message still unfinished, kept to be prefixed to the next receive.
    leftover_ = std::move(parsed.remainder);
    queued_ = std::move(parsed.messages);
    next_queued_ = 0;
  }
  return std::move(queued_[next_queued_++]);
}

std::optional<prolink::TrackMetadata> DBServer::metadata(uint8_t slot, uint32_t rekordbox_id,
                                                         uint8_t track_type) {
  // Packs our number, the data menu, the slot and the track type into one number field, sent with
  // both requests.
  const std::string origin =
      prolink::dmst(static_cast<uint8_t>(number_), kDataMenu, slot, track_type);
  stream_.send_all(
      prolink::db_message(++transaction_, prolink::MSG_METADATA,
                          {DbArg{prolink::TAG_NUMBER, origin}, number_arg(rekordbox_id)}));
  const DbMessage available = read_message();
  // The second argument of the reply is the item count; a reply of another kind or with fewer
  // arguments means no metadata.
  if (available.kind != prolink::MSG_AVAILABLE || available.args.size() < 2) return std::nullopt;
  const auto count = prolink::as_number(available.args[1]);
  if (!count || *count == kNotOffered) return std::nullopt;
  // Asks for all `count` items the player announced, starting at the first.
  stream_.send_all(
      prolink::db_message(++transaction_, prolink::MSG_RENDER,
                          {DbArg{prolink::TAG_NUMBER, origin}, number_arg(0), number_arg(*count),
                           number_arg(0), number_arg(*count), number_arg(0)}));
  std::vector<std::vector<prolink::DbValue>> items;
  // Messages of other kinds between the request and the footer are passed over; the loop ends only
  // at the footer or a thrown error.
  for (;;) {
    DbMessage m = read_message();
    if (m.kind == prolink::MSG_MENU_ITEM) {
      // Checked before the push, so at most kMaxMenuItems items are kept.
      if (items.size() == kMaxMenuItems) throw DbError("dbserver sent too many menu items");
      items.push_back(std::move(m.args));
    }
    if (m.kind == prolink::MSG_MENU_FOOTER) return prolink::metadata_from_items(items);
  }
}

}  // namespace tulvex::live
