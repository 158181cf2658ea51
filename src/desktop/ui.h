// The system's side of the desktop program: one window with the status page, a tray icon,
// dialogs, notifications and the browser. The shell (shell.h) decides what happens; a system
// layer (the GTK one on Linux) only carries it out. A macOS or Windows port adds its own Ui.
//
// Threads: post and call may be used from any thread; every other member runs on the thread
// that runs the event loop (the main thread), which is where post and call deliver.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/shell_model.h"

namespace tulvex::desktop {

class Ui {
 public:
  virtual ~Ui() = default;

  // Runs `fn` on the event-loop thread soon; never waits.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the event-loop thread and waits for it (at once when already there, or
  // when the loop has ended). Exceptions of `fn` reach the caller.
  virtual void call(const std::function<void()>& fn) = 0;

  // The window: title "Tulvex" at the shell's size, showing `url`, or `html` when the url is
  // empty. `on_close` answers whether a close may go ahead (false hides it instead).
  virtual void create_window(const std::string& url, const std::string& html,
                             std::function<bool()> on_close) = 0;
  virtual bool has_window() const = 0;
  virtual void show_window() = 0;
  virtual void load_url(const std::string& url) = 0;
  virtual void destroy_window() = 0;

  // The tray icon with its menu; throws when the system has no place for it. `on_menu` runs
  // on the event-loop thread.
  virtual void start_tray(const std::vector<MenuItem>& menu, TrayState state,
                          std::function<void(Action)> on_menu) = 0;
  virtual void set_tray_state(TrayState state) = 0;
  virtual void stop_tray() = 0;

  // A notification; false when none can be shown. Any thread.
  virtual bool notify(const std::string& title, const std::string& message) = 0;
  // A message box titled "Tulvex"; waits until it is closed (or `timeout_s` passed, when
  // above 0).
  virtual void message_box(const std::string& text, bool error, double timeout_s = 0) = 0;
  // A question with two answers; true for the first one.
  virtual bool ask(const Question& question) = 0;
  // Any thread; throws when no browser could be started.
  virtual void open_in_browser(const std::string& url) = 0;

  // Runs the event loop until quit_loop; `on_start` runs first, inside the loop.
  virtual void run(const std::function<void()>& on_start) = 0;
  virtual void quit_loop() = 0;
};

// What every system layer's call() does from a thread other than the loop's: runs `fn` through
// post() and waits for it, its exception rethrown here; throws when `ended` says the loop is gone
// before `fn` ran.
inline void post_and_wait(Ui& ui, const std::function<void()>& fn,
                          const std::function<bool()>& ended) {
  if (ended()) throw std::runtime_error("the window loop has ended");
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  ui.post([fn, done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (ended()) throw std::runtime_error("the window loop has ended");
  }
  result.get();
}

}  // namespace tulvex::desktop
