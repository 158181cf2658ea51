// The program's client of the host service: library sync, plays and deck events, verdicts,
// set plans, re-planning, suggestions and support reports.
//
// Plays, deck events, verdicts and session changes must survive an offline laptop: when the
// host can't be reached they wait in the outbox file (JSON Lines, one {"path", "body"} per
// kept request) and go out, oldest first, before anything newer, once the host answers again.
// The outbox is replaced whole on every change (a temporary sibling renamed over it), so a
// process killed mid-write leaves the previous outbox, never a torn one.
//
// No operation throws or blocks past its time-out: failures answer absent (false, 0) and leave
// their reason in last_error(). The account key travels only in the "X-Tulvex-Key" header.
//
// Only the requests named in OUTBOX_PATHS are ever kept or sent from the outbox: a line that
// names any other path was not written here, and is dropped rather than sent (its path could
// point the account key at another host).
//
// Threads: every operation may be called from any thread. A play waits out its debounce on a
// timer thread of its own; each deck event is sent on a short-lived thread; queued verdicts go
// out in order on one sender thread. The pending play, the deck record, the queued verdicts
// and the timer are guarded by one lock, never held while a request is sent. The outbox lock
// guards the file alone and is held only while it is read or replaced, never while a request
// is sent, so an append never waits for a flush; one flush runs at a time (another that finds
// one running is skipped). The destructor cancels the timer and waits for those threads.
#pragma once

#include "platform/threads.h"
#include "trackmodel/track.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex::online {

inline constexpr size_t OUTBOX_MAX = 5000;

// The requests that wait in the outbox while the host is out of reach: the only paths an
// outbox line may name.
inline constexpr std::array<std::string_view, 6> OUTBOX_PATHS = {
    "/api/play",           "/api/deck_event", "/api/reset_session",
    "/api/delete_session", "/api/rate",       "/api/session_end"};

// Verdicts queued for the host beyond this many (one per track) drop the oldest.
inline constexpr size_t MAX_QUEUED_VERDICTS = 5000;

// "outbox.jsonl" in the data folder.
std::filesystem::path default_outbox_path();

// The client's time limits.
struct HostTiming {
  double timeout_s = 8;         // every request not named below
  double sync_timeout_s = 60;   // the library sync
  double long_timeout_s = 45;   // re-planning and support reports
  double host_down_s = 60;      // no suggestion request this long after an unreachable one
  double play_debounce_s = 45;  // a track stays current this long before its play is sent
};

class HostClient {
 public:
  using json = nlohmann::ordered_json;

  using Timing = HostTiming;

  // An empty URL, key or machine id makes a disabled client: it sends nothing and every call
  // answers absent. A trailing "/" of the URL is dropped.
  HostClient(std::string url, std::string secret, std::string machine_id,
             std::filesystem::path outbox_path = default_outbox_path(), Timing timing = {});
  ~HostClient();
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  bool enabled() const { return enabled_; }
  const std::string& url() const { return url_; }
  const std::string& machine_id() const { return machine_id_; }
  const std::filesystem::path& outbox_path() const { return outbox_path_; }
  // The reason of the most recent failure of any thread's request; empty after a success.
  std::string last_error() const;
  // Whether the most recent failure was the host being out of reach (or answering
  // something unreadable) rather than the host refusing.
  bool unreachable() const;

  // Sends every track that is not missing and has a title or an artist; answers how many
  // tracks the host now holds for this machine.
  std::optional<int64_t> sync_library(const std::vector<trackmodel::TrackPtr>& tracks);
  // The rows of that sync, as sent.
  static json track_rows(const std::vector<trackmodel::TrackPtr>& tracks);

  // A new current track: the deck event of the previous one goes out, and the new one's play
  // is debounced.
  void note_track_change(const std::string& track_id, bool from_suggestion,
                         const std::string& artist, const std::string& title,
                         const std::string& genre, std::optional<double> bpm,
                         const std::string& camelot);
  // Replaces any pending play (which is then never sent) and sends this one after `delay_s`
  // (the debounce of the timing when absent).
  void push_play_debounced(const std::string& track_id, std::optional<double> delay_s,
                           bool from_suggestion, const std::string& artist,
                           const std::string& title);
  // Sends the deck event of the current deck record now (on the calling thread) and forgets
  // the record; false without one.
  bool flush_deck_event();
  // Sends the pending play now; false without one.
  bool flush_pending_play();
  // Sends what waits in the outbox, oldest first, until the host is out of reach; answers how
  // many the host accepted. 0 at once when another thread is flushing.
  int flush_outbox();
  // Forgets the pending play and the deck record without sending anything.
  void drop_pending();
  // From now on no request waits past `deadline`: each is given at most the time left, and
  // once none is left it is not tried (as if the host were out of reach: requests that may
  // wait in the outbox are kept there). For the end of the night, when the venue's network
  // may swallow everything and quitting must not wait for it.
  void finish_by(std::chrono::steady_clock::time_point deadline);

