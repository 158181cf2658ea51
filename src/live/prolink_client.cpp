#include "live/prolink_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "live/dbserver.h"
#include "live/shared_client.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/numtext.h"
#include "platform/udp.h"
#include "trackmodel/bridge_common.h"
#include "trackmodel/normalize.h"

namespace tulvex::live::virtual_cdj {

namespace {

using prolink::PlayerStatus;
using prolink::TrackKey;
using prolink::TrackMetadata;

// The limited broadcast; the keep-alive also goes to the broadcast address of the interface
// facing the players, since the limited one leaves by the default route (the venue's wifi)
// or nowhere at all on a booth network without one.
constexpr const char* kLimitedBroadcast = "255.255.255.255";
// Each player's media, in the order they are visited: the USB slot, then the SD slot.
constexpr std::pair<int, const char*> kSlotExports[] = {{3, "/C/"}, {2, "/B/"}};
constexpr size_t kMaxDatagram = 2048;
constexpr double kReceiveWait = 1.0;

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string slot_text(int slot) {
  const auto name = prolink::slot_name(static_cast<uint8_t>(slot));
  return name ? std::string(*name) : "slot " + std::to_string(slot);
}

}  // namespace

struct Stick {
  std::string bytes;
  std::shared_ptr<const std::map<int64_t, TrackMetadata>> index;
};

struct VirtualCDJ::State {
  platform::StopEvent stop;
  Options options;
  std::atomic<int> running{0};

  std::mutex mu;  // guards everything below
  LogFn log;
  OnSticks on_sticks;
  std::map<int, prolink::Peer> peers;
  Tracks tracks;
  std::optional<int> number;
  std::string ip;
  platform::netif::Mac mac{};
  std::map<std::pair<int, int>, Stick> sticks;
  std::map<TrackKey, TrackMetadata> meta_cache;  // an empty record: in flight, or untitled
  std::map<TrackKey, double> retry_at;
  std::vector<std::pair<std::weak_ptr<int>, std::shared_ptr<const platform::StopEvent>>> views;

  void say(const std::string& line) {
    LogFn f;
    {
      std::lock_guard<std::mutex> lock(mu);
      f = log;
    }
    if (f) f(line);
  }
};

namespace {

using State = VirtualCDJ::State;

void spawn(const std::shared_ptr<State>& state, const std::string& name,
           std::function<void()> body) {
  spawn_counted(state, "Pro DJ Link", name, std::move(body));
}

// A listening socket on every address, shared with other listeners of the port.
std::optional<platform::udp::Socket> listen_on(State& s, uint16_t port) {
  try {
    platform::udp::Socket sock;
    sock.set_reuse_address(true);
    sock.set_reuse_port(true);
    sock.set_broadcast(true);
    sock.bind("0.0.0.0", port);
    return sock;
  } catch (const std::exception& e) {
    s.say("Pro DJ Link: can't listen on UDP " + std::to_string(port) + " (" + e.what() +
          ") - is rekordbox open?");
    return std::nullopt;
  }
}

void announce_loop(const std::shared_ptr<State>& s) {
  auto sock = listen_on(*s, s->options.announce_port);
  if (!sock) return;
  while (!s->stop.is_set()) {
    const auto d = sock->receive(kReceiveWait, kMaxDatagram);
    if (!d) continue;
    auto peer = prolink::parse_keepalive(d->bytes);
    if (!peer) continue;
    peer->seen = now_s();
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->number && peer->number == *s->number && peer->ip == s->ip) continue;  // our own
      found = !s->peers.count(peer->number);
      s->peers[peer->number] = *peer;
    }
    if (found)
      s->say("Pro DJ Link: found " + peer->name + " (player " + std::to_string(peer->number) +
             ") at " + peer->ip);
  }
}

