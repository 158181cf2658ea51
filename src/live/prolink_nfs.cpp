/*
 * Copies a file from a player over ONC RPC on UDP. The encoders lay out big-endian XDR words, and
 * the decoders walk replies through XdrReader, which checks bounds. Client::call wraps arguments
 * in an RPC header, sends them, and waits for a datagram from the player that carries the same
 * transaction id, resending on time-out. Portmapper answers are cached per program. exports,
 * locate and read are built on call. fetch_database chains them and closes the client on every
 * exit.
 */
#include "live/prolink_nfs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "live/prolink_nfs_format.h"
#include "platform/threads.h"
#include "platform/unicode.h"

namespace tulvex::live::prolink_nfs {
namespace {

using namespace format;

// Big-endian, as XDR requires: 0x01020304 becomes the bytes 01 02 03 04.
void put_word(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Bytes needed to reach the next word boundary; for a 4-byte word, n = 5 gives 3 and n = 8 gives
// 0, because the outer modulo turns a whole word of padding into none.
size_t padding_of(size_t n) {
  return (kWord - n % kWord) % kWord;
}

// XDR variable-length opaque: a length word, the bytes, then zero padding to a word boundary.
void put_opaque(std::string& out, std::string_view bytes) {
  put_word(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
  out.append(padding_of(bytes.size()), '\0');
}

// NFS v2 handles have a fixed size, so they are appended raw without a length word; a handle of
// the wrong size throws before anything is sent.
void put_handle(std::string& out, std::string_view handle) {
  if (handle.size() != FHANDLE_LEN)
    throw std::invalid_argument(
        fmt::format("file handle of {} bytes, not {}", handle.size(), FHANDLE_LEN));
  out.append(handle);
}

// Does no bounds check: callers must already know four bytes exist at offset, as call does with
// its size test and parse_lookup does with its fixed attribute block.
uint32_t word_at(std::string_view bytes, size_t offset) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return b(offset) << 24 | b(offset + 1) << 16 | b(offset + 2) << 8 | b(offset + 3);
}

// Reads XDR items in order; every read that would pass the end fails with
// "truncated {what}".
class XdrReader {
 public:
  // Holds only a view, so the bytes must outlive the reader and every view it returns.
  XdrReader(std::string_view data, const char* what) : data_(data), what_(what) {}

  uint32_t word() {
    need(kWord);
    const uint32_t v = word_at(data_, pos_);
    pos_ += kWord;
    return v;
  }
  std::string_view bytes(size_t n) {
    need(n);
    const std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  // Opaque data; a missing pad after the last item is forgiven.
  std::string_view opaque() {
    const uint32_t len = word();
    const std::string_view v = bytes(len);
    // The clamp leaves pos_ at the end when a reply stops before its last pad, instead of moving
    // past it.
    pos_ += std::min(padding_of(len), data_.size() - pos_);
    return v;
  }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  // Compares n with what remains instead of computing pos_ + n, so a length word near 2^32 cannot
  // wrap the test.
  void need(size_t n) const {
    if (n > data_.size() - pos_) throw NFSError(fmt::format("truncated {}", what_));
  }

  std::string_view data_;
  size_t pos_ = 0;
  const char* what_;
};

}  // namespace

std::optional<std::string> slot_export(int slot) {
  switch (slot) {
    case 3:
      return "/C/";
    case 2:
      return "/B/";
    default:
      return std::nullopt;
  }
}

std::string rpc_call(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                     std::string_view args, uint32_t stamp) {
  std::string out;
  out.reserve(kCallHeaderLen + args.size());
  // Fifteen words: xid, CALL, RPC version, program, version, procedure, then the AUTH_UNIX
  // credential (flavour, body length, stamp, empty name, uid, gid, no extra gids), then the
  // AUTH_NULL verifier with an empty body.
  for (uint32_t w : {xid, kMsgCall, kRpcVersion, program, version, procedure, kAuthUnix,
                     kAuthUnixBodyLen, stamp, uint32_t{0} /* machine name */, uint32_t{0} /* uid */,
                     uint32_t{0} /* gid */, uint32_t{0} /* gids */, kAuthNull, uint32_t{0}})
    put_word(out, w);
  out.append(args);
  return out;
}

std::string getport_args(uint32_t program, uint32_t version) {
  std::string out;
  // The final 0 is the port field, which GETPORT ignores in a request.
  for (uint32_t w : {program, version, kIpprotoUdp, uint32_t{0}})
    put_word(out, w);
  return out;
}

std::string mount_args(std::string_view export_path) {
  std::string out;
  put_opaque(out, to_utf16le(export_path));
  return out;
}

std::string lookup_args(std::string_view dir_handle, std::string_view name) {
  std::string out;
  put_handle(out, dir_handle);
  put_opaque(out, to_utf16le(name));
  return out;
}

std::string read_args(std::string_view file_handle, uint32_t offset, uint32_t count) {
  std::string out;
  put_handle(out, file_handle);
  for (uint32_t w : {offset, count, uint32_t{0}})
    put_word(out, w);
  return out;
}

// Repeats the xid test that call already made, so the function also works alone; the verifier is
// read and discarded.
std::string parse_reply(std::string_view reply, uint32_t expected_xid) {
  XdrReader r(reply, "RPC reply");
  if (r.word() != expected_xid) throw NFSError("not the reply we asked for");
  if (r.word() != kMsgReply) throw NFSError("not the reply we asked for");
  if (r.word() != kMsgAccepted) throw NFSError("RPC call denied");
  r.word();    // verifier flavour
  r.opaque();  // verifier body
  const uint32_t accept = r.word();
  if (accept != kAcceptSuccess) throw NFSError(fmt::format("RPC call not accepted ({})", accept));
  return std::string(r.rest());
}

uint16_t parse_getport(std::string_view result, uint32_t program) {
  XdrReader r(result, "GETPORT reply");
  const uint32_t port = r.word();
  if (port == 0) throw NFSError(fmt::format("program {} not offered", program));
  if (port > std::numeric_limits<uint16_t>::max())
    throw NFSError(fmt::format("bad port {} for program {}", port, program));
  return static_cast<uint16_t>(port);
}

std::vector<std::string> parse_exports(std::string_view result) {
  XdrReader r(result, "EXPORT reply");
  std::vector<std::string> paths;
  // XDR optional list: each entry follows a word 1, and a word 0 ends the list. Each export
  // carries a nested group list built the same way.
  while (r.word() == 1) {
    paths.push_back(from_utf16le(r.opaque()));
    while (r.word() == 1)
      r.opaque();  // group names; the loop consumes the terminating word
  }
  return paths;
}

std::string parse_fhandle_status(std::string_view result) {
  XdrReader r(result, "MNT reply");
  const uint32_t status = r.word();
  if (status != 0) throw NFSError(fmt::format("NFS error {}", status), NFSError::Kind::kStatus);
  return std::string(r.bytes(FHANDLE_LEN));
}

LookupResult parse_lookup(std::string_view result) {
  XdrReader r(result, "LOOKUP reply");
  const uint32_t status = r.word();
  if (status != 0) throw NFSError(fmt::format("NFS error {}", status), NFSError::Kind::kStatus);
  LookupResult out;
  out.handle = std::string(r.bytes(FHANDLE_LEN));
  // The attributes are taken as one fixed block; only size, file id and modification time are read
  // out of it, at their offsets.
  const std::string_view attributes = r.bytes(FATTR_LEN);
  out.stamp.size = word_at(attributes, kFattrSizeOffset);
  out.stamp.fileid = word_at(attributes, kFattrFileidOffset);
  out.stamp.mtime_s = word_at(attributes, kFattrMtimeOffset);
  out.stamp.mtime_us = word_at(attributes, kFattrMtimeOffset + kWord);
  return out;
}

std::string parse_read(std::string_view result) {
  XdrReader r(result, "READ reply");
  const uint32_t status = r.word();
  if (status != 0)
    throw NFSError(fmt::format("NFS read error {}", status), NFSError::Kind::kStatus);
  // The attributes of a READ reply are skipped; only the opaque data is kept.
  r.bytes(FATTR_LEN);
  return std::string(r.opaque());
}

Client::Client(const std::string& address, ClientOptions options) : options_(options) {
  const std::optional<std::string> resolved = platform::udp::resolve_ipv4(address);
  if (!resolved) throw NFSError(fmt::format("no IPv4 address for {}", address));
  address_ = *resolved;
  std::random_device random;
  // The top bit is cleared, so the id starts in the lower half of the range, and call increments
  // it before the first send.
  xid_ = static_cast<uint32_t>(random()) & 0x7fffffffu;
  stamp_ = static_cast<uint32_t>(random());
  socket_.emplace();
}

void Client::close() {
  socket_.reset();
}

void Client::check_stop() const {
  if (options_.stop != nullptr && options_.stop->is_set())
    throw NFSError("stopped", NFSError::Kind::kStopped);
}

std::string Client::call(uint16_t port, uint32_t program, uint32_t version, uint32_t procedure,
                         std::string_view args) {
  using Clock = std::chrono::steady_clock;
  if (!socket_) throw NFSError("client is closed", NFSError::Kind::kStopped);
  // The id changes once per call, not per attempt. A late reply to an earlier attempt of this same
  // call is therefore still accepted.
  ++xid_;  // unsigned: wraps modulo 2^32
  const std::string message = rpc_call(xid_, program, version, procedure, args, stamp_);
  // A retries value of zero or less still gives one attempt.
  const int attempts = std::max(1, options_.retries);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    check_stop();
    if (options_.interface_index != 0)
      socket_->send_via(options_.interface_index, options_.source_address, address_, port, message);
    else
      socket_->send_to(address_, port, message);
    // Each attempt gets its own deadline. Unrelated datagrams use up the time left but do not
    // extend it.
    const auto deadline =
        Clock::now() + std::chrono::duration<double>(std::max(0.0, options_.timeout_s));
    while (true) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) break;
      std::optional<platform::udp::Datagram> d = socket_->receive(left, kMaxReply);
      if (!d) break;
      // Late replies to earlier calls and datagrams of other hosts are not ours.
      if (d->address != address_ || d->bytes.size() < kWord || word_at(d->bytes, 0) != xid_)
        continue;
      // A matching reply that parse_reply rejects (denied, not accepted) throws at once, without
      // trying again.
      return parse_reply(d->bytes, xid_);
    }
  }
  throw NFSError(fmt::format("no reply from {}:{}", address_, port), NFSError::Kind::kNoReply);
}

