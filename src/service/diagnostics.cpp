/*
 * Builds the support diagnostics record and runs the process-wide Link listener.
 * Brain::diagnostics copies the Brain's shared fields under its mutex, then adds slower parts
 * (pick statistics, remote and host errors) outside it. collect_diagnostics adds the tail of the
 * desktop log, and write_diagnostics saves that record as a file named after the record's own
 * time. watch_link creates the listener once under g_link_mu and then only waits. link_listener
 * and Brain::link_state read the listener under the same lock and get a shared copy, so they can
 * keep using it after the lock is released.
 */
#include "service/diagnostics.h"

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>

#include "engine/learn_store.h"
#include "live/link_listen.h"
#include "online/hostclient.h"
#include "online/remote.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "service/config.h"
#include "tulvex/version.h"

namespace tulvex::service {

namespace {

// The Link listener of the process: made once, shared by every Brain, never stopped.
std::mutex g_link_mu;
// Stays null until a watch_link round has created and started a listener; after that it is never
// reset.
std::shared_ptr<live::link_listen::Listener> g_link;  // guarded by g_link_mu

// On POSIX, joins uname's sysname, release and machine fields, giving "unknown" when uname fails.
// On Windows, the architecture part is fixed text.
std::string platform_text() {
#if defined(_WIN32)
  return platform::os_name() + " " + platform::os_release() + " (x86_64)";
#else
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " (" + u.machine + ")";
#endif
}

// Chosen at compile time from the predefined compiler macros; adjacent string literals join the
// name and version into a single literal.
std::string compiler_text() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "GCC " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

// Answers null until watch_link has made the listener, so callers must handle null.
std::shared_ptr<live::link_listen::Listener> link_listener() {
  std::lock_guard<std::mutex> lock(g_link_mu);
  return g_link;
}

// Null means no listener yet or no state from it; the /api/tempo route turns that into a null bpm
// and zero peers.
json Brain::link_state() const {
  const auto listener = link_listener();
  if (!listener) return nullptr;
  const auto s = listener->state();
  if (!s) return nullptr;
  return {{"bpm", platform::round_to(s->bpm, 2)}, {"peers", s->peers}};
}

// Every field Brain's other methods may change is copied in one locked block, so the record
// describes a single moment. The pick statistics and the remote and host calls run after the lock
// is released.
json Brain::diagnostics() const {
  std::optional<LocalId> cur;
  std::vector<std::string> log;
  int64_t played = 0, took = 0;
  std::string source;
  trackmodel::TrackPtr t;
  std::optional<json> dates;
  std::shared_ptr<online::Remote> remote;
  std::shared_ptr<online::HostClient> host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    remote = remote_;
    host = host_;
    cur = current_id_;
    log = recent_log_;
    played = tracks_played_;
    took = took_suggestions_;
    source = source_;
    dates = added_dates_;
    if (cur) t = lib_->tracks.find(*cur);
  }
  json pick = nullptr;
  if (store_) {
    try {
      // Converted by dumping to text and parsing again. A failure becomes a note string in the
      // record instead of failing the whole diagnostics request.
      pick = json::parse(engine::to_json(store_->pick_stats()).dump());
    } catch (const std::exception& e) {
      pick = std::string("(couldn't read the pick statistics: ") + e.what() + ")";
    }
  }
  // A missing or disabled client reports false, and its error becomes null rather than being
  // queried.
  const bool remote_on = remote && remote->enabled();
  const bool host_on = host && host->enabled();
  // The errors say what failed; the keys are never part of them.
  const json remote_error = remote_on ? json(remote->last_error()) : json(nullptr);
  const json host_error = host_on ? json(host->last_error()) : json(nullptr);
  // An empty build commit is reported as "source".
  const std::string commit = kCommit;
  return {{"version", program_version()},
          {"commit", commit.empty() ? "source" : commit},
          {"library_kind", library_kind_},
          {"generated_at", platform::local_time(now(), "%Y-%m-%dT%H:%M:%S")},
          {"uptime_seconds", static_cast<int64_t>(std::floor(now() - started_at_))},
          {"played_tonight", played},
          {"took_suggestions", took},
          {"added_dates", dates ? *dates : json(nullptr)},
          {"pick_stats", pick},
          {"compiler", compiler_text()},
          {"platform", platform_text()},
          {"db_path", db_path_ ? json(platform::path_text(*db_path_)) : json(nullptr)},
          {"tracks", lib_->all_tracks().size()},
          {"curated_crates", curated_count_},
          {"full_trust", full_trust_count_},
          {"source", source},
          {"current", t ? track_json(*t) : json(nullptr)},
          {"remote_enabled", remote_on},
          {"remote_last_error", remote_error},
          {"host_enabled", host_on},
          {"host_last_error", host_error},
          {"recent_log", log}};
}

// When the log file is absent, or its existence can't be checked, the Brain's record is returned
// without a desktop_log_tail key.
json collect_diagnostics(const Brain& brain) {
  json out = brain.diagnostics();
  const auto file = platform::data_dir() / "desktop.log";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return out;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    out["desktop_log_tail"] =
        "(couldn't read desktop.log: can't open " + platform::path_text(file) + ")";
    return out;
  }
  std::deque<std::string> tail;
  // Reads the whole file but keeps a rolling window, dropping the oldest line once the count
  // exceeds DESKTOP_LOG_TAIL_LINES, so memory stays bounded however long the log is. A trailing CR
  // is stripped so CRLF files give the same lines.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    tail.push_back(platform::unicode::sanitize(line));
    if (tail.size() > DESKTOP_LOG_TAIL_LINES) tail.pop_front();
  }
  // Only bad() means a real read error; the fail and eof state left when getline reaches the end
  // is the normal way the loop ends.
  if (in.bad()) {
    out["desktop_log_tail"] = "(couldn't read desktop.log: read error)";
    return out;
  }
  out["desktop_log_tail"] = std::vector<std::string>(tail.begin(), tail.end());
  return out;
}