void keepalive_loop(const std::shared_ptr<State>& s) {
  if (s->stop.wait_for(s->options.listen_s)) return;
  platform::udp::Socket sock;
  sock.set_broadcast(true);
  std::optional<std::string> last_error;
  do {
    std::optional<std::string> frame;
    std::string subnet_broadcast;
    std::optional<std::string> joined;
    std::optional<std::string> error;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      const double now = now_s();
      for (auto it = s->peers.begin(); it != s->peers.end();)
        it = now - it->second.seen >= PEER_TIMEOUT_S ? s->peers.erase(it) : std::next(it);
      try {
        if (!s->number) {
          const prolink::Peer* first = nullptr;
          for (const auto& [n, p] : s->peers)
            if (!p.is_mixer && !first) first = &p;
          if (first) {
            // Our address toward the players and the hardware address of that interface.
            const auto ip = platform::netif::local_address_for(first->ip);
            if (!ip) throw std::runtime_error("no route to " + first->ip);
            s->ip = *ip;
            s->mac = platform::netif::mac_for_ip(*ip).value_or(platform::netif::node_id());
            std::set<int> in_use;
            for (const auto& [n, p] : s->peers)
              in_use.insert(n);
            s->number = choose_player_number(in_use);
            joined = "Pro DJ Link: joining as player " + std::to_string(*s->number) +
                     (*s->number > 4 ? " - all player numbers taken, so no track titles" : "");
          }
        }
        if (s->number) {
          frame = prolink::build_keepalive(static_cast<uint8_t>(*s->number), s->mac, s->ip,
                                           prolink::NAME, s->peers.size() + 1);
          subnet_broadcast = platform::netif::broadcast_for_ip(s->ip).value_or("");
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (joined) s->say(*joined);
    if (error) {
      if (error != last_error) s->say("Pro DJ Link: keep-alive: " + *error + " - retrying");
      last_error = error;
      continue;
    }
    last_error.reset();
    if (!frame) continue;
    for (const std::string& to : {std::string(kLimitedBroadcast), subnet_broadcast}) {
      if (to.empty()) continue;
      try {
        sock.send_to(to, s->options.announce_port, *frame);
      } catch (const std::exception&) {
        // A network without a route for it: the other address still goes.
      }
    }
  } while (!s->stop.wait_for(KEEPALIVE_EVERY_S));
}

// Asks the source player's database server for a track's metadata, on a thread of its own.
void fetch_metadata(const std::shared_ptr<State>& s, const PlayerStatus& status) {
  const TrackKey k = status.track_key();
  std::string address;
  int ours = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->meta_cache.count(k) || !s->number || *s->number > 4) return;
    if (auto r = s->retry_at.find(k); r != s->retry_at.end() && r->second > now_s()) return;
    auto peer = s->peers.find(status.src_player);
    if (peer == s->peers.end()) return;  // a later status tries again
    address = peer->second.ip;
    ours = *s->number;
    s->meta_cache[k] = TrackMetadata{};  // in flight
  }
  spawn(s, "prolink-metadata", [s, status, k, address, ours] {
    std::optional<TrackMetadata> got;
    try {
      DBServer db(address, ours, s->options.db_timeout_s, s->options.db_query_port, &s->stop);
      db.open();
      got = db.metadata(status.slot, status.rekordbox_id, status.track_type);
    } catch (const std::exception& e) {
      bool first;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        first = !s->retry_at.count(k);
      }
      if (first)
        s->say("Pro DJ Link: couldn't read track info from player " +
               std::to_string(status.src_player) + ": " + e.what() + " - will retry every " +
               platform::format_fixed(METADATA_RETRY_S, 0) + "s");
      got.reset();
    }
    std::lock_guard<std::mutex> lock(s->mu);
    if (!got) {
      s->meta_cache.erase(k);
      s->retry_at[k] = now_s() + METADATA_RETRY_S;
      return;
    }
    s->retry_at.erase(k);
    s->meta_cache[k] = *got;
    for (auto& [n, deck] : s->tracks)
      if (deck.status.track_key() == k) deck.metadata = *got;
  });
}

