#include "app/headless.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "demo/demo_dj.h"
#include "demo/demo_library.h"
#include "platform/log.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "service/config.h"
#include "service/server.h"
#include "sources/serato_adapter.h"

namespace tulvex::app {

using namespace tulvex::service;
using demo::DemoDj;
namespace demo_library = demo::demo_library;

using platform::print_line;

namespace {

std::string seconds_text(double s) {
  return platform::float_text(s).ends_with(".0") ? std::to_string(static_cast<int64_t>(s))
                                                 : platform::float_text(s);
}

// What the demo is, and how to leave it for a real library.
void print_demo_lines(const Brain& brain, const std::filesystem::path& db, double settle_before,
                      int port) {
  const auto& s = config::settings();
  const auto sets = demo_library::last_built_session(db).value_or(0);
  print_line("");
  print_line("  This is Tulvex's demo library: " +
             platform::with_thousands(static_cast<int64_t>(brain.library().all_tracks().size())) +
             " invented tracks and " + std::to_string(sets) + " past sets, in " +
             platform::path_text(db));
  print_line("  A simulated DJ plays a set into it: one track every " +
             seconds_text(s.demo_track_seconds) + " s, so Serato's settle time is shortened from " +
             seconds_text(settle_before) + " s to " + seconds_text(s.serato_settle_s) +
             " s to match.");
  print_line("  To use your own library: tulvex serve PATH/TO/master.sqlite, or choose it on the");
  print_line("  status page (http://localhost:" + std::to_string(port) + "/status).");
}

}  // namespace

int serve(const std::optional<std::string>& library_path, bool demo,
          const std::optional<std::string>& kind) {
  // Taken by this thread alone, so the shutdown runs in order.
  platform::StopRequest stop_request;

  const int port = config::settings().port;
  std::optional<std::string> path = library_path;
  std::optional<std::filesystem::path> demo_db;
  const double settle_before = config::settings().serato_settle_s;
  if (demo) {
    // Checked before the demo's history is touched: a running copy may be playing into it.
    if (platform::tcp_connects("127.0.0.1", port, 0.5)) {
      print_line(std::string("tulvex: ") + AlreadyRunning().what());
      return 1;
    }
    try {
      demo_db = demo_library::enter_demo_mode().db;
      path = platform::path_text(*demo_db);
    } catch (const std::exception& e) {
      print_line(std::string("tulvex: couldn't make the demo library: ") + e.what());
      return 1;
    }
  }
  int status = 0;
  {
    Service service;
    std::shared_ptr<Brain> brain;
    try {
      brain = service.start(path, demo ? std::nullopt : kind);
    } catch (const sources::serato_adapter::NotFoundError& e) {
      print_line(e.what());
      return 1;
    } catch (const std::exception& e) {
      print_line(std::string("tulvex: ") + e.what());
      return 1;
    }
    if (!brain) {
      print_line("");
      print_line("  no DJ library found -- open http://localhost:" + std::to_string(port) +
                 "/status and browse for it manually");
    }
    // Declared after the service, so it is stopped before the service goes.
    std::unique_ptr<DemoDj> dj;
    if (brain && demo_db) {
      print_demo_lines(*brain, *demo_db, settle_before, port);
      dj = std::make_unique<DemoDj>(
          service, *demo_db,
          DemoDj::Options{.track_seconds = config::settings().demo_track_seconds});
      dj->start();
    }
#if defined(__APPLE__)
    const char* const here = "  On this Mac:  http://localhost:";
#else
    const char* const here = "  On this computer:  http://localhost:";
#endif
    // One write, so that no line of the service's own threads lands inside the addresses.
    const std::string p = std::to_string(port);
    print_line(std::string("\n") + here + p + "\n  On your phone: http://" + platform::lan_ip() +
               ":" + p + "\n  OBS browser source: http://localhost:" + p +
               "/overlay\n\n  (same wifi. add to home screen for full-screen.)\n  ctrl-c to "
               "stop\n");

    stop_request.wait();
    print_line("");
    print_line("stopped");
    if (dj) dj->stop();
    service.stop();
    // The Brain's threads end at their next wait; a file-date fill still walking a large
    // library is not waited for.
    if (!service.shutdown_threads(5)) {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  return status;
}

}  // namespace tulvex::app
