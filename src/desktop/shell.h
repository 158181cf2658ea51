// The desktop program's flow, the same on every system: the service booting on its own thread
// while the window shows the loading page, the window following the boot, the tray icon's
// colour, the menu's entries, update notices, diagnostics, and the orderly quit (asking about
// a waiting update first). What appears on screen goes through a Ui (ui.h).
//
// Threads: the boot runs on "tulvex-boot", the window's follow-up on "tulvex-boot-wait", the
// tray colour on "tulvex-tray", update checks on "tulvex-updatecheck" and "tulvex-updater";
// quit may be called from any thread and runs once per process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell_model.h"
#include "desktop/ui.h"
#include "platform/threads.h"
#include "service/server.h"

namespace tulvex::desktop {

// How the shell reaches the update manifest; every member may be empty (no updates offered).
struct UpdateLinks {
  struct Status {
    std::string status;  // "error" | "current" | "available"
    std::optional<std::string> version;
  };
  std::function<Status()> check_status;  // may throw
  // Runs until `stop` is set, calling back once for each newly available version.
  std::function<void(const std::function<void(const std::string&)>& on_available,
                     const platform::StopEvent* stop)>
      watch;
  std::string download_page_url;
};

class Shell {
 public:
  // Ends the process with status 0 after so many seconds, whatever still runs (by default
  // on a detached timer thread).
  using EndProcess = std::function<void(double seconds)>;
  Shell(Ui& ui, service::Service& service, UpdateLinks updates, EndProcess end_process = {});
  ~Shell();  // ends the shell's threads (waits up to a second for each)
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Starts "tulvex-boot": the service's start with the library path.
  void start_boot(const std::optional<std::string>& library_path);
  // The windowed mode: the window, the tray icon, the event loop. Returns when the loop has
  // ended and the quit has run; answers the exit status.
  int run_windowed();
  // The quit flow, once per process: stop the service, ask about a waiting update, take the
  // tray icon and the window down, open the download page when asked to, end the loop. The
  // process ends QUIT_EXIT_S later even if a thread hangs.
  void quit(bool ask_about_update = true);
  // Waits until a started quit has finished its steps.
  void wait_for_quit();

  // Menu entries (on the event-loop thread).
  void on_menu(Action action);
  void check_for_updates_now();
  void save_diagnostics();

  // The current Brain: the service's live one, else the remembered one.
  std::shared_ptr<service::Brain> current_brain() const;
  TrayState current_tray_state() const;
  bool booted() const;

 private:
  struct BootHolder {
    std::shared_ptr<service::Brain> brain;
    bool server = false;
    std::optional<std::string> error;
    bool booted = false;  // set last
  };
  BootHolder boot_holder() const;
  void boot(std::optional<std::string> library_path);
  void follow_boot();  // "tulvex-boot-wait"
  void boot_finished(const BootHolder& b);
  void startup_error(const std::string& error);
  void setup_tray();
  void watch_tray();  // "tulvex-tray"
  void start_update_watch();
  void notify(const Notice& notice);
  void open_download_page();
  void exit_later(double seconds);

  Ui& ui_;
  service::Service& service_;
  UpdateLinks updates_;
  EndProcess end_process_;

  mutable std::mutex mu_;
  BootHolder holder_;                      // guarded by mu_
  std::shared_ptr<service::Brain> brain_;  // guarded by mu_: remembered once booted
  bool remembered_server_ = false;         // guarded by mu_
  bool boot_seen_ = false;                 // guarded by mu_: the window followed the boot
  std::atomic<bool> tray_up_{false};
  std::atomic<bool> quitting_{false};
  std::atomic<bool> quit_done_{false};
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  platform::StopEvent stop_;  // set when quitting: the shell's loops end
  platform::ThreadGroup threads_;
};

}  // namespace tulvex::desktop
