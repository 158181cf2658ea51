// Byte layouts of the Pro DJ Link messages Tulvex reads and writes: the keep-alive frame
// (UDP 50000), the player status datagram (UDP 50002) and the fields and message head of a
// player's database service (the dbserver, over TCP). Constants only. All multi-byte numbers
// are big-endian; offsets and sizes are in bytes from the start of the datagram or field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tulvex::live::prolink::format {

// Every keep-alive and status datagram opens with these 10 ASCII bytes, then a type byte.
inline constexpr std::string_view kMagic = "Qspt1WmJOL";
inline constexpr size_t kMagicLen = 10;
inline constexpr size_t kTypeOffset = kMagicLen;  // 10

// Keep-alive frame, 54 bytes:
//   magic (10) | type 0x06 (1) | 0x00 (1) | device name (20, NUL-padded) | 0x01 (1) | 0x02 (1) |
//   frame length (2) | player number (1) | first on network: 0x02, else 0x01 (1) |
//   hardware address (6) | IPv4 address (4) | devices on the network (1) | 0x00 x3 |
//   device kind: 0x01 player, 0x02 mixer (1) | 0x64, or 0x00 from players older than the
//   CDJ-3000 (1)
namespace keepalive {
inline constexpr uint8_t kType = 0x06;
inline constexpr size_t kName = kTypeOffset + 1 + 1;  // 12
inline constexpr size_t kNameLen = 20;
inline constexpr size_t kMarker1 = kName + kNameLen;  // 32: 0x01
inline constexpr size_t kMarker2 = kMarker1 + 1;      // 33: 0x02
inline constexpr size_t kFrameLen = kMarker2 + 1;     // 34
inline constexpr size_t kNumber = kFrameLen + 2;      // 36
inline constexpr size_t kFirst = kNumber + 1;         // 37
inline constexpr size_t kMac = kFirst + 1;            // 38
inline constexpr size_t kMacLen = 6;
inline constexpr size_t kIp = kMac + kMacLen;  // 44
inline constexpr size_t kIpLen = 4;
inline constexpr size_t kDeviceCount = kIp + kIpLen;         // 48
inline constexpr size_t kDeviceKind = kDeviceCount + 1 + 3;  // 52
inline constexpr size_t kTail = kDeviceKind + 1;             // 53 (0x35)
inline constexpr size_t kLen = kTail + 1;                    // 54
inline constexpr uint8_t kMarker1Value = 0x01;
inline constexpr uint8_t kMarker2Value = 0x02;
inline constexpr uint8_t kFirstYes = 0x02;
inline constexpr uint8_t kFirstNo = 0x01;
inline constexpr uint8_t kKindPlayer = 0x01;
inline constexpr uint8_t kKindMixer = 0x02;
// A CDJ-3000 set to player 5 or 6 keeps leaving and rejoining the network while a device
// sends anything else than 0x64 here; older players send 0x00 and accept either.
inline constexpr uint8_t kTailCdj3000 = 0x64;
inline constexpr uint8_t kTailClassic = 0x00;
}  // namespace keepalive

// Player status datagram, at least 160 bytes, type 0x0A. Fields read (all others skipped):
//   33 player (1) | 40 source player (1) | 41 slot (1) | 42 track type (1) | 44 rekordbox id (4)
//   123 play state (1) | 137 flags (1) | 140 raw pitch (4) | 146 raw tempo (2)
namespace status {
inline constexpr uint8_t kType = 0x0A;
inline constexpr size_t kMinLen = 160;
inline constexpr size_t kPlayer = 33;
inline constexpr size_t kSrcPlayer = 40;
inline constexpr size_t kSlot = kSrcPlayer + 1;         // 41
inline constexpr size_t kTrackType = kSlot + 1;         // 42
inline constexpr size_t kRekordboxId = kTrackType + 2;  // 44
inline constexpr size_t kPlayState = 123;
inline constexpr size_t kFlags = 137;
inline constexpr size_t kPitch = kFlags + 3;      // 140
inline constexpr size_t kTempo = kPitch + 4 + 2;  // 146
// Pitch is a fraction of 0x100000 (normal speed); values above twice normal are not a speed.
inline constexpr uint32_t kPitchOne = 0x100000;
inline constexpr uint32_t kPitchMax = 0x200000;
// Tempo is hundredths of a BPM; 0xFFFF means none.
inline constexpr uint16_t kTempoNone = 0xFFFF;
inline constexpr double kTempoScale = 100.0;
}  // namespace status

// dbserver field: a type byte, then its body.
//   0x0F: 1-byte number | 0x10: 2-byte number | 0x11: 4-byte number
//   0x14: blob: length n (4) | n bytes
//   0x26: string: length n in UTF-16 code units (4) | 2n bytes of UTF-16BE, NUL-terminated
namespace field {
inline constexpr uint8_t kNumber1 = 0x0F;
inline constexpr uint8_t kNumber2 = 0x10;
inline constexpr uint8_t kNumber4 = 0x11;
inline constexpr uint8_t kBlob = 0x14;
inline constexpr uint8_t kString = 0x26;
inline constexpr size_t kTypeLen = 1;
inline constexpr size_t kLengthLen = 4;
inline constexpr size_t kUnitLen = 2;  // one UTF-16 code unit
}  // namespace field

// dbserver message, a 32-byte head, then the argument fields:
//   magic: 4-byte number (5) | transaction id: 4-byte number (5) | kind: 2-byte number (3) |
//   argument count: 1-byte number (2) | argument tags: blob of 12 (4 + 1 + 12)
namespace message {
inline constexpr size_t kMagicFieldLen = 1 + 4;  // 5
inline constexpr size_t kTagsLen = 12;
inline constexpr size_t kHeadLen =
    (1 + 4) + (1 + 4) + (1 + 2) + (1 + 1) + (1 + 4 + kTagsLen);  // 32
}  // namespace message

// The port query (TCP 12523): the length of the name with its NUL (4), the name, a NUL.
namespace port_query {
inline constexpr std::string_view kService = "RemoteDBServer";
inline constexpr size_t kLen = 4 + kService.size() + 1;  // 19
}  // namespace port_query

// The request-origin word: our player number (1) | menu location (1) | slot (1) | track type (1)
namespace dmst {
inline constexpr unsigned kOursShift = 24;
inline constexpr unsigned kMenuShift = 16;
inline constexpr unsigned kSlotShift = 8;
}  // namespace dmst

// Arguments of a menu item message that the metadata reads (counted from 0): the number (1),
// the text (3) and the item kind (6).
namespace menu_item {
inline constexpr size_t kNumber = 1;
inline constexpr size_t kText = 3;
inline constexpr size_t kKind = 6;
inline constexpr size_t kMinArgs = kKind + 1;  // 7
inline constexpr double kTempoScale = 100.0;
}  // namespace menu_item

}  // namespace tulvex::live::prolink::format
