#include "live/stagelinq_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "live/shared_client.h"
#include "live/stagelinq_messages.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/netif.h"
#include "platform/numtext.h"
#include "platform/tcp.h"
#include "platform/text_path.h"
#include "platform/udp.h"
#include "platform/unicode.h"
#include "trackmodel/normalize.h"
#include "trackmodel/track.h"

namespace tulvex::live::stagelinq {

namespace {

constexpr size_t kMaxDatagram = 4096;
constexpr double kWaitForId = 1.0;      // between checks of the stop event on an idle link
constexpr double kRestOfMessage = 5.0;  // once a message has started
constexpr double kConnectTimeout = 5.0;
constexpr double kFileTransferConnect = 10.0;
constexpr int kFileTransferChecks = 100;  // 0.1 s apart
// The system's probes of a quiet connection: a unit gone without a word fails it in ~15 s.
constexpr int kKeepaliveIdle = 5, kKeepaliveInterval = 2, kKeepaliveProbes = 5;
// No service has a name anywhere near this long; a longer one is hostile.
constexpr uint32_t kMaxServiceName = 1024;

double mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint32_t be32(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
         (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3]));
}

// When the StageLinQ component was first used in this process: cache folders older than this
// that no unit reports any more are left over from an earlier run.
fs::file_time_type component_start() {
  static const fs::file_time_type start = fs::file_time_type::clock::now();
  return start;
}

// --- reading state values -----------------------------------------------------------------

