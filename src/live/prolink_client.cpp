/*
 * Runs the virtual CDJ: threads listen for keep-alives and status datagrams, announce us and
 * follow the media, all sharing one State behind its mutex. Each status updates its player's deck.
 * A loaded rekordbox track without metadata gets it from the stick index, then from the metadata
 * cache, else from the source player's dbserver on a thread of its own, retried after failures.
 * current and poll pick the deck that counts as now playing and report it once per identity.
 * get_client hands out one shared client per process and shutdown stops it; NowPlaying views
 * attach with a token and stop handle, and prune_views reports whether any view remains.
 */
#include "live/prolink_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "live/dbserver.h"
#include "live/prolink_client_state.h"
#include "live/shared_client.h"
#include "platform/numtext.h"
#include "trackmodel/bridge_common.h"
#include "trackmodel/normalize.h"

namespace tulvex::live::virtual_cdj {

namespace {

using detail::Stick;
using detail::StickKey;
using prolink::PlayerStatus;
using prolink::TrackKey;
using prolink::TrackMetadata;
using State = VirtualCDJ::State;

void spawn(const std::shared_ptr<State>& state, const std::string& name,
           std::function<void()> body) {
  spawn_counted(state, "Pro DJ Link", name, std::move(body));
}

// Asks the source player's database server for a track's metadata, on a thread of its own.
void fetch_metadata(const std::shared_ptr<State>& s, const PlayerStatus& status) {
  const TrackKey k = status.track_key();
  const StickKey medium{status.src_player, status.slot};
  std::string address;
  unsigned via = 0;  // the interface the player reached us by
  int ours = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Gives up when the key is already cached or in flight, or when we have no player number or it
    // is above 4.
    if (s->meta_cache.count(k) || !s->number || *s->number > 4) return;
    // retry_at holds the earliest time a failed key may be fetched again.
    if (auto r = s->retry_at.find(k); r != s->retry_at.end() && r->second > s->now_locked()) return;
    auto peer = s->peers.find(status.src_player);
    if (peer == s->peers.end()) return;  // a later status tries again
    address = peer->second.peer.ip;
    via = peer->second.via_index;
    ours = *s->number;
    generation = s->generation_locked(medium);
    // An empty entry marks the fetch in flight, so later statuses start no second fetch.
    // handle_status_locked ignores it because its title is empty.
    s->meta_cache[k] = TrackMetadata{};  // in flight
  }
  // The thread gets copies of the address, interface, player number and generation, so it holds no
  // lock while it talks to the player.
  spawn(s, "prolink-metadata", [s, status, k, medium, generation, address, via, ours] {
    std::optional<TrackMetadata> got;
    try {
      DBServer db(address, ours, s->options.db_timeout_s, s->options.db_query_port, &s->stop, via);
      db.open();
      got = db.metadata(status.slot, status.rekordbox_id, status.track_type);
    } catch (const std::exception& e) {
      bool first;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        // Only a key with no retry time logs. retry_at is set after a failure and erased after a
        // success, so a run of failures logs once.
        first = !s->retry_at.count(k);
      }
      if (first)
        s->say("Pro DJ Link: couldn't read track info from player " +
               std::to_string(status.src_player) + ": " + e.what() + " - will retry every " +
               platform::format_fixed(METADATA_RETRY_S, 0) + "s");
      got.reset();
    }
    std::lock_guard<std::mutex> lock(s->mu);
    // The medium was swapped or left meanwhile: the answer is about a medium gone, and the
    // in-flight mark went with it.
    if (s->generation_locked(medium) != generation) return;
    // Dropping the in-flight mark lets a status after the retry time start a new fetch. Example: a
    // failure at time 100 allows the next try at 100 + METADATA_RETRY_S.
    if (!got) {
      s->meta_cache.erase(k);
      s->retry_at[k] = s->now_locked() + METADATA_RETRY_S;
      return;
    }
    s->retry_at.erase(k);
    s->meta_cache[k] = *got;
    // Decks whose status came while the fetch was in flight get the answer here.
    for (auto& [n, deck] : s->tracks)
      if (deck.status.track_key() == k) deck.metadata = *got;
  });
}

bool handle_status_locked(State& s, const PlayerStatus& status, double now) {
  bool mixer = false;
  // Tells update_player whether any peer heard is a mixer.
  for (const auto& [n, h] : s.peers)
    mixer = mixer || h.peer.is_mixer;
  update_player(s.tracks, status, now, mixer);
  PlayerTrack& deck = s.tracks[status.player];
  // False means no fetch is needed: the deck has metadata, nothing is loaded, or the track is not
  // a rekordbox one.
  if (deck.metadata || !status.loaded() || status.track_type != prolink::TRACK_REKORDBOX)
    return false;
  if (auto st = s.sticks.find({status.src_player, status.slot}); st != s.sticks.end()) {
    // Index entries with an empty title don't count and fall through to the cache.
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
  // True asks the caller to call fetch_metadata after releasing the lock; fetch_metadata checks
  // again under the lock.
  return true;
}

void status_loop(const std::shared_ptr<State>& s) {
  auto sock = detail::listen_on(*s, s->options.status_port, false);
  if (!sock) return;
  // The stop event is checked again after every receive, whether or not a datagram came.
  while (!s->stop.is_set()) {
    const auto d = sock->receive(detail::kReceiveWait, detail::kMaxDatagram);
    if (!d) continue;
    const auto status = prolink::parse_cdj_status(d->bytes);
    if (!status) continue;
    bool fetch;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      fetch = handle_status_locked(*s, *status, s->now_locked());
    }
    // Called outside the lock because fetch_metadata takes s->mu itself, and std::mutex is not
    // recursive.
    if (fetch) fetch_metadata(s, *status);
  }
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
  // The metadata's tempo wins; the status's bpm fills in when the metadata has none.
  e.bpm = m.bpm ? m.bpm : deck.status.bpm;
  // The medium's generation is part of the identity, so the same track after a medium swap is
  // reported again.
  const Identity identity{number, deck.status.track_key(),
                          s.generation_locked({deck.status.src_player, deck.status.slot})};
  return std::make_pair(identity, std::move(e));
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
  // Without the network no thread starts, and the state is driven only through handle_status,
  // add_peer and add_stick.
  if (!state_->options.start_network) return;
  spawn(state_, "prolink-announce-rx", [s = state_] { detail::announce_loop(s); });
  spawn(state_, "prolink-status-rx", [s = state_] { status_loop(s); });
  spawn(state_, "prolink-keepalive", [s = state_] { detail::keepalive_loop(s); });
  spawn(state_, "prolink-media", [s = state_] { detail::media_loop(s); });
}

