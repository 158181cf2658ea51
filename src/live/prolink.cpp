/*
 * Encodes and decodes the messages of networked DJ players: keep-alive datagrams announcing a
 * device, status datagrams telling what a player plays, and the typed-field messages of a player's
 * database server; it also turns the server's menu items, or a whole export database, into
 * TrackMetadata. Datagram parsers read through ByteReader at offsets from format and return
 * nothing when the size or header doesn't match. The dbserver side builds each message from fields
 * (numbers of 1, 2 or 4 bytes, length-prefixed blobs, UTF-16 strings); db_field decodes one field
 * and parse_db_messages splits a byte stream into whole messages, handing back an unfinished tail
 * to be extended and parsed again.
 */
#include "live/prolink.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "platform/bytes.h"
#include "platform/unicode.h"
#include "sources/rekordbox_pdb.h"
#include "trackmodel/normalize.h"

namespace tulvex::live::prolink {

namespace {

namespace ka = format::keepalive;
namespace st = format::status;
namespace fd = format::field;

using platform::ByteReader;
using platform::put_number;

// Magic, then the type byte.
bool has_header(const ByteReader& in, uint8_t type) {
  // Both reads are absent past the end and absent compares unequal, so a short buffer fails the
  // test instead of being read out of range.
  return in.bytes(0, format::kMagicLen) == format::kMagic && in.u8(format::kTypeOffset) == type;
}

// Bytes as ASCII; every byte outside it becomes U+FFFD.
std::string ascii_text(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Bytes at or above 0x80 are replaced one by one, so a two-byte UTF-8 letter becomes two
    // U+FFFD.
    if (static_cast<uint8_t>(c) < 0x80) {
      out.push_back(c);
    } else {
      platform::unicode::append_utf8(out, U'\uFFFD');
    }
  }
  return out;
}

std::string dotted(std::string_view four) {
  return fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(four[0]), static_cast<uint8_t>(four[1]),
                     static_cast<uint8_t>(four[2]), static_cast<uint8_t>(four[3]));
}

std::array<uint8_t, 4> parse_ipv4(std::string_view ip) {
  std::array<uint8_t, 4> out{};
  size_t at = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (at >= ip.size() || ip[at] != '.') break;
      ++at;
    }
    const char* first = ip.data() + at;
    // Reading at most three characters means "1234.0.0.0" reads 123 and then fails on the missing
    // dot.
    const char* last = ip.data() + std::min(ip.size(), at + 3);
    unsigned value = 256;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end == first || value > 255) break;
    out[i] = static_cast<uint8_t>(value);
    at += static_cast<size_t>(end - first);
    // Success only when the fourth part ends the string; every other way out of the loop reaches
    // the throw.
    if (i + 1 == out.size() && at == ip.size()) return out;
  }
  throw std::invalid_argument(fmt::format("not an IPv4 address: \"{}\"", ip));
}

// A number field of the message head.
uint32_t head_number(const DbValue& value, std::string_view what) {
  if (auto n = as_number(value)) return *n;
  throw MalformedError(fmt::format("dbserver message {} is not a number", what));
}

}  // namespace

// Linear search of SLOTS; a slot number not listed gives absent.
std::optional<std::string_view> slot_name(uint8_t slot) {
  for (const auto& [number, name] : SLOTS) {
    if (number == slot) return name;
  }
  return std::nullopt;
}

// ---- Keep-alive ----

std::optional<Peer> parse_keepalive(std::string_view datagram) {
  const ByteReader in(datagram);
  // The dereferences below rely on every keep-alive offset lying within kLen.
  if (in.size() < ka::kLen || !has_header(in, ka::kType)) return std::nullopt;
  Peer peer;
  peer.number = *in.u8(ka::kNumber);
  std::string_view name = *in.bytes(ka::kName, ka::kNameLen);
  // The name is padded with NULs; it ends at the first one, or fills the whole field if none.
  peer.name = ascii_text(name.substr(0, name.find('\0')));
  std::string_view mac = *in.bytes(ka::kMac, ka::kMacLen);
  std::transform(mac.begin(), mac.end(), peer.mac.begin(),
                 [](char c) { return static_cast<uint8_t>(c); });
  peer.ip = dotted(*in.bytes(ka::kIp, ka::kIpLen));
  // Any device kind other than the mixer one counts as not a mixer.
  peer.is_mixer = *in.u8(ka::kDeviceKind) == ka::kKindMixer;
  return peer;
}