bool handle_status_locked(State& s, const PlayerStatus& status, double now) {
  bool mixer = false;
  for (const auto& [n, p] : s.peers)
    mixer = mixer || p.is_mixer;
  update_player(s.tracks, status, now, mixer);
  PlayerTrack& deck = s.tracks[status.player];
  if (deck.metadata || !status.loaded() || status.track_type != prolink::TRACK_REKORDBOX)
    return false;
  if (auto st = s.sticks.find({status.src_player, status.slot}); st != s.sticks.end()) {
    if (auto it = st->second.index->find(status.rekordbox_id);
        it != st->second.index->end() && !it->second.title.empty()) {
      deck.metadata = it->second;
      return false;
    }
  }
  if (auto it = s.meta_cache.find(status.track_key());
      it != s.meta_cache.end() && !it->second.title.empty()) {
    deck.metadata = it->second;
    return false;
  }
  return true;
}

void status_loop(const std::shared_ptr<State>& s) {
  auto sock = listen_on(*s, s->options.status_port);
  if (!sock) return;
  while (!s->stop.is_set()) {
    const auto d = sock->receive(kReceiveWait, kMaxDatagram);
    if (!d) continue;
    const auto status = prolink::parse_cdj_status(d->bytes);
    if (!status) continue;
    bool fetch;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      fetch = handle_status_locked(*s, *status, now_s());
    }
    if (fetch) fetch_metadata(s, *status);
  }
}

bool drop_vanished_locked(State& s) {
  bool dropped = false;
  for (auto it = s.sticks.begin(); it != s.sticks.end();) {
    auto peer = s.peers.find(it->first.first);
    if (peer == s.peers.end() || peer->second.is_mixer) {
      it = s.sticks.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  return dropped;
}

Sticks sticks_locked(const State& s) {
  Sticks out;
  for (const auto& [key, stick] : s.sticks)
    out[key] = stick.bytes;
  return out;
}

void media_loop(const std::shared_ptr<State>& s) {
  if (s->stop.wait_for(s->options.listen_s)) return;
  std::set<int> failing;
  do {
    std::vector<prolink::Peer> players;
    bool changed;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      for (const auto& [n, p] : s->peers)
        if (!p.is_mixer) players.push_back(p);
      changed = drop_vanished_locked(*s);
    }
    std::map<std::pair<std::string, std::string>, Stick> fetched;  // (address, export)
    for (const auto& player : players) {
      if (s->stop.is_set()) break;
      try {
        auto nfs_options = s->options.nfs;
        nfs_options.stop = &s->stop;
        prolink_nfs::Client client(player.ip, nfs_options);
        const auto exports = client.exports();
        for (const auto& [slot, export_path] : kSlotExports) {
          const std::pair<int, int> key{player.number, slot};
          const bool offered =
              std::find(exports.begin(), exports.end(), export_path) != exports.end();
          bool held;
          std::optional<Stick> same_medium;
          {
            std::lock_guard<std::mutex> lock(s->mu);
            held = s->sticks.count(key) != 0;
            for (const auto& [other, stick] : s->sticks) {
              auto peer = s->peers.find(other.first);
              if (other.second == slot && peer != s->peers.end() && peer->second.ip == player.ip)
                same_medium = stick;
            }
          }
          if (offered && !held) {
            Stick stick;
            if (auto f = fetched.find({player.ip, export_path}); f != fetched.end()) {
              stick = f->second;
            } else if (same_medium) {
              stick = *same_medium;
            } else {
              stick.bytes = client.fetch(export_path);
              stick.index = std::make_shared<const std::map<int64_t, TrackMetadata>>(
                  prolink::stick_index(stick.bytes));
              s->say("Pro DJ Link: read " +
                     platform::with_thousands(static_cast<int64_t>(stick.index->size())) +
                     " tracks from player " + std::to_string(player.number) + "'s " +
                     slot_text(slot));
            }
            fetched[{player.ip, export_path}] = stick;
            std::lock_guard<std::mutex> lock(s->mu);
            s->sticks[key] = std::move(stick);
            changed = true;
          } else if (!offered && held) {
            std::lock_guard<std::mutex> lock(s->mu);
            s->sticks.erase(key);
            changed = true;
          }
        }
        failing.erase(player.number);
      } catch (const std::exception& e) {
        if (failing.insert(player.number).second)
          s->say("Pro DJ Link: couldn't read player " + std::to_string(player.number) +
                 "'s media: " + e.what());
      }
    }
    if (changed) {
      OnSticks handler;
      Sticks all;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        handler = s->on_sticks;
        all = sticks_locked(*s);
      }
      if (handler) {
        try {
          handler(all);
        } catch (const std::exception& e) {
          s->say(std::string("Pro DJ Link: couldn't use the new stick: ") + e.what());
        }
      }
    }
  } while (!s->stop.wait_for(s->options.media_poll_s));
}

