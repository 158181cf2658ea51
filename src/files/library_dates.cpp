#include "files/library_dates.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace tulvex::files {

namespace {

#if !defined(__linux__)
#error "file_added reads birth times with statx(2); add this system's file-status call"
#endif

double seconds_of(const struct statx_timestamp& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Absent when the file can't be read at all.
std::optional<detail::FileTimes> read_times(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_CTIME | STATX_BTIME, &st) != 0)
    return std::nullopt;
  detail::FileTimes times;
  times.regular = (st.stx_mask & STATX_TYPE) != 0 && S_ISREG(st.stx_mode);
  if ((st.stx_mask & STATX_BTIME) != 0) times.birth = seconds_of(st.stx_btime);
  if ((st.stx_mask & STATX_CTIME) != 0) times.change = seconds_of(st.stx_ctime);
  return times;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

nlohmann::ordered_json added_dates_json(const AddedDates& dates) {
  return {{"dated", dates.dated}, {"recent", dates.recent}};
}

std::optional<double> file_added(const std::string& path, Os os) {
  const auto times = read_times(path);
  return times ? detail::added_time(*times, os) : std::nullopt;
}

AddedDates fill_added_dates(const std::vector<trackmodel::TrackPtr>& tracks,
                            const std::optional<LocationRoots>& roots) {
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
    track->set_added_at(date);
    if (!date) continue;
    ++out.dated;
    if (now - *date < kRecentSeconds) ++out.recent;
  }
  return out;
}

}  // namespace detail
}  // namespace tulvex::files
