// A stop event that background loops wait on between passes, and a group of named threads
// that can be waited for when the program shuts down.
//
// StopEvent: any thread may set it or wait on it; waiting returns at once when it is set.
// ThreadGroup: start, reap and wait may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tulvex::platform {

class StopEvent {
 public:
  void set();
  bool is_set() const;
  // Waits up to `seconds` (or until set); answers whether the event is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Threads that the program does not wait for while it runs (the "daemon" threads of the
// service): each ends on its own once its stop event is set. The group keeps them so that a
// clean shutdown can join them, and joins finished ones whenever a new one starts.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();  // joins every thread

  // Starts `body` on a new thread named `name` (the system keeps 15 characters). An exception
  // that escapes `body` is printed; the thread ends.
  void start(const std::string& name, std::function<void()> body);
  // Waits up to `seconds` for every thread to end and joins them; answers whether all ended.
  bool join_all(double seconds);
  // Threads still running.
  size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by mu_
  };
  void reap();  // requires mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Worker> workers_;
};

// Names the calling thread (the system keeps 15 characters).
void name_this_thread(const std::string& name);

}  // namespace tulvex::platform