  std::optional<json> reset_session();
  std::optional<json> delete_session(double since, double until);
  // (track id, verdict) with verdict "yes", "no" or "" for a withdrawn one.
  std::optional<json> rate(const std::vector<std::pair<std::string, std::string>>& ratings);
  // The same, sent on the client's verdict thread so that the caller never waits: verdicts
  // queued while one request is under way go out together in the next, in the order given,
  // the latest verdict of a track replacing an earlier one still queued.
  void rate_later(const std::vector<std::pair<std::string, std::string>>& ratings);
  // Sends the queued verdicts now on the calling thread, unless the verdict thread is sending
  // (it then sends them next, in order); answers whether any were queued.
  bool flush_ratings();
  std::optional<json> import_plays(const std::string& origin, const json& lists);
  std::optional<json> plans();
  std::optional<json> plan(int64_t id);
  // The host's route for the rest of the plan: its "tracks" list; absent when the answer has
  // no such list.
  std::optional<json> replan(const std::vector<std::string>& history,
                             const std::vector<std::string>& remaining, int slots, int lean = 0,
                             bool lift = false, const std::vector<std::string>& genres = {});
  // (reference, error text): the reference when the host took the report, else the reason.
  std::pair<std::string, std::string> send_support(const std::string& note,
                                                   const json& diagnostics);
  std::optional<json> session_end();
  // The host's suggestions for a track (an empty list when it has none); absent on failure
  // and, for a while after the host was out of reach, without asking. `seed` describes a
  // track the host has not seen (artist, title, key, bpm, genre; empty values are left out).
  std::optional<json> suggest(const std::string& track_id, int n = 5, int lean = 0,
                              bool lift = false,
                              const std::vector<std::pair<std::string, std::string>>& seed = {});

 private:
  struct Pending {
    std::string track_id;
    double at = 0;
    bool from_suggestion = false;
    std::string artist, title;
  };
  struct DeckRecord {
    std::string track_id;
    double at = 0;
    bool from_suggestion = false;
    std::string genre;
    std::optional<double> bpm;
    std::string camelot;
  };
  struct Outcome;

  Outcome call(const std::string& path, const json* body,
               const std::vector<std::pair<std::string, std::string>>& query, int gzip_level,
               double timeout_s);
  std::optional<json> safe(const std::string& path, const json* body,
                           const std::vector<std::pair<std::string, std::string>>& query = {},
                           int gzip_level = -1, double timeout_s = 0, bool* out_of_reach = nullptr);
  std::optional<json> send_or_keep(const std::string& path, const json& body);
  void keep(const std::string& path, const json& body);
  bool outbox_has_lines() const;
  // Drops the first `done` lines of an outbox read when `dropped_before` lines had been cut
  // from its front; false when the file could not be rewritten.
  bool remove_sent(size_t done, uint64_t dropped_before);
  json rate_body(const std::vector<std::pair<std::string, std::string>>& ratings) const;
  void send_queued_verdicts();  // the caller set verdict_sender_
  json deck_event_body(const DeckRecord& record, double now) const;  // requires mu_
  void push_play_now(const Pending& play);
  static double now();

  const std::string url_, secret_, machine_id_;
  const bool enabled_;
  const std::filesystem::path outbox_path_;
  const Timing timing_;

  using SteadyTime = std::chrono::steady_clock::time_point;

  mutable std::mutex status_mu_;
  std::string last_error_;                // guarded by status_mu_
  bool unreachable_ = false;              // guarded by status_mu_
  std::optional<SteadyTime> down_until_;  // guarded by status_mu_
  std::optional<SteadyTime> finish_by_;   // guarded by status_mu_

  std::mutex outbox_mu_;        // the outbox file
  bool flushing_ = false;       // guarded by outbox_mu_
  uint64_t front_dropped_ = 0;  // lines cut from the file's front by appends; outbox_mu_

  std::mutex mu_;  // the pending play, the deck record, the queued verdicts and the timer
  std::condition_variable timer_cv_;
  std::optional<Pending> pending_;
  std::optional<DeckRecord> deck_;
  std::vector<std::pair<std::string, std::string>> queued_verdicts_;
  bool verdict_sender_ = false;  // a thread is sending the queued verdicts
  uint64_t timer_generation_ = 0;
  bool closing_ = false;

  platform::ThreadGroup threads_;  // last: joined before the members above go
};

}  // namespace tulvex::online
