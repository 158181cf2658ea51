/*
 * Turns a Serato library into the engine's bridged library. build copies the tracks, connected
 * locations, crates, history and drives out of a SeratoLibrary that lives only in an inner scope.
 * It then optionally drops tracks that aren't on a connected location and indexes the kept tracks
 * by every asset id, so crates can resolve their members. Trusted crates have their full names
 * written onto their tracks, and by default the play counts are replaced with counts derived from
 * history by each_observed_play. probe builds with the defaults and prints the report, the largest
 * trusted crates and play-count statistics.
 */
#include "sources/engine_bridge.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "engine/suggest.h"
#include "files/plan_export.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/unicode.h"
#include "sources/probe_report.h"

namespace tulvex::sources::engine_bridge {
namespace {

using platform::cp_pad_left;
using platform::cp_pad_right;
using platform::print_line;
using platform::with_thousands;
using serato_adapter::HistoryRecord;
using trackmodel::LocalId;
using trackmodel::Track;

// Every track handled here holds a Track record; std::get throws std::bad_variant_access
// otherwise.
Track& record(const trackmodel::TrackPtr& t) {
  return std::get<Track>(t->record());
}

// Calls `count(track_id)` once for every play the history shows: pulled plays, unplayed
// loads and re-cues of the same track (even with a pulled track between) are left out.
template <class Count>
void each_observed_play(const std::vector<HistoryRecord>& history, Count count) {
  // `last` resets for each session, so a track that closes one session and opens the next counts
  // twice. Within a session, A (200 s), B (30 s, pulled), A counts A once, because the skipped B
  // never updates `last`.
  for (const auto& records : serato_adapter::by_session(history)) {
    const std::string* last = nullptr;
    for (const HistoryRecord* r : records) {
      if (!r->played) continue;
      // A play is treated as pulled only when both times are known and the end is after the start.
      // A missing or non-increasing end time still counts as a play.
      if (r->start_time && r->end_time && *r->end_time > *r->start_time &&
          *r->end_time - *r->start_time < 45)
        continue;                                  // pulled
      if (last && *last == r->track_id) continue;  // the same track again
      count(r->track_id);
      // `last` points into `history`, which outlives the loop.
      last = &r->track_id;
    }
  }
}

}  // namespace

std::map<std::string, int64_t> observed_play_counts(const std::vector<HistoryRecord>& history) {
  std::map<std::string, int64_t> counts;
  each_observed_play(history, [&counts](const std::string& id) { ++counts[id]; });
  return counts;
}

std::shared_ptr<trackmodel::BridgedLibrary> build(const std::optional<fs::path>& path,
                                                  bool connected_only,
                                                  bool trust_serato_play_counts,
                                                  bool curated_crates_only) {
  std::vector<trackmodel::TrackPtr> tracks, streaming;
  std::set<int64_t> connected;
  trackmodel::CrateList crates;
  std::vector<HistoryRecord> history;
  std::vector<serato_adapter::Drive> drives;
  {
    // Errors from opening propagate to the caller; probe catches serato_adapter's NotFoundError
    // and OpenError.
    auto lib = serato_adapter::SeratoLibrary::open(path);
    std::tie(tracks, streaming) = lib.local_and_streaming_tracks();
    if (connected_only) connected = lib.connected_locations();
    crates = lib.crates();
    history = lib.history();
    drives = lib.drives();
  }

  int64_t offline = 0;
  // Filtering happens only when some location is connected and at least one track is on it.
  // Otherwise the whole library is kept with a printed note, and offline stays 0.
  if (connected_only && !connected.empty()) {
    const auto on_drive = [&connected](const trackmodel::TrackPtr& p) {
      const Track& t = record(p);
      // A track is on a drive when its location_id or any one of its locations is connected.
      return (t.location_id && connected.count(*t.location_id)) ||
             std::any_of(t.locations.begin(), t.locations.end(),
                         [&connected](int64_t l) { return connected.count(l) != 0; });
    };
    // Counting before erasing gives the offline figure: 1000 tracks with 800 on drive leaves
    // offline at 200.
    const auto kept = std::count_if(tracks.begin(), tracks.end(), on_drive);
    if (kept != 0) {
      offline = static_cast<int64_t>(tracks.size()) - kept;
      tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                                  [&on_drive](const auto& t) { return !on_drive(t); }),
                   tracks.end());
    } else {
      print_line(
          "  (the drives holding your music aren't attached -- showing the whole library rather "
          "than nothing; plug them in to see what's actually playable)");
    }
  } else if (connected_only) {
    print_line(
        "  (couldn't identify any connected drive -- keeping the whole library rather than "
        "showing you an empty one)");
  }

  std::vector<trackmodel::TrackPtr> playable = std::move(tracks);
  std::unordered_map<int64_t, trackmodel::LibraryTrack*> by_asset;
  by_asset.reserve(playable.size());
  for (const auto& t : playable) {
    const Track& r = record(t);
    // A merged track answers for every asset id it merged; any other track answers for its own. A
    // later track overwrites an earlier mapping for the same id.
    if (r.merged_asset_ids.empty()) {
      by_asset[r.serato_asset_id] = t.get();
    } else {
      for (int64_t id : r.merged_asset_ids)
        by_asset[id] = t.get();
    }
  }
  const trackmodel::TrackLookup lookup =
      [&by_asset](const LocalId& id) -> const trackmodel::LibraryTrack* {
    // Only integer ids resolve; any other LocalId finds no track.
    if (!id.is_int()) return nullptr;
    auto it = by_asset.find(id.as_int());
    return it == by_asset.end() ? nullptr : it->second;
  };
  trackmodel::prepare_crates(crates, lookup, "serato");

  trackmodel::CrateList trusted;
  for (const auto& c : crates)
    if (!curated_crates_only || c->is_curated()) trusted.push_back(c);
  // Only trusted crates with a full name are written onto tracks.
  for (const auto& c : trusted) {
    if (c->full_name.empty()) continue;
    std::unordered_set<const trackmodel::LibraryTrack*> seen;
    for (const LocalId& id : c->track_ids) {
      const auto* t = lookup(id);
      // The seen set adds a crate's name once per track, even when the crate lists the track twice
      // or lists two asset ids of one merged track.
      if (!t || !seen.insert(t).second) continue;
      // The pointer comes from by_asset and refers to a LibraryTrack owned through `playable`, so
      // writing to its crate list changes the track that goes into the library.
      auto& names = std::get<Track>(const_cast<trackmodel::LibraryTrack*>(t)->record()).crates;
      if (std::find(names.begin(), names.end(), c->full_name) == names.end())
        names.push_back(c->full_name);
    }
  }

  // When Serato's counters are trusted they are left as read. Otherwise every playable track is
  // reset, to 0 if history never shows it. The string_view keys point into `history`, which lives
  // until return.
  if (!trust_serato_play_counts) {
    std::unordered_map<std::string_view, int64_t> counts;
    counts.reserve(history.size());
    each_observed_play(history, [&counts](const std::string& id) { ++counts[id]; });
    for (auto& t : playable) {
      auto it = counts.find(record(t).track_id);
      record(t).play_count = it == counts.end() ? 0 : it->second;
    }
  }

  std::vector<trackmodel::TrackPtr> streaming_tracks = std::move(streaming);
  if (!streaming_tracks.empty()) {
    print_line("  (" + with_thousands(static_cast<int64_t>(streaming_tracks.size())) +
               " streaming tracks: detectable when you play them, never suggested)");
  }

  // The trusted list is passed alongside the full prepared crate list.
  auto library = std::make_shared<trackmodel::BridgedLibrary>(std::move(playable), trusted, crates,
                                                              offline, std::move(streaming_tracks));
  std::vector<files::SeratoDrive> serato_drives;
  std::map<int64_t, std::string> dbs;
  // Every drive goes to serato_roots, but only drives with a database URI get an entry in
  // location_dbs.
  for (const auto& d : drives) {
    serato_drives.push_back({d.location_id, d.database_uri});
    if (d.database_uri) dbs[d.location_id] = *d.database_uri;
  }
  library->location_roots = files::serato_roots(serato_drives);
  library->location_dbs = std::move(dbs);
  return library;
}

