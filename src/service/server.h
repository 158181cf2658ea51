// The running service: starts the HTTP server and the Brain of the chosen library, replaces
// the Brain when the DJ switches or reloads the library, and stops everything in order.
//
// One Service per process (tests make several, each on its own port). start, stop, switch and
// reload may be called from any thread: switches and reloads run one at a time under the
// switch lock, and the Brain slot is swapped in one step, so a request that already took the
// old Brain finishes with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/threads.h"
#include "service/brain.h"

namespace tulvex::service {

class HttpApi;

// Another copy of Tulvex already serves the port.
class AlreadyRunning : public std::runtime_error {
 public:
  AlreadyRunning()
      : std::runtime_error("Tulvex is already running - it's in your menu bar / system tray.") {}
};

// What the program around the service offers the pages: quitting it from the status page and
// switching start at login. The headless service installs none; without a hook "/api/quit"
// refuses and the login item is reported unsupported.
struct ShellHooks {
  // Quits the program; run on a thread of its own ("quit") after the answer is sent.
  std::function<void()> quit;
  // Start at login: whether this system has it, whether it is on, and switching it (throws
  // the reason a switch failed).
  std::function<bool()> login_item_supported;
  std::function<bool()> login_item_enabled;
  std::function<void(bool on)> set_login_item;
};

class Service {
 public:
  Service();
  ~Service();  // stops every Brain's threads and waits for them
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Refuses a second copy, loads the library (the given path is a Serato database), starts
  // the HTTP server on PORT and answers the Brain, or null when no library loaded (the boot
  // error says why). Throws AlreadyRunning, or the error of binding the port.
  std::shared_ptr<Brain> start(const std::optional<std::string>& library_path,
                               const std::optional<std::string>& kind = std::nullopt);
  // Ends the night: sets the Brain's stop event (its threads end at their next wait), takes
  // the request page offline, sends the last play, the verdicts not yet sent and the recap to
  // the host, shuts the HTTP server down and closes the cached Serato connections. Called when
  // the process is about to end. The relay and the host get GOODBYE_S between them: what the
  // host has not taken by then waits in the outbox, so that a venue network that swallows
  // traffic can't hold the quit.
  void stop();
  static constexpr double GOODBYE_S = 3.0;
  // Builds and wires a Brain for the kind and path; only when that worked does it replace the
  // current one, which is then stopped. Throws what the build throws (the old Brain stays).
  std::shared_ptr<Brain> switch_library(const std::string& kind,
                                        const std::optional<std::string>& path);
  // Reads the library again, keeping the night: played tracks, the current track, counters,
  // decks and requests. Throws "no library loaded yet" without a Brain.
  std::shared_ptr<Brain> reload_library();

  std::shared_ptr<Brain> brain() const;
  // Installed by the desktop program before start; read by every request.
  void set_shell_hooks(ShellHooks hooks);
  ShellHooks shell_hooks() const;
  struct BootState {
    std::optional<std::string> error;        // why the last boot or switch left no library
    std::optional<std::string> failed_kind;  // the kind that failed to load, if one did
  };
  BootState boot_state() const;
  // The port the HTTP server listens on (0 before start).
  int port() const { return port_; }
  // Sets every Brain's stop event and waits up to `seconds` for their threads, then for the
  // threads of the process's network clients once no Brain uses them; answers whether all
  // ended.
  bool shutdown_threads(double seconds);

 private:
  // Builds a rekordbox Brain on a thread of its own, waiting at most REKORDBOX_LOAD_TIMEOUT_S.
  std::shared_ptr<Brain> build_rekordbox_brain(const std::optional<fs::path>& db_path);
  std::shared_ptr<Brain> build_and_wire_brain(const std::string& kind,
                                              std::optional<std::string> path);
  void refuse_if_already_running() const;
  // The DJ's own request relay: the catalogue uploaded, leftovers cleared, requests opened.
  void connect_own_relay(Brain& brain);
  // At stop: the request page taken offline, the last play and the night's recap sent, all
  // within `deadline`.
  void say_goodbye(Brain& brain, std::chrono::steady_clock::time_point deadline);
  // switch_library's work; requires switch_mu_. With `keep_night`, the new Brain takes the
  // old one's night before it goes live.
  std::shared_ptr<Brain> switch_locked(const std::string& kind,
                                       const std::optional<std::string>& path, bool keep_night);

  std::mutex switch_mu_;  // one switch at a time; taken before any Brain lock
  mutable std::mutex slot_mu_;
  std::shared_ptr<Brain> brain_;             // guarded by slot_mu_
  BootState boot_;                           // guarded by slot_mu_
  ShellHooks hooks_;                         // guarded by slot_mu_
  std::vector<std::weak_ptr<Brain>> built_;  // guarded by slot_mu_
  std::unique_ptr<HttpApi> http_;
  int port_ = 0;
  platform::ThreadGroup threads_;  // every Brain's threads
};

}  // namespace tulvex::service
