// The virtual player's keep-alives: those heard (who is on the network, and on which of our
// interfaces) and ours, sent on every interface that faces players with what is true there.
#include <set>
#include <utility>
#include <vector>

#include "live/prolink_client_state.h"
#include "platform/numtext.h"

namespace tulvex::live::virtual_cdj::detail {

namespace {

namespace netif = platform::netif;

// The limited broadcast, sent out of a chosen interface as well as that interface's own
// broadcast address: players take either.
constexpr const char* kLimitedBroadcast = "255.255.255.255";
// A device is forgotten only after this many of our keep-alive rounds without a word from it
// (and the time-out): a clock that leaps ahead forgets nobody who is still talking.
constexpr int kSilentRoundsToForget = 2;

// A device's name as it may go into a log line: control characters shown as '?'.
std::string printable(std::string name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name;
}

// A player, as the keep-alive thread needs it.
struct Route {
  int number = 0;
  std::string ip;
  unsigned via_index = 0;
  std::string via_address;
};

// Our side toward a player, and whether our address there shares the player's subnet.
struct Toward {
  Face face;
  bool same_subnet = true;
};

// Our side toward a player: the interface its keep-alive came in on, our address there that
// shares its subnet (else the one the system named); when the system didn't say where it came
// in, the interface the routing table picks toward it.
std::optional<Toward> face_toward(const Route& r) {
  std::optional<netif::Interface> i;
  if (r.via_index != 0) i = netif::interface_toward(r.via_index, r.ip, r.via_address);
  if (!i) {
    const auto local = netif::local_address_for(r.ip);
    if (!local) return std::nullopt;
    for (auto& candidate : netif::ipv4_interfaces())
      if (candidate.address == *local) i = std::move(candidate);
    // An address the interface table doesn't list: nothing is known of its subnet.
    if (!i) return Toward{Face{.ip = *local, .mac = netif::node_id()}, true};
  }
  Face face;
  face.index = i->index;
  face.name = i->name;
  face.ip = i->address;
  face.broadcast = i->broadcast;
  face.mac = i->mac.value_or(netif::node_id());
  // A keep-alive that came in on an interface with no hardware address (loopback, a tunnel):
  // the machine's own identifier stands in, as it does where none can be found.
  if (face.mac == netif::Mac{}) face.mac = netif::node_id();
  return Toward{face, i->contains(r.ip)};
}

}  // namespace

std::optional<platform::udp::Socket> listen_on(State& s, uint16_t port, bool arrival) {
  std::optional<std::string> failed;
  while (!s.stop.is_set()) {
    try {
      platform::udp::Socket sock;
      sock.set_reuse_address(true);
      sock.set_reuse_port(true);
      sock.set_broadcast(true);
      if (arrival) sock.set_receive_arrival(true);
      sock.bind("0.0.0.0", port);
      if (failed) s.say("Pro DJ Link: listening on UDP " + std::to_string(port) + " now");
      return sock;
    } catch (const std::exception& e) {
      if (failed != e.what())
        s.say("Pro DJ Link: can't listen on UDP " + std::to_string(port) + " (" + e.what() +
              ") - is rekordbox open? Trying again every " +
              platform::format_fixed(BIND_RETRY_S, 0) + "s");
      failed = e.what();
    }
    if (s.stop.wait_for(BIND_RETRY_S)) break;
  }
  return std::nullopt;
}

void announce_loop(const std::shared_ptr<State>& s) {
  auto sock = listen_on(*s, s->options.announce_port, true);
  if (!sock) return;
  while (!s->stop.is_set()) {
    const auto d = sock->receive(kReceiveWait, kMaxDatagram);
    if (!d) continue;
    auto peer = prolink::parse_keepalive(d->bytes);
    // A frame that names another address than the one it came from is not the sender's own:
    // nothing we'd fetch or ask should go where a stranger points.
    if (!peer || peer->ip != d->address) continue;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->number && peer->number == *s->number && s->faces.count(peer->ip)) continue;  // ours
      peer->seen = s->now_locked();
      auto it = s->peers.find(peer->number);
      found = it == s->peers.end();
      Heard& heard = s->peers[peer->number];
      if (!found && heard.peer.ip != peer->ip) heard.face.reset();  // another device now
      heard.peer = *peer;
      heard.silent_rounds = 0;
      if (d->arrival) {
        if (heard.via_index != d->arrival->interface_index) heard.face.reset();
        heard.via_index = d->arrival->interface_index;
        heard.via_address = d->arrival->local_address;
      }
      s->departed.erase(peer->number);
    }
    if (found)
      s->say("Pro DJ Link: found " + printable(peer->name) + " (player " +
             std::to_string(peer->number) + ") at " + peer->ip);
  }
}