// create_directories and the file write may throw; the /api/diagnostics route turns that into an
// error answer.
std::filesystem::path write_diagnostics(const Brain& brain) {
  const json record = collect_diagnostics(brain);
  const auto dir = platform::data_dir();
  std::filesystem::create_directories(dir);
  // The stamp is the record's own time: "2026-03-14T23:05:09" names "20260314-230509".
  std::string stamp;
  // Digits are kept, 'T' becomes '-', and the dashes and colons are dropped. Two records made
  // within the same second get the same file name.
  for (const char c : record["generated_at"].get<std::string>())
    if (c >= '0' && c <= '9')
      stamp += c;
    else if (c == 'T')
      stamp += '-';
  const auto path = dir / platform::u8path("diagnostics-" + stamp + ".json");
  // Indented by two spaces, with invalid UTF-8 replaced instead of thrown, so a bad byte in a log
  // line can't stop the file from being written.
  platform::write_file_whole(path, record.dump(2, ' ', false, json::error_handler_t::replace));
  return path;
}

// Each round takes g_link_mu and creates the listener only if none exists yet. If creation or
// start throws, the error is noted and the next round, after link_check_s, tries again. The lock
// is held across start(), so link_listener callers wait until it finishes.
void watch_link(const std::shared_ptr<Brain>& brain) {
  while (!brain->stopped()) {
    try {
      std::lock_guard<std::mutex> lock(g_link_mu);
      if (!g_link) {
        // Every interface, and those that come up later: a cabled booth network without a
        // default route is no less a place for a Link session than the venue's wifi.
        auto listener = std::make_shared<live::link_listen::Listener>(
            std::vector<std::string>{}, static_cast<uint16_t>(config::settings().link_port));
        listener->start();
        g_link = std::move(listener);
        brain->note("Ableton Link: listening for a session's tempo");
      }
    } catch (const std::exception& e) {
      brain->note(std::string("Ableton Link: ") + e.what());
    }
    // The loop re-checks stopped() after each wait, so it ends once the Brain stops.
    brain->stop_event().wait_for(config::settings().link_check_s);
  }
}

}  // namespace tulvex::service
