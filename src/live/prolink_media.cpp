// The virtual player's media: every round, each player's USB and SD media are looked at over
// NFS (a few small calls), read when they are new or changed, and forgotten, with every title
// learnt from them, when they changed or left.
#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "live/prolink_client_state.h"
#include "platform/numtext.h"

namespace tulvex::live::virtual_cdj::detail {

namespace {

using prolink::TrackMetadata;

// Each player's media, in the order they are visited: the USB slot, then the SD slot.
constexpr std::pair<int, const char*> kSlotExports[] = {{3, "/C/"}, {2, "/B/"}};

bool same_medium(int src_player, int slot, const StickKey& key) {
  return src_player == key.first && slot == key.second;
}

// What one media round found of one export of one address: the export.pdb located, or why
// not.
struct Look {
  std::optional<prolink_nfs::LookupResult> file;
  std::string error;
  bool transient = false;  // nothing was said about the medium (no reply, a socket error)
};

// The media thread's memory across rounds.
class MediaPoll {
 public:
  explicit MediaPoll(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void round() {
    struct Player {
      int number;
      std::string ip;
      std::optional<Face> face;
    };
    std::vector<Player> players;
    bool changed;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      for (const auto& [n, h] : s_->peers)
        if (!h.peer.is_mixer) players.push_back({n, h.peer.ip, h.face});
      changed = drop_departed_locked(*s_, s_->now_locked());
    }
    looked_.clear();
    fetched_.clear();
    for (const Player& player : players) {
      if (s_->stop.is_set()) break;
      try {
        auto options = s_->options.nfs;
        options.stop = &s_->stop;
        // Asked on the interface the player reached us by, from our address there.
        if (player.face && player.face->index != 0) {
          options.interface_index = player.face->index;
          options.source_address = player.face->ip;
        }
        prolink_nfs::Client client(player.ip, options);
        const auto exports = client.exports();
        failing_players_.erase(player.number);
        for (const auto& [slot, export_path] : kSlotExports) {
          const bool offered =
              std::find(exports.begin(), exports.end(), export_path) != exports.end();
          changed = visit(client, player.number, player.ip, slot, export_path, offered) || changed;
        }
      } catch (const std::exception& e) {
        // Its media stay as they were: a player that doesn't answer for a while still holds
        // them.
        if (failing_players_.insert(player.number).second)
          s_->say("Pro DJ Link: couldn't read player " + std::to_string(player.number) +
                  "'s media: " + e.what());
      }
    }
    if (changed) report();
  }

 private:
  // One slot of one player; true when the media held changed.
  bool visit(prolink_nfs::Client& client, int number, const std::string& ip, int slot,
             const std::string& export_path, bool offered) {
    const StickKey key{number, slot};
    if (!offered) {
      failing_.erase(key);
      failed_stamp_.erase(key);
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->sticks.count(key)) return false;
      forget_medium_locked(*s_, key);
      return true;
    }
    const Look& look = look_at(client, ip, export_path);
    if (!look.file) {
      // No database on it (a stick that never saw rekordbox): the medium held before is gone.
      // Silence says nothing: the medium held stays.
      bool dropped = false;
      if (!look.transient) {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (s_->sticks.count(key)) {
          forget_medium_locked(*s_, key);
          dropped = true;
        }
      }
      failed(key, look.error);
      return dropped;
    }
    const prolink_nfs::FileStamp stamp = look.file->stamp;
    std::optional<Stick> same;  // this medium, already read for another key at this address
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (auto held = s_->sticks.find(key); held != s_->sticks.end()) {
        if (held->second.stamp == stamp) {
          failing_.erase(key);
          return false;
        }
        // Another medium in the slot since the last round: nothing learnt from the one
        // before may stay (its rekordbox ids start at 1 too).
        forget_medium_locked(*s_, key);
        dropped = true;
      }
      for (const auto& [other, stick] : s_->sticks)
        if (other.second == slot && stick.address == ip && stick.stamp == stamp) same = stick;
    }
    if (auto bad = failed_stamp_.find(key); bad != failed_stamp_.end() && bad->second == stamp)
      return dropped;  // the medium that failed before, unchanged: not read again
    Stick stick;
    if (auto f = fetched_.find({ip, export_path});
        f != fetched_.end() && f->second.stamp == stamp) {
      stick = f->second;
    } else if (same) {
      stick = *same;
    } else {
      try {
        stick.bytes = client.read(*look.file);
        stick.index = std::make_shared<const std::map<int64_t, TrackMetadata>>(
            prolink::stick_index(stick.bytes));
      } catch (const prolink_nfs::NFSError& e) {
        if (!e.transient()) failed_stamp_[key] = stamp;
        failed(key, e.what());
        return dropped;
      } catch (const std::system_error& e) {
        failed(key, e.what());
        return dropped;
      } catch (const std::exception& e) {
        // A database that can't be read stays unread until the medium changes.
        failed_stamp_[key] = stamp;
        failed(key, e.what());
        return dropped;
      }
      stick.stamp = stamp;
      stick.address = ip;
      s_->say("Pro DJ Link: read " +
              platform::with_thousands(static_cast<int64_t>(stick.index->size())) +
              " tracks from player " + std::to_string(number) + "'s " + slot_text(slot));
    }
    fetched_[{ip, export_path}] = stick;
    failing_.erase(key);
    failed_stamp_.erase(key);
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->sticks[key] = std::move(stick);
    return true;
  }

