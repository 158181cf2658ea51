/*
 * Tests for the prolink module, which builds and decodes keep-alive frames, decodes player status
 * datagrams, and encodes and decodes dbserver fields and message streams. Messages from that
 * stream become track metadata through menu items, and an exported track database becomes a
 * per-track metadata index. Captured datagrams and exports come from the shared test data through
 * real(), and tests that need them skip when they are absent. loaded_status() gives the status
 * tests a known base datagram, and rendered_menu() and short_message() build dbserver streams for
 * the parsing tests. The last two tests truncate and flip bytes and check that every decoder still
 * answers within its rules.
 */
#include "live/prolink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "sources/rekordbox_pdb.h"
#include "support/enginedj_fixture.h"
#include "support/pdb_builder.h"

namespace {

namespace fs = std::filesystem;
namespace pl = tulvex::live::prolink;
namespace pb = tulvex::testing::pdb;
namespace rb = tulvex::sources::rekordbox_pdb;
using pl::DbBlob;
using pl::DbValue;

// A captured datagram from the shared test data, or empty when it isn't there.
std::string real(const std::string& relative) {
  // Paths are relative to the shared test data directory, and the file is opened in binary mode so
  // no byte is translated on read.
  const fs::path file = tulvex::testing::testdata_dir() / relative;
  std::ifstream in(file, std::ios::binary);
  // A file that is missing or cannot be opened gives an empty string. REAL_OR_SKIP treats empty as
  // absent, so a zero-length file also makes the test skip.
  if (!in) return {};
  // Reads the whole file. The default-constructed second iterator is the end-of-stream iterator.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Declares the datagram as a const string in the calling test. GTEST_SKIP returns from the current
// function, so this only works directly in a TEST body and before anything that must run.
#define REAL_OR_SKIP(var, relative)       \
  const std::string var = real(relative); \
  if (var.empty()) GTEST_SKIP() << "no shared test data: " << (relative)

// Paths of captured datagrams under the shared test data directory: a player's keep-alive
// announce, a status datagram, and a media slot response.
const char* const kAnnounce = "prodjlink/prolink-connect-announce-cdj-2.dat";
const char* const kStatus = "prodjlink/prolink-connect-status-simple.dat";
const char* const kMediaSlot = "prodjlink/prolink-connect-media-slot-usb.dat";

// Renders bytes as lowercase two-digit hex separated by single spaces, so a failed comparison
// shows which byte differs. For example, "\x0f\xa0" gives "0f a0".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The byte is taken as unsigned char so values of 0x80 and above index the table from 8 to f. A
  // signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Builds a byte string from ints, each cut to a char. This lets test data hold NUL bytes, which
// would end a string literal early.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Writes big-endian in place without growing the string, so at + 1 must already be below
// data.size().
void put_u16(std::string& data, size_t at, uint16_t value) {
  data[at] = static_cast<char>(value >> 8);
  data[at + 1] = static_cast<char>(value & 0xFF);
}
// Writes the high half first, so 0x01020304 lands as 01 02 03 04.
void put_u32(std::string& data, size_t at, uint32_t value) {
  put_u16(data, at, static_cast<uint16_t>(value >> 16));
  put_u16(data, at + 2, static_cast<uint16_t>(value & 0xFFFF));
}

// Counts text as valid when sanitize leaves it unchanged, so this check is only as strict as
// sanitize is.
bool valid_utf8(const std::string& text) {
  return tulvex::platform::unicode::sanitize(text) == text;
}

// ---- keep-alive ----

const std::array<uint8_t, 6> kCdjMac = {0x74, 0x5e, 0x1c, 0x57, 0x82, 0xd8};

// Decodes the captured announce into the player number, name, MAC, dotted IP and mixer flag. A
// freshly parsed peer has seen at 0.
TEST(ProlinkKeepalive, RealPlayerAnnounceDecodes) {
  REAL_OR_SKIP(frame, kAnnounce);
  const auto peer = pl::parse_keepalive(frame);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->number, 2);
  EXPECT_EQ(peer->name, "CDJ-2000nexus");
  EXPECT_EQ(peer->mac, kCdjMac);
  EXPECT_EQ(peer->ip, "10.0.0.207");
  EXPECT_FALSE(peer->is_mixer);
  EXPECT_EQ(peer->seen, 0);
}

TEST(ProlinkKeepalive, BuildGivesThePlayersOwnFrameByteForByte) {
  REAL_OR_SKIP(frame, kAnnounce);
  // That player counted 4 devices and announced itself as first on the network; as a player
  // older than the CDJ-3000 it ends its frame with 0x00.
  EXPECT_EQ(hex(pl::build_keepalive(2, kCdjMac, "10.0.0.207", "CDJ-2000nexus", 4, true,
                                    pl::KeepaliveForm::kClassic)),
            hex(frame));
  // The frame we send ends with 0x64 instead, which a CDJ-3000 set to player 5 or 6 needs
  // to stay on the network; nothing else differs, and both read the same.
  std::string ours = pl::build_keepalive(2, kCdjMac, "10.0.0.207", "CDJ-2000nexus", 4, true);
  // Offset 0x35 is byte 53, the last byte of the frame.
  EXPECT_EQ(static_cast<uint8_t>(ours[0x35]), 0x64);
  // Both frames parse equal, so parse_keepalive does not read the last byte.
  EXPECT_EQ(pl::parse_keepalive(ours), pl::parse_keepalive(frame));
  // Once that byte is set back to 0x00, the whole frame matches the capture, so it is the only
  // difference.
  ours[0x35] = 0x00;
  EXPECT_EQ(hex(ours), hex(frame));
}

// With defaults, the name is "tulvex", the device count is 1 (byte 48), the frame is not marked
// first on the network (byte 37 is 0x01) and it ends with 0x64.
TEST(ProlinkKeepalive, OurFrameWithDefaults) {
  const std::string frame = pl::build_keepalive(7, kCdjMac, "192.168.1.20");
  ASSERT_EQ(frame.size(), pl::KEEPALIVE_LEN);
  // The magic is followed by the type byte 0x06 at offset 10 and a 0x00.
  EXPECT_EQ(frame.substr(0, 12), std::string("Qspt1WmJOL\x06\x00", 12));
  // The name takes the 20 bytes from offset 12 and is padded with NULs.
  EXPECT_EQ(frame.substr(12, 20), std::string("tulvex") + std::string(14, '\0'));
  EXPECT_EQ(hex(frame.substr(32)),
            "01 02 00 36 07 01 74 5e 1c 57 82 d8 c0 a8 01 14 01 00 00 00 01 64");
}

// Builds frames from varied inputs and parses them back. The name is cut to 20 bytes, the MAC is
// padded or cut to 6 bytes, and the device count keeps only its low byte.
TEST(ProlinkKeepalive, RoundTrips) {
  struct Case {
    const char* what;
    uint8_t number;
    std::vector<uint8_t> mac;
    std::string ip;
    std::string name;
    uint64_t devices;
    std::string want_name;
    std::array<uint8_t, 6> want_mac;
    uint8_t want_devices;
  };
  // "Café ☕" gives "Caf? ?": the two-byte é and the three-byte ☕ each become one '?', so building
  // replaces per code point, while the stray byte 0xff also becomes one '?'.
  const std::vector<Case> cases = {
      {"plain",
       5,
       {1, 2, 3, 4, 5, 6},
       "169.254.10.1",
       "tulvex",
       1,
       "tulvex",
       {1, 2, 3, 4, 5, 6},
       1},
      {"25 characters sent as 20",
       1,
       {1, 2, 3, 4, 5, 6},
       "10.0.0.1",
       "ABCDEFGHIJKLMNOPQRSTUVWXY",
       2,
       "ABCDEFGHIJKLMNOPQRST",
       {1, 2, 3, 4, 5, 6},
       2},
      {"non-ASCII letter as '?'",
       3,
       {1, 2, 3, 4, 5, 6},
       "10.0.0.1",
       "Café ☕",
       3,
       "Caf? ?",
       {1, 2, 3, 4, 5, 6},
       3},
      {"bad UTF-8 as '?'",
       3,
       {1, 2, 3, 4, 5, 6},
       "10.0.0.1",
       "a\xff"
       "b",
       3,
       "a?b",
       {1, 2, 3, 4, 5, 6},
       3},
      {"short mac padded",
       255,
       {0xaa, 0xbb},
       "255.255.255.255",
       "x",
       256,
       "x",
       {0xaa, 0xbb, 0, 0, 0, 0},
       0},
      {"long mac cut", 0, {1, 2, 3, 4, 5, 6, 7, 8}, "0.0.0.0", "", 257, "", {1, 2, 3, 4, 5, 6}, 1},
  };
  // Every case is built with the first-on-the-network flag false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string frame = pl::build_keepalive(c.number, c.mac, c.ip, c.name, c.devices, false);
    ASSERT_EQ(frame.size(), pl::KEEPALIVE_LEN);
    // Byte 48 holds the device count modulo 256: 256 gives 0 and 257 gives 1.
    EXPECT_EQ(static_cast<uint8_t>(frame[48]), c.want_devices);
    EXPECT_EQ(frame[37], 0x01);  // not first on the network
    const auto peer = pl::parse_keepalive(frame);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->number, c.number);
    EXPECT_EQ(peer->name, c.want_name);
    EXPECT_EQ(peer->mac, c.want_mac);
    EXPECT_EQ(peer->ip, c.ip);
    EXPECT_FALSE(peer->is_mixer);
  }
}

