// Asks the host service whether a newer release of the program is published.
//
// The release manifest is a JSON object: "version" (dotted text), "notes", and one object per
// platform ("mac", "win") with the download "url" and an optional "sha256". Nothing here
// downloads or installs anything: the desktop shell opens the download page in a browser.
// Every function may be called from any thread; failures never escape.
#pragma once

#include "platform/threads.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::online::updater {

inline constexpr double CHECK_INTERVAL_S = 21600;
inline constexpr double FIRST_CHECK_DELAY_S = 15;
inline constexpr double TIMEOUT_S = 20;

// A newer release.
struct Release {
  std::string version;
  std::string url;
  std::string sha256;  // passed on, not verified here; empty when the manifest has none
  std::string notes;
};

struct Status {
  std::string status;                  // "error", "current" or "available"
  std::optional<std::string> version;  // the newer version, only when available
};

struct Options {
  std::string manifest_url;  // where the release manifest is read
  std::string version;       // the running release, dotted text
  double timeout_s = TIMEOUT_S;
  double first_delay_s = FIRST_CHECK_DELAY_S;
  double interval_s = CHECK_INTERVAL_S;
};

// The integers of dotted version text: each part keeps only its digits (0 without any).
// "1.2.3" -> (1, 2, 3); "v2.0-beta" -> (2, 0); "1..4" -> (1, 0, 4). Vectors compare element
// by element, a prefix being the smaller.
std::vector<long long> parse_version(std::string_view text);

// "mac" on macOS, "win" everywhere else.
std::string platform_key();

// The newer release the manifest offers for this platform, or absent.
std::optional<Release> check_for_update(const Options& options);

// {"error"} when the manifest can't be fetched or read, {"current"} without a newer release,
// {"available", version} with one.
Status check_update_status(const Options& options);

// Checks after the first delay and then every interval until `stop` is set (forever when it
// is null), calling `on_available` once for each newer version found (a version is announced
// once per run; a still newer one again). Exceptions of the callback are ignored.
void watch_for_updates(const Options& options,
                       const std::function<void(const std::string&)>& on_available,
                       const platform::StopEvent* stop);

}  // namespace tulvex::online::updater
