/*
 * Checks a release manifest for a newer version. fetch_manifest GETs the manifest, which call_json
 * yields as a JSON object or absent, and newer_entry keeps this platform's entry only when the
 * manifest's version, compared by parse_version, exceeds the running one. check_for_update and
 * check_update_status both wrap newer_entry so that a malformed manifest counts as no update.
 * watch_for_updates repeats check_update_status, waiting between checks on the optional StopEvent.
 */
#include "online/updater.h"

#include "online/online_common.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <thread>

namespace tulvex::online::updater {

namespace {

// The manifest, or absent when it can't be fetched or read.
std::optional<ojson> fetch_manifest(const Options& options) {
  platform::http_client::Request request;
  request.method = "GET";
  request.url = options.manifest_url;
  request.timeout_s = options.timeout_s;
  // The User-Agent carries the running version.
  request.headers.emplace_back("User-Agent", "tulvex/" + options.version);
  Answer answer = call_json(request);
  return std::move(answer.value);
}

// A string reads as it is and null as empty; anything else is dumped with invalid UTF-8 replaced,
// so that bad bytes cannot make dump throw.
std::string text_of(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  // A version written as a number (0.4) reads as its text.
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::optional<Release> newer_entry(const ojson& manifest, const Options& options) {
  const auto version = manifest.find("version");
  if (version == manifest.end()) return std::nullopt;
  Release release;
  release.version = text_of(*version);
  if (release.version.empty()) return std::nullopt;
  // Vectors compare element by element: "1.10" -> (1, 10) beats "1.9" -> (1, 9), and "1.2.0"
  // counts as newer than "1.2". An equal version is not newer.
  if (!(parse_version(release.version) > parse_version(options.version))) return std::nullopt;
  const auto entry = manifest.find(platform_key());
  if (entry == manifest.end() || !entry->is_object()) return std::nullopt;
  const auto url = entry->find("url");
  // A non-string url reads as its JSON text; only null and empty text refuse the entry.
  if (url == entry->end() || url->is_null()) return std::nullopt;
  release.url = text_of(*url);
  if (release.url.empty()) return std::nullopt;
  if (const auto sha = entry->find("sha256"); sha != entry->end()) release.sha256 = text_of(*sha);
  if (const auto notes = manifest.find("notes"); notes != manifest.end())
    release.notes = text_of(*notes);
  return release;
}

bool wait(const platform::StopEvent* stop, double seconds) {
  // A true answer ends the watch; without a stop event the wait is a plain sleep that never ends
  // the watch.
  if (stop) return stop->wait_for(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return false;
}

}  // namespace

std::vector<long long> parse_version(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  std::vector<long long> parts;
  long long n = 0;
  // Running to i == size closes the last part at the end of the text; a character other than a
  // digit or '.' is skipped, so "v2" reads 2, and empty text gives (0).
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      parts.push_back(n);
      n = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      // Digits stop accumulating once n reaches 1e11, so n stays below 1e12 and never overflows.
      if (n < 100000000000LL) n = n * 10 + (text[i] - '0');  // absurdly long parts saturate
    }
  }
  return parts;
}

std::string platform_key() {
#if defined(__APPLE__)
  return "mac";
#else
  // Every non-Apple build takes the "win" entry.
  return "win";
#endif
}

std::optional<Release> check_for_update(const Options& options) {
  const auto manifest = fetch_manifest(options);
  if (!manifest) return std::nullopt;
  // An exception while reading the manifest means no update.
  try {
    return newer_entry(*manifest, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status check_update_status(const Options& options) {
  const auto manifest = fetch_manifest(options);
  // Only a failed fetch is "error"; an unreadable manifest reads as "current".
  if (!manifest) return {"error", std::nullopt};
  std::optional<Release> release;
  try {
    release = newer_entry(*manifest, options);
  } catch (const std::exception&) {
    release.reset();  // a manifest that can't be read this far offers nothing newer
  }
  if (!release) return {"current", std::nullopt};
  return {"available", release->version};
}

void watch_for_updates(const Options& options,
                       const std::function<void(const std::string&)>& on_available,
                       const platform::StopEvent* stop) {
  if (wait(stop, options.first_delay_s)) return;
  // The last version announced, empty before any. An available version different from it is
  // announced again, even one lower than the last announced.
  std::string announced;
  for (;;) {
    const Status status = check_update_status(options);
    if (status.status == "available" && status.version && *status.version != announced) {
      announced = *status.version;
      try {
        if (on_available) on_available(announced);
      } catch (...) {
        // the callback's own failure does not stop the watch
      }
    }
    if (wait(stop, options.interval_s)) return;
  }
}

}  // namespace tulvex::online::updater
