/*
 * Emulates the portmap, mount and NFS services of a player on three UDP sockets, serving one
 * datagram at a time on a background thread. State holds the sockets, the exports and file
 * contents from FakeNfsOptions, and a numbering of every known path whose number is encoded in the
 * file handle; the constructor registers the exports and the folders leading to each file. serve
 * decodes an RPC call header, counts the call, copies the current faults and lets answer build the
 * result under mu, then sends the reply outside the lock, with extra forged or misnumbered replies
 * when faults ask for them. The public setters change files, exports and faults under the same
 * mutex while the thread runs.
 */
#include "support/fake_nfs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "platform/threads.h"
#include "platform/udp.h"
#include "platform/unicode.h"

namespace tulvex::testing {
namespace {

namespace udp = platform::udp;

// The numbers of the protocols, written out here on their own so that the fake does not
// share the client's mistakes.
constexpr uint32_t kPortmap = 100000, kMount = 100005, kNfs = 100003;
constexpr uint32_t kGetport = 3, kMnt = 1, kExport = 5, kLookup = 4, kRead = 6;
constexpr uint32_t kProgUnavail = 1, kProcUnavail = 3, kGarbageArgs = 4;
constexpr uint32_t kNfsErrNoent = 2, kNfsErrStale = 70;
constexpr size_t kHandleLen = 32;

// Writes a 32-bit word high byte first, as XDR encodes every integer.
void put(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(v >> shift));
}

void put_opaque(std::string& out, std::string_view bytes) {
  put(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
  // Pads to a multiple of four: 5 bytes get 3 zero bytes, 8 bytes get none.
  out.append((4 - bytes.size() % 4) % 4, '\0');
}

// Each decoded code point becomes two bytes, low byte first, taken from its low 16 bits.
std::string utf16le(std::string_view text) {
  std::string out;
  for (char32_t cp : platform::unicode::decode(text)) {
    out.push_back(static_cast<char>(cp & 0xff));
    out.push_back(static_cast<char>((cp >> 8) & 0xff));
  }
  return out;
}

// A bounds-checked reader of one call; `ok` turns false at the first read past the end.
struct Reader {
  std::string_view data;
  size_t pos = 0;
  bool ok = true;
  uint32_t word() {
    // Compared as size minus pos so the check cannot overflow; pos never passes the size.
    if (data.size() - pos < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = v << 8 | static_cast<uint8_t>(data[pos + i]);
    pos += 4;
    return v;
  }
  std::string_view bytes(size_t n) {
    // Once any earlier read has failed, bytes refuses as well.
    if (!ok || data.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string_view v = data.substr(pos, n);
    pos += n;
    return v;
  }
  std::string_view opaque() {
    const uint32_t n = word();
    std::string_view v = bytes(n);
    // The padding is skipped only as far as the end, so a call whose last opaque lacks padding
    // still reads as ok.
    bytes(std::min<size_t>((4 - n % 4) % 4, data.size() - pos));
    return v;
  }
};

// "/C/PIONEER/" -> "/C/PIONEER"; "/C/" -> "/C".
std::string trim_slash(std::string path) {
  // A lone "/" is kept.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

}  // namespace

struct FakeNfs::State {
  // portmap listens on the configured port; mount and nfs get ports the system picks, which
  // portmap reports to clients.
  udp::Socket portmap, mount, nfs;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  FakeNfsOptions options;  // guarded by mu (exports, files and stamps change)
  // Every directory and file by path, numbered: the number is in its handle. Guarded by mu.
  std::vector<std::string> paths;
  // ids maps each path to its index in paths, so paths[ids[p]] == p; numbers are never reused.
  std::map<std::string, uint32_t> ids;
  std::set<std::string> directories;
  FakeNfsFaults faults;                                 // guarded by mu
  // Calls per program and procedure pair, read back by calls() and total_calls().
  std::map<std::pair<uint32_t, uint32_t>, int> counts;  // guarded by mu
  // Replies sent with a wrong xid since the last set_faults; it stops growing at
  // faults.wrong_xid_replies.
  int answered_wrong = 0;                               // guarded by mu

  explicit State(FakeNfsOptions o)
      : portmap(o.address, o.portmap_port),
        mount(o.address, 0),
        nfs(o.address, 0),
        options(std::move(o)),
        faults(options.faults) {
    // Exports are stored without trailing slashes so that mount paths and lookups match them.
    for (const std::string& e : options.exports)
      add(trim_slash(e), true);
    for (const auto& [path, bytes] : options.files)
      add_file(path);
  }

  // Requires mu (or the constructor).
  void add(const std::string& path, bool dir) {
    // A known path keeps its number; a later call may still mark it as a directory.
    if (ids.count(path) == 0) {
      ids[path] = static_cast<uint32_t>(paths.size());
      paths.push_back(path);
    }
    if (dir) directories.insert(path);
  }
  void add_file(const std::string& path) {
    // Each prefix ending before a slash, after the leading one, is registered as a directory:
    // "/C/PIONEER/x.pdb" adds "/C", then "/C/PIONEER", then the file itself.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      add(path.substr(0, slash), true);
    add(path, false);
  }

  // A handle holds the id, a second word derived from the id, and filler up to kHandleLen bytes,
  // so id_of can reject handles it did not build.
  std::string handle_of(uint32_t id) const {
    std::string h;
    put(h, id);
    put(h, 0x5eed0000u + id);
    h.resize(kHandleLen, '\x7f');
    return h;
  }
  std::optional<uint32_t> id_of(std::string_view handle) const {
    if (handle.size() != kHandleLen) return std::nullopt;
    Reader r{handle};
    const uint32_t id = r.word();
    // Rebuilding the handle from its first word and comparing all bytes rejects altered handles,
    // and an id past the table is rejected too.
    if (id >= paths.size() || std::string(handle) != handle_of(id)) return std::nullopt;
    return id;
  }
  uint32_t size_of(uint32_t id, const FakeNfsFaults& f) const {
    const auto it = options.files.find(paths[id]);
    // Directories and unknown paths report size 0, and so does every file under report_size_zero.
    if (it == options.files.end() || f.report_size_zero) return 0;
    return static_cast<uint32_t>(it->second.size());
  }
  void put_attributes(std::string& out, uint32_t id, const FakeNfsFaults& f) const {
    const bool dir = directories.count(paths[id]) != 0;
    const uint32_t size = size_of(id, f);
    const auto stamp_it = options.stamps.find(paths[id]);
    const FakeStamp stamp = stamp_it == options.stamps.end() ? FakeStamp{} : stamp_it->second;
    // type, mode, nlink, uid, gid, size, blocksize, rdev, blocks, fsid, fileid
    for (uint32_t w : {dir ? 2u : 1u, dir ? 040755u : 0100644u, 1u, 0u, 0u, size, 512u, 0u,
                       (size + 511) / 512, 1u, stamp.fileid != 0 ? stamp.fileid : id + 1})
      put(out, w);
    // Only mtime_s is set, and it serves for both mtime and ctime; atime and the sub-second words
    // are 0.
    for (uint32_t w : {0u, 0u, stamp.mtime_s, 0u, stamp.mtime_s, 0u})
      put(out, w);  // atime, mtime, ctime
  }

  // The result of one call, or the accept status that refuses it.
  std::pair<uint32_t, std::string> answer(uint32_t program, uint32_t procedure, Reader& args,
                                          const FakeNfsFaults& f, const udp::Socket& on) const {
    std::string out;
    // The socket the call came in on, compared by address, picks the service.
    if (&on == &portmap) {
      if (program != kPortmap) return {kProgUnavail, {}};
      if (procedure != kGetport) return {kProcUnavail, {}};
      const uint32_t asked = args.word();
      // Two more words are read and ignored; any trailing bytes are not checked.
      args.word();
      args.word();
      if (!args.ok) return {kGarbageArgs, {}};
      uint32_t port = 0;
      if (asked == kMount) port = mount.local_port();
      // An unknown program gets port 0, and nfs_not_offered hides NFS the same way.
      if (asked == kNfs && !f.nfs_not_offered) port = nfs.local_port();
      put(out, port);
      return {0, out};
    }
    if (&on == &mount) {
      if (program != kMount) return {kProgUnavail, {}};
      if (procedure == kExport) {
        // Each entry is a 1, the path in UTF-16LE, its group list, then a 0; a final 0 ends the
        // whole list.
        bool first = true;
        for (const std::string& e : options.exports) {
          put(out, 1);
          put_opaque(out, utf16le(e));
          if (first) {  // the first export names one group
            put(out, 1);
            put_opaque(out, "everyone");
          }
          put(out, 0);
          first = false;
        }
        put(out, 0);
        return {0, out};
      }
      if (procedure != kMnt) return {kProcUnavail, {}};
      // The path arrives as UTF-16LE and is trimmed, so "/C/" matches an export "/C".
      const std::string path = trim_slash(
          platform::unicode::from_utf16(args.opaque(), platform::unicode::Endian::kLittle));
      if (!args.ok) return {kGarbageArgs, {}};
      const bool exported =
          std::any_of(options.exports.begin(), options.exports.end(),
                      [&](const std::string& e) { return trim_slash(e) == path; });
      // A forced mount_status wins even for exported paths; otherwise a path that is not exported
      // gets kNfsErrNoent.
      const uint32_t status = f.mount_status != 0 ? f.mount_status : exported ? 0 : kNfsErrNoent;
      put(out, status);
      // ids.at finds the path because every export is added as a directory, in the constructor or
      // in set_exports.
      if (status == 0) out += handle_of(ids.at(path));
      return {0, out};
    }
    if (program != kNfs) return {kProgUnavail, {}};
    if (procedure == kLookup) {
      // A malformed or unknown handle gives no id, which is answered below as stale.
      const std::optional<uint32_t> dir = id_of(args.bytes(kHandleLen));
      const std::string name =
          platform::unicode::from_utf16(args.opaque(), platform::unicode::Endian::kLittle);
      if (!args.ok) return {kGarbageArgs, {}};
      uint32_t status = f.lookup_status;
      std::optional<uint32_t> found;
      // A forced lookup_status overrides both the stale check and the not-found check.
      if (status == 0 && !dir) status = kNfsErrStale;
      if (status == 0) {
        // Children are found by joining strings, so only paths registered through files or exports
        // resolve: directory "/C" with name "PIONEER" looks up "/C/PIONEER".
        const auto it = ids.find(paths[*dir] + "/" + name);
        if (it == ids.end())
          status = kNfsErrNoent;
        else
          found = it->second;
      }
      put(out, status);
      if (status == 0) {
        out += handle_of(*found);
        put_attributes(out, *found, f);
      }
      return {0, out};
    }
    if (procedure == kRead) {
      const std::optional<uint32_t> file = id_of(args.bytes(kHandleLen));
      const uint32_t offset = args.word();
      const uint32_t count = args.word();
      // The fourth argument word is read and ignored.
      args.word();
      if (!args.ok) return {kGarbageArgs, {}};
      uint32_t status = f.read_status;
      if (status == 0 && !file) status = kNfsErrStale;
      put(out, status);
      // An error reply carries only its status.
      if (status != 0) return {0, out};
      put_attributes(out, *file, f);
      const auto it = options.files.find(paths[*file]);
      const std::string& bytes = it == options.files.end() ? std::string() : it->second;
      // Reads are capped at 8192 bytes; under oversized_reads up to four times the asked count is
      // returned. With count 1000 at offset 0 of a 10000-byte file, that gives 1000 bytes normally
      // and 4000 with the fault.
      const size_t want = f.oversized_reads ? size_t{count} * 4 : std::min<size_t>(count, 8192);
      // An offset at or past the end gives empty data, not an error.
      const std::string data = offset < bytes.size() ? bytes.substr(offset, want) : "";
      // Announces the full length but sends only half the bytes, with no padding.
      if (f.truncate_reads && !data.empty()) {
        put(out, static_cast<uint32_t>(data.size()));
        out.append(data.substr(0, data.size() / 2));
      } else {
        put_opaque(out, data);
      }
      return {0, out};
    }
    return {kProcUnavail, {}};
  }

  void serve(udp::Socket& on, const udp::Datagram& d) {
    Reader r{d.bytes};
    const uint32_t xid = r.word();
    const uint32_t type = r.word();
    const uint32_t rpc_version = r.word();
    const uint32_t program = r.word();
    r.word();  // program version
    const uint32_t procedure = r.word();
    r.word();
    r.opaque();  // credential
    r.word();
    r.opaque();  // verifier
    // Anything that is not a well-formed version 2 call is dropped without a reply.
    if (!r.ok || type != 0 || rpc_version != 2) return;

    FakeNfsFaults f;
    bool wrong = false;
    std::pair<uint32_t, std::string> answered;
    {
      std::lock_guard lock(mu);
      ++counts[{program, procedure}];
      // The faults are copied so that one call sees one consistent set even if set_faults runs
      // meanwhile.
      f = faults;
      if (answered_wrong < f.wrong_xid_replies) {
        ++answered_wrong;
        wrong = true;
      }
      // Under never_answer the call is still counted.
      if (f.never_answer) return;
      // answer runs under mu because it reads options and the path tables that the setters change.
      answered = answer(program, procedure, r, f, on);
    }
    auto [accept, result] = std::move(answered);
    // A forced accept_status replaces the real one, and the result body is then sent only if that
    // status is 0.
    if (f.accept_status != 0) accept = f.accept_status;
    const auto reply = [&](uint32_t reply_xid) {
      std::string out;
      put(out, reply_xid);
      put(out, 1);  // reply
      put(out, 0);  // accepted
      put(out, 0);  // verifier flavour
      // The verifier body is verifier_len filler bytes, so its length can vary per test.
      put_opaque(out, std::string(f.verifier_len, '\xab'));
      put(out, accept);
      if (accept == 0) out += result;
      on.send_to(d.address, d.port, out);
    };
    // A denied reply carrying the same xid goes out first from another address, ahead of the real
    // reply.
    if (!f.spoof_from.empty()) {
      udp::Socket forger(f.spoof_from, 0);
      std::string out;
      put(out, xid);
      put(out, 1);  // reply
      put(out, 1);  // denied
      put(out, 0);
      forger.send_to(d.address, d.port, out);
    }
    // The misnumbered reply flips one bit of the xid. Under wrong_xid_replies it replaces the real
    // reply; under stray_before_reply the real one follows it.
    if (wrong || f.stray_before_reply) reply(xid ^ 0x00010000u);
    if (!wrong) reply(xid);
  }

  void run() {
    platform::name_this_thread("fake-nfs");
    std::array<udp::Socket*, 3> sockets = {&portmap, &mount, &nfs};
    while (!stop.load()) {
      // The 50 ms wait bounds how long the loop takes to notice stop.
      const std::optional<size_t> ready = udp::wait_readable(sockets, 0.05);
      if (!ready) continue;
      udp::Socket& on = *sockets[*ready];
      try {
        if (std::optional<udp::Datagram> d = on.receive(0)) serve(on, *d);
      } catch (const std::exception&) {
        // A send the system refused: the client sees no reply, as with a lost datagram.
      }
    }
  }
};

FakeNfs::FakeNfs(FakeNfsOptions options)
    : state_(std::make_unique<State>(std::move(options))),
      thread_([s = state_.get()] { s->run(); }) {}

FakeNfs::~FakeNfs() {
  state_->stop.store(true);
  thread_.join();
}

const std::string& FakeNfs::address() const {
  return state_->options.address;  // never changes
}
uint16_t FakeNfs::portmap_port() const {
  return state_->portmap.local_port();
}
uint16_t FakeNfs::mount_port() const {
  return state_->mount.local_port();
}
uint16_t FakeNfs::nfs_port() const {
  return state_->nfs.local_port();
}

void FakeNfs::set_faults(const FakeNfsFaults& faults) {
  std::lock_guard lock(state_->mu);
  state_->faults = faults;
  // Resetting the counter lets a new wrong_xid_replies count start from zero.
  state_->answered_wrong = 0;
}

void FakeNfs::set_file(const std::string& path, std::string bytes, FakeStamp stamp) {
  std::lock_guard lock(state_->mu);
  // Registers the file and its folders before storing the bytes; an existing path keeps its id, so
  // handles a client already holds still match.
  state_->add_file(path);
  state_->options.files[path] = std::move(bytes);
  state_->options.stamps[path] = stamp;
}

void FakeNfs::set_exports(std::vector<std::string> exports) {
  std::lock_guard lock(state_->mu);
  // New exports become directories. Paths from earlier exports stay in the tables and still
  // resolve by lookup, but they are no longer listed or mountable.
  for (const std::string& e : exports)
    state_->add(trim_slash(e), true);
  state_->options.exports = std::move(exports);
}

// The counts include calls that were refused or never answered.
int FakeNfs::calls(uint32_t program, uint32_t procedure) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->counts.find({program, procedure});
  return it == state_->counts.end() ? 0 : it->second;
}

int FakeNfs::total_calls() const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const auto& [key, count] : state_->counts)
    n += count;
  return n;
}

}  // namespace tulvex::testing
