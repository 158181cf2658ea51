#include "service/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "live/prolink_client.h"
#include "live/stagelinq_client.h"

#include "online/hostclient.h"
#include "online/remote.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "platform/threads.h"
#include "platform/unicode.h"
#include "service/boot.h"
#include "service/config.h"
#include "service/diagnostics.h"
#include "service/http_api.h"
#include "service/plans.h"
#include "service/watchers.h"
#include "sources/history_bridge.h"
#include "sources/serato_adapter.h"

namespace tulvex::service {

using platform::print_line;
using sources::serato_adapter::NotFoundError;

Service::Service() {
  process_records();
}

Service::~Service() {
  if (http_) http_->shutdown();
  shutdown_threads(60);
}

std::shared_ptr<Brain> Service::brain() const {
  std::lock_guard<std::mutex> lock(slot_mu_);
  return brain_;
}

void Service::set_shell_hooks(ShellHooks hooks) {
  std::lock_guard<std::mutex> lock(slot_mu_);
  hooks_ = std::move(hooks);
}

ShellHooks Service::shell_hooks() const {
  std::lock_guard<std::mutex> lock(slot_mu_);
  return hooks_;
}

Service::BootState Service::boot_state() const {
  std::lock_guard<std::mutex> lock(slot_mu_);
  return boot_;
}

void Service::refuse_if_already_running() const {
  if (platform::tcp_connects("127.0.0.1", config::settings().port, 0.5)) throw AlreadyRunning();
}

std::shared_ptr<Brain> Service::build_and_wire_brain(const std::string& kind,
                                                     std::optional<std::string> path) {
  if (!path) path = config::saved_library_path(kind);
  std::optional<fs::path> db_path;
  if (kind == "serato" || kind_source(kind).kind != kind)
    db_path = boot::resolve_db_path(path);
  else if (path)
    db_path = platform::u8path(*path);
  auto brain = kind == "rekordbox" ? build_rekordbox_brain(db_path) : Brain::create(db_path, kind);
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    built_.push_back(brain);
  }

  brain->set_service_hooks(
      [this](const std::string& k, const std::optional<std::string>& p) {
        return switch_library(k, p);
      },
      [this](const std::string& name, std::function<void()> body) {
        threads_.start(name, std::move(body));
      });
  const auto& s = config::settings();
  const bool own_relay = !s.remote_url.empty() && !s.remote_secret.empty();
  if (own_relay) connect_own_relay(*brain);
  if (own_relay || !s.host_url.empty())
    threads_.start("tulvex-remote", [brain] { watch_remote(brain); });
  threads_.start("tulvex-file-dates", [brain] { brain->fill_added_dates(); });
  if (!s.host_url.empty()) {
    const std::string machine = config::machine_id();  // pinned now, before anything reports it
    if (!s.host_secret.empty()) {
      print_line("");
      print_line("connecting to host " + s.host_url + " as '" + machine + "' ...");
      brain->connect_host(true);
    }
  }
  threads_.start("link", [brain] { watch_link(brain); });
  const std::string watched = kind_source(kind).kind;  // the Serato row for an unknown kind
  threads_.start("tulvex-watcher", [brain, watched] { watchers::watch(brain, watched); });
  return brain;
}

