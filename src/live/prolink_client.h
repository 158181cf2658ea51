// The virtual player: joins the players' Pro DJ Link network as one more player so that they
// send it their status, follows every deck, reads the loaded tracks' metadata (from the media
// it has copied, else from the player's database server), decides which deck is playing, and
// copies the export.pdb of every USB/SD medium in the players over NFS.
//
// A booth is rough on it, and it copes: each player is answered on the interface its
// keep-alive came in on (our address and hardware address there, that interface's
// broadcast), so a second interface in the players' range (a Thunderbolt bridge, the venue's
// wifi) can't take the keep-alive elsewhere; a port held by rekordbox is asked for again every
// BIND_RETRY_S; every held medium is looked at again each media round and read again when
// its export.pdb changed (a stick swapped between two rounds); a medium that can't be read
// stays out until it changes, without holding up the player's other slot; a player that goes
// quiet (a reboot, a cable pulled for a moment) keeps its media for DEPARTED_GRACE_S; and
// every interval runs on a monotonic clock, so the time of day jumping changes nothing.
//
// Threads: a client runs "prolink-announce-rx", "prolink-status-rx", "prolink-keepalive" and
// "prolink-media", plus one "prolink-metadata" per fetch; all of them end within about a
// second of the stop event (a fetch in flight ends at its own time-out). They share the
// client's state through a shared pointer, so a client object may go while they finish.
// Every member may be called from any thread; `log` and `on_sticks` are called from the
// client's threads (on_sticks from the media thread, without the client's lock).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/prolink.h"
#include "live/prolink_nfs.h"
#include "live/virtual_cdj.h"
#include "platform/threads.h"

namespace tulvex::live::virtual_cdj {

inline constexpr double KEEPALIVE_EVERY_S = 1.5;
// A device silent this long (and for two keep-alive rounds of ours) is forgotten.
inline constexpr double PEER_TIMEOUT_S = 10.0;
inline constexpr double MEDIA_POLL_S = 15.0;
inline constexpr double METADATA_RETRY_S = 30.0;
inline constexpr double IDLE_SHUTDOWN_S = 5.0;
// A forgotten player's media (and what was learnt from them) are kept this long: a player
// that reboots, or a cable out for a moment, comes back to the same library.
inline constexpr double DEPARTED_GRACE_S = 60.0;
// A port we could not bind (rekordbox holds it) is asked for again this often.
inline constexpr double BIND_RETRY_S = 5.0;

// What this source hands to the service when a new track is playing.
struct NowPlayingEntry {
  std::string artist;
  std::string title;
  std::optional<int64_t> duration_s;
  std::string deck;  // the player number
  std::string genre;
  std::string camelot;
  std::optional<double> bpm;

  std::string track_id() const;
  std::string match_key() const;
  std::string display() const;
};

// The deck, the loaded track and the medium it came from: equal while the same deck plays the
// same track. A medium swapped for another (whose rekordbox ids start at 1 again) is another
// medium, so its track is another track even under the same id.
struct Identity {
  int player = 0;
  prolink::TrackKey track;
  uint64_t medium = 0;  // how often the source medium's slot changed its medium so far
  friend bool operator==(const Identity&, const Identity&) = default;
};
// (player number, slot) -> export.pdb bytes.
using Sticks = std::map<std::pair<int, int>, std::string>;
using LogFn = std::function<void(const std::string&)>;
using OnSticks = std::function<void(const Sticks&)>;

// Ports and timing; the defaults are the network's. Tests give other ports and shorter waits.
struct Options {
  double listen_s = 3.0;  // heard before the first keep-alive and the first media poll
  uint16_t announce_port = prolink::PORT_ANNOUNCE;
  uint16_t status_port = prolink::PORT_STATUS;
  uint16_t db_query_port = prolink::DB_QUERY_PORT;
  double db_timeout_s = 5.0;
  double media_poll_s = MEDIA_POLL_S;
  double peer_timeout_s = PEER_TIMEOUT_S;
  double departed_grace_s = DEPARTED_GRACE_S;
  // Seconds on the clock every interval is measured on; empty: a monotonic clock
  // (steady_clock). The client's time never goes back, whatever this clock does.
  std::function<double()> clock;
  prolink_nfs::ClientOptions nfs;
  bool start_network = true;  // false: no thread; statuses are fed through handle_status
};

class VirtualCDJ {
 public:
  VirtualCDJ(LogFn log, OnSticks on_sticks = nullptr, Options options = {});
  ~VirtualCDJ();  // sets the stop event
  VirtualCDJ(const VirtualCDJ&) = delete;
  VirtualCDJ& operator=(const VirtualCDJ&) = delete;

