/*
 * Simulates a StageLinQ unit with an announce thread, an accept thread and one thread per accepted
 * connection. announce_loop broadcasts the unit's discovery frame and records tulvex
 * announcements; accept_loop hands each connection on the main, state-map or file-transfer socket
 * to serve_main, serve_statemap or serve_file_transfer. mu_ guards the shared maps and sets, and
 * send_mu_ serializes every write so set_state's pushes and the serving threads never interleave
 * frames. stop_ ends everything; generation_ ends only the connections opened before the unit went
 * silent, since each serving call remembers the value it started with.
 */
#include "support/fake_unit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "live/stagelinq_messages.h"
#include "platform/udp.h"
#include "support/sockets.h"

namespace tulvex::testing {

namespace sl = live::stagelinq;

namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Needs four bytes from at; there is no bounds check.
uint32_t read_be32(std::string_view b, size_t at = 0) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// One frame of the file-transfer service: length, "fltx", channel 0, the message id, body.
std::string fltx(uint32_t id, const std::string& body) {
  // The length prefix counts the payload but not itself: an 8-byte body gives a 20-byte payload
  // and a frame starting 00 00 00 14.
  const std::string payload = "fltx" + be32(0) + be32(id) + body;
  return be32(static_cast<uint32_t>(payload.size())) + payload;
}

}  // namespace

FakeUnit::FakeUnit(FakeUnitOptions options) : options_(std::move(options)) {
  // Cuts a longer token or pads a shorter one with zero bytes to 16, the size the frames here and
  // read_hello assume.
  options_.token.resize(16, '\0');
  // The listening sockets exist before either thread starts, so accept_loop never polls an unset
  // descriptor.
  main_fd_ = tcp_listen(options_.address, main_port_);
  statemap_fd_ = tcp_listen(options_.address, statemap_port_);
  transfer_fd_ = tcp_listen(options_.address, transfer_port_);
  announcer_ = std::thread([this] { announce_loop(); });
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUnit::~FakeUnit() {
  stop_ = true;
  announcer_.join();
  // The acceptor is joined first so no new serving thread can be spawned while threads_ is taken.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out and joined without mu_ held, since each serving thread takes mu_ as it ends;
    // each one sees stop_ within about 100 ms through read_exact or its own poll.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.join();
  ::close(main_fd_);
  ::close(statemap_fd_);
  ::close(transfer_fd_);
}

void FakeUnit::spawn(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back(std::move(body));
}

std::set<std::string> FakeUnit::heard() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heard_;
}

std::vector<std::string> FakeUnit::subscriptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscriptions_;
}

void FakeUnit::set_drive(const std::string& source, FakeDrive drive) {
  std::lock_guard<std::mutex> lock(mu_);
  drives_[source] = std::move(drive);
}

void FakeUnit::remove_drive(const std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  drives_.erase(source);
}

void FakeUnit::break_transfers_after(int chunks) {
  break_after_ = chunks;
}

void FakeUnit::set_silent(bool silent) {
  // generation_ moves before silent_ is set, so open connections end; going loud again does not
  // move it.
  if (silent) ++generation_;
  silent_ = silent;
}

void FakeUnit::set_mute(bool mute) {
  mute_ = mute;
}

int FakeUnit::downloads_of(const std::string& file) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = downloads_of_.find(file);
  return it == downloads_of_.end() ? 0 : it->second;
}

void FakeUnit::announce_loop() {
  // Hears the announcements on the discovery port (ours included) and sends its own.
  platform::udp::Socket sock;
  sock.set_reuse_address(true);
  sock.set_reuse_port(true);
  sock.set_broadcast(true);
  sock.bind("0.0.0.0", options_.hear_port);
  // The frame a unit sends: its token, names, and the port of its main connection.
  const std::string frame = "airD" + options_.token + sl::enc_str(options_.name) +
                            sl::enc_str("DISCOVERER_HOWDY_") + sl::enc_str(options_.software) +
                            sl::enc_str(options_.version) + be16(main_port_);
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    if (std::chrono::steady_clock::now() >= next) {
      if (!silent_ && !mute_) {
        try {
          sock.send_to(options_.broadcast, options_.discovery_port, frame);
        } catch (const std::exception&) {
          // The test sees the missing connection.
        }
      }
      // Adding to next rather than to now keeps a steady 500 ms rhythm although receive below
      // waits up to 100 ms; it advances even while silent or muted.
      next += std::chrono::milliseconds(500);
    }
    const auto d = sock.receive(0.1);
    if (!d) continue;
    const auto ann = sl::parse_discovery(d->bytes, d->address);
    // Its own frame may arrive here too, but only tulvex announcements are recorded, by the
    // address the parser returns.
    if (ann && ann->software == "tulvex") {
      std::lock_guard<std::mutex> lock(mu_);
      heard_.insert(ann->ip);
    }
  }
}