void Service::connect_own_relay(Brain& brain) {
  const auto& s = config::settings();
  auto remote = std::make_shared<online::Remote>(s.remote_url, s.remote_secret);
  brain.set_remote(remote);
  const auto tracks = brain.library().all_tracks();
  print_line("");
  print_line("syncing " + platform::with_thousands(static_cast<int64_t>(tracks.size())) +
             " tracks to " + s.remote_url + " ...");
  const int64_t total = remote->sync_catalogue(tracks, [](size_t done, size_t all) {
    std::printf("  %s/%s\r", platform::with_thousands(static_cast<int64_t>(done)).c_str(),
                platform::with_thousands(static_cast<int64_t>(all)).c_str());
    std::fflush(stdout);
  });
  if (total > 0) {
    print_line("  catalogue live: " + platform::with_thousands(total) + " tracks" +
               std::string(20, ' '));
    const int64_t cleared = remote->clear_requests();
    if (cleared > 0)
      print_line("  cleared " + std::to_string(cleared) + " leftover request" +
                 (cleared == 1 ? "" : "s") + " from last time");
    {
      // Cleared once per run: a second clearing by the relay watcher would throw away the
      // requests listeners sent since.
      auto& records = process_records();
      std::lock_guard<std::mutex> lock(records.mu);
      records.requests_cleared = true;
    }
    remote->reset_last_id();
    brain.clear_requests_list();
    remote->set_open(true);
  } else {
    const std::string error = remote->last_error();
    print_line("  sync failed: " + error);
    brain.note("sync failed: " + error);
  }
}

std::shared_ptr<Brain> Service::build_rekordbox_brain(const std::optional<fs::path>& db_path) {
  // rekordbox holds its database while it analyses tracks; the build waits a while, then the
  // service goes on without it (the load finishes on its own thread and is dropped).
  const double timeout = config::settings().rekordbox_load_timeout_s;
  auto result = std::make_shared<std::promise<std::shared_ptr<Brain>>>();
  auto done = result->get_future();
  threads_.start("tulvex-rekordbox-load", [result, db_path] {
    try {
      result->set_value(Brain::create(db_path, "rekordbox"));
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  });
  if (done.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready)
    throw std::runtime_error("Rekordbox didn't respond within " +
                             platform::format_fixed(timeout, 0) +
                             "s -- it's probably still busy (analyzing your library, for "
                             "example). Let it finish, then try again.");
  return done.get();
}

std::shared_ptr<Brain> Service::start(const std::optional<std::string>& library_path,
                                      const std::optional<std::string>& forced_kind) {
  refuse_if_already_running();
  // The page files are read first: without them there is nothing to serve.
  auto http = std::make_unique<HttpApi>(*this);
  const std::string kind = forced_kind ? *forced_kind : boot::detect_library_kind(library_path);
  std::shared_ptr<Brain> brain;
  BootState boot;
  try {
    brain = build_and_wire_brain(kind, library_path);
  } catch (const NotFoundError& e) {
    print_line(std::string("  no library found at boot (") + e.what() + ")");
    print_line("  starting anyway -- open the status page and browse for your library's location");
    boot.error = e.what();
  } catch (const std::exception& e) {
    print_line(platform::type_name(e) + ": " + e.what());
    print_line("  " + kind +
               " didn't load at boot - starting anyway so the status page can switch platform");
    boot.error = platform::type_name(e) + ": " + e.what();
    boot.failed_kind = kind;
  }
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    brain_ = brain;
    boot_ = boot;
  }
  port_ = http->bind("0.0.0.0", config::settings().port);
  http->start();
  http_ = std::move(http);
  return brain;
}

void Service::stop() {
  if (const auto b = brain()) {
    // The relay watcher ends first: a push after the page went offline would show the set
    // as running again.
    b->stop_event().set();
    say_goodbye(*b, std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(GOODBYE_S)));
  }
  if (http_) http_->shutdown();
  sources::history_bridge::close_all();
}

namespace {

// A failure's reason from the relay or the host, on one line of the log.
std::string failure_text(const std::string& error) {
  return error.empty() ? std::string("no response")
                       : platform::unicode::printable(platform::cp_truncate(error, 300));
}

}  // namespace

