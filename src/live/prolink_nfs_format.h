// Wire layout of the ONC RPC calls (over UDP) that fetch a file from a Pioneer player's NFS
// server: the RPC call and reply headers, the portmapper, MOUNT v1 and NFS v2 procedures we use.
// Constants only. Every number is an unsigned 32-bit big-endian XDR word; opaque data is a
// length word, the bytes, and zero bytes up to a multiple of 4.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tulvex::live::prolink_nfs::format {

inline constexpr size_t kWord = 4;

// Programs and the versions we call.
inline constexpr uint16_t PORTMAP_PORT = 111;
inline constexpr uint32_t PROG_PORTMAP = 100000;
inline constexpr uint32_t VERS_PORTMAP = 2;
inline constexpr uint32_t PROG_MOUNT = 100005;
inline constexpr uint32_t VERS_MOUNT = 1;
inline constexpr uint32_t PROG_NFS = 100003;
inline constexpr uint32_t VERS_NFS = 2;

// Procedures.
inline constexpr uint32_t PROC_GETPORT = 3;  // portmapper
inline constexpr uint32_t PROC_MNT = 1;      // mount
inline constexpr uint32_t PROC_EXPORT = 5;   // mount
inline constexpr uint32_t PROC_LOOKUP = 4;   // NFS
inline constexpr uint32_t PROC_READ = 6;     // NFS

// Protocol asked of the portmapper (IPPROTO_UDP; the system header makes that name a macro).
inline constexpr uint32_t kIpprotoUdp = 17;

// Call message, 60 bytes before the arguments:
//   xid | 0 (call) | 2 (RPC version) | program | version | procedure
//   | credential: flavour 1 (AUTH_UNIX) | length 20 | stamp | name length 0 | uid 0 | gid 0
//                 | further gids 0
//   | verifier: flavour 0 (AUTH_NULL) | length 0
inline constexpr uint32_t kMsgCall = 0;
inline constexpr uint32_t kMsgReply = 1;
inline constexpr uint32_t kRpcVersion = 2;
inline constexpr uint32_t kAuthNull = 0;
inline constexpr uint32_t kAuthUnix = 1;
inline constexpr uint32_t kAuthUnixBodyLen = 5 * kWord;  // stamp, name, uid, gid, gids: 20
inline constexpr size_t kCallHeaderLen = 6 * kWord + 2 * kWord + kAuthUnixBodyLen + 2 * kWord;
static_assert(kCallHeaderLen == 60);

// Reply: xid (0) | message type (4) | reply status (8) | verifier flavour (12)
//   | verifier length (16) | verifier body, padded (20) | accept status | results
inline constexpr size_t kReplyXidOffset = 0;
inline constexpr size_t kReplyTypeOffset = 4;
inline constexpr size_t kReplyStatusOffset = 8;
inline constexpr size_t kReplyVerifierLenOffset = 16;
inline constexpr size_t kReplyVerifierBodyOffset = 20;
inline constexpr uint32_t kMsgAccepted = 0;
inline constexpr uint32_t kAcceptSuccess = 0;

// File handles and attributes of NFS v2.
inline constexpr size_t FHANDLE_LEN = 32;
// fattr: type | mode | nlink | uid | gid | size | blocksize | rdev | blocks | fsid | fileid
//        | atime (8) | mtime (8) | ctime (8)
inline constexpr size_t FATTR_LEN = 11 * kWord + 3 * 8;
static_assert(FATTR_LEN == 68);
inline constexpr size_t kFattrSizeOffset = 5 * kWord;     // 20
inline constexpr size_t kFattrFileidOffset = 10 * kWord;  // 40
inline constexpr size_t kFattrMtimeOffset = 13 * kWord;   // 52: seconds, then microseconds

// LOOKUP result: status | handle (32) | attributes (68); the size sits at 4 + 32 + 20 = 56.
inline constexpr size_t kLookupSizeOffset = kWord + FHANDLE_LEN + kFattrSizeOffset;
static_assert(kLookupSizeOffset == 56);

// Bytes asked per READ.
inline constexpr uint32_t READ_SIZE = 1280;

// Datagrams read while waiting for a reply.
inline constexpr size_t kMaxReply = 65536;

}  // namespace tulvex::live::prolink_nfs::format
