/*
 * Implements the stop event as a flag under a mutex with a condition variable. The thread group is
 * a list of workers, each with a shared done flag that its thread sets under the group mutex once
 * its body returns or throws. start reaps finished workers before adding one, join_all waits on
 * the group's condition variable until every flag is set, and the destructor joins whatever
 * remains.
 */
#include "platform/threads.h"

#include <pthread.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <exception>

#include "platform/log.h"
#include "platform/text_path.h"

namespace tulvex::platform {

void StopEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set under the mutex before notifying, so a waiter between its check and its
    // sleep cannot miss it.
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool StopEvent::wait_for(double seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  // A zero or negative time skips the wait and only reads the flag; the predicate form keeps
  // spurious wakeups from returning early.
  if (seconds > 0)
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  return set_;
}

void name_this_thread(const std::string& name) {
  // Truncated to 15 characters because the system's 16-byte limit includes the terminator, and
  // longer names are rejected.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#if defined(_WIN32)
  // What debuggers and the system's tools show is the thread's description (Windows 10 1607
  // and later; looked up, so that older systems start too).
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The lookup runs once per process; the function-local static makes it thread-safe.
  static const auto set_description = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
  }();
  if (set_description) set_description(GetCurrentThread(), u8path(name).wstring().c_str());
#endif
}

ThreadGroup::~ThreadGroup() {
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is taken out under the lock and joined outside it, because each worker needs mu_ to
    // set its done flag and would never finish otherwise.
    all.swap(workers_);
  }
  for (Worker& w : all)
    if (w.thread.joinable()) w.thread.join();
}

void ThreadGroup::reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();  // it has left its body: the join is immediate
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::start(const std::string& name, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(mu_);
  reap();
  auto done = std::make_shared<bool>(false);
  std::thread t([this, name, body = std::move(body), done] {
    name_this_thread(name);
    try {
      body();
    } catch (const std::exception& e) {
      print_line("  (thread " + name + " ended: " + e.what() + ")");
    } catch (...) {
      print_line("  (thread " + name + " ended by an unknown error)");
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      *done = true;
    }
    // Notifies after releasing the lock; join_all rechecks every flag under mu_ when it wakes.
    cv_.notify_all();
  });
  workers_.push_back(Worker{std::move(t), done});
}

bool ThreadGroup::join_all(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // On time-out this answers false, and unfinished threads stay listed for a later join_all or the
  // destructor.
  const bool all = cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] {
    for (const Worker& w : workers_)
      if (!*w.done) return false;
    return true;
  });
  reap();
  return all;
}

size_t ThreadGroup::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Worker& w : workers_)
    if (!*w.done) ++n;
  return n;
}

}  // namespace tulvex::platform
