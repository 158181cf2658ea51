/*
 * Builds the process settings once from TULVEX_ environment variables over built-in defaults and
 * keeps two JSON files, the configuration record and the active plan. settings() creates the
 * Settings on first call; every file function reads its file from disk again rather than caching
 * it. save_config, update_config and set_crate_choices hold one process-wide mutex across their
 * load, change and save, and every save goes through write_whole, which writes a ".tmp" sibling
 * and puts it in the target's place. machine_id pins the host name into the record on first use
 * and remembers, per file path, a name it could not save.
 */
#include "service/config.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/text_path.h"

namespace tulvex::service::config {
namespace {

// A function-local static, so the mutex exists before any writer uses it, whatever the order of
// static initialisation.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

// A variable that is set, even to nothing, as UTF-8.
std::optional<std::string> env(const char* name) {
  // Tells unset apart from set-but-empty: getenv null answers absent, while a set variable with no
  // env_text result reads as the empty string.
  if (std::getenv(name) == nullptr) return std::nullopt;
  return platform::env_text(name).value_or(std::string());
}

void read_number(const char* name, double& into) {
  const auto v = env(name);
  if (!v) return;
  // An unset variable leaves the default; text that does not parse keeps the default and prints
  // one line.
  if (auto n = platform::parse_number(*v)) {
    into = *n;
  } else {
    platform::print_line(std::string("  (ignoring ") + name + ": not a number)");
  }
}

void read_text(const char* name, std::string& into) {
  // A set-but-empty variable overrides the default with "", so TULVEX_HOST_URL= switches every
  // host feature off.
  if (auto v = env(name)) into = *v;
}

// Whole file or nothing: a missing or unreadable file reads as absent.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written beside the target as "<stem>.tmp" ("config.tmp"), then renamed over it.
bool write_whole(const fs::path& path, const std::string& text, const char* what,
                 std::string* error = nullptr) {
  try {
    // Creates missing parent folders first. replace_extension turns "config.json" into
    // "config.tmp" beside it. Any std::exception is printed, copied into error when given, and
    // answered as false.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    fs::path tmp = path;
    tmp.replace_extension(".tmp");
    platform::write_file_whole(path, text, tmp);
    return true;
  } catch (const std::exception& e) {
    platform::print_line(std::string("  (couldn't save ") + what + ": " + e.what() + ")");
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace

// sync_retry_s starts with five pauses and the loop adds twenty of 900 s, giving 25 entries: 30,
// 60, 120, 300, 600, then 900 twenty times.
Settings::Settings()
    : sync_retry_s({30, 60, 120, 300, 600}),
      config_path(platform::data_dir() / "config.json"),
      active_plan_path(platform::data_dir() / "active_plan.json") {
  for (int i = 0; i < 20; ++i)
    sync_retry_s.push_back(900);
}

namespace {

// A port number from the environment; anything else is ignored with a printed line.
void read_port(const char* name, int& value) {
  // Starts from the current value, so an unset or unparsable variable keeps a valid default and
  // prints nothing further. Only whole numbers from 1 to 65535 are taken: 8080 passes, while 0 and
  // 8080.5 are ignored.
  double port = value;
  read_number(name, port);
  if (port >= 1 && port <= 65535 && port == static_cast<int>(port))
    value = static_cast<int>(port);
  else
    platform::print_line(std::string("  (ignoring ") + name + ": not a port number)");
}

}  // namespace

Settings Settings::from_environment() {
  Settings s;
  read_port("TULVEX_PORT", s.port);
  read_text("TULVEX_LIBRARY_KIND", s.library_kind);
  read_number("TULVEX_POLL_SECONDS", s.poll_seconds);
  read_number("TULVEX_WATCHER_RETRY_S", s.watcher_retry_s);
  read_number("TULVEX_SERATO_SETTLE_S", s.serato_settle_s);
  read_number("TULVEX_DEMO_TRACK_SECONDS", s.demo_track_seconds);
  read_text("TULVEX_REMOTE_URL", s.remote_url);
  read_text("TULVEX_REMOTE_SECRET", s.remote_secret);
  read_number("TULVEX_REMOTE_POLL_SECONDS", s.remote_poll_seconds);
  read_text("TULVEX_HOST_URL", s.host_url);
  read_text("TULVEX_HOST_SECRET", s.host_secret);
  read_text("TULVEX_HOST_MACHINE_ID", s.host_machine_id);
  read_text("TULVEX_MANIFEST_URL", s.manifest_url);
  read_text("TULVEX_DOWNLOAD_PAGE_URL", s.download_page_url);
  read_number("TULVEX_LOCAL_OPEN_HOLD_S", s.local_open_hold_s);
  // Every piece up to and after the last comma must parse as a number from 0 to under 1e7, and one
  // bad piece discards the whole list. A trailing comma adds an empty final piece that must parse
  // too, and more than 1000 pauses are refused.
  if (auto v = env("TULVEX_SYNC_RETRY_S")) {
    // Comma-separated pauses in seconds ("30,60,120").
    std::vector<double> pauses;
    bool ok = true;
    size_t start = 0;
    while (ok && start <= v->size()) {
      // With no further comma, find gives npos and min clamps it to the end. start then becomes
      // size + 1, which ends the loop.
      const size_t comma = std::min(v->find(',', start), v->size());
      const auto n = platform::parse_number(std::string_view(*v).substr(start, comma - start));
      ok = n && *n >= 0 && *n < 1e7;
      if (ok) pauses.push_back(*n);
      start = comma + 1;
    }
    if (ok && !pauses.empty() && pauses.size() <= 1000)
      s.sync_retry_s = std::move(pauses);
    else
      platform::print_line("  (ignoring TULVEX_SYNC_RETRY_S: not a list of pauses in seconds)");
  }
  read_number("TULVEX_LINK_CHECK_S", s.link_check_s);
  read_port("TULVEX_LINK_PORT", s.link_port);
  read_number("TULVEX_KINDS_CACHE_S", s.kinds_cache_s);
  read_number("TULVEX_REKORDBOX_LOAD_TIMEOUT_S", s.rekordbox_load_timeout_s);
  read_number("TULVEX_HTTP_REQUEST_DEADLINE_S", s.http_request_deadline_s);
  read_text("TULVEX_QUIT_LABEL", s.quit_label);
  read_text("TULVEX_DEVICE", s.device);
  if (auto v = env("TULVEX_CONFIG_PATH")) s.config_path = platform::u8path(*v);
  if (auto v = env("TULVEX_ACTIVE_PLAN_PATH")) s.active_plan_path = platform::u8path(*v);
  if (auto v = env("TULVEX_UI_DIR")) s.ui_dir = platform::u8path(*v);
  std::string host = s.host_url;
  while (!host.empty() && host.back() == '/')
    host.pop_back();
  if (s.manifest_url.empty() && !host.empty()) s.manifest_url = host + "/updates/manifest.json";
  if (s.download_page_url.empty() && !host.empty()) s.download_page_url = host + "/download.php";
  return s;
}

Settings& settings() {
  // Built once under C++'s thread-safe static initialisation; every call returns the same mutable
  // object.
  static Settings s = Settings::from_environment();
  return s;
}

nlohmann::json load_config() {
  const auto text = read_file(settings().config_path);
  if (!text) return nlohmann::json::object();
  // Parsing with exceptions off gives a discarded value on bad text, which is not an object; an
  // array or other non-object also reads as an empty record.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

bool save_config(const nlohmann::json& config) {
  std::lock_guard<std::mutex> lock(write_mutex());
  return write_whole(settings().config_path, config.dump(2) + "\n", "config");
}

bool update_config(const std::string& key, const nlohmann::json& value, std::string* error) {
  std::lock_guard<std::mutex> lock(write_mutex());
  // Load, change and save all run under the write lock, so two updates of different keys cannot
  // drop each other's change.
  nlohmann::json config = load_config();
  config[key] = value;
  return write_whole(settings().config_path, config.dump(2) + "\n", "config", error);
}

std::string machine_id() {
  if (!settings().host_machine_id.empty()) return settings().host_machine_id;
  const nlohmann::json config = load_config();
  if (auto it = config.find("machine_id"); it != config.end()) {
    // A non-text stored id is used as its JSON text, so 42 gives "42"; a null is skipped even
    // though it prints as "null".
    const std::string id = it->is_string() ? it->get<std::string>() : it->dump();
    if (!id.empty() && !it->is_null()) return id;
  }
  // A configuration that can't be written is tried (and reported) once per file, not on
  // every status poll.
  static std::mutex unsaved_mu;
  static std::map<fs::path, std::string> unsaved;  // guarded by unsaved_mu
  // unsaved_mu is held across the pinning, so concurrent first calls pin once. After a failed save
  // the same name is returned for that path without retrying or printing again.
  std::lock_guard<std::mutex> lock(unsaved_mu);
  if (const auto it = unsaved.find(settings().config_path); it != unsaved.end()) return it->second;
  const std::string name = platform::host_name();
  if (update_config("machine_id", name))
    platform::print_line("  pinned this machine's id as '" + name +
                         "' (renaming the computer will no longer change it)");
  else
    unsaved[settings().config_path] = name;
  return name;
}

std::optional<std::string> saved_library_path(const std::string& kind) {
  const nlohmann::json config = load_config();
  auto paths = config.find("library_paths");
  if (paths == config.end() || !paths->is_object()) return std::nullopt;
  auto entry = paths->find(kind);
  if (entry == paths->end() || entry->is_null()) return std::nullopt;
  // Same reading as machine_id: a non-text value is used as its JSON text, and null or empty reads
  // as absent.
  const std::string path = entry->is_string() ? entry->get<std::string>() : entry->dump();
  if (path.empty()) return std::nullopt;
  return path;
}

std::map<std::string, bool> crate_choices(const std::string& kind) {
  std::map<std::string, bool> out;
  const nlohmann::json config = load_config();
  auto trust = config.find("crate_trust");
  if (trust == config.end() || !trust->is_object()) return out;
  auto entry = trust->find(kind);
  if (entry == trust->end() || !entry->is_object()) return out;
  for (const auto& [name, value] : entry->items())
    if (value.is_boolean()) out[name] = value.get<bool>();
  return out;
}

std::map<std::string, bool> set_crate_choices(const std::string& kind,
                                              const nlohmann::json& changes, bool reset) {
  {
    std::lock_guard<std::mutex> lock(write_mutex());
    nlohmann::json config = load_config();
    nlohmann::json trust = config.value("crate_trust", nlohmann::json::object());
    if (!trust.is_object()) trust = nlohmann::json::object();
    nlohmann::json mine =
        reset ? nlohmann::json::object() : trust.value(kind, nlohmann::json::object());
    if (!mine.is_object()) mine = nlohmann::json::object();
    if (changes.is_object()) {
      for (const auto& [name, value] : changes.items()) {
        if (value.is_null()) {
          mine.erase(name);
        } else {
          // Anything else stores as a boolean, the way a truth test reads it.
          const bool on = value.is_boolean()  ? value.get<bool>()
                          : value.is_number() ? value.get<double>() != 0
                          : value.is_string() ? !value.get<std::string>().empty()
                                              : !value.empty();
          mine[name] = on;
        }
      }
    }
    trust[kind] = mine;
    config["crate_trust"] = trust;
    write_whole(settings().config_path, config.dump(2) + "\n", "config");
  }
  // The answer is read back from the file after the lock is released; if the save failed, it shows
  // the choices the file still holds.
  return crate_choices(kind);
}

std::optional<nlohmann::json> load_active_plan() {
  const auto text = read_file(settings().active_plan_path);
  if (!text) return std::nullopt;
  auto plan = nlohmann::json::parse(*text, nullptr, false);
  // A parse failure, a non-object, or a missing or non-list "tracks" all read as no plan.
  if (!plan.is_object() || !plan.contains("tracks") || !plan["tracks"].is_array())
    return std::nullopt;
  return plan;
}

bool save_active_plan(const std::optional<nlohmann::json>& plan) {
  const fs::path& path = settings().active_plan_path;
  if (!plan) {
    std::error_code ec;
    // remove with an error code answers false and sets no error when the file does not exist, so
    // clearing an absent plan succeeds.
    fs::remove(path, ec);  // a missing file is fine
    if (ec) {
      platform::print_line("  (couldn't save the plan: " + ec.message() + ")");
      return false;
    }
    return true;
  }
  // The plan is written compact, without the indentation the configuration record gets.
  return write_whole(path, plan->dump(), "the plan");
}

}  // namespace tulvex::service::config
