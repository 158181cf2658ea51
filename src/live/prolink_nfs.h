// A minimal NFS version 2 client over ONC RPC / UDP, enough to copy the rekordbox export
// database (export.pdb) from the USB or SD medium in a Pioneer player: portmapper GETPORT,
// MOUNT v1 EXPORT and MNT, NFS v2 LOOKUP and READ. Nothing is pipelined: one call at a time,
// each sent again after a time-out up to a number of attempts.
//
// The encoders and decoders are pure functions over bytes, safe from any thread; decoders
// read through bounds checks and fail with NFSError on anything they can't read. A Client
// owns one UDP socket and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/udp.h"

#include "platform/unicode.h"

namespace tulvex::platform {
class StopEvent;
}

namespace tulvex::live::prolink_nfs {

// Every protocol failure of this module; the text says what failed ("no reply from
// 10.0.0.2:111", "NFS error 2", "RPC call not accepted (1)"). Socket failures are
// std::system_error and pass through as they are.
class NFSError : public std::runtime_error {
 public:
  enum class Kind {
    kAnswer,    // the player answered something we can't use
    kStatus,    // the player's NFS said no (a non-zero status: no such file, I/O error...)
    kTooLarge,  // the file is larger than the client keeps
    kNoReply,   // nothing came back in time
    kStopped,   // the client was stopped or closed
  };
  explicit NFSError(const std::string& what, Kind kind = Kind::kAnswer)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }
  // Whether asking again may go better without anything on the player changing.
  bool transient() const { return kind_ == Kind::kNoReply || kind_ == Kind::kStopped; }

 private:
  Kind kind_;
};

// The path of the export database below an export.
inline const std::vector<std::string> DB_PATH = {"PIONEER", "rekordbox", "export.pdb"};
// Export path of a player's slot: 3 (USB) -> "/C/", 2 (SD) -> "/B/"; absent for other slots.
std::optional<std::string> slot_export(int slot);

// Path names as the players take them: UTF-16LE without terminator. Invalid UTF-8 in the text
// is sent as U+FFFD; invalid UTF-16 received (a lone surrogate, an odd last byte) is read as
// U+FFFD.
inline std::string to_utf16le(std::string_view text) {
  return platform::unicode::to_utf16(text, platform::unicode::Endian::kLittle);
}
inline std::string from_utf16le(std::string_view bytes) {
  return platform::unicode::from_utf16(bytes, platform::unicode::Endian::kLittle);
}

// --- Encoders ---------------------------------------------------------------------------

// The call message: the 60-byte header (AUTH_UNIX credential carrying `stamp`, empty machine
// name, uid and gid 0; AUTH_NULL verifier) followed by `args`.
std::string rpc_call(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                     std::string_view args, uint32_t stamp);
// GETPORT arguments: program, version, protocol UDP (17), port 0.
std::string getport_args(uint32_t program, uint32_t version);
// MNT arguments: the export path as opaque UTF-16LE bytes.
std::string mount_args(std::string_view export_path);
// LOOKUP arguments: the directory's handle (32 bytes; std::invalid_argument otherwise) and the
// component name as opaque UTF-16LE bytes.
std::string lookup_args(std::string_view dir_handle, std::string_view name);
// READ arguments: the file's handle (32 bytes; std::invalid_argument otherwise), offset,
// count and the unused total count 0.
std::string read_args(std::string_view file_handle, uint32_t offset, uint32_t count);

// --- Decoders (throw NFSError) ---------------------------------------------------------

// The result bytes of a reply to call `expected_xid`: everything after the accept status.
// "not the reply we asked for" for another transaction id or a message that is not a reply,
// "RPC call denied", "RPC call not accepted ({status})", "truncated RPC reply".
std::string parse_reply(std::string_view reply, uint32_t expected_xid);
// GETPORT result: the port; "program {program} not offered" for 0, "bad port {n} for program
// {program}" above 65535.
uint16_t parse_getport(std::string_view result, uint32_t program);
// EXPORT result: the export paths, in the order the server lists them (their groups skipped).
std::vector<std::string> parse_exports(std::string_view result);
// MNT result: the root handle (32 bytes); "NFS error {status}" for a non-zero status.
std::string parse_fhandle_status(std::string_view result);
// What a file's attributes say of it that changes when the file is replaced: a medium taken
// out and another put in shows another size, modification time or file id for its export.pdb.
struct FileStamp {
  uint32_t size = 0;
  uint32_t fileid = 0;
  uint32_t mtime_s = 0;
  uint32_t mtime_us = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// LOOKUP result: the handle and what the file's attributes say.
struct LookupResult {
  std::string handle;  // 32 bytes
  FileStamp stamp;
};
LookupResult parse_lookup(std::string_view result);
// READ result: the data; "NFS read error {status}" for a non-zero status.
std::string parse_read(std::string_view result);

// --- Client ----------------------------------------------------------------------------

struct ClientOptions {
  double timeout_s = 1.0;  // wait for each attempt's reply
  int retries = 4;         // attempts per call
  uint16_t portmap_port = 111;
  // The most bytes one fetch keeps; a larger file (by its size, or by what the server keeps
  // sending) fails with NFSError rather than filling memory.
  size_t max_file_bytes = size_t{256} << 20;
  // When given and set, the next call or attempt fails with NFSError "stopped", so a fetch
  // of thousands of READs ends within one time-out of a shutdown.
  const platform::StopEvent* stop = nullptr;
  // When given, every call leaves through this interface (its index) from this address of
  // ours, whatever the routing table says: with two interfaces in the players' range (a
  // Thunderbolt bridge and the ethernet) the route toward a player may name the wrong one.
  unsigned interface_index = 0;
  std::string source_address;
};

class Client {
 public:
  // A client of the player at `address` (an IPv4 address or a name); throws NFSError when the
  // name has no IPv4 address, std::system_error when no socket can be made.
  explicit Client(const std::string& address, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The UDP port of `program` (asked of the portmapper once, then cached per program).
  uint16_t port_of(uint32_t program, uint32_t version);
  // The export paths the player offers ("/C/" while a USB medium is in).
  std::vector<std::string> exports();
  // The file at `path` (components below the export) on `export_path`: its handle and stamp,
  // from a MNT and one LOOKUP per component, a few small calls; enough to tell whether the
  // medium changed since the file was last read.
  LookupResult locate(const std::string& export_path,
                      const std::vector<std::string>& path = DB_PATH);
  // The bytes of a located file.
  std::string read(const LookupResult& file);
  // The bytes of the file at `path` on `export_path`: read(locate(...)).
  std::string fetch(const std::string& export_path, const std::vector<std::string>& path = DB_PATH);
  // Closes the socket; later calls fail with NFSError "client is closed".
  void close();

  const std::string& address() const { return address_; }

 private:
  std::string call(uint16_t port, uint32_t program, uint32_t version, uint32_t procedure,
                   std::string_view args);
  void check_stop() const;

  std::string address_;
  ClientOptions options_;
  uint32_t xid_;    // the last transaction id sent
  uint32_t stamp_;  // the AUTH_UNIX stamp of every call
  std::optional<platform::udp::Socket> socket_;
  std::map<uint32_t, uint16_t> ports_;  // program -> port
};

// The export database of the medium in `slot` (3 = USB, 2 = SD) of the player at `address`;
// absent when the player does not export that slot. Throws NFSError (or std::system_error)
// when the player fails to answer or answers wrongly. The client is closed in every case.
std::optional<std::string> fetch_database(const std::string& address, int slot = 3,
                                          ClientOptions options = {});

}  // namespace tulvex::live::prolink_nfs