std::optional<std::pair<Identity, NowPlayingEntry>> current_locked(State& s, double now) {
  const auto pick = choose_now_playing(s.tracks, now);
  if (!pick || !pick->second.metadata || pick->second.metadata->title.empty()) return std::nullopt;
  const auto& [number, deck] = *pick;
  const TrackMetadata& m = *deck.metadata;
  NowPlayingEntry e;
  e.artist = m.artist;
  e.title = m.title;
  e.duration_s = m.duration_s;
  e.deck = std::to_string(number);
  e.genre = m.genre;
  e.camelot = trackmodel::normalize_key(m.key).value_or("");
  e.bpm = m.bpm ? m.bpm : deck.status.bpm;
  return std::make_pair(Identity{number, deck.status.track_key()}, std::move(e));
}

std::mutex g_shared_mu;
std::shared_ptr<VirtualCDJ> g_shared;  // guarded by g_shared_mu

}  // namespace

std::string NowPlayingEntry::track_id() const {
  return trackmodel::make_track_id(artist, title, duration_s);
}
std::string NowPlayingEntry::match_key() const {
  return trackmodel::make_match_key(artist, title);
}
std::string NowPlayingEntry::display() const {
  return trackmodel::display_of(artist, title);
}

VirtualCDJ::VirtualCDJ(LogFn log, OnSticks on_sticks, Options options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->log = std::move(log);
  state_->on_sticks = std::move(on_sticks);
  if (!state_->options.start_network) return;
  spawn(state_, "prolink-announce-rx", [s = state_] { announce_loop(s); });
  spawn(state_, "prolink-status-rx", [s = state_] { status_loop(s); });
  spawn(state_, "prolink-keepalive", [s = state_] { keepalive_loop(s); });
  spawn(state_, "prolink-media", [s = state_] { media_loop(s); });
}

VirtualCDJ::~VirtualCDJ() {
  state_->stop.set();
}

bool VirtualCDJ::handle_status(const PlayerStatus& status, std::optional<double> now) {
  std::lock_guard<std::mutex> lock(state_->mu);
  return handle_status_locked(*state_, status, now ? *now : now_s());
}

bool VirtualCDJ::drop_vanished_sticks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return drop_vanished_locked(*state_);
}

std::optional<std::pair<Identity, NowPlayingEntry>> VirtualCDJ::current() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return current_locked(*state_, now_s());
}

nlohmann::ordered_json VirtualCDJ::decks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  const auto pick = choose_now_playing(state_->tracks, now_s());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [number, deck] : state_->tracks) {
    if (!deck.status.loaded() || !deck.metadata || deck.metadata->title.empty()) continue;
    const TrackMetadata& m = *deck.metadata;
    const auto bpm = m.bpm ? m.bpm : deck.status.bpm;
    const auto tempo = deck.status.tempo();
    out[std::to_string(number)] = {
        {"artist", m.artist},
        {"title", m.title},
        {"key", trackmodel::normalize_key(m.key).value_or("")},
        {"bpm", bpm ? nlohmann::ordered_json(*bpm) : nlohmann::ordered_json(nullptr)},
        {"tempo", tempo && *tempo != 0 ? nlohmann::ordered_json(platform::round_to(*tempo, 2))
                                       : nlohmann::ordered_json(nullptr)},
        {"on_air", pick && pick->first == number}};
  }
  return out;
}

std::optional<NowPlayingEntry> VirtualCDJ::poll() {
  auto cur = current();
  if (!cur || cur->first == last_reported_) return std::nullopt;
  last_reported_ = cur->first;
  return cur->second;
}

std::vector<std::string> VirtualCDJ::connected() {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [n, p] : state_->peers)
    out.push_back(p.name + " (player " + std::to_string(n) + ")");
  return out;
}

