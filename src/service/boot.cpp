/*
 * Chooses which library the service starts with. resolve_db_path settles the Serato database file.
 * detect_available_kinds asks each detector in the kind_sources table and then adds the network
 * kinds. available_kinds_for_status caches that list across status requests, and
 * detect_library_kind picks one kind from the setting, the saved config or the detected list.
 */
#include "service/boot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/text_path.h"
#include "service/config.h"
#include "service/kinds.h"
#include "sources/serato_adapter.h"

namespace tulvex::service::boot {
namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path resolve_db_path(const std::optional<std::string>& path) {
  if (path) {
    std::error_code ec;
    // The error_code overload stops a filesystem error, such as a denied permission, from throwing
    // here; such an error reads as the file being absent.
    if (!fs::exists(platform::u8path(*path), ec))
      throw sources::serato_adapter::NotFoundError("No such file: " + *path);
    return platform::u8path(*path);
  }
  if (auto found = sources::serato_adapter::master_db_path()) return *found;
  throw sources::serato_adapter::NotFoundError(
      "No Serato library found. Pass the path to master.sqlite explicitly if your install is "
      "somewhere unusual.");
}

std::vector<std::string> detect_available_kinds(const std::optional<std::string>& path) {
  if (path) return {"serato"};
  std::vector<std::string> kinds;
  // Kinds whose software is looked for on this computer, in table order.
  for (const KindSource& d : kind_sources()) {
    if (!d.detect) continue;
    try {
      // Each detector gets the path the DJ saved for its kind, if there is one.
      if (d.detect(config::saved_library_path(d.kind))) kinds.push_back(d.kind);
    } catch (const std::exception& e) {
      platform::print_line("  (" + d.kind + " detection failed: " + platform::type_name(e) + ": " +
                           e.what() + ")");
    }
  }
  // These two are added after the detected kinds, whatever the detectors found.
  kinds.push_back("engine");
  kinds.push_back("prolink");
  return kinds;
}

std::vector<std::string> available_kinds_for_status() {
  // Function statics are shared by every caller. The mutex is held through detection, so
  // concurrent status requests inside one cache window share a single detection.
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> made;
  static std::vector<std::string> kinds;
  std::lock_guard<std::mutex> lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!made ||
      std::chrono::duration<double>(now - *made).count() >= config::settings().kinds_cache_s) {
    kinds = detect_available_kinds(std::nullopt);
    made = now;
  }
  return kinds;
}

std::string detect_library_kind(const std::optional<std::string>& path) {
  if (!config::settings().library_kind.empty()) return config::settings().library_kind;
  const nlohmann::json saved = config::load_config().value("library_kind", nlohmann::json());
  if (saved.is_string()) {
    // A saved kind that is not in LIBRARY_KINDS is ignored, and detection decides.
    const auto& kinds = config::LIBRARY_KINDS;
    if (std::find(kinds.begin(), kinds.end(), saved.get<std::string>()) != kinds.end())
      return saved.get<std::string>();
  }
  const auto available = detect_available_kinds(path);
  // With no setting and no valid saved choice, the first detected kind wins, so table order
  // decides.
  return available.empty() ? "serato" : available.front();
}

}  // namespace tulvex::service::boot
