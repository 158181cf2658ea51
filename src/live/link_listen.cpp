/*
 * Follows an Ableton Link session by ear: parse decodes one discovery datagram, and a listener
 * keeps a table of peers keyed by node id. start runs run on its own thread, which opens a UDP
 * socket on the port, joins the multicast group on the wanted interfaces and hands each datagram
 * to feed; feed adds, refreshes or removes peers under mu_, and state drops silent peers and
 * reports the tempo of the peer heard last and how many share its session. Socket failures go to
 * error_ and lead to a new socket after reopen_wait_s_. Times are steady-clock seconds; feed and
 * state also take a caller's `now`.
 */
#include "live/link_listen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "platform/netif.h"
#include "platform/udp.h"

namespace tulvex::live::link_listen {

namespace {

namespace fm = format;

// Each receive waits at most kReceiveWait seconds, so run checks the stop event at least once a
// second.
constexpr size_t kMaxDatagram = 2048;
constexpr double kReceiveWait = 1.0;

double mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Big-endian bytes to a number: 00 00 01 00 gives 256. Callers pass at most 8 bytes, which fit.
uint64_t be_number(std::string_view b) {
  uint64_t v = 0;
  for (const char c : b)
    v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// Takes the first 8 bytes; both callers pass exactly ID_LEN bytes.
Id take_id(std::string_view eight) {
  Id id{};
  std::copy(eight.begin(), eight.begin() + static_cast<std::ptrdiff_t>(id.size()), id.begin());
  return id;
}

}  // namespace

std::optional<Message> parse(std::string_view d) {
  // A datagram of at least PAYLOAD_OFFSET bytes holds the type and node id read next.
  if (d.size() < fm::PAYLOAD_OFFSET || d.substr(0, HEADER.size()) != HEADER) return std::nullopt;
  Message m;
  m.type = static_cast<uint8_t>(d[fm::TYPE_OFFSET]);
  m.node = take_id(d.substr(fm::NODE_OFFSET, fm::ID_LEN));
  size_t at = fm::PAYLOAD_OFFSET;
  // Entries are a 4-byte key, a 4-byte big-endian size and the value; trailing bytes shorter than
  // an entry head are ignored.
  while (d.size() - at >= fm::ENTRY_HEAD_LEN) {
    const std::string_view key = d.substr(at, 4);
    const uint64_t size = be_number(d.substr(at + 4, 4));
    at += fm::ENTRY_HEAD_LEN;
    // Compared with the bytes left rather than adding size to `at`, so a huge size cannot wrap
    // around.
    if (size > d.size() - at) break;  // the value is cut short
    const std::string_view value = d.substr(at, static_cast<size_t>(size));
    at += static_cast<size_t>(size);
    if (key == fm::TIMELINE_KEY && value.size() >= fm::TIMELINE_TEMPO_LEN) {
      // Microseconds per beat to BPM: 500000 gives 60000000 / 500000 = 120. A value negative as
      // signed, or zero, leaves the tempo absent.
      const auto micros = static_cast<int64_t>(be_number(value.substr(0, fm::TIMELINE_TEMPO_LEN)));
      if (micros > 0) m.tempo = 60'000'000.0 / static_cast<double>(micros);
    } else if (key == fm::SESSION_KEY && value.size() == fm::ID_LEN) {
      // A session value of any length other than ID_LEN is ignored.
      m.session = take_id(value);
    }
  }
  return m;
}

Listener::Listener(std::vector<std::string> interfaces, uint16_t port, double reopen_wait_s)
    : port_(port), reopen_wait_s_(reopen_wait_s) {
  // Keeps the first of repeated addresses and drops empty ones.
  for (auto& a : interfaces)
    if (!a.empty() && std::find(interfaces_.begin(), interfaces_.end(), a) == interfaces_.end())
      interfaces_.push_back(std::move(a));
}

std::vector<std::string> Listener::wanted_interfaces() const {
  if (!interfaces_.empty()) return interfaces_;
  // Loopback comes first so a session on this computer is heard even without a network.
  std::vector<std::string> out{"127.0.0.1"};
  for (const auto& i : platform::netif::ipv4_interfaces())
    if (std::find(out.begin(), out.end(), i.address) == out.end()) out.push_back(i.address);
  return out;
}

Listener::~Listener() {
  stop();
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

void Listener::start() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  // running_ turns false only when run returns; while it is true, start leaves the thread as it
  // is.
  if (running_ && *running_) return;
  if (thread_.joinable()) thread_.join();  // a stopped thread, ended or about to
  // Each thread gets its own stop event and flag; the lambda holds copies, so a later start
  // replacing the members doesn't pull them from under it.
  stop_ = std::make_shared<platform::StopEvent>();
  running_ = std::make_shared<std::atomic<bool>>(true);
  thread_ = std::thread([this, stop = stop_, running = running_] {
    platform::name_this_thread("link-listen");
    run(stop);
    *running = false;
  });
}

void Listener::stop() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (stop_) stop_->set();
}

void Listener::run(std::shared_ptr<platform::StopEvent> stop) {
  std::optional<platform::udp::Socket> sock;
  std::set<std::string> joined;
  double scanned = 0;
  const auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = why;
  };
  while (!stop->is_set()) {
    if (!sock) {
      try {
        platform::udp::Socket opened;
        opened.set_reuse_address(true);
        opened.set_reuse_port(true);
        opened.bind("0.0.0.0", port_);
        sock = std::move(opened);
        joined.clear();
        // Dated back one period so the interfaces are joined at once on this pass.
        scanned = mono() - INTERFACES_EVERY_S;
      } catch (const std::exception& e) {
        fail(e.what());
        stop->wait_for(reopen_wait_s_);
        continue;
      }
    }
    // Rescans every INTERFACES_EVERY_S seconds; addresses already joined are skipped, so only new
    // or failed ones are tried.
    if (mono() - scanned >= INTERFACES_EVERY_S) {
      scanned = mono();
      for (const auto& address : wanted_interfaces()) {
        if (joined.count(address)) continue;
        try {
          sock->join_group(GROUP, address);
          joined.insert(address);
        } catch (const std::exception&) {
          // An interface that is down or gone: the others may still hear the session, and
          // it is tried again at the next look.
        }
      }
      // Not one interface joined: the socket is dropped and, after the wait, a new one is opened
      // and every interface tried again.
      if (joined.empty()) {
        fail("couldn't join the Link group on any interface");
        sock.reset();
        stop->wait_for(reopen_wait_s_);
        continue;
      }
      // A join succeeded, so the last failure no longer holds.
      fail("");
    }
    try {
      // An absent result is a receive time-out; the loop goes back to check the stop event.
      if (const auto d = sock->receive(kReceiveWait, kMaxDatagram)) feed(d->bytes);
    } catch (const std::exception& e) {
      fail(e.what());
      // Any receive failure drops the socket, so the next pass opens a new one.
      sock.reset();
    }
  }
}

