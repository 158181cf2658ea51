// The housekeeper of a client shared by the pollers of one process (the Pro DJ Link virtual
// player, the StageLinQ client): it stops the client once no poller has been attached for a
// while, so a network client never outlives the service that used it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/threads.h"

namespace tulvex::live {

// Starts the detached thread `name` that, every second, drops the client's pollers that went
// (`prune_views`, true while any remains) and calls `shutdown` with the client once it has had
// none for `idle_s` seconds. It holds the client only while it looks at it, and ends with the
// client's stop event. Client needs prune_views(), stopped() and stop_handle().
template <class Client>
void start_housekeeper(std::weak_ptr<Client> weak, double idle_s, const std::string& name,
                       std::function<void(const std::shared_ptr<Client>&)> shutdown) {
  std::thread([weak = std::move(weak), idle_s, name, shutdown = std::move(shutdown)] {
    platform::name_this_thread(name);
    const auto now = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    double idle_since = -1;  // when the last poller went; -1 while one is attached
    for (;;) {
      auto client = weak.lock();
      if (!client || client->stopped()) return;
      if (client->prune_views()) {
        idle_since = -1;
      } else if (idle_since < 0) {
        idle_since = now();
      } else if (now() - idle_since >= idle_s) {
        shutdown(client);
        return;
      }
      // Waits on the client's stop event without keeping the client itself alive.
      const auto ev = client->stop_handle();
      client.reset();
      if (ev->wait_for(1.0)) return;
    }
  }).detach();
}

// Runs `body` on a named, detached thread that holds the client's state and is counted in
// state->running while it runs. An exception that escapes `body` is reported through
// state->say as "{label}: {name} stopped: {what}", unless the client is stopping. False when
// the system could not start the thread (then nothing runs and nothing is counted).
// State needs running (an atomic count), stop (a StopEvent) and say(line).
template <class State>
bool spawn_counted(const std::shared_ptr<State>& state, const std::string& label,
                   const std::string& name, std::function<void()> body) {
  ++state->running;
  try {
    std::thread([state, label, name, body = std::move(body)] {
      platform::name_this_thread(name);
      try {
        body();
      } catch (const std::exception& e) {
        if (!state->stop.is_set()) state->say(label + ": " + name + " stopped: " + e.what());
      }
      --state->running;
    }).detach();
  } catch (const std::system_error&) {
    --state->running;
    return false;
  }
  return true;
}

// Stops `client` when no poller is attached to it any more and waits up to `seconds` for its
// threads to end. A process calls it as it shuts down, so that no network thread is still
// running (and holding what its pollers gave it) while the process tears itself down. True
// when the client's threads have all ended, or when it has none or is still in use.
// Client needs prune_views() and running_threads().
template <class Client>
bool stop_when_idle(const std::shared_ptr<Client>& client, double seconds,
                    const std::function<void(const std::shared_ptr<Client>&)>& shutdown) {
  if (!client) return true;
  if (client->prune_views()) return true;  // another service of this process still uses it
  shutdown(client);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (client->running_threads() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tulvex::live
