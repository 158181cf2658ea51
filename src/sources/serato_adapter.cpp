#include "sources/serato_adapter.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/unicode.h"

namespace tulvex::sources::serato_adapter {
namespace {

namespace uc = platform::unicode;
using namespace platform::sqlite;

std::string lower_trim(const std::string& s) {
  return uc::to_lower(uc::strip(s));
}

// How a copy ranks among duplicates: connected drive, file size, length, key, tempo, plays.
std::tuple<bool, bool, bool, bool, bool, int64_t> duplicate_rank(
    const Track& t, const std::set<int64_t>& connected) {
  return {t.location_id && connected.count(*t.location_id) != 0,
          t.file_size && *t.file_size != 0,
          t.duration_s.has_value(),
          t.key.has_value(),
          t.bpm.has_value(),
          t.play_count};
}

}  // namespace

std::string forward_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::vector<std::vector<const HistoryRecord*>> by_session(
    const std::vector<HistoryRecord>& history) {
  std::vector<std::vector<const HistoryRecord*>> sessions;
  std::map<std::optional<int64_t>, size_t> index;
  for (const auto& r : history) {
    auto [it, fresh] = index.try_emplace(r.session_id, sessions.size());
    if (fresh) sessions.emplace_back();
    sessions[it->second].push_back(&r);
  }
  for (auto& records : sessions) {
    std::stable_sort(records.begin(), records.end(),
                     [](const HistoryRecord* a, const HistoryRecord* b) {
                       const double sa = a->start_time.value_or(0), sb = b->start_time.value_or(0);
                       return sa != sb ? sa < sb : a->history_id < b->history_id;
                     });
  }
  return sessions;
}

std::vector<fs::path> master_db_candidates() {
#ifdef _WIN32
  std::vector<fs::path> out;
  for (const char* var : {"LOCALAPPDATA", "APPDATA"})
    if (const char* v = std::getenv(var); v && *v)
      out.push_back(fs::path(v) / "Serato" / "Library" / "master.sqlite");
  return out;
#else
  const fs::path home = platform::home_dir();
  return {home / "Library" / "Application Support" / "Serato" / "Library" / "master.sqlite",
          home / ".serato" / "Library" / "master.sqlite"};
#endif
}

std::optional<fs::path> master_db_path(const std::optional<fs::path>& override) {
  std::error_code ec;
  if (override) {
    if (fs::is_regular_file(*override, ec)) return *override;
    return std::nullopt;
  }
  for (const auto& candidate : master_db_candidates()) {
    std::error_code e;
    if (fs::is_regular_file(candidate, e)) return candidate;
  }
  return std::nullopt;
}

std::string readonly_uri(const fs::path& path, bool immutable) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) resolved = fs::absolute(path);
  std::string p = forward_slashes(resolved.string());
  if (p.empty() || p[0] != '/') p = "/" + p;
  // A folder named with a percent sign, a question mark or a hash must not change what the
  // URI names.
  p = platform::replace_all(p, "%", "%25");
  p = platform::replace_all(p, "?", "%3f");
  p = platform::replace_all(p, "#", "%23");
  return "file:" + p + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

Opened open_master(const std::optional<fs::path>& path) {
  std::optional<fs::path> target = path ? path : master_db_path();
  if (!target)
    throw NotFoundError("Could not locate Serato's master.sqlite. Is Serato DJ 4.x installed?");
  std::string last_error;
  for (bool immutable : {false, true}) {
    try {
      // The reader belongs to one thread: no locking inside SQLite.
      auto db = std::make_unique<SQLite::Database>(
          readonly_uri(*target, immutable),
          SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, 5000);
      // "SELECT 1" alone never touches the file: read the schema so that a file that is not
      // a database fails here, naming the path, and not later in some query.
      db->exec("SELECT count(*) FROM sqlite_master");
      if (immutable) {
        std::fputs(
            "WARNING: fell back to immutable read. Play history may be stale by however long it "
            "has been since Serato checkpointed.\n",
            stderr);
      }
      return {std::move(db), immutable ? "immutable" : "ro"};
    } catch (const SQLite::Exception& e) {
      last_error = e.what();
    }
  }
  throw OpenError("Could not open " + target->string() + " read-only: " + last_error);
}