bool truth(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The value as text: empty for a false or empty value, numbers as their decimal text.
std::string as_text(const nlohmann::json& v) {
  if (!truth(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return "true";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return platform::float_text(v.get<double>());
  return v.dump();
}

// The value as a number: 0 for a false or empty value; absent when it is no number.
std::optional<double> as_number(const nlohmann::json& v) {
  if (!truth(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto d = platform::parse_number(v.get_ref<const std::string&>());
    if (d && std::isfinite(*d)) return d;
  }
  return std::nullopt;
}

}  // namespace

bool ignored_software(std::string_view software) {
  return std::find(IGNORED_SOFTWARE.begin(), IGNORED_SOFTWARE.end(), software) !=
         IGNORED_SOFTWARE.end();
}

// --- decks ----------------------------------------------------------------------------------

std::optional<int64_t> DeckState::duration_s() const {
  if (length_samples == 0 || sample_rate == 0) return std::nullopt;
  const double s = length_samples / sample_rate;
  if (!std::isfinite(s) || std::fabs(s) > 1e12) return std::nullopt;
  return platform::round_half_even(s);
}

bool DeckState::on_air() const {
  return loaded && playing && !title.empty() && volume > ON_AIR_VOLUME;
}

void apply_state(DeckState& deck, const std::string& name, const nlohmann::json& value,
                 double now) {
  const bool was_on_air = deck.on_air();
  bool new_track = false;
  const auto set_number = [&](auto& field) {
    if (const auto d = as_number(value)) field = *d;
  };
  if (name == "Track/ArtistName" || name == "Track/SongName") {
    std::string& field = name == "Track/ArtistName" ? deck.artist : deck.title;
    std::string text = as_text(value);
    new_track = text != field;
    field = std::move(text);
  } else if (name == "Track/SongLoaded") {
    deck.loaded = truth(value);
  } else if (name == "Play" || name == "PlayState") {
    deck.playing = truth(value);
  } else if (name == "DeckIsMaster") {
    deck.master = truth(value);
  } else if (name == "ExternalMixerVolume") {
    set_number(deck.volume);
  } else if (name == "Track/TrackLength") {
    set_number(deck.length_samples);
  } else if (name == "Track/SampleRate") {
    set_number(deck.sample_rate);
  } else if (name == "Track/Genre") {
    deck.genre = as_text(value);
  } else if (name == "Track/CurrentKey") {
    deck.key = as_text(value);
  } else if (name == "Track/CurrentBPM") {
    if (const auto d = as_number(value)) deck.bpm = trackmodel::plausible_tempo(*d);
  } else {
    return;
  }
  if (new_track) {
    // A new track restarts the clock.
    deck.on_air_since = deck.on_air() ? std::optional(now) : std::nullopt;
  } else if (!deck.on_air()) {
    deck.on_air_since.reset();
  } else if (!was_on_air) {
    deck.on_air_since = now;
  }
}

std::optional<std::pair<std::string, DeckState>> choose_now_playing(const Decks& decks, double now,
                                                                    double settle) {
  std::vector<const Decks::value_type*> ready;
  double newest = -INFINITY;
  for (const auto& d : decks) {
    const DeckState& s = d.second;
    if (!s.on_air() || !s.on_air_since || now - *s.on_air_since < settle) continue;
    ready.push_back(&d);
    newest = std::max(newest, *s.on_air_since);
  }
  const Decks::value_type* best = nullptr;
  for (const auto* d : ready) {
    const DeckState& s = d->second;
    if (*s.on_air_since < newest - TIE_S) continue;
    if (!best || std::make_pair(s.master, *s.on_air_since) >
                     std::make_pair(best->second.master, *best->second.on_air_since))
      best = d;
  }
  if (!best) return std::nullopt;
  return *best;
}

// --- the unit cache -------------------------------------------------------------------------

std::string cache_dir_name(std::string_view source) {
  std::string out;
  for (const char c : source) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '.' || c == '_' || c == '(' || c == ')' || c == '-';
    out += keep ? c : '_';
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "source";
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  // A drive named "." or ".." would name the cache itself or the folder above it.
  if (out.find_first_not_of('.') == std::string::npos)
    std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

void write_atomic(const fs::path& path, std::string_view bytes) {
  fs::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("can't write " + platform::path_text(part));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::runtime_error("can't write " + platform::path_text(part));
  }
  fs::rename(part, path);
}

std::vector<std::string> broadcast_addresses() {
  std::vector<std::string> out{"255.255.255.255"};
  const auto add = [&](const std::string& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  std::vector<std::string> mine;
  if (const auto host = platform::udp::resolve_ipv4(platform::host_name())) mine.push_back(*host);
  if (const auto routed = platform::netif::local_address_for("192.0.2.1", 9))
    mine.push_back(*routed);
  for (const auto& ip : mine) {
    if (ip.starts_with("127.") || ip.starts_with("0.")) continue;
    const auto dot = ip.rfind('.');
    if (dot != std::string::npos) add(ip.substr(0, dot) + ".255");
  }
  // A ".255" address is the broadcast of a /24 network only; units that gave themselves a
  // link-local address share a /16, so every interface's own broadcast address goes too.
  for (const auto& i : platform::netif::ipv4_interfaces())
    if (!i.loopback && !i.broadcast.empty()) add(i.broadcast);
  return out;
}

namespace {

constexpr int kMaxFolderSuffix = 64;  // drives of one name across the units in a booth
constexpr size_t kMaxMarkerFile = 4096;
// Left free on the disk after a copy: the cache must not fill the computer's disk.
constexpr uint64_t kDiskMargin = 256ull << 20;

// A small text file of ours in the cache (the unit or drive a folder belongs to).
std::optional<std::string> read_marker(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxMarkerFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The cache folder of `source` on `unit`: the drive's own name unless another unit's drive
// (or another drive of this unit whose name cleans to the same) holds it, then "{name} (2)"
// and so on. A folder is claimed by writing the unit into it before anything is copied; the
// claims of all clients of this process are made one at a time.
fs::path claim_folder(const fs::path& cache, const std::string& source, const std::string& unit,
                      const std::vector<fs::path>& taken) {
  static std::mutex claims;
  std::lock_guard<std::mutex> lock(claims);
  const std::string name = cache_dir_name(source);
  for (int n = 1; n <= kMaxFolderSuffix; ++n) {
    const fs::path dir =
        cache / platform::u8path(n == 1 ? name : name + " (" + std::to_string(n) + ")");
    if (std::find(taken.begin(), taken.end(), dir) != taken.end()) continue;
    const auto owner = read_marker(dir / UNIT_FILE);
    const auto drive = read_marker(dir / "source.txt");
    if (owner && (*owner != unit || (drive && *drive != source))) continue;
    if (!owner) {
      fs::create_directories(dir);
      write_atomic(dir / UNIT_FILE, unit);
    }
    return dir;
  }
  throw std::runtime_error("too many drives named " + source);
}

// Streams one file of the unit into `target` (through its ".part" file, renamed over it once
// whole): the last good copy stays until then.
void copy_file(FileTransfer& ft, const std::string& remote, const fs::path& target) {
  fs::path part = target;
  part += ".part";
  try {
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("can't write " + platform::path_text(part));
      const auto check_size = [&](uint64_t size) {
        const auto mb = [](uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; };
        if (size > MAX_DATABASE_BYTES)
          throw std::runtime_error("the unit offers " + remote + " at " + mb(size) +
                                   ", more than a library database can be (" +
                                   mb(MAX_DATABASE_BYTES) + ")");
        std::error_code ec;
        const auto space = fs::space(target.parent_path(), ec);
        if (!ec && space.available < size + kDiskMargin)
          throw std::runtime_error("not enough free disk space to copy " + remote + " (" +
                                   mb(size) + ")");
      };
      ft.get_to(
          remote,
          [&](std::string_view piece) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) throw std::runtime_error("can't write " + platform::path_text(part));
          },
          check_size);
      out.flush();
      if (!out) throw std::runtime_error("can't write " + platform::path_text(part));
    }
    fs::rename(part, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

}  // namespace

SyncResult sync_libraries(const std::string& ip, uint16_t port, const fs::path& cache,
                          KnownFingerprints& known, const std::string& unit, double idle_s,
                          const std::function<bool()>& cancelled) {
  SyncResult result;
  auto conn = platform::tcp::Stream::connect(ip, port, kFileTransferConnect);
  conn.send_all(service_hello("FileTransfer"));
  // The transfer itself gives up once it stops making progress (see FileTransfer); a copy
  // that keeps moving has no time limit.
  conn.set_timeout(idle_s);
  FileTransfer ft(conn, cancelled, idle_s);
  for (const std::string& source : ft.sources()) {
    const std::string base = "/" + source + "/Engine Library/Database2/";
    const std::string m_stat = ft.stat_raw(base + "m.db");
    if (stat_size(m_stat) == 0) continue;  // no library on this drive
    const std::string hm_stat = ft.stat_raw(base + "hm.db");
    const fs::path dir = claim_folder(cache, source, unit, result.present);
    result.present.push_back(dir);
    const FingerprintPair fp{fingerprint(m_stat), fingerprint(hm_stat)};
    const auto was = known.find(source);
    const auto unchanged = [&](const std::optional<std::string> FingerprintPair::*file,
                               const char* name) {
      return fp.*file && was != known.end() && was->second.*file == fp.*file &&
             fs::exists(dir / name);
    };
    // Every track played changes hm.db; m.db (often hundreds of MB) only changes with the
    // collection, so each file is fingerprinted and copied on its own.
    const bool copy_m = !unchanged(&FingerprintPair::first, "m.db");
    const bool copy_hm = stat_size(hm_stat) > 0 && !unchanged(&FingerprintPair::second, "hm.db");
    if (!copy_m && !copy_hm) continue;
    fs::create_directories(dir);
    write_atomic(dir / "source.txt", source);
    // What is copied is known at once: a later failure does not undo it.
    if (copy_m) {
      known[source].first.reset();
      copy_file(ft, base + "m.db", dir / "m.db");
      known[source].first = fp.first;
    }
    if (copy_hm) {
      known[source].second.reset();
      copy_file(ft, base + "hm.db", dir / "hm.db");
      known[source].second = fp.second;
    } else if (stat_size(hm_stat) == 0) {
      known[source].second = fp.second;
    }
    result.written.push_back(dir);
  }
  return result;
}

void prune_stale(const fs::path& cache, const std::vector<fs::path>& present,
                 const std::string& unit, const std::vector<std::string>& found_units) {
  std::set<fs::path> keep;
  std::error_code ec;
  for (const auto& p : present)
    keep.insert(fs::weakly_canonical(fs::absolute(p, ec), ec));
  for (const auto& entry : fs::directory_iterator(cache, ec)) {
    if (!entry.is_directory(ec)) continue;
    if (keep.count(fs::weakly_canonical(fs::absolute(entry.path(), ec), ec))) continue;
    const auto modified = fs::last_write_time(entry.path() / "m.db", ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (modified >= component_start()) continue;
    // Another unit in the booth tonight looks after its own drives.
    const auto owner = read_marker(entry.path() / UNIT_FILE);
    if (owner && *owner != unit &&
        std::find(found_units.begin(), found_units.end(), *owner) != found_units.end())
      continue;
    fs::remove_all(entry.path(), ec);
  }
}

// --- the client -----------------------------------------------------------------------------

namespace {

// One connection to a unit, from its announcement until the connection ends.
struct Device {
  Announcement ann;
  std::string key;        // "{ip}:{port}"
  std::string unit;       // the unit's id: its token, else its address and port
  std::string label;      // its name, "{name} #2" for a second unit of the same model
  bool numbered = false;  // the label carries such a number
  double created = 0;
  std::atomic<bool> alive{true};
  std::atomic<double> heard{0};  // when the unit last sent anything, on either connection

  std::mutex mu;
  std::map<std::string, uint16_t> services;  // guarded by mu

  std::optional<uint16_t> service(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = services.find(name);
    return it == services.end() ? std::nullopt : std::optional(it->second);
  }
};

// What outlives one connection to a unit: its label, what was copied from it, and whether a
// library check of it is running (a unit that reconnects while its old connection still
// copies waits for the next round, so two checks never write the same files).
struct Unit {
  std::string label;
  KnownFingerprints known;
  bool syncing = false;
  bool followed = false;          // it offered its services once
  std::weak_ptr<Device> current;  // the unit's newest connection
};

// Unit records kept at most: past this, those that never answered are forgotten.
constexpr size_t kMaxUnitRecords = 64;

std::string unit_id(const Announcement& ann) {
  if (std::any_of(ann.token.begin(), ann.token.end(), [](auto b) { return b != 0; })) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto b : ann.token) {
      out += kHex[(static_cast<uint8_t>(b) >> 4) & 0xF];
      out += kHex[static_cast<uint8_t>(b) & 0xF];
    }
    return out;
  }
  return ann.ip + ":" + std::to_string(ann.port);
}

// Lines about units found or failing before they were ever followed, at most a few a minute:
// a flood of announcements (every one from a new address) must not flood the log.
class FoundLines {
 public:
  // True when a line may be written now; otherwise counts it as held back.
  bool allow(double now) {
    std::erase_if(times_, [&](double t) { return now - t >= kWindowS; });
    if (times_.size() >= kPerWindow) {
      ++held_;
      return false;
    }
    times_.push_back(now);
    return true;
  }
  // Lines held back since the last written one (and forgets them).
  int take_held() { return std::exchange(held_, 0); }

 private:
  static constexpr double kWindowS = 60.0;
  static constexpr size_t kPerWindow = 10;
  std::vector<double> times_;
  int held_ = 0;
};

}  // namespace

struct Client::State {
  platform::StopEvent stop;
  Options options;
  std::optional<fs::path> cache;
  std::atomic<int> running{0};

  std::mutex mu;  // guards everything below, but the devices
  LogFn log;
  OnLibraries on_libraries;
  Decks decks;
  std::vector<std::pair<std::weak_ptr<int>, std::shared_ptr<const platform::StopEvent>>> views;
  std::vector<fs::path> last_libraries;
  std::map<std::string, Unit> units;  // by unit id, across reconnections

  std::mutex devices_mu;
  // "{ip}:{port}" -> the connection, in the order the units were first found.
  std::vector<std::pair<std::string, std::shared_ptr<Device>>> devices;

  FoundLines found_lines;  // guarded by mu

  void say(const std::string& line) {
    LogFn f;
    {
      std::lock_guard<std::mutex> lock(mu);
      f = log;
    }
    if (f) f(line);
  }
  // Says a line about a unit that may be one of a flood, unless too many were said lately.
  void say_limited(const std::string& line, double now) {
    int held = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!found_lines.allow(now)) return;
      held = found_lines.take_held();
    }
    say(held ? line + " (" + std::to_string(held) + " more lines about units not shown)" : line);
  }
  uint16_t discovery_port() const {
    return options.discovery_port ? options.discovery_port : DISCOVERY_PORT;
  }
};

namespace {

using State = Client::State;

// False when the system could not start the thread.
bool spawn(const std::shared_ptr<State>& state, const std::string& name,
           std::function<void()> body) {
  return spawn_counted(state, "StageLinQ", name, std::move(body));
}

void announce_loop(const std::shared_ptr<State>& s) {
  const std::string frame = build_discovery();
  platform::udp::Socket sock;
  sock.set_broadcast(true);
  std::vector<std::string> dests;
  double built = 0;
  std::set<std::string> complained;
  while (!s->stop.is_set()) {
    if (dests.empty() || mono() - built >= ADDRESSES_EVERY_S) {
      dests = s->options.announce_to.empty() ? broadcast_addresses() : s->options.announce_to;
      built = mono();
    }
    for (const auto& dest : dests) {
      try {
        sock.send_to(dest, s->discovery_port(), frame);
      } catch (const std::exception& e) {
        if (complained.insert(dest).second)
          platform::print_line("  StageLinQ: can't announce to " + dest + ": " + e.what());
      }
    }
    if (s->stop.wait_for(ANNOUNCE_EVERY_S)) break;
  }
  try {
    sock.send_to("255.255.255.255", s->discovery_port(), build_discovery("DISCOVERER_EXIT_"));
  } catch (const std::exception&) {
    // Leaving quietly is all a unit would miss.
  }
}

// A connection to the unit ended: it is no longer followed, and the decks it reported are
// forgotten (a unit that lost power must not stay on air). A newer connection to the same unit
// keeps its decks.
void connection_ended(const std::shared_ptr<State>& s, const std::shared_ptr<Device>& dev) {
  dev->alive = false;
  std::lock_guard<std::mutex> lock(s->mu);
  const auto unit = s->units.find(dev->unit);
  if (unit == s->units.end() || unit->second.current.lock() != dev) return;
  const std::string prefix = dev->label + " ";
  std::erase_if(s->decks, [&](const auto& d) {
    return d.first.starts_with(prefix) && d.first.find(' ', prefix.size()) == std::string::npos;
  });
}

// The state-map connection: subscribes to every deck's states and applies the updates.
void statemap_loop(const std::shared_ptr<State>& s, const std::shared_ptr<Device>& dev) {
  try {
    const auto port = dev->service("StateMap");
    if (!port) return;
    auto conn = platform::tcp::Stream::connect(dev->ann.ip, *port, kConnectTimeout, &s->stop);
    conn.set_timeout(kRestOfMessage);
    conn.set_keepalive(kKeepaliveIdle, kKeepaliveInterval, kKeepaliveProbes);
    std::string hello = service_hello("StateMap");
    for (int deck = 1; deck <= MAX_DECKS; ++deck)
      for (const auto name : DECK_STATES)
        hello += statemap_subscribe(deck_state_path(deck, name));
    conn.send_all(hello);
    static const std::string prefix = "/Engine/Deck";
    while (!s->stop.is_set() && dev->alive) {
      if (!conn.wait_readable(kWaitForId)) continue;
      const auto update = parse_statemap(conn.receive_exact(frame_length(conn.receive_exact(4))));
      dev->heard = mono();
      if (!update || !update->first.starts_with(prefix)) continue;
      const std::string& path = update->first;
      size_t at = prefix.size();
      while (at < path.size() && path[at] >= '0' && path[at] <= '9')
        ++at;
      if (at == prefix.size() || at >= path.size() || path[at] != '/') continue;
      const std::string number = path.substr(prefix.size(), at - prefix.size());
      // Only the decks subscribed to: a unit can't make records for decks it does not have.
      if (number.size() != 1 || number[0] < '1' || number[0] > '0' + MAX_DECKS) continue;
      const std::string name = path.substr(at + 1);
      std::lock_guard<std::mutex> lock(s->mu);
      DeckState& deck = s->decks[dev->label + " " + number];
      if (deck.name.empty()) deck.name = dev->numbered ? number + " (" + dev->label + ")" : number;
      apply_state(deck, name, update->second, mono());
    }
  } catch (const std::exception& e) {
    if (!s->stop.is_set()) s->say(dev->label + " statemap: " + e.what());
  }
  connection_ended(s, dev);
}

// The unit's main connection: takes its service offers, answers its services request once.
void run_device(const std::shared_ptr<State>& s, const std::shared_ptr<Device>& dev) {
  try {
    auto conn =
        platform::tcp::Stream::connect(dev->ann.ip, dev->ann.port, kConnectTimeout, &s->stop);
    conn.set_timeout(kRestOfMessage);
    conn.set_keepalive(kKeepaliveIdle, kKeepaliveInterval, kKeepaliveProbes);
    const double give_up = mono() + s->options.no_services_s;
    dev->heard = mono();
    bool answered = false;
    bool offered = false;
    while (!s->stop.is_set()) {
      if (!conn.wait_readable(kWaitForId)) {
        if (!offered && mono() >= give_up) {
          s->say(dev->label + ": no services offered");
          break;
        }
        // A unit that lost power or its cable sends nothing and closes nothing.
        if (mono() - dev->heard > s->options.silent_drop_s) {
          const double limit = s->options.silent_drop_s;
          s->say(dev->label + ": silent for " +
                 (limit == std::floor(limit) ? std::to_string(static_cast<int64_t>(limit))
                                             : platform::float_text(limit)) +
                 " s, dropped until it announces itself again");
          break;
        }
        continue;
      }
      const uint32_t id = be32(conn.receive_exact(4));
      dev->heard = mono();
      if (id == MSG_SERVICES_ANNOUNCEMENT) {
        std::string rest = conn.receive_exact(16 + 4);
        const uint32_t name_len = be32(std::string_view(rest).substr(16));
        if (name_len > kMaxServiceName) throw MessageError("service name too long");
        rest += conn.receive_exact(name_len + 2);
        const ServiceOffer offer = parse_service_offer(rest);
        bool first = false;
        {
          std::lock_guard<std::mutex> lock(dev->mu);
          first = dev->services.emplace(offer.name, offer.port).second;
          if (!first) dev->services[offer.name] = offer.port;
          offered = true;
        }
        if (first) {
          std::lock_guard<std::mutex> lock(s->mu);
          if (const auto unit = s->units.find(dev->unit); unit != s->units.end())
            unit->second.followed = true;
        }
        if (offer.name == "StateMap" && first &&
            !spawn(s, "stagelinq-statemap-" + dev->key, [s, dev] { statemap_loop(s, dev); }))
          throw std::runtime_error("can't start a thread for its decks");
      } else if (id == MSG_TIMESTAMP) {
        conn.receive_exact(40);
      } else if (id == MSG_SERVICES_REQUEST) {
        conn.receive_exact(16);
        if (!answered) conn.send_all(services_request());
        answered = true;
      } else {
        s->say(dev->label + ": unknown message " + std::to_string(id) + ", reconnecting");
        break;
      }
    }
  } catch (const std::exception& e) {
    if (!s->stop.is_set()) {
      bool followed = false;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        const auto unit = s->units.find(dev->unit);
        followed = unit != s->units.end() && unit->second.followed;
      }
      // A unit that never answered may be one of a flood of made-up announcements.
      if (followed)
        s->say(dev->label + ": " + e.what());
      else
        s->say_limited(dev->label + ": " + e.what(), mono());
    }
  }
  connection_ended(s, dev);
}

void library_loop(const std::shared_ptr<State>& s, const std::shared_ptr<Device>& dev) {
  if (!s->cache) return;
  std::optional<uint16_t> port;
  for (int i = 0; i < kFileTransferChecks; ++i) {
    if (s->stop.is_set() || !dev->alive) return;
    if ((port = dev->service("FileTransfer"))) break;
    s->stop.wait_for(0.1);
  }
  if (s->stop.is_set() || !dev->alive) return;
  const std::string& name = dev->label;
  if (!port) {
    s->say("StageLinQ: " + name + " didn't offer file transfer, so its drives can't be read");
    return;
  }
  // A copy in flight ends when the client stops or this connection to the unit ends.
  const auto cancelled = [s, dev] { return s->stop.is_set() || !dev->alive; };
  std::string said;  // what was last said about this unit's drives
  while (!s->stop.is_set() && dev->alive) {
    KnownFingerprints known;
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      Unit& unit = s->units[dev->unit];
      busy = unit.syncing;
      if (!busy) {
        unit.syncing = true;
        known = unit.known;
      }
    }
    if (busy) {
      // The unit's previous connection is still ending its copy: the next round checks.
      if (s->stop.wait_for(s->options.library_check_s)) break;
      continue;
    }
    std::optional<SyncResult> result;
    try {
      result = sync_libraries(dev->ann.ip, *port, *s->cache, known, dev->unit,
                              s->options.transfer_idle_s, cancelled);
    } catch (const std::exception& e) {
      if (!cancelled() && said != "failed")
        s->say("StageLinQ: couldn't fetch the library from " + name + ": " + e.what());
      said = "failed";
    }
    std::vector<std::string> found;
    {
      // What was copied before a failure stays known.
      std::lock_guard<std::mutex> lock(s->mu);
      Unit& unit = s->units[dev->unit];
      unit.known = known;
      unit.syncing = false;
      for (const auto& u : s->units)
        found.push_back(u.first);
    }
    if (result) {
      if (result->present.empty()) {
        if (said != "empty")
          s->say("StageLinQ: " + name +
                 " has no drive with an Engine library in it yet - Tulvex will pick one up "
                 "when it's plugged in");
        said = "empty";
      } else {
        said.clear();
      }
      if (!result->written.empty()) {
        prune_stale(*s->cache, result->present, dev->unit, found);
        const size_t n = result->written.size();
        s->say("StageLinQ: fetched " + std::to_string(n) + " librar" + (n == 1 ? "y" : "ies") +
               " from " + name);
        OnLibraries handler;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          std::vector<fs::path> libs;
          for (const auto& p : s->last_libraries)
            if (std::find(result->present.begin(), result->present.end(), p) ==
                result->present.end())
              libs.push_back(p);
          libs.insert(libs.end(), result->present.begin(), result->present.end());
          s->last_libraries = std::move(libs);
          handler = s->on_libraries;
        }
        if (handler) {
          try {
            handler(result->present);
          } catch (const std::exception& e) {
            s->say(std::string("StageLinQ: couldn't use the unit's library: ") + e.what());
          }
        }
      }
    }
    if (s->stop.wait_for(s->options.library_check_s)) break;
  }
}