std::string build_keepalive(uint8_t number, std::span<const uint8_t> mac, std::string_view ip,
                            std::string_view name, uint64_t device_count, bool first_on_network,
                            KeepaliveForm form) {
  // Parsed first, so a bad address throws before anything is built.
  const std::array<uint8_t, 4> address = parse_ipv4(ip);
  // Zero-filled: every byte not written below stays 0.
  std::string out(ka::kLen, '\0');
  auto put = [&](size_t at, uint8_t byte) { out[at] = static_cast<char>(byte); };
  out.replace(0, format::kMagicLen, format::kMagic);
  put(format::kTypeOffset, ka::kType);
  size_t at = ka::kName;
  // Code points, not bytes: each non-ASCII character becomes one '?', so "Café" is written "Caf?";
  // the name is cut at kNameLen.
  for (char32_t cp : platform::unicode::decode(name)) {
    if (at == ka::kName + ka::kNameLen) break;
    put(at++, cp < 0x80 ? static_cast<uint8_t>(cp) : static_cast<uint8_t>('?'));
  }
  put(ka::kMarker1, ka::kMarker1Value);
  put(ka::kMarker2, ka::kMarker2Value);
  // The frame length goes in big-endian over two bytes.
  put(ka::kFrameLen, static_cast<uint8_t>(ka::kLen >> 8));
  put(ka::kFrameLen + 1, static_cast<uint8_t>(ka::kLen & 0xFF));
  put(ka::kNumber, number);
  put(ka::kFirst, first_on_network ? ka::kFirstYes : ka::kFirstNo);
  // At most kMacLen bytes are copied; a shorter mac leaves the rest zero.
  for (size_t i = 0; i < ka::kMacLen && i < mac.size(); ++i)
    put(ka::kMac + i, mac[i]);
  for (size_t i = 0; i < ka::kIpLen; ++i)
    put(ka::kIp + i, address[i]);
  // Wraps modulo 256: a count of 257 is sent as 1.
  put(ka::kDeviceCount, static_cast<uint8_t>(device_count % 256));
  put(ka::kDeviceKind, ka::kKindPlayer);
  // The form changes only the tail byte.
  switch (form) {
    case KeepaliveForm::kCdj3000:
      put(ka::kTail, ka::kTailCdj3000);
      break;
    case KeepaliveForm::kClassic:
      put(ka::kTail, ka::kTailClassic);
      break;
  }
  return out;
}

// ---- Status ----

std::optional<double> PlayerStatus::tempo() const {
  // Base tempo times pitch, both needed: 128 BPM at pitch 1.02 gives 130.56.
  if (!bpm || !pitch) return std::nullopt;
  return *bpm * *pitch;
}

bool PlayerStatus::playing() const {
  // Playing needs both the play flag and a play state from PLAYING_STATES.
  return (flags & F_PLAY) != 0 && std::find(PLAYING_STATES.begin(), PLAYING_STATES.end(),
                                            play_state) != PLAYING_STATES.end();
}

std::optional<PlayerStatus> parse_cdj_status(std::string_view datagram) {
  const ByteReader in(datagram);
  if (in.size() < st::kMinLen || !has_header(in, st::kType)) return std::nullopt;
  // Every offset read lies below kMinLen, so the reads below are present.
  static_assert(st::kTempo + 2 <= st::kMinLen);
  PlayerStatus s;
  s.player = *in.u8(st::kPlayer);
  s.src_player = *in.u8(st::kSrcPlayer);
  s.slot = *in.u8(st::kSlot);
  s.track_type = *in.u8(st::kTrackType);
  s.rekordbox_id = *in.u32(st::kRekordboxId);
  s.play_state = *in.u8(st::kPlayState);
  s.flags = *in.u8(st::kFlags);
  const uint32_t raw_pitch = *in.u32(st::kPitch);
  // A raw pitch of zero or above kPitchMax leaves pitch absent; a raw value equal to kPitchOne
  // gives 1.0.
  if (raw_pitch > 0 && raw_pitch <= st::kPitchMax) s.pitch = raw_pitch / double{st::kPitchOne};
  const uint16_t raw_tempo = *in.u16(st::kTempo);
  // kTempoNone marks a player with no tempo, leaving bpm absent.
  if (raw_tempo != st::kTempoNone) s.bpm = raw_tempo / st::kTempoScale;
  return s;
}

// ---- dbserver fields ----

std::optional<uint32_t> as_number(const DbValue& value) {
  // Only the number alternative yields a value; blobs and strings give absent.
  if (const auto* n = std::get_if<uint32_t>(&value)) return *n;
  return std::nullopt;
}