std::optional<int64_t> item_length(std::optional<int64_t> length_sec,
                                   std::optional<double> length_ms) {
  if (length_sec && *length_sec != 0) return length_sec;
  if (length_ms && *length_ms != 0) return platform::round_half_even(*length_ms / 1000.0);
  return length_sec;
}

SeratoLibrary::SeratoLibrary(Opened opened, fs::path path)
    : db_(std::move(opened.db)), mode_(std::move(opened.mode)), path_(std::move(path)) {}
SeratoLibrary::SeratoLibrary(SeratoLibrary&&) noexcept = default;
SeratoLibrary& SeratoLibrary::operator=(SeratoLibrary&&) noexcept = default;
SeratoLibrary::~SeratoLibrary() {
  close();
}

SeratoLibrary SeratoLibrary::open(const std::optional<fs::path>& path) {
  std::optional<fs::path> target = path ? path : master_db_path();
  Opened opened = open_master(target);
  return SeratoLibrary(std::move(opened), *target);
}

void SeratoLibrary::close() {
  try {
    db_.reset();
  } catch (...) {  // errors on closing do not matter
  }
}

SQLite::Database& SeratoLibrary::db() {
  if (!db_) throw OpenError("the Serato library reader is closed");
  return *db_;
}

const std::map<int64_t, std::string>& SeratoLibrary::spaces() {
  if (!spaces_) {
    std::map<int64_t, std::string> out;
    SQLite::Statement q(db(), "SELECT id, name FROM space");
    while (q.executeStep())
      out[q.getColumn(0).getInt64()] = text(q.getColumn(1));
    spaces_ = std::move(out);
  }
  return *spaces_;
}

std::set<int64_t> SeratoLibrary::streaming_space_ids() {
  std::set<int64_t> out;
  for (const auto& [id, name] : spaces())
    if (STREAMING_SPACE_NAMES.count(lower_trim(name))) out.insert(id);
  return out;
}

std::set<int64_t> SeratoLibrary::production_space_ids() {
  std::set<int64_t> out;
  for (const auto& [id, name] : spaces())
    if (PRODUCTION_SPACE_NAMES.count(lower_trim(name))) out.insert(id);
  return out;
}

std::vector<Drive> SeratoLibrary::drives() {
  std::vector<Drive> out;
  SQLite::Statement q(db(),
                      "SELECT location_id, database_uri, show_when_disconnected "
                      "FROM location_connections");
  while (q.executeStep()) {
    Drive d;
    d.location_id = q.getColumn(0).getInt64();
    if (!q.getColumn(1).isNull()) d.database_uri = forward_slashes(q.getColumn(1).getString());
    d.show_when_disconnected = opt_int(q.getColumn(2));
    out.push_back(std::move(d));
  }
  return out;
}

const std::set<int64_t>& SeratoLibrary::connected_locations() {
  if (!connected_) {
    std::set<int64_t> out;
    for (const Drive& d : drives()) {
      std::error_code ec;
      if (d.database_uri && !d.database_uri->empty() && fs::exists(*d.database_uri, ec))
        out.insert(d.location_id);
    }
    connected_ = std::move(out);
  }
  return *connected_;
}

std::optional<std::string> SeratoLibrary::app_version() {
  try {
    SQLite::Statement q(db(), "SELECT app_version FROM history_entry ORDER BY id DESC LIMIT 1");
    if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
  }
  return std::nullopt;
}

std::optional<int64_t> SeratoLibrary::default_primary_location() {
  const auto& connected = connected_locations();
  if (connected.empty()) return std::nullopt;
  SQLite::Statement q(db(),
                      "SELECT location_id, COUNT(*) n FROM asset WHERE type='audio' AND "
                      "is_missing=0 GROUP BY location_id");
  std::optional<int64_t> best;
  int64_t best_n = -1;
  while (q.executeStep()) {
    const auto loc = opt_int(q.getColumn(0));
    const int64_t n = q.getColumn(1).getInt64();
    if (loc && connected.count(*loc) && n > best_n) {
      best = loc;
      best_n = n;
    }
  }
  return best;
}