void discover_loop(const std::shared_ptr<State>& s) {
  platform::udp::Socket sock;
  try {
    sock.set_reuse_address(true);
    sock.set_reuse_port(true);
    sock.bind("0.0.0.0", s->discovery_port());
  } catch (const std::exception& e) {
    s->say(std::string("StageLinQ: can't listen for devices (") + e.what() + ")");
    return;
  }
  const auto say_limited = [&](const std::string& line) { s->say_limited(line, mono()); };
  while (!s->stop.is_set()) {
    const auto d = sock.receive(1.0, kMaxDatagram);
    if (!d) continue;
    const auto ann = parse_discovery(d->bytes, d->address);
    if (!ann || ann->action != "DISCOVERER_HOWDY_" || ignored_software(ann->software) ||
        ann->token == CLIENT_TOKEN)
      continue;
    const std::string key = ann->ip + ":" + std::to_string(ann->port);
    const std::string name = platform::unicode::printable(ann->device);
    auto dev = std::make_shared<Device>();
    bool refused = false;
    {
      std::lock_guard<std::mutex> lock(s->devices_mu);
      const double now = mono();
      // Dead records have done their part (holding off a reconnection) after the wait.
      std::erase_if(s->devices, [&](const auto& e) {
        return !e.second->alive && now - e.second->created >= s->options.reconnect_after_s;
      });
      auto it = std::find_if(s->devices.begin(), s->devices.end(),
                             [&](const auto& e) { return e.first == key; });
      if (it != s->devices.end()) continue;  // alive, or dead too recently
      dev->ann = *ann;
      dev->key = key;
      dev->unit = unit_id(*ann);
      dev->created = now;
      {
        std::lock_guard<std::mutex> lock_state(s->mu);
        auto unit = s->units.find(dev->unit);
        const size_t alive = static_cast<size_t>(
            std::count_if(s->devices.begin(), s->devices.end(),
                          [](const auto& e) { return e.second->alive.load(); }));
        // A unit that was followed before gets back in; a new one only while there is room.
        refused = alive >= MAX_UNITS && (unit == s->units.end() || !unit->second.followed);
        if (refused) {
          // Said below, outside the locks.
        } else if (unit == s->units.end()) {
          // Units that never answered are forgotten first when strangers keep announcing.
          if (s->units.size() >= kMaxUnitRecords)
            std::erase_if(s->units, [](const auto& u) {
              return !u.second.followed && !u.second.syncing && u.second.current.expired();
            });
          // Two units of one model (the usual booth) are told apart by the order they came.
          int same_name = 0;
          for (const auto& u : s->units)
            if (u.second.label == name || u.second.label.starts_with(name + " #")) ++same_name;
          unit = s->units.emplace(dev->unit, Unit{}).first;
          unit->second.label = same_name == 0 ? name : name + " #" + std::to_string(same_name + 1);
        }
        if (!refused) {
          unit->second.current = dev;
          dev->label = unit->second.label;
          dev->numbered = dev->label != name;
        }
      }
      if (!refused) s->devices.emplace_back(key, dev);
    }
    if (refused) {
      say_limited("StageLinQ: " + name + " at " + ann->ip +
                  " is not followed: " + std::to_string(MAX_UNITS) + " units are already");
      continue;
    }
    say_limited("StageLinQ: found " + dev->label + " (" +
                platform::unicode::printable(ann->software) + " " +
                platform::unicode::printable(ann->version) + ") at " + ann->ip);
    const bool started = spawn(s, "stagelinq-" + key, [s, dev] {
      if (s->stop.wait_for(s->options.device_start_delay_s)) return;
      if (!spawn(s, "stagelinq-library-" + dev->key, [s, dev] { library_loop(s, dev); }))
        s->say("StageLinQ: " + dev->label + ": can't start a thread to copy its drives");
      run_device(s, dev);
    });
    if (!started) {
      // Tried again at its next announcement, once the wait has passed.
      dev->alive = false;
      say_limited("StageLinQ: can't start a thread for " + dev->label);
    }
  }
}

