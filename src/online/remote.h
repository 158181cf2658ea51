// The program's client of the listener-request relay: the web page outside the program where
// listeners at a gig see what is playing and request tracks. The relay holds the DJ's
// catalogue, collects requests and votes, and hands new requests to the program, which
// acknowledges them and opens or closes the page.
//
// Every request goes to the relay URL with an action parameter ("a=pending&since=12"), the key
// in the "X-DJ-Key" header only. No operation throws or retries: failures answer absent,
// false, 0 or an empty list and leave their reason in last_error(); the service's polling is
// the retry. May be called from any thread.
#pragma once

#include "trackmodel/track.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tulvex::online {

inline constexpr size_t SYNC_CHUNK = 6000;

// One listener request.
struct ListenerRequest {
  int64_t id = 0;
  std::string track_id;  // the track's identity, or empty
  std::string artist;
  std::string title;
  std::string note;  // the listener's message
  std::string who;   // the listener's name
  int64_t created = 0;
  int64_t votes = 1;
  std::string state = "new";

  // "artist - title", or the title alone.
  std::string display() const;
};

class Remote {
 public:
  using json = nlohmann::ordered_json;

  // Trailing "?" and "&" of the URL are dropped; an empty URL or key disables the client.
  Remote(std::string url, std::string secret, double timeout_s = 20);

  bool enabled() const { return enabled_; }
  const std::string& url() const { return url_; }
  std::string last_error() const;
  int64_t synced() const;
  int64_t last_id() const;
  void reset_last_id();
  // From the last poll: the relay's open/closed flag and the ids it still holds.
  std::optional<bool> server_open() const;
  std::optional<std::set<int64_t>> queued_ids() const;

  // Uploads the catalogue in chunks of SYNC_CHUNK rows, the first replacing the old one;
  // `progress` hears (rows sent, all rows) after each chunk. Answers the catalogue size the
  // relay reported last (0 before any).
  int64_t sync_catalogue(const std::vector<trackmodel::TrackPtr>& tracks,
                         const std::function<void(size_t, size_t)>& progress = {});
  static json catalogue_rows(const std::vector<trackmodel::TrackPtr>& tracks);
  int64_t sync_rows(const json& rows, const std::function<void(size_t, size_t)>& progress = {});

  bool push_now_playing(const std::string& artist, const std::string& title,
                        std::optional<bool> open = std::nullopt);
  bool set_open(bool open);
  // The requests newer than the last one received, in the relay's order (oldest first); of a
  // longer list only the last `newest` are read.
  std::vector<ListenerRequest> poll_requests(size_t newest = SIZE_MAX);
  // Marks requests "seen", "played" or "dismissed"; true at once for no ids.
  bool ack(const std::vector<int64_t>& ids, const std::string& state = "seen");
  int64_t clear_requests();
  // `timeout_s` (when above 0) bounds this request instead of the client's time-out.
  bool go_offline(double timeout_s = 0);
  std::optional<json> stats();

 private:
  std::optional<json> safe(const std::string& action, const json* body, int gzip_level = -1,
                           double timeout_s = 0);

  const std::string url_, secret_;
  const bool enabled_;
  const double timeout_s_;

  mutable std::mutex mu_;
  std::string last_error_;
  int64_t synced_ = 0;
  int64_t last_id_ = 0;
  std::optional<bool> server_open_;
  std::optional<std::set<int64_t>> queued_ids_;
};

}  // namespace tulvex::online
