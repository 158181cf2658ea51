/*
 * Runs a fake player on two threads of its own plus the servers it owns. The constructor builds
 * the database server and an NFS server for the medium, then starts an announcer and a listener.
 * The listener hears keep-alives on the announce port, has check() record complaints and the last
 * frame per sender, and adds the named address to heard_. The announcer broadcasts its own
 * keep-alive and sends a status datagram to every address in heard_. mu_ guards what both threads
 * and the test read; stop_ ends both loops, and the destructor joins them.
 */
#include "support/fake_player.h"

#include <chrono>
#include <map>

#include "live/prolink.h"
#include "live/prolink_format.h"
#include "platform/udp.h"
#include "support/fake_dbserver.h"
#include "support/fake_nfs.h"

namespace tulvex::testing {

namespace pl = live::prolink;
namespace st = live::prolink::format::status;

namespace {

// The buffer length every offset below must fit in; put_u32 and put_u16 write without bounds
// checks.
constexpr size_t kStatusLen = 212;  // what a CDJ-2000 sends

// Writes v big-endian: 0x01020304 becomes the bytes 01 02 03 04 at at..at+3.
void put_u32(std::string& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    d[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put_u16(std::string& d, size_t at, uint16_t v) {
  d[at] = static_cast<char>(v >> 8);
  d[at + 1] = static_cast<char>(v & 0xFF);
}

}  // namespace

// Starts from zeros, so every field not set here reads 0; with loaded false only the source player
// and track type are cleared again, while the id, play state and flags stay.
std::string player_status(int number, uint32_t id, bool loaded) {
  std::string d(kStatusLen, '\0');
  d.replace(0, pl::MAGIC.size(), pl::MAGIC);
  d[live::prolink::format::kTypeOffset] = static_cast<char>(st::kType);
  d[st::kPlayer] = static_cast<char>(number);
  d[st::kSrcPlayer] = static_cast<char>(number);
  d[st::kSlot] = 3;
  d[st::kTrackType] = static_cast<char>(pl::TRACK_REKORDBOX);
  put_u32(d, st::kRekordboxId, id);
  d[st::kPlayState] = static_cast<char>(pl::PLAYING_STATES[0]);
  d[st::kFlags] = static_cast<char>(pl::F_PLAY | pl::F_ON_AIR | pl::F_MASTER);
  put_u32(d, st::kPitch, st::kPitchOne);
  put_u16(d, st::kTempo, 12800);
  if (!loaded) {
    d[st::kSrcPlayer] = 0;
    d[st::kTrackType] = 0;
  }
  return d;
}

FakePlayer::FakePlayer(FakePlayerOptions options) : options_(std::move(options)) {
  // database_only is copied first, so a track whose id is also in export.pdb takes the medium's
  // metadata.
  std::map<uint32_t, pl::TrackMetadata> tracks = options_.database_only;
  for (const auto& [id, meta] : pl::stick_index(options_.export_pdb))
    tracks[static_cast<uint32_t>(id)] = meta;
  db_ = std::make_unique<FakeDbServer>(tracks, FakeDbServer::Fault::kNone, options_.address,
                                       pl::DB_QUERY_PORT);
  // Runs before the threads start, so nfs_ exists and medium_in_ is settled when the announcer
  // first reads it.
  set_medium(true);
  announcer_ = std::thread([this] { announce(); });
  listener_ = std::thread([this] { listen(); });
}

FakePlayer::~FakePlayer() {
  // Both loops wake at least every 200 ms (sleep or receive timeout), so each join waits about
  // that long at most.
  stop_ = true;
  announcer_.join();
  listener_.join();
}

void FakePlayer::set_medium(bool in) {
  // The old server must be gone before the new one binds port 111 on the same address; for a
  // moment no NFS server answers.
  nfs_.reset();  // frees UDP 111 for the new server
  FakeNfsOptions nfs;
  nfs.address = options_.address;
  nfs.portmap_port = 111;
  if (in) {
    nfs.exports = {"/C/"};
    nfs.files = {{"/C/PIONEER/rekordbox/export.pdb", options_.export_pdb}};
  } else {
    // No exports and no files: the medium is absent, and medium_in_ switches the announcer to the
    // no-track status.
    nfs.exports = {};
  }
  nfs_ = std::make_unique<FakeNfs>(nfs);
  // Set only after the new server is up, so a status saying a track is loaded is not sent before
  // its file is served.
  medium_in_ = in;
}

std::set<std::string> FakePlayer::heard() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heard_;
}

std::optional<pl::Peer> FakePlayer::keepalive_from(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = frames_.find(address);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakePlayer::complaints() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = complaints_;
  }
  // The database server's complaints are read after mu_ is released and tagged with their source.
  for (const auto& c : db_->complaints())
    out.push_back("database server: " + c);
  return out;
}

void FakePlayer::check(const std::string& frame, const std::string& from) {
  // The frame's layout, written out here so as not to share the client's mistakes.
  constexpr size_t kLen = 54, kNumber = 0x24, kMac = 0x26, kKind = 0x34, kTail = 0x35;
  std::vector<std::string> wrong;
  const auto peer = pl::parse_keepalive(frame);
  // A wrong length or an unreadable frame gives this single complaint and skips the byte checks,
  // which would read past a short frame.
  if (frame.size() != kLen || !peer) {
    wrong.push_back("a keep-alive of " + std::to_string(frame.size()) + " bytes");
  } else {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(frame[at]); };
    if (byte(0x0b) != 0 || byte(0x20) != 0x01 || byte(0x21) != 0x02 || byte(0x22) != 0 ||
        byte(0x23) != kLen || byte(0x25) != 0x01 || byte(0x31) != 0 || byte(0x32) != 0 ||
        byte(0x33) != 0)
      wrong.push_back("fixed bytes of the keep-alive differ");
    if (byte(kNumber) < 1 || byte(kNumber) > 4 || byte(kNumber) == options_.number)
      wrong.push_back("player number " + std::to_string(byte(kNumber)));
    if (peer->name != "tulvex") wrong.push_back("name \"" + peer->name + "\"");
    bool zero = true;
    for (size_t i = 0; i < 6; ++i)
      zero = zero && byte(kMac + i) == 0;
    // All-zero bytes, or the low bit of the first byte set (a group address), are not a hardware
    // address: a first byte of 0x01 fails, 0x02 passes.
    if (zero || (byte(kMac) & 0x01) != 0) wrong.push_back("not a hardware address");
    if (peer->ip != from) wrong.push_back("names " + peer->ip + " but came from " + from);
    if (byte(kKind) != 0x01) wrong.push_back("not a player");
    if (byte(kTail) != 0x64) wrong.push_back("byte 0x35 is " + std::to_string(byte(kTail)));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The frame is kept even when it drew complaints, so keepalive_from shows what was actually
  // sent.
  if (peer) frames_[from] = *peer;
  for (auto& w : wrong)
    complaints_.push_back("keep-alive from " + from + ": " + w);
}

void FakePlayer::announce() {
  platform::udp::Socket out;
  out.set_broadcast(true);
  // Sent from its own address: a broadcast to 255.255.255.255 then leaves by the interface
  // that holds it, with no route needed.
  out.bind(options_.address, 0);
  const std::array<uint8_t, 6> mac = {0x74, 0x5e, 0x1c,
                                      0x57, 0x82, static_cast<uint8_t>(options_.number)};
  const std::string keepalive =
      pl::build_keepalive(static_cast<uint8_t>(options_.number), mac, options_.address,
                          options_.name, 1, false, pl::KeepaliveForm::kClassic);
  const std::string playing = player_status(options_.number, options_.playing_id);
  const std::string empty = player_status(options_.number, options_.playing_id, false);
  int tick = 0;
  while (!stop_) {
    try {
      // A keep-alive every 8th tick (every 1.6 s) and a status to each heard device every tick
      // (every 200 ms); heard() returns a copy, so no lock is held while sending.
      if (tick % 8 == 0) out.send_to(options_.broadcast, pl::PORT_ANNOUNCE, keepalive);
      for (const auto& peer : heard())
        out.send_to(peer, pl::PORT_STATUS, medium_in_ ? playing : empty);
    } catch (const std::exception&) {
      // The test network is being torn down.
    }
    ++tick;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void FakePlayer::listen() {
  platform::udp::Socket in;
  // Reuse lets this socket share the announce port with other listeners bound to it in the same
  // namespace.
  in.set_reuse_address(true);
  in.set_reuse_port(true);
  in.bind("0.0.0.0", pl::PORT_ANNOUNCE);
  while (!stop_) {
    const auto d = in.receive(0.2);
    if (!d) continue;
    const auto peer = pl::parse_keepalive(d->bytes);
    // Its own broadcast arrives here too: frames naming or coming from its own address are dropped
    // before checking.
    if (!peer || peer->ip == options_.address || d->address == options_.address) continue;
    check(d->bytes, d->address);
    std::lock_guard<std::mutex> lock(mu_);
    // The address the frame names is recorded, not the sender's; check has already complained if
    // the two differ.
    heard_.insert(peer->ip);
  }
}

}  // namespace tulvex::testing