std::optional<std::string> as_text(const DbValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

// A type byte naming the width, then the value in that many bytes via put_number. Widths other
// than 1, 2 and 4 throw.
std::string db_number(uint32_t value, int width) {
  uint8_t type = 0;
  switch (width) {
    case 1:
      type = fd::kNumber1;
      break;
    case 2:
      type = fd::kNumber2;
      break;
    case 4:
      type = fd::kNumber4;
      break;
    default:
      throw std::invalid_argument(fmt::format("no dbserver number of width {}", width));
  }
  // Limited to widths under 4, where a shift by 32 bits on a 32-bit value would be undefined; 256
  // at width 1 gives 256 >> 8 = 1 and throws.
  if (width < 4 && value >> (8 * width) != 0) {
    throw std::invalid_argument(fmt::format("{} does not fit in {} bytes", value, width));
  }
  std::string out(1, static_cast<char>(type));
  put_number(out, value, static_cast<size_t>(width));
  return out;
}

// Type byte, a kLengthLen length counting bytes, then the bytes.
std::string db_blob(std::string_view bytes) {
  std::string out(1, static_cast<char>(fd::kBlob));
  put_number(out, static_cast<uint32_t>(bytes.size()), fd::kLengthLen);
  out.append(bytes);
  return out;
}

std::string db_string(std::string_view text) {
  // A NUL is appended before conversion, so "ab" becomes 3 UTF-16 units (6 bytes) and the length
  // field counts units, not bytes.
  const std::string units =
      platform::unicode::to_utf16(std::string(text) + '\0', platform::unicode::Endian::kBig);
  std::string out(1, static_cast<char>(fd::kString));
  put_number(out, static_cast<uint32_t>(units.size() / fd::kUnitLen), fd::kLengthLen);
  out.append(units);
  return out;
}

std::string db_message(uint32_t transaction_id, uint16_t kind, const std::vector<DbArg>& args) {
  // The tags blob always has kTagsLen bytes; slots past the last argument stay zero.
  if (args.size() > format::message::kTagsLen) {
    throw std::invalid_argument(
        fmt::format("a dbserver message carries at most {} arguments", format::message::kTagsLen));
  }
  std::string tags(format::message::kTagsLen, '\0');
  for (size_t i = 0; i < args.size(); ++i)
    tags[i] = static_cast<char>(args[i].tag);
  // Head fields in order: magic, transaction id, 2-byte kind, 1-byte argument count, tags blob;
  // the argument fields follow as given.
  std::string out = db_number(DB_MAGIC) + db_number(transaction_id) + db_number(kind, 2) +
                    db_number(static_cast<uint32_t>(args.size()), 1) + db_blob(tags);
  for (const DbArg& arg : args)
    out += arg.field;
  return out;
}

std::string dmst(uint8_t ours, uint8_t menu, uint8_t slot, uint8_t track_type) {
  namespace d = format::dmst;
  // The four bytes are packed into one 4-byte number by the shifts in format::dmst, with the track
  // type in the low bits.
  return db_number((uint32_t{ours} << d::kOursShift) | (uint32_t{menu} << d::kMenuShift) |
                   (uint32_t{slot} << d::kSlotShift) | track_type);
}

// Decodes the field at `offset` and returns its value with the offset after it. IncompleteError
// means the buffer ends inside the field and MalformedError an unknown type; parse_db_messages
// keeps the bytes for later on the first and lets the second escape.
detail::DbField detail::db_field(std::string_view bytes, size_t offset) {
  const ByteReader in(bytes);
  const auto type = in.u8(offset);
  if (!type) throw IncompleteError("field runs past the buffer");
  const size_t body = offset + fd::kTypeLen;
  auto number = [&](size_t width) -> DbField {
    auto value = in.number(body, width);
    if (!value) throw IncompleteError("field runs past the buffer");
    return {*value, body + width};
  };
  auto run = [&]() -> std::pair<std::string_view, size_t> {
    auto length = in.u32(body);
    if (!length) throw IncompleteError("field runs past the buffer");
    // A string's length counts kUnitLen-byte units, a blob's counts bytes.
    const size_t unit = *type == fd::kString ? fd::kUnitLen : 1;
    const size_t start = body + fd::kLengthLen;
    auto data = in.bytes(start, size_t{*length} * unit);
    if (!data) throw IncompleteError("field runs past the buffer");
    return {*data, start + data->size()};
  };
  switch (*type) {
    case fd::kNumber1:
      return number(1);
    case fd::kNumber2:
      return number(2);
    case fd::kNumber4:
      return number(4);
    case fd::kBlob: {
      auto [data, next] = run();
      return {DbBlob{std::string(data)}, next};
    }
    case fd::kString: {
      auto [data, next] = run();
      std::string text = platform::unicode::from_utf16(data, platform::unicode::Endian::kBig);
      // Drops the trailing NULs, such as the terminator db_string appends.
      while (!text.empty() && text.back() == '\0')
        text.pop_back();
      return {std::move(text), next};
    }
    default:
      break;
  }
  throw MalformedError(fmt::format("unknown dbserver field type {:#x}", unsigned{*type}));
}

// ---- dbserver messages ----

DbMessages parse_db_messages(std::string_view bytes) {
  static const std::string kMagicField = db_number(DB_MAGIC);
  DbMessages out;
  size_t offset = 0;
  size_t start = 0;
  try {
    while (offset < bytes.size()) {
      // `start` marks the current message, so an incomplete one is handed back whole as the
      // remainder.
      start = offset;
      auto read = [&]() {
        detail::DbField field = detail::db_field(bytes, offset);
        offset = field.next;
        return std::move(field.value);
      };
      // A first field that is not the magic number, or not a number at all, throws MalformedError,
      // which is not caught here.
      if (as_number(read()) != DB_MAGIC) throw MalformedError("lost framing");
      DbMessage message;
      message.transaction_id = head_number(read(), "transaction id");
      message.kind = head_number(read(), "kind");
      const uint32_t count = head_number(read(), "argument count");
      const DbValue tag_field = read();
      const auto* tags = std::get_if<DbBlob>(&tag_field);
      if (!tags) throw MalformedError("dbserver message tags are not a blob");
      for (uint32_t i = 0; i < count; ++i) {
        // The next message begins before `count` arguments were read: this one is kept with fewer.
        if (bytes.substr(offset).starts_with(kMagicField)) break;  // fewer than declared
        // Ends at the end of the bytes: with count 3, two read and tag 2 being TAG_BLOB, the
        // message is kept with two arguments; a missing argument of any other tag makes it
        // incomplete.
        if (offset == bytes.size()) {
          // Only missing blobs may end a message at the end of the bytes.
          bool all_blobs = true;
          for (uint32_t j = i; j < count && all_blobs; ++j) {
            all_blobs = j < tags->bytes.size() && static_cast<uint8_t>(tags->bytes[j]) == TAG_BLOB;
          }
          if (all_blobs) break;
          throw IncompleteError("message not complete");
        }
        message.args.push_back(read());
      }
      out.messages.push_back(std::move(message));
    }
  } catch (const IncompleteError&) {
    // Messages already parsed stay in `messages`; only the unfinished one and what follows go to
    // the remainder, which stays empty when no field ran short.
    out.remainder.assign(bytes.substr(start));
  }
  return out;
}

// ---- Metadata ----

TrackMetadata metadata_from_items(const std::vector<std::vector<DbValue>>& items) {
  namespace mi = format::menu_item;
  TrackMetadata meta;
  for (const std::vector<DbValue>& args : items) {
    // Items with too few arguments or a non-number kind are skipped; unknown kinds are too.
    if (args.size() < mi::kMinArgs) continue;
    const auto kind = as_number(args[mi::kKind]);
    const auto number = as_number(args[mi::kNumber]);
    const auto text = as_text(args[mi::kText]);
    if (!kind) continue;
    std::string* field = nullptr;
    switch (*kind) {
      case ITEM_ALBUM:
        field = &meta.album;
        break;
      case ITEM_TITLE:
        field = &meta.title;
        break;
      case ITEM_GENRE:
        field = &meta.genre;
        break;
      case ITEM_ARTIST:
        field = &meta.artist;
        break;
      case ITEM_KEY:
        field = &meta.key;
        break;
      case ITEM_DURATION:
        // A duration of 0 is taken as unknown and left absent.
        if (number) meta.duration_s = *number ? std::optional<int64_t>(*number) : std::nullopt;
        continue;
      case ITEM_TEMPO:
        // The raw number is scaled by kTempoScale and kept only if plausible_tempo accepts it.
        if (number) meta.bpm = trackmodel::plausible_tempo(*number / mi::kTempoScale);
        continue;
      default:
        continue;
    }
    // Set only when the text argument is a string; a later item of the same kind overwrites an
    // earlier one.
    if (text) *field = *text;
  }
  return meta;
}

std::map<int64_t, TrackMetadata> stick_index(std::string export_pdb) {
  const sources::rekordbox_pdb::PDB pdb = sources::rekordbox_pdb::read(std::move(export_pdb));
  const auto artists = pdb.artists();
  const auto keys = pdb.keys();
  const auto genres = pdb.genres();
  const auto albums = pdb.albums();
  // An id missing from the table gives an empty name.
  auto name = [](const std::map<int64_t, std::string>& names, int64_t id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  std::map<int64_t, TrackMetadata> index;
  for (const auto& track : pdb.tracks()) {
    // Positional: the values must follow TrackMetadata's field order. A repeated track id keeps
    // the last track read.
    index[track.id] = TrackMetadata{track.title,
                                    name(artists, track.artist_id),
                                    name(albums, track.album_id),
                                    name(genres, track.genre_id),
                                    name(keys, track.key_id),
                                    track.duration_s,
                                    track.bpm};
  }
  return index;
}

}  // namespace tulvex::live::prolink