VirtualCDJ::~VirtualCDJ() {
  // Only signals stop: every thread holds its own shared_ptr to State, so the state outlives this
  // object.
  state_->stop.set();
}

double VirtualCDJ::now() {
  return state_->now();
}

bool VirtualCDJ::handle_status(const PlayerStatus& status, std::optional<double> now) {
  std::lock_guard<std::mutex> lock(state_->mu);
  return handle_status_locked(*state_, status, now ? *now : state_->now_locked());
}

bool VirtualCDJ::drop_vanished_sticks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return detail::drop_departed_locked(*state_, state_->now_locked());
}

std::optional<std::pair<Identity, NowPlayingEntry>> VirtualCDJ::current() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return current_locked(*state_, state_->now_locked());
}

nlohmann::ordered_json VirtualCDJ::decks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  const auto pick = choose_now_playing(state_->tracks, state_->now_locked());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [number, deck] : state_->tracks) {
    // Decks without a loaded, titled track are left out.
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
  // last_reported_ belongs to this object, so each client and view reports a given identity once.
  if (!cur || cur->first == last_reported_) return std::nullopt;
  last_reported_ = cur->first;
  return cur->second;
}

std::vector<std::string> VirtualCDJ::connected() {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [n, h] : state_->peers)
    out.push_back(h.peer.name + " (player " + std::to_string(n) + ")");
  return out;
}

Sticks VirtualCDJ::sticks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return detail::sticks_locked(*state_);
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
                               // A view is dropped once its token has expired or its stop event is
                               // set.
                               return v.first.expired() || (v.second && v.second->is_set());
                             }),
              views.end());
  return !views.empty();
}

int VirtualCDJ::running_threads() const {
  return state_->running;
}

int VirtualCDJ::keepalive_rounds() const {
  return state_->keepalive_rounds;
}

int VirtualCDJ::media_rounds() const {
  return state_->media_rounds;
}

std::shared_ptr<const platform::StopEvent> VirtualCDJ::stop_handle() const {
  // The aliasing constructor shares ownership of the whole State, so the stop event lives as long
  // as the handle does.
  return std::shared_ptr<const platform::StopEvent>(state_, &state_->stop);
}

void VirtualCDJ::add_peer(prolink::Peer peer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  peer.seen = state_->now_locked();
  // A peer added again loses its departed mark and starts from a fresh Heard record.
  state_->departed.erase(peer.number);
  detail::Heard& heard = state_->peers[peer.number];
  heard = detail::Heard{};
  heard.peer = std::move(peer);
}

void VirtualCDJ::add_stick(int player, int slot, std::string export_pdb) {
  Stick stick;
  // The index is built before the lock is taken. If stick_index throws, the state is left
  // unchanged.
  stick.index =
      std::make_shared<const std::map<int64_t, TrackMetadata>>(prolink::stick_index(export_pdb));
  stick.bytes = std::move(export_pdb);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sticks[{player, slot}] = std::move(stick);
}

std::shared_ptr<VirtualCDJ> get_client(OnSticks on_sticks, LogFn log, Options options) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  // A running shared client is reused with the new callbacks; the new options are ignored then.
  if (g_shared && !g_shared->stopped()) {
    g_shared->set_on_sticks(std::move(on_sticks));
    g_shared->set_log(std::move(log));
    return g_shared;
  }
  g_shared = std::make_shared<VirtualCDJ>(std::move(log), std::move(on_sticks), std::move(options));
  // The housekeeper is handed IDLE_SHUTDOWN_S and calls shutdown on the client.
  start_housekeeper<VirtualCDJ>(g_shared, IDLE_SHUTDOWN_S, "prolink-housekeep",
                                [](const std::shared_ptr<VirtualCDJ>& c) { shutdown(c); });
  return g_shared;
}

void shutdown(const std::shared_ptr<VirtualCDJ>& client) {
  std::shared_ptr<VirtualCDJ> target = client;
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    // With no client given, the shared client is stopped. g_shared is cleared only when it is the
    // target, and the stop is set after the lock is released.
    if (!target) target = g_shared;
    if (target && target == g_shared) g_shared.reset();
  }
  if (target) target->stop_event().set();
}

bool stop_shared_when_idle(double seconds) {
  std::shared_ptr<VirtualCDJ> client;
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    // Copied under the lock, then used without it, because the shutdown callback takes g_shared_mu
    // itself.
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
  // A new view gets the media the client already held, on a detached thread, so the constructor
  // never waits on the callback.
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

// Freeing token_ expires this view's entry, and the next prune_views removes it.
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