  // The export's database, located once per round per address (two player numbers at one
  // address, as the two decks of an XDJ-XZ, share their media).
  const Look& look_at(prolink_nfs::Client& client, const std::string& ip,
                      const std::string& export_path) {
    const auto key = std::make_pair(ip, export_path);
    if (auto it = looked_.find(key); it != looked_.end()) return it->second;
    Look look;
    try {
      look.file = client.locate(export_path);
    } catch (const prolink_nfs::NFSError& e) {
      look.error = e.what();
      look.transient = e.transient() || e.kind() != prolink_nfs::NFSError::Kind::kStatus;
    } catch (const std::system_error& e) {
      look.error = e.what();
      look.transient = true;
    }
    return looked_[key] = std::move(look);
  }

  // Says once, while it keeps failing, why a slot can't be read.
  void failed(const StickKey& key, const std::string& error) {
    if (failing_.insert(key).second)
      s_->say("Pro DJ Link: couldn't read player " + std::to_string(key.first) + "'s " +
              slot_text(key.second) + ": " + error);
  }

  void report() {
    OnSticks handler;
    Sticks all;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      handler = s_->on_sticks;
      all = sticks_locked(*s_);
    }
    if (!handler) return;
    try {
      handler(all);
    } catch (const std::exception& e) {
      s_->say(std::string("Pro DJ Link: couldn't use the new stick: ") + e.what());
    }
  }

  std::shared_ptr<State> s_;
  std::set<int> failing_players_;  // players whose exports couldn't be listed, said once
  std::set<StickKey> failing_;     // slots that couldn't be read, said once
  // The stamp of a medium whose database couldn't be read: not read again until it changes.
  std::map<StickKey, prolink_nfs::FileStamp> failed_stamp_;
  std::map<std::pair<std::string, std::string>, Look> looked_;    // this round
  std::map<std::pair<std::string, std::string>, Stick> fetched_;  // this round
};

}  // namespace

std::string slot_text(int slot) {
  const auto name = prolink::slot_name(static_cast<uint8_t>(slot));
  return name ? std::string(*name) : "slot " + std::to_string(slot);
}

void forget_medium_locked(State& s, const StickKey& key) {
  s.sticks.erase(key);
  ++s.generation[key];
  std::erase_if(s.meta_cache,
                [&](const auto& e) { return same_medium(e.first.src_player, e.first.slot, key); });
  std::erase_if(s.retry_at,
                [&](const auto& e) { return same_medium(e.first.src_player, e.first.slot, key); });
  for (auto& [n, deck] : s.tracks)
    if (same_medium(deck.status.src_player, deck.status.slot, key)) deck.metadata.reset();
}

bool drop_departed_locked(State& s, double now) {
  std::set<int> gone;
  for (const auto& [key, stick] : s.sticks)
    gone.insert(key.first);
  for (const auto& [n, since] : s.departed)
    gone.insert(n);
  bool dropped = false;
  for (const int n : gone) {
    if (auto p = s.peers.find(n); p != s.peers.end() && !p->second.peer.is_mixer) {
      s.departed.erase(n);
      continue;
    }
    const double since = s.departed.emplace(n, now).first->second;
    if (now - since < s.options.departed_grace_s) continue;
    std::vector<StickKey> media;
    for (const auto& [key, stick] : s.sticks)
      if (key.first == n) media.push_back(key);
    for (const StickKey& key : media)
      forget_medium_locked(s, key);
    dropped = dropped || !media.empty();
    // What else came from it: titles of its other slots, and its deck.
    std::erase_if(s.meta_cache, [&](const auto& e) { return e.first.src_player == n; });
    std::erase_if(s.retry_at, [&](const auto& e) { return e.first.src_player == n; });
    s.tracks.erase(n);
    s.departed.erase(n);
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
  MediaPoll poll(s);
  do {
    poll.round();
    ++s->media_rounds;
  } while (!s->stop.wait_for(s->options.media_poll_s));
}

}  // namespace tulvex::live::virtual_cdj::detail