// parse_keepalive needs at least 54 bytes, the magic and the keep-alive type byte, and ignores
// anything past byte 53.
TEST(ProlinkKeepalive, FramesAcceptedAndRefused) {
  const std::string ours = pl::build_keepalive(4, kCdjMac, "10.0.0.9", "DJM-900");
  std::string mixer = ours;
  // A value of 0x02 at byte 52 makes the peer decode as a mixer.
  mixer[52] = 0x02;
  std::string wrong_magic = ours;
  wrong_magic[0] = 'q';
  std::string wrong_type = ours;
  // 0x0A is the type byte that status datagrams carry at offset 10.
  wrong_type[10] = 0x0A;
  struct Case {
    const char* what;
    std::string frame;
    bool decodes;
    bool is_mixer;
  };
  const std::vector<Case> cases = {
      {"mixer, exactly 54 bytes", mixer, true, true},
      {"the same 53 bytes", mixer.substr(0, 53), false, false},
      {"longer frames read their first 54 bytes", mixer + "extra bytes", true, true},
      {"wrong magic", wrong_magic, false, false},
      {"a status type byte", wrong_type, false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto peer = pl::parse_keepalive(c.frame);
    ASSERT_EQ(peer.has_value(), c.decodes);
    if (peer) {
      EXPECT_EQ(peer->is_mixer, c.is_mixer);
      // The name comes out the same in every case that decodes.
      EXPECT_EQ(peer->name, "DJM-900");
    }
  }
}

// Decoding reads the 20-byte name region up to the first NUL and drops the bytes after it. Unlike
// building, it works per byte, so each byte of 0x80 or above becomes one U+FFFD: the valid
// two-byte é gives two.
TEST(ProlinkKeepalive, NameEndsAtNulAndBytesOutsideAsciiBecomeReplacementCharacters) {
  std::string frame = pl::build_keepalive(1, kCdjMac, "10.0.0.1", "");
  // The explicit length 10 keeps the NUL and the junk after it.
  const std::string name = std::string("A\xc3\xa9\x80Z\0junk", 10);
  // Overwrites the name region in place, so the frame keeps its length.
  frame.replace(12, name.size(), name);
  const auto peer = pl::parse_keepalive(frame);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "A\uFFFD\uFFFD\uFFFDZ");
}