std::vector<Track> SeratoLibrary::raw_tracks(const TracksOptions& o) {
  std::string sql =
      "SELECT a.id, a.portable_id, a.location_id, a.file_size, a.artist, a.name, a.album, "
      "a.genre, a.label, a.key, a.bpm, a.length_sec, a.length_ms, a.dj_play_count, "
      "a.time_added, group_concat(sa.space_id) AS spaces FROM asset a "
      "LEFT JOIN space_asset sa ON sa.asset_id = a.id WHERE a.type = 'audio'";
  if (!o.include_missing) sql += " AND a.is_missing = 0";
  if (o.locations) {
    sql += " AND a.location_id IN (";
    bool first = true;
    for (int64_t loc : *o.locations) {  // integers only: nothing else reaches the statement
      sql += (first ? "" : ",") + std::to_string(loc);
      first = false;
    }
    sql += ")";
  }
  // A join rather than a sub-query per asset: SQLite indexes the join by itself when the
  // table has no index of its own, where a sub-query would scan it once per asset.
  sql += " GROUP BY a.id ORDER BY a.id";
  const auto streaming = streaming_space_ids();
  const auto production = production_space_ids();
  std::vector<Track> out;
  {
    // Tracks are big: room for all of them at once rather than moving them as the list grows.
    SQLite::Statement count(db(), "SELECT COUNT(*) FROM asset WHERE type = 'audio'");
    if (count.executeStep()) out.reserve(static_cast<size_t>(count.getColumn(0).getInt64()));
  }
  // A library spells its keys a few dozen ways: each spelling is worked out once.
  std::unordered_map<std::string, std::optional<std::string>> key_cache;
  SQLite::Statement q(db(), sql);
  while (q.executeStep()) {
    const auto space_ids = detail::parse_space_list(text(q.getColumn(15)));
    const auto in_any = [&space_ids](const std::set<int64_t>& set) {
      return std::any_of(space_ids.begin(), space_ids.end(),
                         [&set](int64_t s) { return set.count(s) != 0; });
    };
    if (!o.include_production && in_any(production)) continue;
    const bool is_streaming = in_any(streaming);
    if (is_streaming && !o.include_streaming) continue;
    const auto length = item_length(opt_int(q.getColumn(11)), opt_double(q.getColumn(12)));
    if (o.min_duration_s != 0 && length && *length < o.min_duration_s) continue;

    Track t;
    t.serato_asset_id = q.getColumn(0).getInt64();
    t.portable_id = forward_slashes(text(q.getColumn(1)));
    t.location_id = opt_int(q.getColumn(2));
    t.file_size = opt_int(q.getColumn(3));
    t.artist = text(q.getColumn(4));
    t.title = text(q.getColumn(5));
    t.album = text(q.getColumn(6));
    t.genre = text(q.getColumn(7));
    t.label = text(q.getColumn(8));
    t.key_raw = text(q.getColumn(9));
    auto cached_key = key_cache.find(t.key_raw);
    if (cached_key == key_cache.end())
      cached_key = key_cache.emplace(t.key_raw, normalize_key(t.key_raw)).first;
    t.key = cached_key->second;
    t.bpm_raw = opt_double(q.getColumn(10));
    const auto tempo = normalize_bpm(t.bpm_raw, t.genre, length);
    t.bpm = tempo.bpm;
    t.bpm_alt = tempo.bpm_alt;
    t.bpm_ambiguous = tempo.ambiguous;
    t.duration_s = length;
    t.play_count = opt_int(q.getColumn(13)).value_or(0);
    t.time_added = opt_int(q.getColumn(14));
    t.is_streaming = is_streaming;
    if (!space_ids.empty()) t.space_id = *std::min_element(space_ids.begin(), space_ids.end());
    auto identity = trackmodel::make_identity(t.artist, t.title, t.duration_s);
    t.track_id = std::move(identity.track_id);
    t.match_key = std::move(identity.match_key);
    out.push_back(std::move(t));
  }
  return out;
}