void Listener::feed(std::string_view datagram, std::optional<double> now) {
  const auto m = parse(datagram);
  if (!m) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A goodbye removes the peer whether or not it carried a tempo; only alive and response messages
  // with a tempo add or refresh peers.
  if (m->type == BYEBYE) {
    peers_.erase(m->node);
  } else if ((m->type == ALIVE || m->type == RESPONSE) && m->tempo) {
    const double t = now ? *now : mono();
    // Pruning and eviction run only for a node not yet in the table, so the table never passes
    // MAX_PEERS; a known peer is just refreshed.
    if (!peers_.count(m->node)) {
      // Gone peers go as datagrams arrive, not only when a page asks for the tempo.
      std::erase_if(peers_, [&](const auto& p) { return t - p.second.heard > PEER_TIMEOUT_S; });
      if (peers_.size() >= MAX_PEERS)
        peers_.erase(std::min_element(
            peers_.begin(), peers_.end(),
            [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    }
    peers_[m->node] = Peer{*m->tempo, m->session, t};
  }
}

std::optional<State> Listener::state(std::optional<double> now) {
  const double t = now ? *now : mono();
  std::lock_guard<std::mutex> lock(mu_);
  // Peers silent for over PEER_TIMEOUT_S go: heard at 10.0, at t = 15.5 the gap is 5.5 and it is
  // dropped; at t = 15.0 the gap is 5.0 and it stays.
  std::erase_if(peers_, [&](const auto& p) { return t - p.second.heard > PEER_TIMEOUT_S; });
  if (peers_.empty()) return std::nullopt;
  // On equal times max_element keeps the first, i.e. the lowest node id.
  const auto last = std::max_element(
      peers_.begin(), peers_.end(),
      [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
  State s;
  s.bpm = last->second.tempo;
  // Counts peers whose session equals that of the last heard; peers with no session count together
  // when the last heard has none either.
  s.peers = static_cast<int>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& p) {
    return p.second.session == last->second.session;
  }));
  return s;
}

size_t Listener::peer_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_.size();
}

std::string Listener::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

}  // namespace tulvex::live::link_listen
