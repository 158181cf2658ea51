// The StageLinQ client: makes Tulvex visible to Denon DJ / Engine DJ units on the local
// network, connects to every unit it hears, follows decks 1 to 4 of each, decides which deck
// is on air, and copies the Engine library databases of the drives in the units into the
// unit cache (one folder per drive), from which the Engine DJ library is built.
//
// Threads: a client runs "stagelinq-announce", "stagelinq-discover" and
// "stagelinq-housekeep", and per unit "stagelinq-{ip}:{port}" (its main connection),
// "stagelinq-statemap-{key}" and "stagelinq-library-{key}". All of them end within about a
// second of the client's stop event. They share the client's state through a shared pointer,
// so a client object may go while they finish. Every member may be called from any thread;
// `log` and `on_libraries` are called from the client's threads, without its lock.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/threads.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::live::stagelinq {

namespace fs = std::filesystem;

inline constexpr double ANNOUNCE_EVERY_S = 1.0;
inline constexpr double ADDRESSES_EVERY_S = 30.0;
inline constexpr int MAX_DECKS = 4;
inline constexpr double ON_AIR_VOLUME = 0.1;
inline constexpr double SETTLE_S = 3.0;
inline constexpr double TIE_S = 2.0;
inline constexpr double RECONNECT_AFTER_S = 10.0;
inline constexpr double LIBRARY_CHECK_S = 15.0;
inline constexpr double IDLE_SHUTDOWN_S = 5.0;
inline constexpr double DEVICE_START_DELAY_S = 2 * ANNOUNCE_EVERY_S;
inline constexpr double NO_SERVICES_S = 10.0;
// A unit whose connections have carried nothing for this long has lost power or its cable:
// it is dropped, and found again when it announces itself.
inline constexpr double SILENT_DROP_S = 15.0;
// A file transfer ends when no byte has arrived for this long; a slow copy that keeps moving
// runs to its end, however long that takes.
inline constexpr double TRANSFER_IDLE_S = 30.0;
// The largest database file copied from a unit (a unit may claim up to 4 GiB).
inline constexpr uint64_t MAX_DATABASE_BYTES = 3ull << 30;
// Units followed at once: a booth has a handful; anything past this is a flood.
inline constexpr size_t MAX_UNITS = 16;

// Software that announces itself on the network but is no unit to follow (analysers,
// lighting, other listeners like us).
inline constexpr std::array<std::string_view, 8> IGNORED_SOFTWARE = {
    "OfflineAnalyzer", "JM08",       "SoundSwitch", "SSS0",
    "Resolume",        "nowplaying", "stagelinq",   "tulvex"};
bool ignored_software(std::string_view software);

// One deck of one unit, as its state updates describe it.
struct DeckState {
  // How the deck is named to the DJ: its number, followed by the unit when two units of one
  // model are in the booth ("1 (SC6000 #2)"); empty for a deck fed by hand (then the last
  // word of its key).
  std::string name;
  std::string artist, title, genre, key;
  bool loaded = false, playing = false, master = false;
  double volume = 0, length_samples = 0, sample_rate = 0;
  std::optional<double> bpm;
  std::optional<double> on_air_since;  // seconds, the client's clock

  // The length in whole seconds (a half rounds to even); absent without length or rate.
  std::optional<int64_t> duration_s() const;
  bool on_air() const;
};

// Deck key ("{unit} {number}", the unit being its name, or "{name} #2" for a second unit of
// the same model) -> its state.
using Decks = std::map<std::string, DeckState>;

// Applies one state update ("Track/SongName", "Play", ...) received at `now`.
void apply_state(DeckState& deck, const std::string& name, const nlohmann::json& value, double now);
// The deck now playing: on air for at least `settle` seconds; among those that came on air
// within TIE_S of the newest, the master deck, else the one that came on air last.
std::optional<std::pair<std::string, DeckState>> choose_now_playing(const Decks& decks, double now,
                                                                    double settle = SETTLE_S);

// The unit cache folder of a drive: its name with every character but letters, digits,
// blank, ".", "_", "(", ")" and "-" made "_", trimmed, or "source" when nothing is left.
std::string cache_dir_name(std::string_view source);
// Writes the bytes beside the file ("{name}.part") and renames that over it in one step.
void write_atomic(const fs::path& path, std::string_view bytes);
// Where the discovery frame goes: the limited broadcast, then every local IPv4 address
// (not 127.x or 0.x) with its last number made 255, without repeats.
std::vector<std::string> broadcast_addresses();

// Fingerprints of one drive's "m.db" and "hm.db" (absent when the unit's stat was short, or
// the file was never copied whole): each file is copied on its own when its own changed.
using FingerprintPair = std::pair<std::optional<std::string>, std::optional<std::string>>;
// Drive (source) name -> the fingerprints of its last copy.
using KnownFingerprints = std::map<std::string, FingerprintPair>;