namespace detail {

std::vector<int64_t> parse_space_list(const std::string& list) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    if (!item.empty() &&
        std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto n = platform::parse_int(item)) out.push_back(*n);
    }
    start = comma + 1;
  }
  return out;
}

Grouping group_duplicates(const std::vector<Track>& raw) {
  const auto n = static_cast<uint32_t>(raw.size());
  // Stage 1: groups by track id, in order of first appearance, as chains of indexes.
  std::vector<uint32_t> next(n, UINT32_MAX);
  struct Group {
    uint32_t first, last, size;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, uint32_t> by_id;
  by_id.reserve(raw.size());
  for (uint32_t i = 0; i < n; ++i) {
    auto [it, fresh] = by_id.try_emplace(raw[i].track_id, static_cast<uint32_t>(groups.size()));
    if (fresh) {
      groups.push_back({i, i, 1});
    } else {
      Group& g = groups[it->second];
      next[g.last] = i;
      g.last = i;
      ++g.size;
    }
  }
  // Stage 2: families by the match key of each group's first track.
  std::vector<std::vector<uint32_t>> families;
  std::unordered_map<std::string_view, uint32_t> by_key;
  by_key.reserve(groups.size());
  std::vector<uint32_t> family_of(groups.size());
  for (uint32_t g = 0; g < groups.size(); ++g) {
    auto [it, fresh] =
        by_key.try_emplace(raw[groups[g].first].match_key, static_cast<uint32_t>(families.size()));
    if (fresh) families.emplace_back();
    families[it->second].push_back(g);
  }
  Grouping out;
  out.members.reserve(raw.size());
  out.starts.reserve(groups.size() + 1);
  const auto emit = [&](uint32_t g) {
    for (uint32_t i = groups[g].first; i != UINT32_MAX; i = next[i])
      out.members.push_back(i);
  };
  for (const auto& family : families) {
    if (family.size() == 1) {
      out.starts.push_back(static_cast<uint32_t>(out.members.size()));
      emit(family.front());
      continue;
    }
    std::vector<uint32_t> with_length, without;
    for (uint32_t g : family)
      (raw[groups[g].first].duration_s ? with_length : without).push_back(g);
    const bool fold = !with_length.empty() && !without.empty();
    uint32_t largest = with_length.empty() ? 0 : with_length.front();
    for (uint32_t g : with_length)
      if (groups[g].size > groups[largest].size) largest = g;
    for (uint32_t g : fold ? with_length : family) {
      out.starts.push_back(static_cast<uint32_t>(out.members.size()));
      emit(g);
      // Copies without a length join the largest group that has one.
      if (fold && g == largest)
        for (uint32_t w : without)
          emit(w);
    }
  }
  out.starts.push_back(static_cast<uint32_t>(out.members.size()));
  return out;
}

}  // namespace detail