// An address must be exactly four dot-separated decimal parts from 0 to 255. Missing or extra
// parts, empty parts, signs, letters, trailing spaces and values above 255 all throw.
TEST(ProlinkKeepalive, AddressThatIsNotDottedIpv4IsRefused) {
  for (const char* ip : {"", "10.0.0", "10.0.0.1.2", "256.0.0.1", "a.b.c.d", "10.0.0.1 ", "10..0.1",
                         "-1.0.0.1", "1000.0.0.1"}) {
    SCOPED_TRACE(ip);
    EXPECT_THROW(pl::build_keepalive(1, kCdjMac, ip), std::invalid_argument);
  }
}

// ---- status ----

TEST(ProlinkStatus, RealStatusDecodes) {
  REAL_OR_SKIP(datagram, kStatus);
  // The captured datagram is from player 3 with no track loaded, so the track fields are zero and
  // none of the state predicates hold.
  const auto s = pl::parse_cdj_status(datagram);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->player, 3);
  EXPECT_EQ(s->src_player, 0);
  EXPECT_EQ(s->slot, 0);
  EXPECT_EQ(s->track_type, 0);
  EXPECT_EQ(s->rekordbox_id, 0u);
  EXPECT_EQ(s->play_state, 0);
  EXPECT_EQ(s->flags, 0x84);
  // A raw pitch of 0x100000 decodes as exactly 1.0.
  EXPECT_EQ(s->pitch, 1.0);
  EXPECT_EQ(s->bpm, std::nullopt);  // 0xFFFF: no track loaded
  EXPECT_EQ(s->tempo(), std::nullopt);
  EXPECT_FALSE(s->loaded());
  EXPECT_FALSE(s->playing());
  EXPECT_FALSE(s->on_air());
  EXPECT_FALSE(s->master());
}

// A media slot response is long enough to be a status datagram but carries 0x06 at offset 10, and
// is refused on that byte alone.
TEST(ProlinkStatus, MediaSlotResponseOnTheStatusPortIsNoStatus) {
  REAL_OR_SKIP(datagram, kMediaSlot);
  ASSERT_GE(datagram.size(), 160u);
  EXPECT_EQ(datagram[10], 0x06);
  EXPECT_FALSE(pl::parse_cdj_status(datagram));
}

// A status datagram of a player with a track loaded: the captured one changed, or without
// the shared test data the smallest datagram a player could send.
std::string loaded_status() {
  // Without the capture, the base is the magic, type 0x0A and 149 zeros, which makes 160 bytes,
  // the smallest length parse_cdj_status accepts.
  std::string d = real(kStatus);
  if (d.empty()) d = std::string("Qspt1WmJOL\x0a", 11) + std::string(149, '\0');
  // The field offsets used by the status tests are: 33 player, 40 source player, 41 slot, 42 track
  // type, 44 to 47 track id, 123 play state, 137 flag bits, 140 to 143 pitch and 146 to 147 tempo.
  d[33] = 2;  // player
  d[40] = 3;  // source player
  d[41] = 3;  // slot: USB
  d[42] = pl::TRACK_REKORDBOX;
  put_u32(d, 44, 0x01020304);
  // Play state 3 is one of the two states, 3 and 4, that count as playing.
  d[123] = 3;
  d[137] = static_cast<char>(pl::F_PLAY | pl::F_ON_AIR | pl::F_MASTER);
  // 0x100000 is a pitch of 1.0. The tempo 12800 is in hundredths of a BPM, so 128.0.
  put_u32(d, 140, 0x100000);
  put_u16(d, 146, 12800);
  return d;
}

TEST(ProlinkStatus, LoadedTrackFields) {
  const auto s = pl::parse_cdj_status(loaded_status());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->player, 2);
  EXPECT_EQ(s->rekordbox_id, 0x01020304u);
  EXPECT_TRUE(s->loaded());
  EXPECT_TRUE(s->playing());
  EXPECT_TRUE(s->on_air());
  EXPECT_TRUE(s->master());
  // The key is built from the source player (3), the slot, the track type and the id, not from the
  // player the datagram comes from (2).
  EXPECT_EQ(s->track_key(), (pl::TrackKey{3, 3, pl::TRACK_REKORDBOX, 0x01020304}));
  EXPECT_EQ(pl::slot_name(s->slot), "USB");

  // Another deck with the same track from the same medium has the same key.
  std::string other = loaded_status();
  // Changing only the player leaves the key equal.
  other[33] = 4;
  EXPECT_EQ(pl::parse_cdj_status(other)->track_key(), s->track_key());
  other[41] = 2;  // the same id on the SD card is another track
  EXPECT_NE(pl::parse_cdj_status(other)->track_key(), s->track_key());
}