void keepalive_loop(const std::shared_ptr<State>& s) {
  if (s->stop.wait_for(s->options.listen_s)) return;
  platform::udp::Socket sock;
  sock.set_broadcast(true);
  std::optional<std::string> last_error;
  std::set<std::pair<std::string, int>> hinted;  // (our address, player) already hinted at
  do {
    // Forget the devices gone quiet; note the players and where they reach us.
    std::vector<Route> routes;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      const double now = s->now_locked();
      for (auto it = s->peers.begin(); it != s->peers.end();) {
        Heard& h = it->second;
        if (now - h.peer.seen >= s->options.peer_timeout_s &&
            h.silent_rounds >= kSilentRoundsToForget) {
          s->departed.emplace(it->first, now);
          it = s->peers.erase(it);
          continue;
        }
        ++h.silent_rounds;
        if (!h.peer.is_mixer) routes.push_back({it->first, h.peer.ip, h.via_index, h.via_address});
        ++it;
      }
    }

    // Our side toward each of them (the system's tables, read without the lock).
    std::optional<std::string> error;
    std::map<int, Face> toward;
    std::map<std::string, Face> faces;
    for (const Route& r : routes) {
      const auto found = face_toward(r);
      if (!found) {
        error = "no route to " + r.ip;
        continue;
      }
      const Face& face = found->face;
      toward[r.number] = face;
      faces.emplace(face.ip, face);
      if (!found->same_subnet && hinted.emplace(face.ip, r.number).second)
        s->say("Pro DJ Link: player " + std::to_string(r.number) + " at " + r.ip +
               " is outside the subnet of our address " + face.ip +
               (face.name.empty() ? std::string() : " on " + face.name) +
               ", so it may not hear us - give this computer an address in the players' range");
    }

    // Join once a player is known; one frame per interface facing players.
    std::optional<std::string> joined;
    std::vector<std::pair<Face, std::string>> frames;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      for (auto& [number, heard] : s->peers)
        if (auto f = toward.find(number); f != toward.end()) heard.face = f->second;
      if (!s->number && !faces.empty()) {
        std::set<int> in_use;
        for (const auto& [n, h] : s->peers)
          in_use.insert(n);
        s->number = choose_player_number(in_use);
        joined = "Pro DJ Link: joining as player " + std::to_string(*s->number) +
                 (*s->number > 4 ? " - all player numbers taken, so no track titles" : "");
      }
      // With every player gone, the keep-alive goes on where they were, so that a player
      // coming back sees us at once.
      if (!faces.empty()) s->faces = faces;
      if (s->number) {
        try {
          for (const auto& [ip, face] : s->faces)
            frames.emplace_back(
                face, prolink::build_keepalive(static_cast<uint8_t>(*s->number), face.mac, face.ip,
                                               prolink::NAME, s->peers.size() + 1));
        } catch (const std::exception& e) {
          error = e.what();
          frames.clear();
        }
      }
    }
    if (joined) s->say(*joined);
    if (error) {
      if (error != last_error) s->say("Pro DJ Link: keep-alive: " + *error + " - retrying");
      last_error = error;
    } else {
      last_error.reset();
    }
    for (const auto& [face, frame] : frames) {
      for (const std::string& to : {face.broadcast, std::string(kLimitedBroadcast)}) {
        if (to.empty()) continue;
        try {
          sock.send_via(face.index, face.ip, to, s->options.announce_port, frame);
        } catch (const std::exception&) {
          // A network without a route for it: the other address still goes.
        }
      }
    }
    ++s->keepalive_rounds;
  } while (!s->stop.wait_for(KEEPALIVE_EVERY_S));
}

}  // namespace tulvex::live::virtual_cdj::detail