Track SeratoLibrary::merge(std::vector<Track> group, std::optional<int64_t> primary) {
  if (group.size() == 1) {  // most tracks: no copies
    Track t = std::move(group.front());
    if (t.location_id) t.locations = {*t.location_id};
    t.merged_asset_ids = {t.serato_asset_id};
    t.merged_paths = {t.portable_id};
    return t;
  }
  const auto& connected = connected_locations();
  const auto in_primary = [&primary](const Track& t) {
    return primary && t.location_id && *t.location_id == *primary;
  };
  std::stable_sort(group.begin(), group.end(), [&](const Track& a, const Track& b) {
    if (in_primary(a) != in_primary(b)) return in_primary(a);
    return duplicate_rank(a, connected) > duplicate_rank(b, connected);
  });
  Track base = group.front();

  // Key and tempo votes: a copy in the primary location decides; else the most frequent.
  const auto vote = [&](auto get, bool& conflict) {
    conflict = false;
    for (const Track& t : group)
      if (in_primary(t) && get(t)) return get(t);
    std::vector<std::pair<decltype(get(base)), int>> counts;
    for (const Track& t : group) {
      auto v = get(t);
      if (!v) continue;
      auto it =
          std::find_if(counts.begin(), counts.end(), [&v](const auto& c) { return c.first == v; });
      if (it == counts.end()) {
        counts.emplace_back(v, 1);
      } else {
        ++it->second;
      }
    }
    if (counts.empty()) return get(base);
    conflict = counts.size() > 1;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    return best->first;
  };
  bool unused = false;
  base.key = vote([](const Track& t) { return t.key; }, base.key_conflict);
  base.bpm = vote([](const Track& t) { return t.bpm; }, unused);

  std::optional<double> lo, hi;
  for (const Track& t : group) {
    if (!t.bpm) continue;
    lo = lo ? std::min(*lo, *t.bpm) : *t.bpm;
    hi = hi ? std::max(*hi, *t.bpm) : *t.bpm;
  }
  base.bpm_conflict = lo && *hi - *lo > 1.5;

  // The first copy that has a value gives it.
  const auto first_set = [&group](auto get, auto fallback) {
    for (const Track& t : group) {
      const auto v = get(t);
      if (v) return v;
    }
    return fallback;
  };
  base.duration_s = first_set(
      [](const Track& t) {
        return t.duration_s && *t.duration_s != 0 ? t.duration_s : std::nullopt;
      },
      base.duration_s);
  base.file_size = first_set(
      [](const Track& t) { return t.file_size && *t.file_size != 0 ? t.file_size : std::nullopt; },
      base.file_size);
  base.bpm_alt = first_set(
      [](const Track& t) { return t.bpm_alt && *t.bpm_alt != 0 ? t.bpm_alt : std::nullopt; },
      base.bpm_alt);
  const auto first_text = [&group](std::string Track::*field, const std::string& fallback) {
    for (const Track& t : group)
      if (!(t.*field).empty()) return t.*field;
    return fallback;
  };
  base.album = first_text(&Track::album, base.album);
  base.label = first_text(&Track::label, base.label);
  base.genre = first_text(&Track::genre, base.genre);

  base.track_id = make_track_id(base.artist, base.title, base.duration_s);
  base.play_count = 0;
  base.bpm_ambiguous = false;
  std::set<int64_t> locations;
  std::set<std::string> paths;
  base.merged_asset_ids.clear();
  for (const Track& t : group) {
    base.play_count = std::max(base.play_count, t.play_count);
    base.bpm_ambiguous = base.bpm_ambiguous || t.bpm_ambiguous;
    if (t.location_id) locations.insert(*t.location_id);
    if (!t.portable_id.empty()) paths.insert(t.portable_id);
    base.merged_asset_ids.push_back(t.serato_asset_id);
  }
  std::sort(base.merged_asset_ids.begin(), base.merged_asset_ids.end());
  base.locations.assign(locations.begin(), locations.end());
  base.merged_paths.assign(paths.begin(), paths.end());
  base.copies = static_cast<int64_t>(group.size());
  return base;
}

std::vector<Track> SeratoLibrary::tracks(const TracksOptions& options) {
  TracksOptions o = options;
  const std::optional<int64_t> primary =
      o.primary_location ? o.primary_location : default_primary_location();
  if (o.connected_only) {
    const auto& connected = connected_locations();
    std::set<int64_t> keep;
    if (o.locations && !o.locations->empty()) {
      for (int64_t l : *o.locations)
        if (connected.count(l)) keep.insert(l);
    } else {
      keep = connected;
    }
    if (keep.empty()) return {};
    o.locations = keep;
  }
  std::vector<Track> raw = raw_tracks(o);
  if (!o.dedupe) return raw;
  return merge_all(std::move(raw), primary);
}

std::vector<Track> SeratoLibrary::merge_all(std::vector<Track> raw,
                                            std::optional<int64_t> primary) {
  const detail::Grouping grouping = detail::group_duplicates(raw);
  std::vector<Track> out;
  out.reserve(grouping.starts.size());
  std::vector<Track> group;
  for (size_t g = 0; g + 1 < grouping.starts.size(); ++g) {
    group.clear();
    for (uint32_t k = grouping.starts[g]; k < grouping.starts[g + 1]; ++k)
      group.push_back(std::move(raw[grouping.members[k]]));
    out.push_back(merge(std::move(group), primary));
  }
  return out;
}

