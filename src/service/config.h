// The service's settings and its configuration file.
//
// Settings are process-wide values with defaults, each overridable by an environment variable
// TULVEX_<NAME> (TULVEX_PORT=7788); they are fixed before the service starts and only read
// afterwards. The configuration file "config.json" in the data folder keeps the DJ's choices
// (library kind and paths, machine id, controls, crate trust); it is always replaced whole.
// The file functions may be called from any thread; writers are serialised inside this
// process so that two writers of different keys never lose each other's change.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::service::config {

namespace fs = std::filesystem;

// The library kinds, in this order (also the order in which they are detected).
inline const std::vector<std::string> LIBRARY_KINDS = {"serato", "djay",   "rekordbox", "virtualdj",
                                                       "mixxx",  "engine", "prolink"};

struct Settings {
  int port = 7777;
  std::string library_kind;  // when set, the kind used at boot before any saved choice
  double poll_seconds = 2.0;
  double watcher_retry_s = 30.0;
  double serato_settle_s = 45.0;
  double demo_track_seconds = 20.0;  // demo mode: the simulated DJ's pace, one track per so many
  std::string remote_url;
  std::string remote_secret;  // a key: never printed
  double remote_poll_seconds = 8.0;
  std::string host_url = "https://host.tulvex.app";  // empty turns every host feature off
  std::string host_secret;                           // the DJ's account key: never printed
  std::string host_machine_id;
  // The release manifest and the download page; by default on the host service.
  std::string manifest_url;
  std::string download_page_url;
  double local_open_hold_s = 20.0;
  std::vector<double> sync_retry_s;  // pauses between library-sync attempts
  double link_check_s = 5.0;
  int link_port = 20808;  // where Ableton Link sessions announce themselves
  double kinds_cache_s = 10;
  double rekordbox_load_timeout_s = 30.0;
  // The local web server: a connection must deliver a whole request within this many seconds
  // of opening or of its last answer (slow senders and idle keep-alive connections close).
  double http_request_deadline_s = 15.0;
  std::string quit_label;
  std::string device = "computer";
  fs::path config_path;       // default: "config.json" in the data folder
  fs::path active_plan_path;  // default: "active_plan.json" in the data folder
  // The folder of the page files; empty: "ui" beside the program (or in ../share/tulvex).
  fs::path ui_dir;

  Settings();
  // The defaults with every TULVEX_<NAME> variable of the environment applied. A value that
  // does not read as the setting's type is ignored with a printed line naming the variable.
  static Settings from_environment();
};

// The process-wide settings (from the environment at first use).
Settings& settings();

// The configuration record: an empty object when the file is missing, unreadable or not a
// JSON object.
nlohmann::json load_config();
// Replaces the file whole (written beside it as "config.tmp", then renamed over it). A failure
// prints "  (couldn't save config: ...)" and answers false.
bool save_config(const nlohmann::json& config);
// Loads the record, sets one key and saves it whole. A failure answers false and, when
// `error` is given, puts the reason there.
bool update_config(const std::string& key, const nlohmann::json& value,
                   std::string* error = nullptr);

// The id this machine goes by with the host service: the setting, else the pinned one, else
// the host name, pinned now so that renaming the computer does not change it.
std::string machine_id();

// The saved path of a library kind, when there is a non-empty one.
std::optional<std::string> saved_library_path(const std::string& kind);

// The DJ's crate trust choices of a kind (only text names with boolean values).
std::map<std::string, bool> crate_choices(const std::string& kind);
// Applies changes (a JSON object of crate name to true, false or null; null removes the
// choice), after dropping all of the kind's choices when `reset`; saves and answers the
// kind's new choices.
std::map<std::string, bool> set_crate_choices(const std::string& kind,
                                              const nlohmann::json& changes, bool reset);

// The active plan: an object whose "tracks" is a list, else absent.
std::optional<nlohmann::json> load_active_plan();
// Saves the plan whole, or deletes the file for absent. A failure prints
// "  (couldn't save the plan: ...)".
bool save_active_plan(const std::optional<nlohmann::json>& plan);

}  // namespace tulvex::service::config
