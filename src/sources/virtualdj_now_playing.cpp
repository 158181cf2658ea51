// Following VirtualDJ's newest history file, and the adapter's scan command.

#include <chrono>

#include "platform/filetimes.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "sources/virtualdj_adapter.h"

namespace tulvex::sources::virtualdj_adapter {

namespace {

// The default clock: wall-clock seconds since the epoch, on the scale `still_playing` compares
// history start times against.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only what is needed to tell whether a history file changed since it was parsed.
struct Stamp {
  int64_t mtime_ns = 0;
  uintmax_t size = 0;
};

std::optional<Stamp> stamp_of(const fs::path& p) {
  const auto stamp = platform::file_stamp(p);
  if (!stamp) return std::nullopt;
  return Stamp{stamp->mtime_ns, stamp->size};
}

}  // namespace

// Without a given home, the detected home folder is used; with neither, construction throws. The
// history delay falls back to the default when it is not set.
NowPlaying::NowPlaying(const std::optional<fs::path>& home, TrackIndex by_id, Clock clock)
    : by_id_(std::move(by_id)), clock_(clock ? std::move(clock) : Clock(wall_now)) {
  const auto found = home ? home : home_folder();
  if (!found) throw NotFoundError("VirtualDJ has never run on this machine");
  home_ = *found;
  delay_s_ = history_delay_s(home_).value_or(DEFAULT_HISTORY_DELAY_S);
}

// Picks the newest history file by modification time, with ties going to the larger file name. The
// file is re-parsed only when its time or size differs from the cached parse for that path. Its
// last entry is the answer.
std::optional<VDJHistoryEntry> NowPlaying::latest() {
  std::optional<fs::path> newest;
  Stamp newest_stamp;
  for (const fs::path& f : history_files(home_)) {
    const auto s = stamp_of(f);
    if (!s) continue;
    const bool later = !newest || s->mtime_ns > newest_stamp.mtime_ns ||
                       (s->mtime_ns == newest_stamp.mtime_ns && f.filename() > newest->filename());
    if (later) {
      newest = f;
      newest_stamp = *s;
    }
  }
  if (!newest) return std::nullopt;
  auto it = parsed_.find(*newest);
  if (it == parsed_.end() || it->second.mtime_ns != newest_stamp.mtime_ns ||
      it->second.size != newest_stamp.size) {
    Parsed p{newest_stamp.mtime_ns, newest_stamp.size, parse_history_file(*newest)};
    it = parsed_.insert_or_assign(*newest, std::move(p)).first;
  }
  if (it->second.entries.empty()) return std::nullopt;
  return it->second.entries.back();
}

// Each new entry, identified by start time and file path, is returned once. On the first sighting,
// an entry is returned only if it is still playing, unless an earlier poll found no history. In
// that case it began after polling started and is returned at once.
std::optional<VDJHistoryEntry> NowPlaying::poll() {
  auto entry = latest();
  if (!entry) {
    if (!last_) started_empty_ = true;
    return std::nullopt;
  }
  std::pair<double, std::string> identity{entry->start_time, entry->file_path};
  if (last_ == identity) return std::nullopt;
  const bool first = !last_.has_value();
  last_ = std::move(identity);
  VDJHistoryEntry e = enrich(std::move(*entry), by_id_, true, file_timeout_s_);
  if (first && !started_empty_ && !still_playing(e)) return std::nullopt;
  return e;
}

// Counts as playing until start minus delay plus duration. Example: start 1000, delay 30 and
// duration 240 is playing while the clock reads below 1210. A missing or zero duration, or a zero
// start, counts as not playing.
bool NowPlaying::still_playing(const VDJHistoryEntry& entry) const {
  if (!entry.duration_s || *entry.duration_s == 0 || entry.start_time == 0) return false;
  return clock_() <
         entry.start_time - static_cast<double>(delay_s_) + static_cast<double>(*entry.duration_s);
}

// Prints the home and the history delay, then one line per database. A database that fails to open
// sets status 1, and the others are still reported.
int scan(const std::optional<std::string>& path) {
  const Discovery d = discover(path);
  const auto delay = history_delay_s(d.home);
  platform::print_line(
      "home: " + (d.home ? platform::path_text(*d.home) : std::string("none")) +
      " | history delay: " + std::to_string(delay.value_or(DEFAULT_HISTORY_DELAY_S)) + " s" +
      (delay ? "" : " (not set: VirtualDJ's default)"));
  if (d.databases.empty()) {
    platform::print_line(path ? "No VirtualDJ database found at " + *path
                              : std::string("No VirtualDJ database found on this machine"));
    return 1;
  }
  int status = 0;
  for (const fs::path& db : d.databases) {
    std::vector<VDJRawTrack> tracks;
    try {
      tracks = iter_tracks(db);
    } catch (const OpenError& e) {
      platform::print_line(e.what());
      status = 1;
      continue;
    }
    // Files found are checked on disk now; streaming songs never count as found.
    int64_t with_length = 0, with_key = 0, found = 0;
    for (const VDJRawTrack& t : tracks) {
      with_length += t.duration_s ? 1 : 0;
      with_key += t.camelot.empty() ? 0 : 1;
      std::error_code ec;
      found += !t.is_streaming && fs::is_regular_file(platform::u8path(t.file_path), ec) ? 1 : 0;
    }
    platform::print_line(platform::path_text(db) + ": " +
                         platform::with_thousands(static_cast<int64_t>(tracks.size())) +
                         " tracks, " + platform::with_thousands(with_length) + " with length, " +
                         platform::with_thousands(with_key) + " with key, " +
                         platform::with_thousands(found) + " files found");
  }
  return status;
}

}  // namespace tulvex::sources::virtualdj_adapter