std::pair<std::vector<Track>, std::vector<Track>> SeratoLibrary::local_and_streaming_tracks() {
  const std::optional<int64_t> primary = default_primary_location();
  TracksOptions all;
  all.include_streaming = true;
  std::vector<Track> raw = raw_tracks(all);
  std::set<std::string> streaming_keys;
  for (const Track& t : raw)
    if (t.is_streaming) streaming_keys.insert(t.match_key);
  std::vector<Track> local, mixed;
  local.reserve(raw.size());
  for (Track& t : raw) {
    if (streaming_keys.count(t.match_key)) mixed.push_back(t);
    if (!t.is_streaming) local.push_back(std::move(t));
  }
  std::vector<Track> streaming;
  for (Track& t : merge_all(std::move(mixed), primary))
    if (t.is_streaming) streaming.push_back(std::move(t));
  return {merge_all(std::move(local), primary), std::move(streaming)};
}

trackmodel::CrateList SeratoLibrary::crates() {
  const auto ca_cols = column_names(db(), "container_asset");
  const auto has = [](const std::vector<std::string>& cols, const char* n) {
    return std::find(cols.begin(), cols.end(), n) != cols.end();
  };
  std::string membership;
  const std::string order = has(ca_cols, "list_order") ? "ca.list_order" : "ca.id";
  if (has(ca_cols, "container_id")) {
    membership =
        "SELECT ca.container_id, ca.asset_id FROM container_asset ca "
        "JOIN container c ON c.id = ca.container_id ORDER BY ca.container_id, " +
        order;
  } else if (has(ca_cols, "location_container_id")) {
    membership =
        "SELECT lc.container_id, ca.asset_id FROM container_asset ca "
        "JOIN location_container lc ON lc.id = ca.location_container_id "
        "JOIN container c ON c.id = lc.container_id ORDER BY lc.container_id, " +
        order;
  } else {
    return {};
  }

  struct Container {
    int64_t id;
    std::string name;
    std::optional<int64_t> parent_id, type, space_id;
    std::vector<trackmodel::LocalId> members;
  };
  const auto c_cols = column_names(db(), "container");
  std::string sql = "SELECT id, name";
  for (const char* col : {"parent_id", "type", "space_id"})
    sql += has(c_cols, col) ? std::string(", ") + col : std::string(", NULL");
  sql += " FROM container ORDER BY id";
  std::vector<Container> containers;
  std::unordered_map<int64_t, size_t> index;
  {
    SQLite::Statement q(db(), sql);
    while (q.executeStep()) {
      Container c{
          q.getColumn(0).getInt64(), trackmodel::detail::clean_crate_name(text(q.getColumn(1))),
          opt_int(q.getColumn(2)),   opt_int(q.getColumn(3)),
          opt_int(q.getColumn(4)),   {}};
      index[c.id] = containers.size();
      containers.push_back(std::move(c));
    }
  }
  // The DJ's own crates live in the "Serato Library" space (or have none).
  std::optional<std::set<int64_t>> own_spaces;
  try {
    std::set<int64_t> own;
    SQLite::Statement q(db(), "SELECT id FROM space WHERE name = ?");
    q.bind(1, OWN_SPACE_NAME);
    while (q.executeStep())
      own.insert(q.getColumn(0).getInt64());
    if (!own.empty()) own_spaces = std::move(own);
  } catch (const SQLite::Exception&) {
  }
  const auto is_own = [&own_spaces](const Container& c) {
    return !own_spaces || !c.space_id || own_spaces->count(*c.space_id) != 0;
  };
  {
    SQLite::Statement q(db(), membership);
    while (q.executeStep()) {
      auto it = index.find(q.getColumn(0).getInt64());
      if (it == index.end() || !is_own(containers[it->second])) continue;
      containers[it->second].members.emplace_back(q.getColumn(1).getInt64());
    }
  }
  const auto full_name = [&](const Container& c) {
    std::vector<const std::string*> names{&c.name};
    const Container* cur = &c;
    while (names.size() < 9 && cur->parent_id) {
      auto it = index.find(*cur->parent_id);
      if (it == index.end()) break;
      const Container& parent = containers[it->second];
      if (parent.type && *parent.type == 0) break;
      names.push_back(&parent.name);
      cur = &parent;
    }
    std::string out;
    for (auto n = names.rbegin(); n != names.rend(); ++n)
      out += (out.empty() ? "" : " > ") + **n;
    return out;
  };
  trackmodel::CrateList out;
  for (const Container& c : containers) {
    if (c.members.empty()) continue;
    auto crate = std::make_shared<trackmodel::Crate>();
    crate->id = c.id;
    crate->name = c.name;
    crate->full_name = full_name(c);
    crate->kind = "crate";
    crate->parent_id = c.parent_id;
    crate->track_ids = c.members;
    out.push_back(std::move(crate));
  }
  return out;
}