std::mutex g_shared_mu;
std::shared_ptr<Client> g_shared;  // guarded by g_shared_mu

}  // namespace

Client::Client(std::optional<fs::path> library_cache, OnLibraries on_libraries, LogFn log,
               Options options)
    : state_(std::make_shared<State>()) {
  component_start();
  state_->options = options;
  state_->cache = std::move(library_cache);
  state_->on_libraries = std::move(on_libraries);
  state_->log = std::move(log);
  const auto s = state_;
  if (!spawn(s, "stagelinq-announce", [s] { announce_loop(s); }) ||
      !spawn(s, "stagelinq-discover", [s] { discover_loop(s); })) {
    s->stop.set();
    throw std::runtime_error("StageLinQ: can't start its threads");
  }
}

Client::~Client() {
  state_->stop.set();
}

std::vector<std::string> Client::connected() {
  std::lock_guard<std::mutex> lock(state_->devices_mu);
  std::vector<std::string> out;
  for (const auto& [key, dev] : state_->devices)
    if (dev->alive) out.push_back(dev->label);
  return out;
}

std::optional<std::pair<std::string, DeckState>> Client::now_playing() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return choose_now_playing(state_->decks, mono(), state_->options.settle_s);
}

Decks Client::decks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->decks;
}

void Client::on_state(const std::string& deck_key, const std::string& name,
                      const nlohmann::json& value) {
  std::lock_guard<std::mutex> lock(state_->mu);
  apply_state(state_->decks[deck_key], name, value, mono());
}