  // The client's time (seconds on Options::clock, never going back): what handle_status's
  // `now` is measured on.
  double now();
  // Takes a status into the decks; true when the track's metadata must be fetched.
  bool handle_status(const prolink::PlayerStatus& status, std::optional<double> now = {});
  // Forgets the sticks (and what was learnt from them) of players gone, or become mixers, for
  // Options::departed_grace_s; true when any went.
  bool drop_vanished_sticks();
  std::optional<std::pair<Identity, NowPlayingEntry>> current();
  // Player number (text) -> {"artist", "title", "key", "bpm", "tempo", "on_air"} of every
  // loaded deck with a titled track.
  nlohmann::ordered_json decks();
  // A new entry once per change of the playing deck or its track; else absent.
  std::optional<NowPlayingEntry> poll();
  // "{name} (player {number})" of every device heard, by number.
  std::vector<std::string> connected();
  Sticks sticks();

  void set_log(LogFn log);
  void set_on_sticks(OnSticks on_sticks);
  platform::StopEvent& stop_event();
  // The stop event, kept alive by the client's state (threads that outlive the client).
  std::shared_ptr<const platform::StopEvent> stop_handle() const;
  bool stopped() const;
  // The client's threads still running (the shared client's housekeeper aside).
  int running_threads() const;
  // Rounds of the keep-alive and of the media thread done so far.
  int keepalive_rounds() const;
  int media_rounds() const;

  // Pollers attached to the shared client, each with its place and its stop event.
  void attach(const std::shared_ptr<int>& token, std::shared_ptr<const platform::StopEvent> stop);
  // Drops the pollers that went or were stopped; true while any remains.
  bool prune_views();

  // For tests: a device as if its keep-alive had just been heard, and a stick as if read.
  void add_peer(prolink::Peer peer);
  void add_stick(int player, int slot, std::string export_pdb);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::optional<Identity> last_reported_;
};

// The client shared by every poller of this process: created when there is none or the last
// one stopped; otherwise its log and on_sticks are replaced by these.
std::shared_ptr<VirtualCDJ> get_client(OnSticks on_sticks, LogFn log, Options options = {});
// Forgets the client if it is the shared one, then stops it (default: the shared one).
void shutdown(const std::shared_ptr<VirtualCDJ>& client = nullptr);
// Stops the shared client once no poller is attached and waits up to `seconds` for its
// threads to end: false when some still run (see live::stop_when_idle).
bool stop_shared_when_idle(double seconds);

// The watcher's poller: attaches to the shared client and keeps its own last-reported entry,
// so several pollers can share one client. The client stops itself once no poller has been
// attached for IDLE_SHUTDOWN_S (a poller detaches when its stop event is set or it goes).
class NowPlaying {
 public:
  NowPlaying(std::shared_ptr<const platform::StopEvent> stop, OnSticks on_sticks, LogFn log,
             Options options = {});
  ~NowPlaying();
  nlohmann::ordered_json decks();
  std::optional<NowPlayingEntry> poll();
  std::vector<std::string> connected();
  const std::shared_ptr<VirtualCDJ>& client() const { return client_; }

 private:
  std::shared_ptr<const platform::StopEvent> stop_;
  std::shared_ptr<VirtualCDJ> client_;
  std::shared_ptr<int> token_;  // this poller's place among the client's views
  std::optional<Identity> last_reported_;
};

}  // namespace tulvex::live::virtual_cdj