std::vector<SessionRecord> SeratoLibrary::sessions() {
  std::vector<SessionRecord> out;
  SQLite::Statement q(db(),
                      "SELECT id, name, start_time, end_time FROM history_session "
                      "ORDER BY start_time");
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), text(q.getColumn(1)), opt_double(q.getColumn(2)),
                   opt_double(q.getColumn(3))});
  }
  return out;
}

std::vector<HistoryRecord> SeratoLibrary::history(std::optional<int64_t> limit) {
  // Older databases lack some columns: read what is there, defaults for the rest.
  static const std::vector<std::string> wanted = {
      "id",         "session_id", "artist", "name",       "genre",    "key",   "bpm",
      "length_sec", "length_ms",  "deck",   "start_time", "end_time", "played"};
  const auto present = column_names(db(), "history_entry");
  SelectList cols(wanted, present);
  std::string sql = "SELECT " + cols.sql() + " FROM history_entry ORDER BY " +
                    (cols.has("start_time") ? "start_time, id" : "id");
  if (limit) sql += " LIMIT " + std::to_string(*limit);
  std::vector<HistoryRecord> out;
  SQLite::Statement q(db(), sql);
  while (q.executeStep()) {
    HistoryRecord r;
    r.history_id = cols.get_int(q, "id").value_or(0);
    r.session_id = cols.get_int(q, "session_id");
    r.artist = cols.get_text(q, "artist");
    r.title = cols.get_text(q, "name");
    r.genre = cols.get_text(q, "genre");
    r.key = normalize_key(cols.get_text(q, "key"));
    const auto length = item_length(cols.get_int(q, "length_sec"), cols.get_double(q, "length_ms"));
    const auto tempo = normalize_bpm(cols.get_double(q, "bpm"), r.genre, length);
    r.bpm = tempo.bpm;
    r.bpm_alt = tempo.bpm_alt;
    r.bpm_ambiguous = tempo.ambiguous;
    auto identity = trackmodel::make_identity(r.artist, r.title, length);
    r.track_id = std::move(identity.track_id);
    r.match_key = std::move(identity.match_key);
    r.deck = cols.get_text(q, "deck");
    r.start_time = cols.get_double(q, "start_time");
    r.end_time = cols.get_double(q, "end_time");
    r.played = cols.get_int(q, "played").value_or(0) != 0;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::pair<HistoryRecord, HistoryRecord>> SeratoLibrary::transitions(
    bool collapse_repeats) {
  std::vector<HistoryRecord> played;
  for (auto& r : history())
    if (r.played) played.push_back(std::move(r));
  std::vector<std::pair<HistoryRecord, HistoryRecord>> out;
  for (const auto& records : by_session(played)) {
    std::vector<const HistoryRecord*> kept;
    for (const HistoryRecord* r : records) {
      if (collapse_repeats && !kept.empty() && kept.back()->track_id == r->track_id) continue;
      kept.push_back(r);
    }
    for (size_t i = 0; i + 1 < kept.size(); ++i)
      out.emplace_back(*kept[i], *kept[i + 1]);
  }
  return out;
}

std::optional<HistoryRecord> SeratoLibrary::now_playing() {
  auto all = history();
  if (all.empty()) return std::nullopt;
  return std::move(all.back());
}

}  // namespace tulvex::sources::serato_adapter