void Client::set_callbacks(OnLibraries on_libraries, LogFn log) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->on_libraries = std::move(on_libraries);
  state_->log = std::move(log);
}

void Client::attach(const std::shared_ptr<int>& token,
                    std::shared_ptr<const platform::StopEvent> stop,
                    const OnLibraries& on_libraries) {
  std::vector<fs::path> held;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->views.emplace_back(token, std::move(stop));
    held = state_->last_libraries;
  }
  // A service that attaches to a client already running still learns of the libraries it
  // copied before.
  if (!held.empty() && on_libraries) {
    std::thread([held, on_libraries] {
      platform::name_this_thread("stagelinq-replay-libraries");
      try {
        on_libraries(held);
      } catch (const std::exception&) {
        // The library thread reports problems with the copies; a replay adds nothing.
      }
    }).detach();
  }
}

bool Client::prune_views() {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& views = state_->views;
  views.erase(std::remove_if(views.begin(), views.end(),
                             [](const auto& v) {
                               return v.first.expired() || (v.second && v.second->is_set());
                             }),
              views.end());
  return !views.empty();
}

void Client::shutdown() {
  std::shared_ptr<Client> was_shared;  // released after the stop, not inside the lock
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    if (g_shared.get() == this) was_shared = std::move(g_shared);
  }
  state_->stop.set();
}

