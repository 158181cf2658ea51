// The Windows desktop: a hidden top-level window that owns the event loop and the tray icon
// (Shell_NotifyIcon, its menu and balloon notifications), message boxes, and the status page in
// the default browser (this port has no embedded web view: "the window" is a small native one
// shown only when there is no tray icon, while the page itself opens in the browser). Make it
// on the main thread; see ui.h for which members other threads may use.
#pragma once

#include <functional>
#include <memory>

#include "desktop/ui.h"

namespace tulvex::desktop {

// What the system asks of the program as a whole, delivered on the event-loop thread.
struct WinUiHooks {
  // The user logs off or the system shuts down: stop in order before returning, quickly
  // (Windows may end the process soon after).
  std::function<void()> end_session;
  // Someone asked the program to close (a WM_CLOSE to its hidden window, as `taskkill` sends).
  std::function<void()> quit;
};

std::unique_ptr<Ui> make_win_ui(WinUiHooks hooks = {});

// Asks the copy of the program already running for this user to show its page; waits up to
// `wait_s` for its window to appear. Answers whether one was found.
bool show_running_instance(double wait_s);

}  // namespace tulvex::desktop
