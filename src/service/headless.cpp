#include "service/headless.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/log.h"
#include "platform/net.h"
#include "service/config.h"
#include "service/server.h"
#include "sources/serato_adapter.h"

namespace tulvex::service {

using platform::print_line;

int serve(const std::optional<std::string>& library_path) {
  // The signals are taken by this thread alone, with sigwait, so no other thread is
  // interrupted by them and the shutdown runs in order.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const int port = config::settings().port;
  int status = 0;
  {
    Service service;
    std::shared_ptr<Brain> brain;
    try {
      brain = service.start(library_path);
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
    print_line("");
    print_line("  On this Mac:  http://localhost:" + std::to_string(port));
    print_line("  On your phone: http://" + platform::lan_ip() + ":" + std::to_string(port));
    print_line("  OBS browser source: http://localhost:" + std::to_string(port) + "/overlay");
    print_line("");
    print_line("  (same wifi. add to home screen for full-screen.)");
    print_line("  ctrl-c to stop");
    print_line("");

    int received = 0;
    sigwait(&signals, &received);
    print_line("");
    print_line("stopped");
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

}  // namespace tulvex::service