// Pitch is raw / 0x100000 and is accepted only above 0 and up to 0x200000 (2.0). The tempo is raw
// / 100, where 0xFFFF means none and 0 gives 0.0. tempo() multiplies the two and is empty when
// either is. For example, 0x080000 and 12800 give 0.5 × 128 = 64.
TEST(ProlinkStatus, PitchAndTempo) {
  struct Case {
    uint32_t raw_pitch;
    uint16_t raw_tempo;
    std::optional<double> pitch, bpm, tempo;
  };
  const std::vector<Case> cases = {
      {0x100000, 12800, 1.0, 128.0, 128.0},
      {0x080000, 12800, 0.5, 128.0, 64.0},
      {0x200000, 12000, 2.0, 120.0, 240.0},
      {0, 12800, std::nullopt, 128.0, std::nullopt},
      {0x200001, 12800, std::nullopt, 128.0, std::nullopt},
      {0xFFFFFFFF, 12800, std::nullopt, 128.0, std::nullopt},
      {0x100000, 0xFFFF, 1.0, std::nullopt, std::nullopt},
      {0x100000, 0, 1.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // Labels each case with its raw pitch and tempo in hex.
    SCOPED_TRACE(testing::Message() << std::hex << c.raw_pitch << " " << c.raw_tempo);
    std::string d = loaded_status();
    put_u32(d, 140, c.raw_pitch);
    put_u16(d, 146, c.raw_tempo);
    const auto s = pl::parse_cdj_status(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pitch, c.pitch);
    EXPECT_EQ(s->bpm, c.bpm);
    EXPECT_EQ(s->tempo(), c.tempo);
  }
}

// playing() needs the F_PLAY bit together with state 3 or 4, so states 2 and 5 do not count.
// on_air() and master() read only their own bits, whatever the state.
TEST(ProlinkStatus, PlayingNeedsThePlayBitAndAPlayingState) {
  struct Case {
    uint8_t flags, state;
    bool playing;
  };
  const std::vector<Case> cases = {
      {pl::F_PLAY, 3, true},  {pl::F_PLAY, 4, true}, {pl::F_PLAY, 5, false},
      {pl::F_PLAY, 2, false}, {0, 4, false},         {pl::F_ON_AIR | pl::F_SYNC, 3, false},
      {0xFF, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.flags} << " " << int{c.state});
    std::string d = loaded_status();
    d[137] = static_cast<char>(c.flags);
    d[123] = static_cast<char>(c.state);
    const auto s = pl::parse_cdj_status(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->playing(), c.playing);
    EXPECT_EQ(s->on_air(), (c.flags & pl::F_ON_AIR) != 0);
    EXPECT_EQ(s->master(), (c.flags & pl::F_MASTER) != 0);
  }
}

// Refused datagrams are: one of 159 bytes, one with the keep-alive type, one with its last magic
// byte changed, and the empty one.
TEST(ProlinkStatus, DatagramsRefused) {
  const std::string captured = loaded_status();
  std::string keepalive_type = captured;
  keepalive_type[10] = 0x06;
  std::string wrong_magic = captured;
  wrong_magic[9] = 'X';
  for (const std::string& d :
       {captured.substr(0, 159), keepalive_type, wrong_magic, std::string()}) {
    EXPECT_FALSE(pl::parse_cdj_status(d)) << hex(d.substr(0, 12));
  }
  // At exactly 160 bytes the same datagram decodes.
  EXPECT_TRUE(pl::parse_cdj_status(captured.substr(0, 160)));
}

// Slots 1 to 4 have names. Any other value gives no name.
TEST(ProlinkSlots, NamesOfTheSlots) {
  EXPECT_EQ(pl::slot_name(1), "CD");
  EXPECT_EQ(pl::slot_name(2), "SD");
  EXPECT_EQ(pl::slot_name(3), "USB");
  EXPECT_EQ(pl::slot_name(4), "rekordbox");
  EXPECT_FALSE(pl::slot_name(0));
  EXPECT_FALSE(pl::slot_name(5));
}

// ---- dbserver fields ----