void Service::say_goodbye(Brain& brain, std::chrono::steady_clock::time_point deadline) {
  const auto seconds_left = [deadline] {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  };
  // The relay and the host are told at the same time, each within what is left of the
  // deadline: a network that swallows everything costs the deadline once.
  std::string relay_lines;
  std::thread relay;
  if (const auto remote = brain.remote(); remote && remote->enabled()) {
    relay = std::thread([remote, seconds_left, &relay_lines] {
      platform::name_this_thread("tulvex-goodbye");
      try {
        if (remote->go_offline(std::max(0.05, seconds_left()))) {
          relay_lines = "closing requests ... done";
        } else {
          relay_lines = "closing requests ... FAILED: " + failure_text(remote->last_error()) +
                        "\n  (the request page may still show a set running)";
        }
      } catch (const std::exception& e) {
        relay_lines = std::string("closing requests ... FAILED: ") + e.what();
      }
    });
  }
  std::string host_line;
  if (const auto host = brain.host(); host && host->enabled()) {
    // What doesn't reach the host in time waits in the outbox for the next start.
    host->finish_by(deadline);
    try {
      host->flush_deck_event();
    } catch (const std::exception&) {
      // the open deck event is not worth a failed shutdown
    }
    try {
      if (host->flush_pending_play()) host_line += "sent the last track ... ";
    } catch (const std::exception& e) {
      host_line += std::string("(couldn't send the last track: ") + e.what() + ") ";
    }
    try {
      host->flush_ratings();
    } catch (const std::exception&) {
      // the verdicts wait in the outbox
    }
    host_line += "sending session recap ... ";
    try {
      const auto answer = host->session_end();
      if (!answer)
        host_line += "FAILED: " + failure_text(host->last_error()) +
                     (host->unreachable() ? " - it waits in the outbox for the next start" : "");
      else if (answer->value("sent", nlohmann::ordered_json(false)) == true)
        host_line += "sent";
      else
        host_line += "nothing to send";
    } catch (const std::exception& e) {
      host_line += std::string("FAILED: ") + e.what();
    }
  }
  if (relay.joinable()) relay.join();
  if (!relay_lines.empty()) print_line(relay_lines);
  if (!host_line.empty()) print_line(host_line);
}

std::shared_ptr<Brain> Service::switch_library(const std::string& kind,
                                               const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> switching(switch_mu_);
  return switch_locked(kind, path, false);
}

std::shared_ptr<Brain> Service::switch_locked(const std::string& kind,
                                              const std::optional<std::string>& path,
                                              bool keep_night) {
  const auto old = brain();
  auto fresh = build_and_wire_brain(kind, path);
  // The night is taken from the old Brain only now, once the new one is built: a track that
  // played while the library was being read is kept too.
  if (keep_night && old) fresh->restore_night(old->night_state());
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    brain_ = fresh;
    boot_ = BootState{};
  }
  if (old) old->stop_event().set();
  return fresh;
}

std::shared_ptr<Brain> Service::reload_library() {
  std::lock_guard<std::mutex> switching(switch_mu_);
  const auto old = brain();
  if (!old) throw std::runtime_error("no library loaded yet");
  std::optional<std::string> path;
  if (old->db_path()) path = platform::path_text(*old->db_path());
  auto fresh = switch_locked(old->library_kind(), path, true);
  fresh->note("library reloaded: " + std::to_string(fresh->library().all_tracks().size()) +
              " tracks");
  return fresh;
}

bool Service::shutdown_threads(double seconds) {
  std::vector<std::weak_ptr<Brain>> built;
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    built = built_;
  }
  for (const auto& weak : built)
    if (const auto b = weak.lock()) b->stop_event().set();
  if (http_) http_->shutdown();
  const auto started = std::chrono::steady_clock::now();
  bool ended = threads_.join_all(seconds);
  // The process's Pro DJ Link and StageLinQ clients hold their pollers' stop events (and with
  // them the Brains) until their threads end: stop them now that no poller is left, rather than
  // leave their threads running while the process exits.
  const auto left = [&] {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    return std::max(0.0, seconds - spent.count());
  };
  ended = live::virtual_cdj::stop_shared_when_idle(left()) && ended;
  ended = live::stagelinq::stop_shared_when_idle(left()) && ended;
  return ended;
}

}  // namespace tulvex::service
