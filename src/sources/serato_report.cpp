/*
 * Prints diagnostic reports on a Serato library and writes two JSON exports: an audit (the
 * default), a full JSON dump of the tracks, a listing of recent history, an asset breakdown, a
 * per-location identification, and a compact export with a gzipped copy. report_command picks one
 * report from the arguments. Each report reads through a SeratoLibrary, and breakdown and
 * locations also get a second read-only connection for raw SQL on the asset tables. track_json and
 * history_json shape records as ordered JSON, while by_count and IdStats supply the tallies that
 * several reports share. Any exception a report throws is caught in report_command, printed, and
 * turned into exit code 1.
 */
#include "sources/serato_report.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/scoring.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/numtext.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "sources/serato_adapter.h"

namespace tulvex::sources::serato_adapter {
namespace {

using nlohmann::ordered_json;
using platform::cp_pad_left;
using platform::cp_pad_right;
using platform::cp_truncate;
using platform::print_line;
using platform::with_thousands;
using namespace platform::sqlite;

// Two overloads, so counts from queries (int64_t) and container sizes (size_t) get the same
// thousands-separated text.
std::string num(int64_t n) {
  return with_thousands(n);
}
std::string num(size_t n) {
  return with_thousands(static_cast<int64_t>(n));
}

// The JSON outputs record the OS name alone; the audit header adds the release.
std::string system_name(bool with_release = false) {
  return with_release ? platform::os_name() + " " + platform::os_release() : platform::os_name();
}

void heading(const std::string& title) {
  print_line("");
  print_line("--- " + title + " ---");
}

// Times as stored: whole seconds stay integers.
ordered_json time_json(const std::optional<double>& t) {
  if (!t) return nullptr;
  // The 9e15 bound keeps the cast inside int64_t and inside the range where a double holds every
  // integer exactly. For example, 1700000000.0 is written as the integer 1700000000, while
  // 1700000000.5 stays a double.
  if (std::trunc(*t) == *t && std::fabs(*t) < 9e15) return static_cast<int64_t>(*t);
  return *t;
}
template <class T>
ordered_json opt_json(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the keys of each track object appear in the order they
// are assigned here.
ordered_json track_json(const Track& t) {
  ordered_json j;
  j["track_id"] = t.track_id;
  j["serato_asset_id"] = t.serato_asset_id;
  j["portable_id"] = t.portable_id;
  j["location_id"] = opt_json(t.location_id);
  j["artist"] = t.artist;
  j["title"] = t.title;
  j["album"] = t.album;
  j["genre"] = t.genre;
  j["label"] = t.label;
  j["key_raw"] = t.key_raw;
  j["key"] = opt_json(t.key);
  j["bpm"] = opt_json(t.bpm);
  j["bpm_raw"] = opt_json(t.bpm_raw);
  j["bpm_alt"] = opt_json(t.bpm_alt);
  j["bpm_ambiguous"] = t.bpm_ambiguous;
  j["duration_s"] = opt_json(t.duration_s);
  j["file_size"] = opt_json(t.file_size);
  j["play_count"] = t.play_count;
  j["time_added"] = opt_json(t.time_added);
  j["is_streaming"] = t.is_streaming;
  j["space_id"] = opt_json(t.space_id);
  j["match_key"] = t.match_key;
  j["locations"] = t.locations;
  j["copies"] = t.copies;
  j["key_conflict"] = t.key_conflict;
  j["bpm_conflict"] = t.bpm_conflict;
  j["crates"] = t.crates;
  j["merged_asset_ids"] = t.merged_asset_ids;
  j["merged_paths"] = t.merged_paths;
  return j;
}

ordered_json history_json(const HistoryRecord& r) {
  ordered_json j;
  j["history_id"] = r.history_id;
  j["session_id"] = opt_json(r.session_id);
  j["track_id"] = r.track_id;
  j["match_key"] = r.match_key;
  j["artist"] = r.artist;
  j["title"] = r.title;
  j["genre"] = r.genre;
  j["key"] = opt_json(r.key);
  j["bpm"] = opt_json(r.bpm);
  j["bpm_alt"] = opt_json(r.bpm_alt);
  j["bpm_ambiguous"] = r.bpm_ambiguous;
  j["deck"] = r.deck;
  j["start_time"] = time_json(r.start_time);
  j["end_time"] = time_json(r.end_time);
  j["played"] = r.played;
  return j;
}

// Used by the compact export so that empty text fields come out as null.
ordered_json empty_null(const std::string& s) {
  return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

// Tracks by track id, with the counts both the audit and the breakdown report.
struct IdStats {
  std::map<std::string, std::vector<const Track*>> by_id;
  int64_t collisions = 0, no_size = 0, no_length = 0, ambiguous = 0;
  // Stores pointers into `tracks`, so that vector must outlive the IdStats. A track counts as
  // having no size when the size is absent or zero.
  explicit IdStats(const std::vector<Track>& tracks) {
    for (const auto& t : tracks) {
      by_id[t.track_id].push_back(&t);
      no_size += !t.file_size || *t.file_size == 0;
      no_length += !t.duration_s;
      ambiguous += t.bpm_ambiguous;
    }
    // Counts ids, not surplus rows: three tracks sharing one id add 1.
    for (const auto& [id, list] : by_id)
      collisions += list.size() > 1;
  }
};

// Uses tracks() with default options, so the dump holds the filtered and merged tracks, not raw
// asset rows.
int json_dump(SeratoLibrary& lib, const std::string& file) {
  const auto tracks = lib.tracks();
  ordered_json doc;
  doc["source"] = "serato";
  // Whole seconds; the fractional part of the clock is dropped.
  doc["generated_at"] = static_cast<int64_t>(std::floor(engine::now_seconds()));
  doc["platform"] = system_name();
  doc["read_mode"] = lib.mode();
  doc["track_count"] = tracks.size();
  doc["tracks"] = ordered_json::array();
  for (const auto& t : tracks)
    doc["tracks"].push_back(track_json(t));
  // Two-space indent; non-ASCII text is written as UTF-8, and invalid UTF-8 is replaced rather
  // than making dump() throw.
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  platform::write_file_whole(platform::u8path(file), text);
  print_line("wrote " + num(tracks.size()) + " tracks to " + file + " (" + num(text.size()) +
             " bytes)");
  return 0;
}

// Writes short single- and two-letter keys per track, plus sessions and history, and prints the
// raw and gzipped sizes to compare them.
int compact_export(SeratoLibrary& lib, const std::string& file, bool connected) {
  TracksOptions o;
  o.connected_only = connected;
  const auto tracks = lib.tracks(o);
  ordered_json doc;
  doc["schema"] = 1;
  doc["source"] = "serato";
  doc["source_version"] = opt_json(lib.app_version());
  doc["platform"] = system_name();
  const std::string host = platform::host_name();
  // The host name is hashed rather than written out. "?" is hashed in its place when the name is
  // empty, so machine_id is always a hash.
  doc["machine_id"] = platform::sha256_hex(host.empty() ? std::string("?") : host, 16);
  doc["generated_at"] = static_cast<int64_t>(std::floor(engine::now_seconds()));
  doc["read_mode"] = lib.mode();
  doc["sessions"] = ordered_json::array();
  const auto sessions = lib.sessions();
  for (const auto& s : sessions) {
    doc["sessions"].push_back({{"id", s.id},
                               {"name", s.name},
                               {"start_time", time_json(s.start_time)},
                               {"end_time", time_json(s.end_time)}});
  }
  doc["history"] = ordered_json::array();
  const auto history = lib.history();
  for (const auto& r : history)
    doc["history"].push_back(history_json(r));
  doc["track_count"] = tracks.size();
  doc["tracks"] = ordered_json::array();
  for (const auto& t : tracks) {
    ordered_json j;
    j["id"] = t.track_id;
    j["mk"] = t.match_key;
    j["ar"] = t.artist;
    j["ti"] = t.title;
    j["al"] = empty_null(t.album);
    j["ge"] = empty_null(t.genre);
    j["la"] = empty_null(t.label);
    j["k"] = opt_json(t.key);
    j["b"] = opt_json(t.bpm);
    j["ba"] = opt_json(t.bpm_alt);
    j["bq"] = t.bpm_ambiguous ? 1 : 0;
    j["d"] = opt_json(t.duration_s);
    j["sz"] = opt_json(t.file_size);
    j["pc"] = t.play_count;
    j["ta"] = opt_json(t.time_added);
    // "loc" is always an array: the merged locations when there are any, else the track's single
    // location_id, else empty.
    j["loc"] = !t.locations.empty() ? ordered_json(t.locations)
                                    : (t.location_id ? ordered_json::array({*t.location_id})
                                                     : ordered_json::array());
    j["cp"] = t.copies;
    // The file path is exported only as a hash.
    j["ph"] = platform::sha256_hex(t.portable_id, 16);
    doc["tracks"].push_back(std::move(j));
  }
  // An indent of -1 gives the most compact form, with no newlines or indentation.
  const std::string raw = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string packed = platform::gzip(raw, 9);
  // Both the plain and the gzipped file are written, so the sizes printed below describe files
  // that exist on disk.
  platform::write_file_whole(platform::u8path(file), raw);
  platform::write_file_whole(platform::u8path(file + ".gz"), packed);
  // At least 1, so an empty library gives per-track figures of 0 instead of dividing by zero.
  const auto n = std::max<size_t>(tracks.size(), 1);
  const auto line = [](const std::string& label, const std::string& value) {
    print_line(cp_pad_right(label, 13) + ": " + value);
  };
  line("tracks", num(tracks.size()));
  line("sessions", num(sessions.size()));
  line("history", num(history.size()));
  line("machine_id", doc["machine_id"].get<std::string>());
  line("raw", file + "  (" + num(raw.size()) + " bytes)");
  line("gzipped", file + ".gz  (" + num(packed.size()) + " bytes)");
  line("per track",
       platform::format_fixed(static_cast<double>(raw.size()) / static_cast<double>(n), 0) +
           " bytes raw, " +
           platform::format_fixed(static_cast<double>(packed.size()) / static_cast<double>(n), 0) +
           " gzipped");
  return 0;
}

// An absent time prints as "?".
std::string local(const std::optional<double>& t, const char* format) {
  return t ? platform::local_time(*t, format) : std::string("?");
}

// Shows the final 40 entries of history(), in the order that call returns them.
int history_listing(SeratoLibrary& lib) {
  const auto history = lib.history();
  const size_t shown = std::min<size_t>(history.size(), 40);
  print_line(num(history.size()) + " history records, showing the last " + num(shown));
  // `shown` is never more than history.size(), so the start index cannot wrap below zero.
  for (size_t i = history.size() - shown; i < history.size(); ++i) {
    const auto& r = history[i];
    const std::string bpm = r.bpm ? platform::float_text(*r.bpm) : "";
    // A fixed-width line: session id padded to 3, deck to 2, tempo right-aligned in 6 and followed
    // by "?" when it is ambiguous, key in 4, artist cut to 26 and title to 38 code points.
    print_line("  [" + local(r.start_time, "%Y-%m-%d %H:%M:%S") + "] s" +
               cp_pad_right(r.session_id ? std::to_string(*r.session_id) : "?", 3) + " d" +
               cp_pad_right(r.deck, 2) + cp_pad_left(bpm, 6) + (r.bpm_ambiguous ? "?" : " ") +
               cp_pad_left(r.key.value_or(""), 4) + "  " +
               cp_pad_right(cp_truncate(r.artist, 26), 26) + " - " + cp_truncate(r.title, 38));
  }
  print_line("");
  print_line("(? = tempo is ambiguous; bpm_alt holds the other reading)");
  return 0;
}

// Counts in descending order; equal counts in order of first appearance.
template <class K>
std::vector<std::pair<K, int64_t>> by_count(const std::vector<K>& items) {
  std::vector<std::pair<K, int64_t>> out;
  std::map<K, size_t> index;
  for (const auto& k : items) {
    // A new key gets the next slot in `out`, so `out` starts in first-appearance order. The stable
    // sort keeps that order among equal counts. Example: {a, b, b, c, a} gives a:2, b:2, c:1, with
    // a before b.
    auto [it, fresh] = index.try_emplace(k, out.size());
    if (fresh) out.emplace_back(k, 0);
    ++out[it->second].second;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Falls back to `none` both when the location is absent and when no drive with a URI has that id.
std::string drive_text(const std::map<int64_t, std::string>& uris, std::optional<int64_t> loc,
                       const char* none) {
  if (!loc) return none;
  auto it = uris.find(*loc);
  return it == uris.end() ? none : it->second;
}

// Mixes raw SQL over all assets with the filtered tracks(), so the numbers show how much the
// default filter removes and why.
int breakdown(SeratoLibrary& lib, SQLite::Database& db) {
  print_line("tulvex -- asset breakdown");
  print_line(platform::path_text(lib.path()));
  std::map<int64_t, std::string> uris;
  // Only drives with a database URI go into the map; drive_text labels the other locations with
  // its fallback text.
  for (const auto& d : lib.drives())
    if (d.database_uri) uris[d.location_id] = *d.database_uri;

  heading("all assets by type");
  {
    // Counts every asset type, missing assets included.
    SQLite::Statement q(db, "SELECT type, COUNT(*) n FROM asset GROUP BY type ORDER BY n DESC");
    while (q.executeStep())
      print_line("  " + cp_pad_right(text(q.getColumn(0)), 16) +
                 cp_pad_left(num(q.getColumn(1).getInt64()), 9));
  }
  heading("audio assets by location");
  {
    SQLite::Statement q(
        db,
        "SELECT location_id, COUNT(*) n FROM asset WHERE type='audio' AND is_missing=0 "
        "GROUP BY location_id ORDER BY n DESC");
    while (q.executeStep()) {
      // A NULL location_id prints as "?".
      const auto loc = opt_int(q.getColumn(0));
      print_line("  loc " + cp_pad_left(loc ? std::to_string(*loc) : "?", 4) +
                 cp_pad_left(num(q.getColumn(1).getInt64()), 9) + "  " +
                 drive_text(uris, loc, "(internal / no db uri)"));
    }
  }
  struct Row {
    std::optional<int64_t> loc;
    std::optional<double> length;
    std::string artist;
    std::vector<int64_t> spaces;
  };
  std::vector<Row> rows;
  {
    // The LEFT JOIN keeps assets that belong to no space, and GROUP BY a.id gives one row per
    // asset, with its space ids comma-joined.
    SQLite::Statement q(
        db,
        "SELECT a.location_id, a.length_sec, a.length_ms, a.artist, group_concat(sa.space_id) "
        "FROM asset a LEFT JOIN space_asset sa ON sa.asset_id = a.id "
        "WHERE a.type='audio' AND a.is_missing=0 GROUP BY a.id ORDER BY a.id");
    while (q.executeStep()) {
      Row r{opt_int(q.getColumn(0)), std::nullopt, text(q.getColumn(3)), {}};
      const auto sec = opt_double(q.getColumn(1));
      const auto ms = opt_double(q.getColumn(2));
      // Same order of preference as item_length, but milliseconds are not rounded. With length_sec
      // 0 and length_ms 185500, the length is 185.5 here. A stored length_sec of 0 with no usable
      // ms stays 0, so that asset counts in the 0-10 band rather than under "no length".
      if (sec && *sec != 0) {
        r.length = sec;
      } else if (ms && *ms != 0) {
        r.length = *ms / 1000.0;
      } else if (sec) {
        r.length = sec;
      }
      r.spaces = detail::parse_space_list(text(q.getColumn(4)));
      rows.push_back(std::move(r));
    }
  }
  heading("audio assets by duration band");
  // Bands are half-open, lo <= length < hi. A length of exactly 60 falls in 60-120.
  const std::pair<double, double> bands[] = {{0, 10},    {10, 30},   {30, 60},     {60, 120},
                                             {120, 300}, {300, 600}, {600, 100000}};
  int64_t no_length = 0;
  for (const auto& r : rows)
    no_length += !r.length;
  for (const auto& [lo, hi] : bands) {
    int64_t n = 0;
    for (const auto& r : rows)
      n += r.length && *r.length >= lo && *r.length < hi;
    print_line("  " +
               cp_pad_right(
                   platform::format_fixed(lo, 0) + "-" + platform::format_fixed(hi, 0) + " s", 16) +
               cp_pad_left(num(n), 9));
  }
  print_line("  " + cp_pad_right("no length", 16) + cp_pad_left(num(no_length), 9));

  heading("duration x location (audio, present)");
  // std::map orders an absent location before every id. Cell 0 counts lengths under 60 s, cell 1
  // counts 60 s and over, and cell 2 counts assets with no length.
  std::map<std::optional<int64_t>, std::array<int64_t, 3>> grid;
  for (const auto& r : rows) {
    auto& cell = grid[r.loc];
    ++cell[!r.length ? 2 : (*r.length < 60 ? 0 : 1)];
  }
  print_line("  " + cp_pad_right("location", 10) + cp_pad_left("<60s", 9) +
             cp_pad_left(">=60s", 9) + cp_pad_left("no len", 9));
  for (const auto& [loc, c] : grid)
    print_line("  " + cp_pad_right(loc ? std::to_string(*loc) : "?", 10) +
               cp_pad_left(num(c[0]), 9) + cp_pad_left(num(c[1]), 9) + cp_pad_left(num(c[2]), 9));

  heading("space membership of audio assets");
  const auto& spaces = lib.spaces();
  const auto streaming = lib.streaming_space_ids();
  const auto production = lib.production_space_ids();
  std::map<int64_t, int64_t> per_space;
  int64_t multi = 0;
  for (const auto& r : rows) {
    // The set drops space ids that the join repeats, so an asset counts once per space. `multi`
    // counts assets in more than one distinct space.
    for (int64_t s : std::set<int64_t>(r.spaces.begin(), r.spaces.end()))
      ++per_space[s];
    multi += std::set<int64_t>(r.spaces.begin(), r.spaces.end()).size() > 1;
  }
  for (const auto& [id, n] : per_space) {
    auto it = spaces.find(id);
    print_line("  " + cp_pad_left(std::to_string(id), 4) + "  " +
               cp_pad_right(it == spaces.end() ? "?" : it->second, 24) + cp_pad_left(num(n), 9) +
               (production.count(id) ? "  [production]" : "") +
               (streaming.count(id) ? "  [streaming]" : ""));
  }
  heading("assets in more than one space");
  print_line("  " + num(multi));

  heading("top 'artist' values among sub-60s audio");
  print_line("  (sample-pack vendors should dominate here)");
  std::vector<std::string> short_artists;
  // Only short assets with a non-empty artist; the 12 most frequent artists are printed.
  for (const auto& r : rows)
    if (r.length && *r.length < 60 && !r.artist.empty()) short_artists.push_back(r.artist);
  const auto top = by_count(short_artists);
  for (size_t i = 0; i < top.size() && i < 12; ++i)
    print_line("  " + cp_pad_left(num(top[i].second), 7) + "  " + top[i].first);

  heading("what the default filter now yields");
  // Default tracks() again, to compare the filtered result with the raw counts above.
  const auto tracks = lib.tracks();
  const IdStats stats(tracks);
  print_line("  tracks            : " + num(tracks.size()));
  print_line("  unique track ids  : " + num(stats.by_id.size()));
  print_line("  collisions        : " + num(stats.collisions));
  print_line("  no file size      : " + num(stats.no_size));
  print_line("  no length         : " + num(stats.no_length));
  print_line("  ambiguous tempo   : " + num(stats.ambiguous));
  int shown = 0;
  for (const auto& [id, list] : stats.by_id) {
    // `shown` is advanced only for ids shared by two or more tracks, because of the short-circuit.
    // So at most 6 colliding ids are printed, in id order.
    if (list.size() < 2 || shown++ >= 6) continue;
    std::string locs, sizes;
    for (const Track* t : list) {
      if (!locs.empty()) locs += ',';
      locs += t->location_id ? std::to_string(*t->location_id) : std::string("?");
      if (!sizes.empty()) sizes += ',';
      sizes += t->file_size ? std::to_string(*t->file_size) : std::string("?");
    }
    print_line("    " + list.front()->artist + " - " + list.front()->title + "  copies " +
               std::to_string(list.size()) + "  locations " + locs + "  sizes " + sizes);
  }
  heading("per-drive track counts under default filter");
  // A merged track counts under its own location_id only, not under every location it was merged
  // from.
  std::vector<std::optional<int64_t>> locs;
  for (const auto& t : tracks)
    locs.push_back(t.location_id);
  for (const auto& [loc, n] : by_count(locs))
    print_line("  loc " + cp_pad_left(loc ? std::to_string(*loc) : "?", 4) +
               cp_pad_left(num(n), 9) + "  " + drive_text(uris, loc, "(internal)"));
  return 0;
}

// Walks each location holding audio (missing assets included, NULL locations left out), printing
// what helps tell which drive it is. It ends with a matrix of track ids shared between locations.
int locations(SeratoLibrary& lib, SQLite::Database& db) {
  print_line("tulvex -- location identification");
  print_line("master.sqlite : " + platform::path_text(lib.path()));
  std::map<int64_t, std::string> uris;
  for (const auto& d : lib.drives())
    if (d.database_uri) uris[d.location_id] = *d.database_uri;
  std::vector<std::pair<int64_t, int64_t>> locs;
  {
    SQLite::Statement q(
        db,
        "SELECT location_id, COUNT(*) FROM asset WHERE type='audio' AND location_id IS NOT NULL "
        "GROUP BY location_id ORDER BY location_id");
    while (q.executeStep())
      locs.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getInt64());
  }
  // An empty column list means the table is absent. Queries on optional tables are then skipped
  // instead of failing.
  const bool has_location_table = !column_names(db, "location").empty();
  const bool has_crates =
      !column_names(db, "location_container").empty() && !column_names(db, "container").empty();
  const std::string rule(66, '=');
  for (const auto& [loc, count] : locs) {
    print_line(rule);
    print_line("LOCATION " + std::to_string(loc) + "   " + num(count) + " audio assets");
    print_line("  " + drive_text(uris, loc, "(none - drive not resolved)"));
    if (has_location_table) {
      // Any query error on the location table is ignored, so the rest of the location's report
      // still prints.
      try {
        SQLite::Statement q(db, "SELECT last_sync_time, revision FROM location WHERE id = ?");
        q.bind(1, loc);
        if (q.executeStep() && !q.getColumn(0).isNull())
          print_line("  last sync " +
                     platform::local_time(q.getColumn(0).getDouble(), "%Y-%m-%d %H:%M:%S") +
                     "  revision " + text(q.getColumn(1)));
      } catch (const SQLite::Exception&) {
      }
    }
    {
      SQLite::Statement q(db,
                          "SELECT MIN(time_added), MAX(time_added) FROM asset WHERE type='audio' "
                          "AND location_id = ?");
      q.bind(1, loc);
      if (q.executeStep() && !q.getColumn(0).isNull())
        print_line("  added " + platform::local_time(q.getColumn(0).getDouble(), "%Y-%m-%d") +
                   " .. " + platform::local_time(q.getColumn(1).getDouble(), "%Y-%m-%d"));
    }
    std::vector<std::string> firsts, samples;
    {
      SQLite::Statement q(
          db, "SELECT portable_id FROM asset WHERE type='audio' AND location_id = ? LIMIT 6000");
      q.bind(1, loc);
      while (q.executeStep()) {
        const std::string p = forward_slashes(text(q.getColumn(0)));
        if (samples.size() < 3) samples.push_back(p);
        firsts.push_back(p.substr(0, p.find('/')));
      }
    }
    const auto top = by_count(firsts);
    for (size_t i = 0; i < top.size() && i < 8; ++i)
      print_line("    " + cp_pad_right(cp_truncate(top[i].first, 44), 44) +
                 cp_pad_left(num(top[i].second), 8));
    for (const auto& s : samples)
      print_line("    e.g. " + cp_truncate(s, 78));
    if (has_crates) {
      try {
        SQLite::Statement q(db,
                            "SELECT DISTINCT c.name FROM location_container lc JOIN container c ON "
                            "c.id = lc.container_id "
                            "WHERE lc.location_id = ? LIMIT 8");
        q.bind(1, loc);
        std::string names;
        while (q.executeStep())
          names += (names.empty() ? "" : ", ") + cp_truncate(text(q.getColumn(0)), 56);
        if (!names.empty()) print_line("    crates: " + names);
      } catch (const SQLite::Exception&) {  // older layouts tie crates to no location
      }
    }
    SQLite::Statement q(
        db,
        "SELECT SUM(file_size IS NULL OR file_size = 0), "
        "SUM((length_sec IS NULL OR length_sec = 0) AND (length_ms IS NULL OR length_ms = 0)), "
        "SUM(is_missing != 0) FROM asset WHERE type='audio' AND location_id = ?");
    q.bind(1, loc);
    if (q.executeStep())
      print_line("  no file size " + num(opt_int(q.getColumn(0)).value_or(0)) + ", no length " +
                 num(opt_int(q.getColumn(1)).value_or(0)) + ", missing " +
                 num(opt_int(q.getColumn(2)).value_or(0)));
  }
  print_line(rule);
  print_line("OVERLAP BETWEEN LOCATIONS (shared track_ids)");
  // Dedupe off and streaming on, so every raw row's track id lands in its own location's set.
  TracksOptions raw;
  raw.dedupe = false;
  raw.include_streaming = true;
  std::map<int64_t, std::set<std::string>> ids;
  for (const auto& t : lib.tracks(raw))
    if (t.location_id) ids[*t.location_id].insert(t.track_id);
  std::string header = cp_pad_left("", 9);
  for (const auto& [loc, s] : ids)
    header += cp_pad_left(std::to_string(loc), 9);
  print_line(header);
  // Row a, column b holds the number of ids in both locations; the diagonal is the size of the
  // location's own set.
  for (const auto& [a, sa] : ids) {
    std::string row = cp_pad_left(std::to_string(a), 9);
    for (const auto& [b, sb] : ids) {
      size_t shared = 0;
      for (const auto& id : sa)
        shared += sb.count(id);
      row += cp_pad_left(num(shared), 9);
    }
    print_line(row);
  }
  std::set<std::string> all;
  for (const auto& [loc, s] : ids) {
    size_t alone = 0;
    // An id counts as "nowhere else" when no other location's set holds it. Every id also goes
    // into the union printed below.
    for (const auto& id : s) {
      bool elsewhere = false;
      for (const auto& [other, so] : ids)
        elsewhere = elsewhere || (other != loc && so.count(id));
      alone += !elsewhere;
      all.insert(id);
    }
    print_line("  loc " + std::to_string(loc) + ": " + num(s.size()) + " tracks, " + num(alone) +
               " found nowhere else");
  }
  print_line("  union across all locations: " + num(all.size()) + " unique tracks");
  return 0;
}

// A percentage with one decimal. The whole is clamped to at least 1, so a zero total gives "0.0%"
// instead of dividing by zero.
std::string share(int64_t part, int64_t whole) {
  return platform::format_fixed(
             100.0 * static_cast<double>(part) / static_cast<double>(std::max<int64_t>(whole, 1)),
             1) +
         "%";
}

// Takes a path, not an open library: it first reports where the database was looked for. It
// returns 1 when nothing was found, before anything is opened.
int audit(const std::optional<std::filesystem::path>& path) {
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [](auto from) {
    return platform::format_fixed(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count(), 1);
  };
  print_line("tulvex Serato adapter -- audit");
  print_line("platform: " + system_name(true));
  const auto located = path ? master_db_path(*path) : master_db_path();
  print_line("database: " + (located ? platform::path_text(*located)
                                     : (path ? platform::path_text(*path) : std::string("?"))));
  if (!located) {
    print_line("");
    print_line("Not found. Is Serato DJ 4.x installed for this user?");
    return 1;
  }
  // Opening can still throw; report_command catches it.
  auto lib = SeratoLibrary::open(located);
  print_line("open mode: " + lib.mode() +
             (lib.mode() == "immutable" ? "   <-- WARNING: may be stale" : ""));
  print_line("serato version: " + lib.app_version().value_or("unknown"));

  heading("drives");
  for (const auto& d : lib.drives())
    print_line("  " + cp_pad_left(std::to_string(d.location_id), 4) + "  " +
               d.database_uri.value_or("(internal)"));
  heading("spaces");
  {
    const auto streaming = lib.streaming_space_ids();
    std::map<int64_t, int64_t> counts;
    // A separate read-only URI connection, scoped to this block so it closes once the space counts
    // are read.
    SQLite::Database conn(readonly_uri(*located), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    SQLite::Statement q(
        conn, "SELECT space_id, COUNT(*) FROM space_asset GROUP BY space_id ORDER BY space_id");
    while (q.executeStep())
      counts[q.getColumn(0).getInt64()] = q.getColumn(1).getInt64();
    for (const auto& [id, n] : counts) {
      auto it = lib.spaces().find(id);
      print_line("  " + cp_pad_right(it == lib.spaces().end() ? "?" : it->second, 24) +
                 cp_pad_left(num(n), 9) + (streaming.count(id) ? "  [streaming]" : ""));
    }
  }
  heading("reading library");
  const auto read_start = std::chrono::steady_clock::now();
  const auto tracks = lib.tracks();
  print_line("  " + num(tracks.size()) + " tracks in " + seconds(read_start) + "s");

  heading("key normalization");
  std::vector<std::string> raw_keys, codes, unparsed;
  int64_t with_key = 0, minor = 0, major = 0;
  for (const auto& t : tracks) {
    raw_keys.push_back(t.key_raw);
    if (t.key) {
      ++with_key;
      codes.push_back(*t.key);
      (t.key->back() == 'A' ? minor : major) += 1;
    } else if (!t.key_raw.empty()) {
      unparsed.push_back(t.key_raw);
    }
  }
  print_line("  distinct raw keys : " +
             num(std::set<std::string>(raw_keys.begin(), raw_keys.end()).size()));
  print_line("  distinct camelot  : " +
             num(std::set<std::string>(codes.begin(), codes.end()).size()));
  print_line("  usable key        : " + num(with_key) + " / " + num(tracks.size()));
  const auto unparsed_top = by_count(unparsed);
  for (size_t i = 0; i < unparsed_top.size() && i < 15; ++i)
    print_line("    unparsed " + nlohmann::json(unparsed_top[i].first).dump() + " x" +
               num(unparsed_top[i].second));
  print_line("  minor (A)         : " + num(minor) + " (" + share(minor, with_key) + ")");
  print_line("  major (B)         : " + num(major) + " (" + share(major, with_key) + ")");
  const auto code_top = by_count(codes);
  std::string top_codes;
  for (size_t i = 0; i < code_top.size() && i < 10; ++i)
    top_codes +=
        (top_codes.empty() ? "" : "  ") + code_top[i].first + " " + num(code_top[i].second);
  print_line("  most common       : " + top_codes);

  heading("bpm normalization");
  int64_t ambiguous = 0, no_bpm = 0;
  std::vector<const Track*> samples;
  for (const auto& t : tracks) {
    if (t.bpm_ambiguous) {
      ++ambiguous;
      if (samples.size() < 8) samples.push_back(&t);
    }
    no_bpm += !t.bpm;
  }
  print_line("  ambiguous tempo   : " + num(ambiguous));
  print_line("  no tempo          : " + num(no_bpm));
  for (const Track* t : samples) {
    print_line("    " + cp_pad_left(t->bpm_raw ? platform::format_fixed(*t->bpm_raw, 2) : "?", 7) +
               " -> " + cp_pad_left(t->bpm ? platform::format_fixed(*t->bpm, 1) : "?", 6) +
               " (alt " + (t->bpm_alt ? platform::float_text(*t->bpm_alt) : "-") + ")  " +
               cp_pad_right(cp_truncate(t->genre, 16), 16) + "  " + t->artist + " - " + t->title);
  }

  heading("merge / duplicates");
  int64_t merged = 0, collapsed = 0, key_conflicts = 0, bpm_conflicts = 0;
  std::map<int64_t, int64_t> copies;
  for (const auto& t : tracks) {
    merged += t.copies > 1;
    // Each merged track stands for `copies` rows, so copies - 1 rows were folded into it.
    collapsed += t.copies - 1;
    key_conflicts += t.key_conflict;
    bpm_conflicts += t.bpm_conflict;
    ++copies[t.copies];
  }
  print_line("  merged tracks     : " + num(merged));
  print_line("  rows collapsed    : " + num(collapsed));
  print_line("  key conflicts     : " + num(key_conflicts));
  print_line("  tempo conflicts   : " + num(bpm_conflicts));
  int shown = 0;
  // The copy counts print in ascending order, at most 8 of them.
  for (const auto& [n, count] : copies)
    if (shown++ < 8)
      print_line("    " + cp_pad_left(std::to_string(n), 3) + " copies: " + num(count));

  heading("track id integrity");
  const IdStats stats(tracks);
  print_line("  unique track ids  : " + num(stats.by_id.size()) + " / " + num(tracks.size()));
  print_line("  collisions        : " + num(stats.collisions));
  // Reset for this section: at most 5 colliding ids, up to 3 of their tracks each.
  shown = 0;
  for (const auto& [id, list] : stats.by_id) {
    if (list.size() < 2 || shown++ >= 5) continue;
    for (size_t i = 0; i < list.size() && i < 3; ++i)
      print_line("    " + list[i]->artist + " - " + list[i]->title + "  size " +
                 (list[i]->file_size ? std::to_string(*list[i]->file_size) : "?") + "  length " +
                 (list[i]->duration_s ? std::to_string(*list[i]->duration_s) : "?"));
  }
  print_line("  no file size      : " + num(stats.no_size));
  print_line("  no length         : " + num(stats.no_length));

  heading("history");
  const auto sessions = lib.sessions();
  const auto history = lib.history();
  const auto transitions = lib.transitions();
  print_line("  sessions          : " + num(sessions.size()));
  print_line("  history records   : " + num(history.size()));
  print_line("  transitions       : " + num(transitions.size()));
  if (!sessions.empty()) {
    print_line("  first session     : " + sessions.front().name + "  " +
               local(sessions.front().start_time, "%Y-%m-%d %H:%M"));
    print_line("  last session      : " + sessions.back().name + "  " +
               local(sessions.back().start_time, "%Y-%m-%d %H:%M"));
  }
  std::set<std::string> library_ids;
  for (const auto& t : tracks)
    library_ids.insert(t.track_id);
  int64_t matched = 0;
  // A history entry matches when its track id is among the default tracks' ids.
  for (const auto& r : history)
    matched += library_ids.count(r.track_id) != 0;
  print_line("  matched to library: " + num(matched) + " / " + num(history.size()));
  if (matched != static_cast<int64_t>(history.size()))
    print_line("    (unmatched entries are usually streaming plays or files since removed)");
  if (!history.empty()) {
    const auto& r = history.back();
    print_line("  most recent play  : " + local(r.start_time, "%Y-%m-%d %H:%M:%S") + "  deck " +
               r.deck + "  " + r.artist + " - " + r.title + "  " +
               (r.bpm ? platform::float_text(*r.bpm) : "?") + " BPM  " + r.key.value_or("?"));
  }
  print_line("");
  print_line("total time: " + seconds(started) + "s");
  return 0;
}

}  // namespace

// Runs one report chosen from `args`, using `db` as the database path when one is given. It
// returns the report's exit code, or 1 after printing any exception.
int report_command(const std::vector<std::string>& args,
                   const std::optional<std::filesystem::path>& db) {
  // On interrupt the message is printed and the process exits with code 130.
  platform::on_interrupt("\ninterrupted\n", 130);
  // When several report options are given, the one listed first here decides, wherever it
  // stands on the command line.
  static constexpr const char* kOptions[] = {"--json", "--history", "--breakdown", "--locations",
                                             "--export"};
  std::string chosen;
  size_t at = args.size();
  // The first option of kOptions found anywhere in `args` wins, and `at` records where it stands.
  // For example, "--export --json" runs the JSON dump.
  for (const char* option : kOptions) {
    const auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end()) continue;
    chosen = option;
    at = static_cast<size_t>(it - args.begin());
    break;
  }
  // The file name after "--json" or "--export"; another option ("--connected") is none.
  const auto file_arg = [&](const char* fallback) {
    // The next argument is a file name only when it does not start with "-". With "--export
    // --connected", the fallback "tulvex_sync.json" is used.
    if (at + 1 < args.size() && args[at + 1].rfind('-', 0) != 0) return args[at + 1];
    return std::string(fallback);
  };
  try {
    // With no report option the audit runs, and it opens its own library.
    if (chosen.empty()) return audit(db);
    auto lib = SeratoLibrary::open(db);
    if (chosen == "--json") return json_dump(lib, file_arg("library.json"));
    if (chosen == "--history") return history_listing(lib);
    // The second connection uses a 5000 ms busy timeout. It is opened only after the reports that
    // do not need it have returned.
    SQLite::Database conn(readonly_uri(lib.path()), SQLite::OPEN_READONLY | SQLite::OPEN_URI, 5000);
    if (chosen == "--breakdown") return breakdown(lib, conn);
    if (chosen == "--locations") return locations(lib, conn);
    // Only "--export" is left at this point; "--connected" limits the export to connected drives.
    const bool connected = std::find(args.begin(), args.end(), "--connected") != args.end();
    return compact_export(lib, file_arg("tulvex_sync.json"), connected);
  } catch (const std::exception& e) {
    print_line("");
    print_line("ERROR: " + platform::type_name(e) + ": " + e.what());
    return 1;
  } catch (...) {
    print_line("");
    print_line("ERROR: an error of unknown type");
    return 1;
  }
}

}  // namespace tulvex::sources::serato_adapter
