// The simulated DJ of demo mode: plays a set into the demo library's history the way Serato
// writes it while a DJ plays - a new row when a track is loaded on a deck (two decks, in
// turn), the end time once the deck stops. It picks the next track mostly from the
// suggestions the service offers for the track playing now (read from the running service's
// Brain), sometimes a track of its own, and now and then pulls a track a moment after loading
// it. Nothing above the database is touched: the service's watcher, learning and engine see
// an ordinary Serato history.
//
// Pace: one track every `track_seconds`. A track is loaded, the track before it stops a
// quarter of the way in, and a pulled track stops a tenth of the way in, so the service's
// settle time must lie between the two (settle_seconds gives it).
//
// Threads: start, stop and stats may be called from any thread. The DJ runs on its own thread
// ("tulvex-demo-dj"), which waits on the DJ's stop event between steps; stop() sets the event,
// stops the decks in the history and joins the thread, so the DJ never outlives the Service it
// reads. Destroy (or stop) it before the Service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace tulvex::service {
class Service;
}  // namespace tulvex::service

namespace tulvex::demo {

using service::Service;

class DemoDj {
 public:
  struct Options {
    double track_seconds = 20;  // a new track every so many seconds
    double take_share = 0.75;   // next track from the suggestions, when there are some
    double pull_share = 0.12;   // a loaded track pulled before it counts
    uint64_t seed = 0;          // 0: a different set every run
  };
  // What the DJ did: assets by id, in the order played out or pulled.
  struct Stats {
    std::vector<int64_t> played;
    std::vector<int64_t> suggested;  // the played ones that were among the suggestions
    std::vector<int64_t> pulled;
  };

  // The settle time that suits a pace: long enough that a pulled track never counts, short
  // enough that the track before has stopped by then.
  static double settle_seconds(double track_seconds) { return track_seconds / 4; }

  DemoDj(const Service& service, std::filesystem::path db, Options options);
  ~DemoDj();
  DemoDj(const DemoDj&) = delete;
  DemoDj& operator=(const DemoDj&) = delete;

  void start();
  void stop();
  Stats stats() const;

 private:
  class Set;
  void run();

  const Service& service_;
  const std::filesystem::path db_;
  const Options options_;
  platform::StopEvent stop_;
  std::thread thread_;
  std::mutex control_mu_;  // start and stop, one at a time

  mutable std::mutex mu_;
  Stats stats_;  // guarded by mu_
};

}  // namespace tulvex::demo