TEST(ProlinkDbField, EncodingsByteForByte) {
  struct Case {
    std::string field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {pl::db_string("AB"), "26 00 00 00 03 00 41 00 42 00 00"},
      {pl::db_string(""), "26 00 00 00 01 00 00"},
      {pl::db_string("\xF0\x9F\x8E\xB5"), "26 00 00 00 03 d8 3c df b5 00 00"},  // U+1F3B5
      {pl::db_number(1, 1), "0f 01"},
      {pl::db_number(0x2002, 2), "10 20 02"},
      {pl::db_number(pl::DB_MAGIC), "11 87 23 49 ae"},
      {pl::db_number(1), "11 00 00 00 01"},  // the greeting
      {pl::db_blob(bytes({1, 2, 3})), "14 00 00 00 03 01 02 03"},
      {pl::db_blob(""), "14 00 00 00 00"},
      {pl::dmst(5, 1, 3, 1), "11 05 01 03 01"},
      {std::string(pl::DB_PORT_QUERY), "00 00 00 0f 52 65 6d 6f 74 65 44 42 53 65 72 76 65 72 00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(c.field), c.want);
}

// The width must be 1, 2 or 4 and the value must fit it. Otherwise db_number throws.
TEST(ProlinkDbField, NumbersThatDoNotFitAreRefused) {
  EXPECT_THROW(pl::db_number(256, 1), std::invalid_argument);
  EXPECT_THROW(pl::db_number(0x10000, 2), std::invalid_argument);
  EXPECT_THROW(pl::db_number(1, 3), std::invalid_argument);
  EXPECT_THROW(pl::db_number(1, 0), std::invalid_argument);
}

// db_field decodes the single field at the given offset and returns the value and the offset just
// past it. The "pad" prefix and "next" suffix check that it starts at the offset and stops at the
// field's end. Numbers of every width decode as uint32_t, and strings decode as UTF-8 without
// their closing NUL.
TEST(ProlinkDbField, RoundTrips) {
  const std::vector<std::pair<std::string, DbValue>> cases = {
      {pl::db_number(0xFF, 1), uint32_t{0xFF}},
      {pl::db_number(0xFFFF, 2), uint32_t{0xFFFF}},
      {pl::db_number(0xFFFFFFFF), uint32_t{0xFFFFFFFF}},
      {pl::db_blob(std::string("\0\x01", 2)), DbBlob{std::string("\0\x01", 2)}},
      {pl::db_blob(""), DbBlob{}},
      {pl::db_string("AB"), std::string("AB")},
      {pl::db_string(""), std::string()},
      {pl::db_string("Beyoncé – Déjà Vu 🎵"), std::string("Beyoncé – Déjà Vu 🎵")},
  };
  for (const auto& [field, value] : cases) {
    SCOPED_TRACE(hex(field));
    const std::string buffer = "pad" + field + "next";
    const auto decoded = pl::detail::db_field(buffer, 3);
    EXPECT_EQ(decoded.value, value);
    EXPECT_EQ(decoded.next, 3 + field.size());
  }
}

// Decoding drops trailing NUL units but keeps an interior NUL. A lone or out-of-order surrogate
// becomes U+FFFD, and a proper pair becomes one code point.
TEST(ProlinkDbField, TextIsValidUtf8WithoutTrailingNuls) {
  struct Case {
    std::string units;  // UTF-16BE
    std::string want;
  };
  const std::vector<Case> cases = {
      {bytes({0, 'A', 0, 0, 0, 0}), "A"},
      {bytes({0, 'A', 0, 0, 0, 'B'}), std::string("A\0B", 3)},
      {bytes({0xD8, 0x3C, 0, 'A'}), "\uFFFDA"},           // high surrogate alone
      {bytes({0xDF, 0xB5, 0xD8, 0x3C}), "\uFFFD\uFFFD"},  // reversed pair
      {bytes({0xD8, 0x3C, 0xDF, 0xB5}), "\U0001F3B5"},
  };
  for (const Case& c : cases) {
    std::string field = bytes({0x26});
    // Only the low byte of the unit count is set, which holds because every case has fewer than
    // 256 units.
    field.append(bytes({0, 0, 0, static_cast<int>(c.units.size() / 2)}));
    field += c.units;
    const auto decoded = pl::detail::db_field(field, 0);
    EXPECT_EQ(decoded.value, DbValue(c.want)) << hex(c.units);
  }
}

// Every proper prefix of a field, the empty one included, throws IncompleteError. So does an
// offset past the end, and so does a length far past the end, without first allocating it. An
// unknown type byte throws MalformedError, with the byte in lowercase hex without leading zeros.
TEST(ProlinkDbField, TruncatedFieldsAreIncompleteAndUnknownTypesMalformed) {
  for (const std::string& field : {pl::db_number(7, 1), pl::db_number(7, 2), pl::db_number(7),
                                   pl::db_blob("abc"), pl::db_string("AB")}) {
    for (size_t cut = 0; cut < field.size(); ++cut) {
      SCOPED_TRACE(hex(field.substr(0, cut)));
      EXPECT_THROW(pl::detail::db_field(field.substr(0, cut), 0), pl::IncompleteError);
    }
  }
  EXPECT_THROW(pl::detail::db_field("abc", 7), pl::IncompleteError);  // offset past the end
  // A length that would run far past the end, not an allocation.
  EXPECT_THROW(pl::detail::db_field(bytes({0x26, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), 0),
               pl::IncompleteError);
  try {
    pl::detail::db_field(bytes({0x05, 0}), 0);
    FAIL() << "no error";
  } catch (const pl::MalformedError& e) {
    EXPECT_STREQ(e.what(), "unknown dbserver field type 0x5");
  }
  try {
    pl::detail::db_field(bytes({0xAE}), 0);
    FAIL() << "no error";
  } catch (const pl::MalformedError& e) {
    EXPECT_STREQ(e.what(), "unknown dbserver field type 0xae");
  }
}

// ---- dbserver messages ----

TEST(ProlinkDbMessage, WithoutArgumentsIsTheHeadAlone) {
  // The head is a 32-byte run of fields: the magic, a 4-byte transaction id, a 2-byte kind, a
  // 1-byte argument count and a blob of 12 tag bytes. Its arguments follow as further fields.
  EXPECT_EQ(hex(pl::db_message(pl::DB_SETUP_TX, pl::MSG_SETUP, {})),
            "11 87 23 49 ae 11 ff ff ff fe 10 00 00 0f 00 14 00 00 00 0c "
            "00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(ProlinkDbMessage, ArgumentTagsAndFieldsFollowTheHead) {
  // Each argument's tag fills the next byte of the tag blob, the rest stay zero, and the argument
  // fields follow in order.
  const std::string m =
      pl::db_message(9, pl::MSG_METADATA,
                     {{pl::TAG_NUMBER, pl::dmst(5, 1, 3, 1)}, {pl::TAG_NUMBER, pl::db_number(42)}});
  EXPECT_EQ(hex(m),
            "11 87 23 49 ae 11 00 00 00 09 10 20 02 0f 02 14 00 00 00 0c "
            "06 06 00 00 00 00 00 00 00 00 00 00 11 05 01 03 01 11 00 00 00 2a");
  // The tag blob has room for 12 arguments, so 13 throw.
  std::vector<pl::DbArg> thirteen(13, {pl::TAG_NUMBER, pl::db_number(0)});
  EXPECT_THROW(pl::db_message(1, pl::MSG_RENDER, thirteen), std::invalid_argument);
}

// A rendered menu as a player sends it: header, items, footer.
std::vector<pl::DbArg> menu_item_args(uint32_t number, const std::string& text, uint32_t kind) {
  return {{pl::TAG_NUMBER, pl::db_number(0)},
          {pl::TAG_NUMBER, pl::db_number(number)},
          {pl::TAG_NUMBER, pl::db_number(static_cast<uint32_t>(text.size() + 1))},
          {pl::TAG_STRING, pl::db_string(text)},
          {pl::TAG_NUMBER, pl::db_number(2)},
          {pl::TAG_STRING, pl::db_string("")},
          {pl::TAG_NUMBER, pl::db_number(kind)},
          {pl::TAG_NUMBER, pl::db_number(0)},
          {pl::TAG_NUMBER, pl::db_number(0)},
          {pl::TAG_NUMBER, pl::db_number(0)},
          {pl::TAG_NUMBER, pl::db_number(0)},
          {pl::TAG_NUMBER, pl::db_number(0)}};
}

// A header, five items and a footer, all with the same transaction id. Duration and tempo travel
// in the number argument, and the key and the names travel in the text.
std::string rendered_menu(uint32_t tx) {
  return pl::db_message(tx, pl::MSG_MENU_HEADER, {}) +
         pl::db_message(tx, pl::MSG_MENU_ITEM, menu_item_args(0, "Demo Track 1", pl::ITEM_TITLE)) +
         pl::db_message(tx, pl::MSG_MENU_ITEM, menu_item_args(0, "Loopmasters", pl::ITEM_ARTIST)) +
         pl::db_message(tx, pl::MSG_MENU_ITEM, menu_item_args(172, "", pl::ITEM_DURATION)) +
         pl::db_message(tx, pl::MSG_MENU_ITEM, menu_item_args(12800, "", pl::ITEM_TEMPO)) +
         pl::db_message(tx, pl::MSG_MENU_ITEM, menu_item_args(0, "Fm", pl::ITEM_KEY)) +
         pl::db_message(tx, pl::MSG_MENU_FOOTER, {});
}

TEST(ProlinkDbMessages, RenderedMenuGivesItsMetadata) {
  // Parsing gives the whole messages plus a remainder holding any trailing bytes of a message not
  // yet complete.
  const auto parsed = pl::parse_db_messages(rendered_menu(3));
  EXPECT_TRUE(parsed.remainder.empty());
  ASSERT_EQ(parsed.messages.size(), 7u);
  EXPECT_EQ(parsed.messages.front().kind, pl::MSG_MENU_HEADER);
  EXPECT_EQ(parsed.messages.back().kind, pl::MSG_MENU_FOOTER);
  std::vector<std::vector<DbValue>> items;
  for (const auto& m : parsed.messages) {
    EXPECT_EQ(m.transaction_id, 3u);
    if (m.kind == pl::MSG_MENU_ITEM) items.push_back(m.args);
  }
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].size(), 12u);
  // In field order: title, artist, album, genre, key, duration in seconds and BPM. The tempo
  // item's 12800 gives 128.0.
  const pl::TrackMetadata want{"Demo Track 1", "Loopmasters", "", "", "Fm", 172, 128.0};
  EXPECT_EQ(pl::metadata_from_items(items), want);
}

// Every cut of a stream of messages: the whole messages before the cut come out, the rest
// stays as remainder, and the remainder with the rest of the bytes gives the others.
TEST(ProlinkDbMessages, CutAnywhereKeepsThePartialMessageForTheNextRead) {
  const std::string setup =
      pl::db_message(pl::DB_SETUP_TX, pl::MSG_SETUP, {{pl::TAG_NUMBER, pl::db_number(5)}});
  const std::string item =
      pl::db_message(4, pl::MSG_MENU_ITEM, menu_item_args(7, "Ünïcode title", pl::ITEM_TITLE));
  const std::string stream = setup + item;
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto first = pl::parse_db_messages(std::string_view(stream).substr(0, cut));
    // The expected count of whole messages at this cut: none before the setup ends, one before the
    // item ends, and two at the end.
    const size_t whole = cut < setup.size() ? 0 : (cut < stream.size() ? 1 : 2);
    ASSERT_EQ(first.messages.size(), whole);
    const size_t start = whole == 0 ? 0 : (whole == 1 ? setup.size() : stream.size());
    // The remainder is exactly the bytes after the last whole message.
    EXPECT_EQ(first.remainder, stream.substr(start, cut - start));
    // A caller must put the remainder in front of the next bytes it reads. Doing so here yields
    // the rest of the messages with nothing left over.
    const auto second = pl::parse_db_messages(first.remainder + stream.substr(cut));
    EXPECT_TRUE(second.remainder.empty());
    ASSERT_EQ(first.messages.size() + second.messages.size(), 2u);
    const pl::DbMessage& last =
        second.messages.empty() ? first.messages.back() : second.messages.back();
    EXPECT_EQ(last.args.size(), 12u);
    EXPECT_EQ(last.args[3], DbValue(std::string("Ünïcode title")));
  }
}

// A message whose head declares n arguments and carries only the fields given.
std::string short_message(uint32_t tx, const std::vector<uint8_t>& tags,
                          const std::vector<std::string>& fields) {
  // The tag blob is always 12 bytes, while the declared count is the number of tags, so more tags
  // than fields can be declared.
  std::string tag_blob(12, '\0');
  for (size_t i = 0; i < tags.size(); ++i)
    tag_blob[i] = static_cast<char>(tags[i]);
  std::string out = pl::db_number(pl::DB_MAGIC) + pl::db_number(tx) + pl::db_number(0x4101, 2) +
                    pl::db_number(static_cast<uint32_t>(tags.size()), 1) + pl::db_blob(tag_blob);
  for (const std::string& f : fields)
    out += f;
  return out;
}

// Missing trailing arguments are allowed when every missing one is a blob, and the message then
// ends with the arguments carried. A missing string or number at the end of the bytes leaves the
// message incomplete, so the whole stream stays as remainder. When the next bytes start a new
// message, the current one ends with whatever it carried.
TEST(ProlinkDbMessages, FewerArgumentsThanDeclared) {
  const uint8_t N = pl::TAG_NUMBER, B = pl::TAG_BLOB, S = pl::TAG_STRING;
  const std::string one = pl::db_number(1);
  struct Case {
    const char* what;
    std::string stream;
    std::vector<size_t> arg_counts;  // of the messages decoded
    bool remainder;
  };
  const std::vector<Case> cases = {
      {"missing blobs at the end of the bytes: complete",
       short_message(1, {N, B, B}, {one}),
       {1},
       false},
      {"no argument present, all blobs", short_message(1, {B, B}, {}), {0}, false},
      {"a missing string: not complete", short_message(1, {N, B, S}, {one}), {}, true},
      {"a missing number: not complete", short_message(1, {N, N}, {one}), {}, true},
      {"3 declared, 2 carried, then the next message",
       short_message(1, {N, N, N}, {one, one}) + short_message(2, {N}, {one}),
       {2, 1},
       false},
      {"0 carried, then the next message",
       short_message(1, {N, S}, {}) + short_message(2, {}, {}),
       {0, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = pl::parse_db_messages(c.stream);
    std::vector<size_t> counts;
    for (const auto& m : parsed.messages)
      counts.push_back(m.args.size());
    EXPECT_EQ(counts, c.arg_counts);
    EXPECT_EQ(!parsed.remainder.empty(), c.remainder);
    if (c.remainder) {
      // The incomplete message is the first one, so the remainder is the whole stream.
      EXPECT_EQ(parsed.remainder, c.stream);
    }
  }
}

// A stream must begin each message with the magic as a 4-byte number. A different number, a field
// of another width or a blob in that place is lost framing. Unknown types and a transaction id
// that is not a number throw MalformedError with the messages shown.
TEST(ProlinkDbMessages, BrokenStreamsFail) {
  const std::string good =
      pl::db_message(1, pl::MSG_AVAILABLE, {{pl::TAG_NUMBER, pl::db_number(5)}});
  std::string tx_as_text = good;
  // Bytes 5 to 9 are the transaction id field, which is replaced here by a string field.
  tx_as_text.replace(5, 5, pl::db_string("x"));
  struct Case {
    const char* what;
    std::string stream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a number other than the magic", pl::db_number(1) + good, "lost framing"},
      {"lost framing after a good message", good + pl::db_number(7, 2), "lost framing"},
      {"a blob where the magic belongs", pl::db_blob("\x87\x23\x49\xae"), "lost framing"},
      {"unknown field type", bytes({0x05}) + good, "unknown dbserver field type 0x5"},
      {"unknown argument type", good.substr(0, 32) + bytes({0x12, 0, 0, 0, 0}),
       "unknown dbserver field type 0x12"},
      {"transaction id as text", tx_as_text, "dbserver message transaction id is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      pl::parse_db_messages(c.stream);
      ADD_FAILURE() << "no error";
    } catch (const pl::MalformedError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Empty input gives no messages and no remainder.
TEST(ProlinkDbMessages, EmptyBytesGiveNothing) {
  const auto parsed = pl::parse_db_messages("");
  EXPECT_TRUE(parsed.messages.empty());
  EXPECT_TRUE(parsed.remainder.empty());
}

// ---- menu items ----

std::vector<DbValue> item(DbValue number, DbValue text, uint32_t kind, size_t args = 12) {
  std::vector<DbValue> out(args, DbValue(uint32_t{0}));
  if (args > 1) out[1] = std::move(number);
  if (args > 3) out[3] = std::move(text);
  if (args > 6) out[6] = kind;
  return out;
}

// metadata_from_items reads items of at least 7 arguments. A later item of a kind replaces an
// earlier one, and duration or tempo 0 leave their field at its default. Unknown kinds, a value of
// the wrong type and a kind that is not a number are skipped. A tempo of 12850 gives 128.5.
TEST(ProlinkMenuItems, ItemsFillTheirFields) {
  const DbValue none(uint32_t{0});
  const DbValue empty(std::string{});
  struct Case {
    const char* what;
    std::vector<std::vector<DbValue>> items;
    pl::TrackMetadata want;
  };
  const std::vector<Case> cases = {
      {"every kind",
       {item(none, std::string("Album"), pl::ITEM_ALBUM),
        item(none, std::string("Title"), pl::ITEM_TITLE),
        item(none, std::string("House"), pl::ITEM_GENRE),
        item(none, std::string("Artist"), pl::ITEM_ARTIST),
        item(uint32_t{300}, empty, pl::ITEM_DURATION), item(uint32_t{12850}, empty, pl::ITEM_TEMPO),
        item(none, std::string("8A"), pl::ITEM_KEY)},
       {"Title", "Artist", "Album", "House", "8A", 300, 128.5}},
      {"a later title replaces the first",
       {item(none, std::string("One"), pl::ITEM_TITLE),
        item(none, std::string("Two"), pl::ITEM_TITLE)},
       {.title = "Two"}},
      {"an item of 6 arguments is ignored",
       {item(none, std::string("Short"), pl::ITEM_TITLE, 6)},
       {}},
      {"7 arguments are enough",
       {item(none, std::string("Seven"), pl::ITEM_TITLE, 7)},
       {.title = "Seven"}},
      {"duration and tempo 0 are not given",
       {item(none, empty, pl::ITEM_DURATION), item(none, empty, pl::ITEM_TEMPO)},
       {}},
      {"unknown kinds are ignored",
       {item(uint32_t{5}, std::string("Label"), 10), item(none, std::string("x"), 0x0204)},
       {}},
      {"a number where text belongs, or text where a number belongs, is skipped",
       {item(none, uint32_t{1}, pl::ITEM_TITLE), item(std::string("300"), empty, pl::ITEM_DURATION),
        item(none, DbBlob{"raw"}, pl::ITEM_ARTIST)},
       {}},
      {"a kind that is not a number is skipped",
       {[] {
         auto v = item(DbValue(uint32_t{0}), std::string("T"), 0);
         v[6] = std::string("4");
         return v;
       }()},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pl::metadata_from_items(c.items), c.want);
  }
}

// ---- stick index ----

TEST(ProlinkStickIndex, RealExportGivesEveryTrack) {
  // The index maps each track id in the export to its metadata, in ascending id order.
  REAL_OR_SKIP(data, "export-pdb/rekordcrate-demo_tracks-export.pdb");
  const auto index = pl::stick_index(data);
  ASSERT_EQ(index.size(), 2u);
  const auto& one = index.at(1);
  EXPECT_EQ(one, (pl::TrackMetadata{"Demo Track 1", "Loopmasters", "", "", "Fm", 172, 128.0}));
  EXPECT_EQ(index.begin()->first, 1);
  const auto& two = std::next(index.begin())->second;
  EXPECT_EQ(two.title, "Demo Track 2");
  EXPECT_EQ(two.duration_s, 128);
  EXPECT_EQ(two.bpm, 120.0);
}

TEST(ProlinkStickIndex, NamesLookedUpAndMissingOnesEmpty) {
  pb::File file(4096);
  pb::Track titled{.id = 10,
                   .title = "Named",
                   .artist_id = 1,
                   .album_id = 2,
                   .genre_id = 3,
                   .key_id = 4,
                   .tempo = 12400,
                   .duration_s = 200};
  // Artist 99 is in no table, so its name comes out empty, and tempo and duration 0 stay unset.
  // That makes the whole entry equal to default metadata.
  pb::Track untitled{.id = 11, .title = "", .artist_id = 99, .tempo = 0, .duration_s = 0};
  file.add_table(rb::T_TRACKS, {pb::track_row(titled), pb::track_row(untitled)});
  file.add_table(rb::T_ARTISTS, {pb::artist_row(1, pb::text("Artiste é"))});
  file.add_table(rb::T_ALBUMS, {pb::album_row(2, pb::text("Album"))});
  file.add_table(rb::T_GENRES, {pb::genre_row(3, pb::text("Techno"))});
  file.add_table(rb::T_KEYS, {pb::key_row(4, pb::text("Am"))});
  const auto index = pl::stick_index(file.bytes());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(10),
            (pl::TrackMetadata{"Named", "Artiste é", "Album", "Techno", "Am", 200, 124.0}));
  EXPECT_EQ(index.at(11), pl::TrackMetadata{});
}

TEST(ProlinkStickIndex, DamagedExportFails) {
  // Bytes that do not form an export throw FormatError rather than giving an empty index.
  EXPECT_THROW(pl::stick_index(std::string(100, '\x7f')), rb::FormatError);
}

// ---- damaged datagrams ----

// Every truncation and every value of every single byte of the captured datagrams: each
// decoder answers a value or absent, and text stays valid UTF-8 (ASan watches the reads).
TEST(ProlinkDamage, CapturedDatagramsTruncatedAndFlipped) {
  const std::vector<std::string> files = {kAnnounce, kStatus, kMediaSlot};
  size_t found = 0;
  for (const std::string& name : files) {
    const std::string datagram = real(name);
    // Files that are absent are skipped. The test skips only when none of them is found.
    if (datagram.empty()) continue;
    ++found;
    SCOPED_TRACE(name);
    auto check = [](const std::string& d) {
      if (auto peer = pl::parse_keepalive(d)) {
        ASSERT_TRUE(valid_utf8(peer->name));
        // A decoded keep-alive implies the input had at least KEEPALIVE_LEN bytes, and a decoded
        // status implies at least 160.
        ASSERT_GE(d.size(), pl::KEEPALIVE_LEN);
      }
      if (auto status = pl::parse_cdj_status(d)) {
        ASSERT_GE(d.size(), 160u);
        if (status->pitch) {
          // A decoded pitch never exceeds 2.0, whatever bytes it was read from.
          ASSERT_LE(*status->pitch, 2.0);
        }
      }
    };
    for (size_t len = 0; len <= datagram.size(); ++len)
      check(datagram.substr(0, len));
    std::string d = datagram;
    // Each byte takes all 256 values and is then restored, so every checked datagram differs from
    // the capture in at most one byte.
    for (size_t at = 0; at < d.size(); ++at) {
      const char kept = d[at];
      for (int v = 0; v < 256; ++v) {
        d[at] = static_cast<char>(v);
        check(d);
      }
      d[at] = kept;
    }
  }
  if (found == 0) GTEST_SKIP() << "no shared test data: prodjlink/";
}

// The same for a dbserver stream: each truncation and flip decodes, keeps a remainder or
// fails as malformed, never anything else.
TEST(ProlinkDamage, DbStreamTruncatedAndFlipped) {
  // The stream ends with a message whose declared blob is missing, so the flips also reach that
  // case.
  const std::string stream =
      rendered_menu(9) + short_message(1, {pl::TAG_NUMBER, pl::TAG_BLOB}, {pl::db_number(1)});
  auto check = [](const std::string& s) {
    try {
      const auto parsed = pl::parse_db_messages(s);
      // Any outcome is allowed except an exception other than MalformedError, which would escape
      // the lambda and fail the test. Every text argument and the derived title must still be
      // valid UTF-8.
      ASSERT_LE(parsed.remainder.size(), s.size());
      std::vector<std::vector<DbValue>> items;
      for (const auto& m : parsed.messages) {
        for (const auto& a : m.args) {
          if (auto text = pl::as_text(a)) {
            ASSERT_TRUE(valid_utf8(*text));
          }
        }
        items.push_back(m.args);
      }
      const auto meta = pl::metadata_from_items(items);
      ASSERT_TRUE(valid_utf8(meta.title));
    } catch (const pl::MalformedError&) {
    }
  };
  for (size_t len = 0; len <= stream.size(); ++len)
    check(stream.substr(0, len));
  std::string s = stream;
  for (size_t at = 0; at < s.size(); ++at) {
    const char kept = s[at];
    // Each byte is XORed with these masks, so 0x00 checks the unchanged stream. The byte is
    // restored afterwards, so at most one byte differs at a time.
    for (int v : {0x00, 0x01, 0x03, 0x0F, 0x10, 0x11, 0x14, 0x26, 0x7F, 0xFF}) {
      s[at] = static_cast<char>(static_cast<uint8_t>(kept) ^ v);
      check(s);
    }
    s[at] = kept;
  }
}

}  // namespace