// The unit a cache folder was copied from, kept in it as "unit.txt" (absent in folders of
// older versions).
inline constexpr const char* UNIT_FILE = "unit.txt";

struct SyncResult {
  std::vector<fs::path> present;  // cache folders of the drives holding a library now
  std::vector<fs::path> written;  // those copied afresh by this check
};

// One library check of the file-transfer service at ip:port of the unit `unit` (its id):
// every drive holding an Engine library gets its folder in `cache` (the drive's name; a
// folder another unit's drive of the same name holds is left to it, and this one gets
// "{name} (2)" and so on), and its "m.db" and "hm.db" are each copied unless their own
// fingerprint matches `known` (which is updated file by file). A transfer ends when no byte
// has come for `idle_s`, or when `cancelled` answers true; the last good copy stays until a
// new one is whole. Throws on network, time-out and format failures.
SyncResult sync_libraries(const std::string& ip, uint16_t port, const fs::path& cache,
                          KnownFingerprints& known, const std::string& unit = "",
                          double idle_s = TRANSFER_IDLE_S,
                          const std::function<bool()>& cancelled = nullptr);
// Removes cache folders of drives that are gone: a folder not in `present` whose "m.db" was
// written before this process first used StageLinQ, unless another unit that was found in
// this run (`found_units`) copied it. Folders without a readable "m.db" stay.
void prune_stale(const fs::path& cache, const std::vector<fs::path>& present,
                 const std::string& unit, const std::vector<std::string>& found_units);

using LogFn = std::function<void(const std::string&)>;
using OnLibraries = std::function<void(const std::vector<fs::path>&)>;

// Ports and timing; the defaults are the network's. Tests give shorter waits.
struct Options {
  uint16_t discovery_port = 0;  // 0: the StageLinQ discovery port
  double device_start_delay_s = DEVICE_START_DELAY_S;
  double reconnect_after_s = RECONNECT_AFTER_S;
  double no_services_s = NO_SERVICES_S;
  double library_check_s = LIBRARY_CHECK_S;
  double idle_shutdown_s = IDLE_SHUTDOWN_S;
  double settle_s = SETTLE_S;
  double silent_drop_s = SILENT_DROP_S;
  double transfer_idle_s = TRANSFER_IDLE_S;
  std::vector<std::string> announce_to;  // empty: broadcast_addresses()
};

class Client {
 public:
  Client(std::optional<fs::path> library_cache, OnLibraries on_libraries, LogFn log,
         Options options = {});
  ~Client();  // sets the stop event
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The names of the units whose connection is alive, in the order they were found (a second
  // unit of one model is "{name} #2", and so on).
  std::vector<std::string> connected();
  // The deck now playing and its state (under the client's lock).
  std::optional<std::pair<std::string, DeckState>> now_playing();
  Decks decks();
  // Takes one state update as a unit's state map would deliver it.
  void on_state(const std::string& deck_key, const std::string& name, const nlohmann::json& value);

  void set_callbacks(OnLibraries on_libraries, LogFn log);
  // Pollers attached to the shared client, each with its place and its stop event; the
  // libraries already copied are handed to `on_libraries` on a thread of their own.
  void attach(const std::shared_ptr<int>& token, std::shared_ptr<const platform::StopEvent> stop,
              const OnLibraries& on_libraries);
  // Drops the pollers that went or were stopped; true while any remains.
  bool prune_views();
  void shutdown();
  bool stopped() const;
  // The stop event, kept alive by the client's state (threads that outlive the client).
  std::shared_ptr<const platform::StopEvent> stop_handle() const;
  // The client's threads still running (the shared client's housekeeper aside).
  int running_threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The client shared by every poller of this process: created when there is none or the last
// one stopped; otherwise its on_libraries and log are replaced (its cache stays).
std::shared_ptr<Client> get_client(std::optional<fs::path> library_cache, OnLibraries on_libraries,
                                   LogFn log, Options options = {});
// Forgets the client if it is the shared one, then stops it (default: the shared one).
void shutdown(const std::shared_ptr<Client>& client = nullptr);
// Stops the shared client once no poller is attached and waits up to `seconds` for its
// threads to end: false when some still run (see live::stop_when_idle).
bool stop_shared_when_idle(double seconds);

// The watcher's poller: attaches to the shared client and keeps its own last-reported entry.
// The client stops itself once no poller has been attached for its idle time (a poller
// detaches when its stop event is set or it goes).
class NowPlaying {
 public:
  NowPlaying(std::shared_ptr<const platform::StopEvent> stop, std::optional<fs::path> library_cache,
             OnLibraries on_libraries, LogFn log, Options options = {});
  // A new entry once per change of the playing deck or its track; else absent.
  std::optional<trackmodel::NowPlayingEntry> poll();
  std::vector<std::string> connected();
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<const platform::StopEvent> stop_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<int> token_;  // this poller's place among the client's views
  std::optional<std::tuple<std::string, std::string, std::string>> last_reported_;
};

}  // namespace tulvex::live::stagelinq