Sticks VirtualCDJ::sticks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return sticks_locked(*state_);
}

void VirtualCDJ::set_log(LogFn log) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->log = std::move(log);
}

void VirtualCDJ::set_on_sticks(OnSticks on_sticks) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->on_sticks = std::move(on_sticks);
}

platform::StopEvent& VirtualCDJ::stop_event() {
  return state_->stop;
}

bool VirtualCDJ::stopped() const {
  return state_->stop.is_set();
}

void VirtualCDJ::attach(const std::shared_ptr<int>& token,
                        std::shared_ptr<const platform::StopEvent> stop) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->views.emplace_back(token, std::move(stop));
}

bool VirtualCDJ::prune_views() {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& views = state_->views;
  views.erase(std::remove_if(views.begin(), views.end(),
                             [](const auto& v) {
                               return v.first.expired() || (v.second && v.second->is_set());
                             }),
              views.end());
  return !views.empty();
}

int VirtualCDJ::running_threads() const {
  return state_->running;
}

std::shared_ptr<const platform::StopEvent> VirtualCDJ::stop_handle() const {
  return std::shared_ptr<const platform::StopEvent>(state_, &state_->stop);
}

void VirtualCDJ::add_peer(prolink::Peer peer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  peer.seen = now_s();
  state_->peers[peer.number] = std::move(peer);
}

void VirtualCDJ::add_stick(int player, int slot, std::string export_pdb) {
  Stick stick;
  stick.index =
      std::make_shared<const std::map<int64_t, TrackMetadata>>(prolink::stick_index(export_pdb));
  stick.bytes = std::move(export_pdb);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sticks[{player, slot}] = std::move(stick);
}

std::shared_ptr<VirtualCDJ> get_client(OnSticks on_sticks, LogFn log, Options options) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  if (g_shared && !g_shared->stopped()) {
    g_shared->set_on_sticks(std::move(on_sticks));
    g_shared->set_log(std::move(log));
    return g_shared;
  }
  g_shared = std::make_shared<VirtualCDJ>(std::move(log), std::move(on_sticks), std::move(options));
  start_housekeeper<VirtualCDJ>(g_shared, IDLE_SHUTDOWN_S, "prolink-housekeep",
                                [](const std::shared_ptr<VirtualCDJ>& c) { shutdown(c); });
  return g_shared;
}

void shutdown(const std::shared_ptr<VirtualCDJ>& client) {
  std::shared_ptr<VirtualCDJ> target = client;
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    if (!target) target = g_shared;
    if (target && target == g_shared) g_shared.reset();
  }
  if (target) target->stop_event().set();
}

bool stop_shared_when_idle(double seconds) {
  std::shared_ptr<VirtualCDJ> client;
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    client = g_shared;
  }
  return stop_when_idle<VirtualCDJ>(client, seconds,
                                    [](const std::shared_ptr<VirtualCDJ>& c) { shutdown(c); });
}

NowPlaying::NowPlaying(std::shared_ptr<const platform::StopEvent> stop, OnSticks on_sticks,
                       LogFn log, Options options)
    : stop_(std::move(stop)),
      client_(get_client(on_sticks, std::move(log), std::move(options))),
      token_(std::make_shared<int>(0)) {
  client_->attach(token_, stop_);
  const Sticks held = client_->sticks();
  if (!held.empty() && on_sticks) {
    std::thread([held, on_sticks] {
      platform::name_this_thread("prolink-replay-sticks");
      try {
        on_sticks(held);
      } catch (const std::exception&) {
        // The media thread reports problems with the sticks; a replay adds nothing.
      }
    }).detach();
  }
}

NowPlaying::~NowPlaying() = default;

nlohmann::ordered_json NowPlaying::decks() {
  return client_->decks();
}

std::optional<NowPlayingEntry> NowPlaying::poll() {
  auto cur = client_->current();
  if (!cur || cur->first == last_reported_) return std::nullopt;
  last_reported_ = cur->first;
  return cur->second;
}

std::vector<std::string> NowPlaying::connected() {
  return client_->connected();
}

}  // namespace tulvex::live::virtual_cdj