uint16_t Client::port_of(uint32_t program, uint32_t version) {
  // Keyed by program only, so a later request for another version of the same program gets the
  // cached port.
  if (const auto it = ports_.find(program); it != ports_.end()) return it->second;
  const uint16_t port = parse_getport(call(options_.portmap_port, PROG_PORTMAP, VERS_PORTMAP,
                                           PROC_GETPORT, getport_args(program, version)),
                                      program);
  ports_[program] = port;
  return port;
}

std::vector<std::string> Client::exports() {
  const uint16_t port = port_of(PROG_MOUNT, VERS_MOUNT);
  return parse_exports(call(port, PROG_MOUNT, VERS_MOUNT, PROC_EXPORT, {}));
}

LookupResult Client::locate(const std::string& export_path, const std::vector<std::string>& path) {
  const uint16_t mount_port = port_of(PROG_MOUNT, VERS_MOUNT);
  LookupResult found;
  // MNT gives the export's root handle. Each LOOKUP then replaces found with the next component,
  // so the stamp returned is that of the last component. An empty path leaves the stamp at zero.
  found.handle = parse_fhandle_status(
      call(mount_port, PROG_MOUNT, VERS_MOUNT, PROC_MNT, mount_args(export_path)));
  const uint16_t nfs_port = port_of(PROG_NFS, VERS_NFS);
  for (const std::string& name : path)
    found = parse_lookup(
        call(nfs_port, PROG_NFS, VERS_NFS, PROC_LOOKUP, lookup_args(found.handle, name)));
  return found;
}

