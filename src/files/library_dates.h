// When each track's audio file arrived on this computer: the file's birth (creation) time,
// read once per loaded library into the tracks' `added_at`, which the suggestion engine uses
// to tell fresh tracks.
//
// Threads: file_added is safe from any thread. fill_added_dates runs on one background
// thread at a time (the caller makes sure of that) and writes `added_at` while other threads
// read it; that member is atomic (see trackmodel/track.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/os.h"
#include "files/plan_export.h"
#include "platform/filetimes.h"
#include "trackmodel/track.h"

namespace tulvex::files {

// A track added less than this many days ago counts as recent. It is the suggestion engine's
// freshness window (engine::FRESH_DAYS), repeated here because this folder sits below the
// engine; keep the two equal.
inline constexpr int FRESH_DAYS = 30;

// What a fill found: tracks that got a date, and those of them added less than FRESH_DAYS
// days before the fill began (or dated in the future).
struct AddedDates {
  int64_t dated = 0;
  int64_t recent = 0;
  bool operator==(const AddedDates&) const = default;
};

// {"dated": ..., "recent": ...}
nlohmann::ordered_json added_dates_json(const AddedDates& dates);

// The birth time of an existing regular file, in seconds since the epoch; absent for a
// folder, a missing file, a path the system can't take, a file system that records no birth
// time, or a time of 0. On Windows the status-change time stands in when no birth time is
// offered.
std::optional<double> file_added(const std::string& path, Os os = kHostOs);

// Sets `added_at` of every track to the date of the first of its candidate paths that has
// one (see track_candidates); a track none of whose paths has one gets the date its source
// gave it (`source_added_at`), else absent. Null entries are skipped. Lists the mounted
// volumes once for all tracks.
AddedDates fill_added_dates(const std::vector<trackmodel::TrackPtr>& tracks,
                            const std::optional<LocationRoots>& roots);

namespace detail {

// What file status tells about a file's times.
using FileTimes = platform::FileTimes;

// The date a file's times give on `os`.
std::optional<double> added_time(const FileTimes& times, Os os);

// The fill with its inputs given: the mounted volumes, the time the fill began and the date
// reader for a path.
using DateOf = std::function<std::optional<double>(const std::string& path)>;
AddedDates fill_added_dates(const std::vector<trackmodel::TrackPtr>& tracks,
                            const std::optional<LocationRoots>& roots,
                            const std::vector<std::string>& volumes, double now,
                            const DateOf& date_of);

}  // namespace detail
}  // namespace tulvex::files