int probe(const std::vector<std::string>& words, const std::optional<fs::path>& path) {
  std::shared_ptr<trackmodel::BridgedLibrary> lib;
  try {
    // The defaults apply: connected drives only, counts from history, curated crates only.
    lib = build(path);
  } catch (const serato_adapter::NotFoundError& e) {
    print_line(e.what());
    return 1;
  } catch (const serato_adapter::OpenError& e) {
    print_line(e.what());
    return 1;
  }
  print_line(lib->report());

  probe_report::print_crate_categories(*lib);

  auto trusted = lib->crates;
  // A stable sort by size, descending, keeps the library's order among crates of equal size; at
  // most 15 are listed.
  std::stable_sort(trusted.begin(), trusted.end(),
                   [](const auto& a, const auto& b) { return a->size() > b->size(); });
  print_line("");
  print_line("  " + std::to_string(trusted.size()) + " crates the engine will trust:");
  for (size_t i = 0; i < trusted.size() && i < 15; ++i) {
    const auto& c = trusted[i];
    print_line("      " + cp_pad_left(std::to_string(c->size()), 5) + "  [" + c->category() + "] " +
               platform::cp_truncate(c->full_name, 46));
  }
  if (trusted.size() > 15)
    print_line("      ... and " + std::to_string(trusted.size() - 15) + " more");

  std::vector<int64_t> plays;
  // Only tracks with at least one play are collected, so `total` below is positive whenever
  // `plays` isn't empty.
  for (const auto& t : lib->all_tracks())
    if (t->play_count() > 0) plays.push_back(t->play_count());
  const auto n = static_cast<int64_t>(lib->all_tracks().size());
  print_line("");
  print_line("--- play counts ---");
  print_line("  from observed history: " + with_thousands(static_cast<int64_t>(plays.size())) +
             " tracks with 1+ plays");
  print_line("  never played         : " + with_thousands(n - static_cast<int64_t>(plays.size())));
  if (!plays.empty()) {
    std::sort(plays.begin(), plays.end(), std::greater<>());
    const int64_t total = std::accumulate(plays.begin(), plays.end(), int64_t{0});
    // With 100 played tracks, top is 5 and the share is those five counts over the total. Below 40
    // played tracks, top is 1.
    const size_t top = std::max<size_t>(1, plays.size() / 20);  // the most-played 5 %
    const int64_t top_plays = std::accumulate(
        plays.begin(), plays.begin() + static_cast<std::ptrdiff_t>(top), int64_t{0});
    print_line("  total plays          : " + with_thousands(total) + "   max " +
               with_thousands(plays.front()));
    print_line("  top 5% share         : " +
               platform::format_fixed(
                   100.0 * static_cast<double>(top_plays) / static_cast<double>(total), 1) +
               "%   [original tuning measured 18.4%]");
  }

  probe_report::print_engine_and_suggestions(lib, words);
  return 0;
}

}  // namespace tulvex::sources::engine_bridge