void FakeUnit::accept_loop() {
  while (!stop_) {
    pollfd p[3] = {{main_fd_, POLLIN, 0}, {statemap_fd_, POLLIN, 0}, {transfer_fd_, POLLIN, 0}};
    if (::poll(p, 3, 100) <= 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = ::accept(p[i].fd, nullptr, nullptr);
      if (fd < 0) continue;
      // While silent a connection is accepted and closed at once, so the client sees it end
      // instead of waiting in the backlog.
      if (silent_) {
        ::close(fd);
        continue;
      }
      // i picks the service by its place in the pollfd array: 0 main, 1 state-map, 2 file
      // transfer.
      spawn([this, i, fd] {
        if (i == 0) serve_main(fd);
        if (i == 1) serve_statemap(fd);
        if (i == 2) serve_file_transfer(fd);
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Leaving subscribers_ first keeps later set_state calls from picking this descriptor;
          // the close waits on send_mu_ so it never cuts into a write in progress.
          subscribers_.erase(fd);
        }
        std::lock_guard<std::mutex> lock(send_mu_);
        ::close(fd);
      });
    }
  }
}

bool FakeUnit::send_locked(int fd, const std::string& bytes) {
  // The lock spans the whole message, so two frames to one connection never interleave.
  std::lock_guard<std::mutex> lock(send_mu_);
  size_t at = 0;
  while (at < bytes.size()) {
    // send may take only part of the buffer, so the loop resumes at the offset; MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of SIGPIPE, and an error or zero gives false.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads exactly n bytes, giving up when the unit stops, goes silent or the peer closes.
bool read_exact(int fd, std::string& out, size_t n, const std::atomic<bool>& stop,
                const std::atomic<int>& generation, int born) {
  // With n of 0 the loop is skipped and out stays empty.
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    // Checked before each 100 ms poll, so a stop or a silence is seen within about that even
    // mid-message.
    if (stop || generation != born) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Never asks for more than is still missing, so the next message's bytes stay in the socket;
    // recv returning 0 means the peer closed.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

void FakeUnit::serve_main(int fd) {
  const int born = generation_;
  ++main_connections_;
  if (options_.close_mid_message) {
    // Two zero bytes are half of a four-byte message id; returning lets the spawned thread close
    // the connection.
    send_locked(fd, std::string("\0\0", 2));
    return;
  }
  if (options_.unknown_message) {
    send_locked(fd, be32(7) + options_.token);
  } else if (options_.offer_services) {
    // Asks for the client's services and offers its own, each announcement carrying the port of
    // its listening socket.
    std::string hello = be32(sl::MSG_SERVICES_REQUEST) + options_.token;
    hello += be32(sl::MSG_SERVICES_ANNOUNCEMENT) + options_.token + sl::enc_str("StateMap") +
             be16(statemap_port_);
    if (options_.offer_file_transfer)
      hello += be32(sl::MSG_SERVICES_ANNOUNCEMENT) + options_.token + sl::enc_str("FileTransfer") +
               be16(transfer_port_);
    send_locked(fd, hello);
  }
  // Timestamps now and then; takes the answer to its services request.
  auto next = std::chrono::steady_clock::now();
  std::string got;
  while (!stop_ && generation_ == born) {
    if (std::chrono::steady_clock::now() >= next) {
      // A timestamp is the id, the token and 24 zero bytes; it is skipped while muted or when no
      // offers were made, and a failed send ends the connection.
      if (options_.offer_services && !options_.unknown_message && !mute_ &&
          !send_locked(fd, be32(sl::MSG_TIMESTAMP) + options_.token + std::string(24, '\0')))
        return;
      next += std::chrono::seconds(1);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Incoming messages are read as 20 bytes each (id and 16-byte token); a services request
    // counts only when everything after its id equals the one this library builds.
    if (!read_exact(fd, got, 20, stop_, generation_, born)) return;
    if (read_be32(got) == sl::MSG_SERVICES_REQUEST &&
        got.substr(4) == sl::services_request().substr(4))
      answered_ = true;
  }
}

bool FakeUnit::read_hello(int fd) {
  const int born = generation_;
  std::string head, name, port;
  // 24 bytes: message id, 16-byte token and, in the last four, the service name's byte count; the
  // name and a 2-byte port follow.
  if (!read_exact(fd, head, 4 + 16 + 4, stop_, generation_, born)) return false;
  return read_exact(fd, name, read_be32(head, 20), stop_, generation_, born) &&
         read_exact(fd, port, 2, stop_, generation_, born);
}

void FakeUnit::serve_statemap(int fd) {
  const int born = generation_;
  if (!read_hello(fd)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only after the hello does this connection receive set_state pushes.
    subscribers_.insert(fd);
  }
  std::string len, payload;
  while (read_exact(fd, len, 4, stop_, generation_, born) &&
         read_exact(fd, payload, read_be32(len), stop_, generation_, born)) {
    // "smaa", kind 2002, the path, 0.
    if (payload.size() < 12 || payload.compare(0, 4, "smaa") != 0) continue;
    std::string path;
    try {
      // The path starts after "smaa" and the 4-byte kind; a string that does not decode skips the
      // frame.
      path = sl::read_str(payload, 8).first;
    } catch (const std::exception&) {
      continue;
    }
    std::optional<nlohmann::json> now;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Every subscription is recorded, even for a path with no value yet; such a path gets its
      // first value only from a later set_state.
      subscriptions_.push_back(path);
      if (const auto it = states_.find(path); it != states_.end()) now = it->second;
    }
    if (now) {
      const std::string update =
          "smaa" + be32(sl::STATEMAP_JSON) + sl::enc_str(path) + sl::enc_str(now->dump());
      send_locked(fd, be32(static_cast<uint32_t>(update.size())) + update);
    }
  }
}

void FakeUnit::set_state(int deck, const std::string& name, const nlohmann::json& value) {
  // Deck 1 and "Track/SongName" give "/Engine/Deck1/Track/SongName".
  const std::string path = "/Engine/Deck" + std::to_string(deck) + "/" + name;
  std::set<int> to;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the subscribers are copied, so a connection subscribing after this lock still
    // finds the value in states_; sending happens outside mu_.
    states_[path] = value;
    to = subscribers_;
  }
  const std::string update =
      "smaa" + be32(sl::STATEMAP_JSON) + sl::enc_str(path) + sl::enc_str(value.dump());
  for (const int fd : to)
    send_locked(fd, be32(static_cast<uint32_t>(update.size())) + update);
}

void FakeUnit::serve_file_transfer(int fd) {
  const int born = generation_;
  if (!read_hello(fd)) return;
  std::string len, payload;
  // Per connection: an open (2004) fills it and a later 2005 sends it.
  std::string open_file;  // the bytes of the file opened last
  while (read_exact(fd, len, 4, stop_, generation_, born) &&
         read_exact(fd, payload, read_be32(len), stop_, generation_, born)) {
    if (payload.size() < 12 || payload.compare(0, 4, "fltx") != 0) continue;
    // Payload layout: "fltx", the 4-byte channel, the code at 8 and, where one is sent, a path
    // string at 12.
    const uint32_t code = read_be32(payload, 8);
    // "/{source}/Engine Library/Database2/{file}" -> that drive and file, if any (a drive's
    // name may hold "/" itself).
    const auto find = [&](const std::string& path) -> std::pair<const FakeDrive*, std::string> {
      // Reads drives_ without locking, so callers hold mu_; a path under no drive, or another file
      // name, gives a null drive and empty bytes.
      for (const auto& [source, d] : drives_) {
        const std::string base = "/" + source + "/Engine Library/Database2/";
        if (path == base + "m.db") return {&d, d.m_db};
        if (path == base + "hm.db") return {&d, d.hm_db};
      }
      return {nullptr, ""};
    };
    std::string reply;
    if (code == 2002) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string body = be32(static_cast<uint32_t>(drives_.size()));
      for (const auto& d : drives_)
        body += sl::enc_str(d.first);
      reply = fltx(3, body);
    } else if (code == 2001) {
      std::lock_guard<std::mutex> lock(mu_);
      const auto [drive, file] = find(sl::read_str(payload, 12).first);
      const uint64_t modified = drive ? drive->modified : 0;
      // Modified time big-endian at bytes 23-30 and file size at 49-52: 1700000000 is 0x6553F100,
      // so bytes 27-30 read 65 53 F1 00; an unknown path gives zeros for both.
      std::string body(53, '\0');
      for (int i = 0; i < 8; ++i)
        body[23 + i] = static_cast<char>(modified >> (56 - 8 * i));
      body.replace(49, 4, be32(static_cast<uint32_t>(file.size())));
      // Dropping the first byte moves every field one place earlier and leaves 52 bytes.
      if (options_.short_stat) body.erase(0, 1);
      reply = fltx(1, body);
    } else if (code == 2004) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string path = sl::read_str(payload, 12).first;
        open_file = find(path).second;
        // Counted by the last path component, so m.db on any drive adds to one count, and a path
        // that matched no drive still counts.
        ++downloads_of_[path.substr(path.rfind('/') + 1)];
      }
      ++downloads_;
      const uint32_t size =
          options_.claimed_size ? options_.claimed_size : static_cast<uint32_t>(open_file.size());
      reply = fltx(4, be32(0) + be32(size) + be32(77));
    } else if (code == 2005) {
      // An empty or never-opened file sends no chunk frames; each frame gives 0, its offset and
      // its length before the data.
      for (size_t at = 0; at < open_file.size(); at += sl::CHUNK) {
        if (chunk_gap_ms_ > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(chunk_gap_ms_.load()));
        // break_after_ is shared by every connection and transfer: set to 2, two chunks go out and
        // the third iteration returns; -1 never reaches 0.
        if (break_after_ == 0) return;  // the connection closes half way
        if (break_after_ > 0) --break_after_;
        const std::string data = open_file.substr(at, sl::CHUNK);
        if (!send_locked(fd, fltx(5, be32(0) + be32(static_cast<uint32_t>(at)) +
                                         be32(static_cast<uint32_t>(data.size())) + data)))
          return;
      }
      // The chunk frames are the whole answer; no reply follows.
      continue;
    } else {
      continue;  // 2006: the transfer is complete
    }
    // A failed send ends the serving thread, which then closes the connection.
    if (!send_locked(fd, reply)) return;
  }
}

}  // namespace tulvex::testing