std::string Client::read(const LookupResult& file) {
  const uint16_t nfs_port = port_of(PROG_NFS, VERS_NFS);
  const uint32_t size = file.stamp.size;
  // READ offsets are 32-bit words, so no file can be longer than that either.
  const size_t cap =
      std::min<size_t>(options_.max_file_bytes, std::numeric_limits<uint32_t>::max());
  // Files larger than the cap fail before any READ is sent, with kTooLarge; the media poll treats
  // that as non-transient.
  if (size > cap)
    throw NFSError(fmt::format("file of {} bytes is larger than the {}-byte limit", size, cap),
                   NFSError::Kind::kTooLarge);
  std::string data;
  data.reserve(std::min<size_t>(size, size_t{1} << 20));
  // A size of 0 in the stamp gives no bound, so reading goes on until a short chunk arrives.
  while (size == 0 || data.size() < size) {
    check_stop();
    const std::string chunk =
        parse_read(call(nfs_port, PROG_NFS, VERS_NFS, PROC_READ,
                        read_args(file.handle, static_cast<uint32_t>(data.size()), READ_SIZE)));
    // Written as a subtraction so the test cannot overflow; it stops a server that keeps sending
    // past the cap.
    if (chunk.size() > cap - data.size())
      throw NFSError(fmt::format("file is larger than the {}-byte limit", cap),
                     NFSError::Kind::kTooLarge);
    data += chunk;
    // A chunk shorter than requested marks the end of the file, even when fewer bytes than size
    // have arrived.
    if (chunk.size() < READ_SIZE) break;
  }
  // A server that sent more than the stamped size is cut back to that size.
  if (size != 0 && data.size() > size) data.resize(size);
  return data;
}

std::string Client::fetch(const std::string& export_path, const std::vector<std::string>& path) {
  return read(locate(export_path, path));
}

std::optional<std::string> fetch_database(const std::string& address, int slot,
                                          ClientOptions options) {
  const std::optional<std::string> export_path = slot_export(slot);
  if (!export_path) return std::nullopt;
  Client client(address, options);
  // Closes the socket on every return and on every exception after this point.
  struct Closer {
    Client& c;
    ~Closer() { c.close(); }
  } closer{client};
  const std::vector<std::string> offered = client.exports();
  // An export that is not offered, meaning no medium in that slot, gives an absent result instead
  // of an error.
  if (std::find(offered.begin(), offered.end(), *export_path) == offered.end()) return std::nullopt;
  return client.fetch(*export_path);
}

}  // namespace tulvex::live::prolink_nfs