bool Client::stopped() const {
  return state_->stop.is_set();
}

std::shared_ptr<const platform::StopEvent> Client::stop_handle() const {
  return std::shared_ptr<const platform::StopEvent>(state_, &state_->stop);
}

int Client::running_threads() const {
  return state_->running;
}

std::shared_ptr<Client> get_client(std::optional<fs::path> library_cache, OnLibraries on_libraries,
                                   LogFn log, Options options) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  if (g_shared && !g_shared->stopped()) {
    g_shared->set_callbacks(std::move(on_libraries), std::move(log));
    return g_shared;
  }
  g_shared = std::make_shared<Client>(std::move(library_cache), std::move(on_libraries),
                                      std::move(log), options);
  start_housekeeper<Client>(g_shared, options.idle_shutdown_s, "stagelinq-housekeep",
                            [](const std::shared_ptr<Client>& c) { shutdown(c); });
  return g_shared;
}

void shutdown(const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> target = client;
  if (!target) {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    target = g_shared;
  }
  if (target) target->shutdown();
}

bool stop_shared_when_idle(double seconds) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    client = g_shared;
  }
  return stop_when_idle<Client>(client, seconds,
                                [](const std::shared_ptr<Client>& c) { shutdown(c); });
}

NowPlaying::NowPlaying(std::shared_ptr<const platform::StopEvent> stop,
                       std::optional<fs::path> library_cache, OnLibraries on_libraries, LogFn log,
                       Options options)
    : stop_(std::move(stop)),
      client_(get_client(std::move(library_cache), on_libraries, std::move(log), options)),
      token_(std::make_shared<int>(0)) {
  client_->attach(token_, stop_, on_libraries);
}

std::optional<trackmodel::NowPlayingEntry> NowPlaying::poll() {
  const auto pick = client_->now_playing();
  if (!pick) return std::nullopt;
  const auto& [deck_key, deck] = *pick;
  auto identity = std::make_tuple(deck_key, deck.artist, deck.title);
  if (identity == last_reported_) return std::nullopt;
  last_reported_ = std::move(identity);
  trackmodel::NowPlayingEntry e;
  e.artist = deck.artist;
  e.title = deck.title;
  e.duration_s = deck.duration_s();
  e.deck = deck.name.empty() ? deck_key.substr(deck_key.rfind(' ') + 1) : deck.name;
  e.genre = deck.genre;
  e.camelot = deck.key;
  e.bpm = deck.bpm;
  e.display = trackmodel::display_of(e.artist, e.title);
  e.track_id = trackmodel::make_track_id(e.artist, e.title, e.duration_s);
  e.match_key = trackmodel::make_match_key(e.artist, e.title);
  return e;
}

std::vector<std::string> NowPlaying::connected() {
  return client_->connected();
}

}  // namespace tulvex::live::stagelinq
