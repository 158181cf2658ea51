/*
 * Fills each track's `added_at` from its audio file's birth time. The public fill_added_dates
 * lists the mounted volumes and reads the clock once, then hands both, with file_added as the date
 * reader, to detail::fill_added_dates, which tries each track's candidate paths in order.
 * added_time turns raw file status into a date for one operating system, rejecting anything that
 * is not a regular file and a time of 0.
 */
#include "files/library_dates.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/filetimes.h"

namespace tulvex::files {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

nlohmann::ordered_json added_dates_json(const AddedDates& dates) {
  return {{"dated", dates.dated}, {"recent", dates.recent}};
}

std::optional<double> file_added(const std::string& path, Os os) {
  const auto times = platform::file_times(path);
  return times ? detail::added_time(*times, os) : std::nullopt;
}

AddedDates fill_added_dates(const std::vector<trackmodel::TrackPtr>& tracks,
                            const std::optional<LocationRoots>& roots) {
  // The volumes and `now` are fixed before the loop, so every track is judged against the same
  // instant and the volume listing is not repeated per track.
  return detail::fill_added_dates(tracks, roots, volume_roots(), now_seconds(),
                                  [](const std::string& path) { return file_added(path); });
}

namespace detail {

std::optional<double> added_time(const FileTimes& times, Os os) {
  if (!times.regular) return std::nullopt;
  std::optional<double> date = times.birth;
  switch (os) {
    case Os::kWindows:
      // Windows reports a file's creation time as its status-change time.
      if (!date) date = times.change;
      break;
    case Os::kMac:
    case Os::kLinux:
      break;
  }
  // A reported time of exactly 0 counts as no date, so such a file yields absent rather than the
  // epoch itself.
  if (date && *date == 0) return std::nullopt;
  return date;
}

AddedDates fill_added_dates(const std::vector<trackmodel::TrackPtr>& tracks,
                            const std::optional<LocationRoots>& roots,
                            const std::vector<std::string>& volumes, double now,
                            const DateOf& date_of) {
  constexpr double kRecentSeconds = FRESH_DAYS * 86400.0;
  AddedDates out;
  for (const trackmodel::TrackPtr& track : tracks) {
    if (!track) continue;
    std::optional<double> date;
    for (const std::string& candidate : track_candidates(*track, roots, volumes)) {
      date = date_of(candidate);
      if (date) break;
    }
    // A source that knows when the DJ added the track (Mixxx does) gives the date when the
    // file tells none.
    if (!date) date = track->source_added_at();
    // This runs before the check below, so a track without any date is also written, with an
    // absent value.
    track->set_added_at(date);
    if (!date) continue;
    ++out.dated;
    // kRecentSeconds is 30 × 86400 = 2,592,000. A future date gives a negative difference and also
    // counts: now 1,000,000 and date 1,000,100 give -100, which is below the window.
    if (now - *date < kRecentSeconds) ++out.recent;
  }
  return out;
}

}  // namespace detail
}  // namespace tulvex::files
