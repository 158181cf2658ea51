// Mining the DJ's play history: which transitions get pulled early, and how the tempo of a
// set usually moves. Pure functions over history entries, plus the store round trip.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "engine/learn.h"
#include "engine/learn_store.h"
#include "platform/numtext.h"
#include "platform/unicode.h"
#include "trackmodel/normalize.h"

namespace tulvex::engine {
namespace {

namespace uc = platform::unicode;

// Pairs needed before a destination track's own rate is kept.
constexpr int64_t MIN_TRACK_SAMPLES = 3;
// A session needs at least this many usable plays (played, not cut short, with a positive bpm)
// before mine_set_curve uses it.
constexpr size_t MIN_SET_PLAYS = 6;
// Sessions that must pass every filter before the curve gets any points; with fewer, points stays
// empty.
constexpr int64_t MIN_CURVE_SESSIONS = 5;
// The number of equal time slices a set is cut into, one curve point each; the 10.0 in
// mine_set_curve's slicing is this same count, so the two change together.
constexpr size_t CURVE_POINTS = 10;

// One or two ASCII digits and "A" or "B", in any case.
bool camelot_form(std::string_view s) {
  // One or two digits plus the letter gives a length of 2 or 3, so "8a" passes and "123A" fails
  // here.
  if (s.size() < 2 || s.size() > 3) return false;
  const char l = s.back();
  if (l != 'A' && l != 'B' && l != 'a' && l != 'b') return false;
  // Every character but the last must be a digit.
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Counts for one value: the pairs it appeared in and how many of those ended pulled.
struct Tally {
  int64_t pairs = 0;
  int64_t pulled = 0;
};

// The pulled share of every value seen in at least `min` pairs, "?" left out.
std::map<std::string, double> rates(const std::unordered_map<std::string, Tally>& tallies,
                                    int64_t min) {
  std::map<std::string, double> out;
  for (const auto& [value, t] : tallies) {
    // Values seen in fewer than `min` pairs get no rate at all; with min 3, a track seen in two
    // pairs, both pulled, is left out.
    if (value == "?" || t.pairs < min) continue;
    // The pulled share, e.g. 2 pulled of 8 pairs gives 0.25.
    out[value] = static_cast<double>(t.pulled) / static_cast<double>(t.pairs);
  }
  return out;
}

// For an even count the upper of the two middle values.
double upper_median(std::vector<double> values) {
  // Sorts a copy, so `values` must not be empty; its callers only call it on slices and lengths
  // they have checked. For {130, 120, 126, 124} the sorted index 2 gives 126.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Map>
void read_rates(const nlohmann::json& j, const char* key, Map& out) {
  // A missing or null key leaves `out` as it was; a value that is not a number makes get<double>
  // throw a JSON exception.
  if (!j.contains(key) || j[key].is_null()) return;
  for (const auto& [k, v] : j.at(key).items())
    out[k] = v.template get<double>();
}

}  // namespace

namespace {

// The entries that stand after re-cues are collapsed, as pointers into `entries`.
std::vector<const HistoryEntry*> collapsed_entries(const std::vector<HistoryEntry>& entries) {
  // The pointers borrow from `entries`, which must outlive them; reserving for the case where
  // nothing collapses avoids regrowth.
  std::vector<const HistoryEntry*> kept;
  kept.reserve(entries.size());
  // Entries with a track id compare by id, entries without compare by artist and title, and an
  // entry with an id never matches one without.
  const auto same_track = [](const HistoryEntry& a, const HistoryEntry& b) {
    if (a.track_id.empty() != b.track_id.empty()) return false;
    if (!a.track_id.empty()) return a.track_id == b.track_id;
    return a.artist == b.artist && a.title == b.title;
  };
  for (const auto& e : entries) {
    // Only neighbouring entries of the same session collapse: A, A, B gives the second A and B,
    // while A, B, A stays three entries.
    if (!kept.empty() && kept.back()->session_id == e.session_id && same_track(*kept.back(), e)) {
      kept.back() = &e;  // the later load of a re-cued track stands for it
    } else {
      kept.push_back(&e);
    }
  }
  return kept;
}

}  // namespace

// Copies of the collapsed entries, in their original order.
std::vector<HistoryEntry> collapse_recues(const std::vector<HistoryEntry>& entries) {
  std::vector<HistoryEntry> out;
  for (const HistoryEntry* e : collapsed_entries(entries))
    out.push_back(*e);
  return out;
}

std::string history_genre(const HistoryEntry& e) {
  // Lowercasing makes "House" and "house" count as one genre; an empty genre becomes "?".
  return e.genre.empty() ? "?" : uc::to_lower(e.genre);
}

std::string history_key(const HistoryEntry& e) {
  // A non-empty camelot field wins over key.
  const std::string raw = uc::strip(e.camelot.empty() ? e.key : e.camelot);
  if (raw.empty()) return {};
  // In camelot form only the letter is uppercased, so "8a" becomes "8A" and the digits stay as
  // typed.
  if (camelot_form(raw)) {
    std::string upper = raw;
    upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())));
    return upper;
  }
  // Any other spelling goes through normalize_key; when that gives nothing the key is empty.
  return trackmodel::normalize_key(raw).value_or(std::string());
}

Risk mine_risk(const std::vector<HistoryEntry>& entries, const Resolver& resolve) {
  const auto collapsed = collapsed_entries(entries);
  struct Pair {
    size_t from;  // index into collapsed; `to` is the next one
    bool pulled;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i + 1 < collapsed.size(); ++i) {
    const HistoryEntry& a = *collapsed[i];
    const HistoryEntry& b = *collapsed[i + 1];
    // Pairs that cross sessions or start more than PAIR_WINDOW_S apart are dropped; `from` still
    // indexes collapsed, so the destination is always from + 1.
    if (a.session_id != b.session_id || b.start_time - a.start_time > PAIR_WINDOW_S) continue;
    // Pulled means the next track either was not played or ran a positive time under
    // SKIP_UNDER_SEC; a zero duration alone does not count as pulled.
    const bool pulled = (b.duration > 0 && b.duration < SKIP_UNDER_SEC) || !b.played;
    pairs.push_back({i, pulled});
  }
  Risk risk;
  // Below MIN_SAMPLES pairs the result is a default Risk with no rates.
  if (static_cast<int64_t>(pairs.size()) < MIN_SAMPLES) return risk;
  // Each entry's genre and key, worked out once; the few distinct spellings once each.
  std::unordered_map<std::string, std::string> genre_of, key_of;
  // These point into the map values; unordered_map keeps element references valid across later
  // emplaces, so the pointers stay good.
  std::vector<const std::string*> genres(collapsed.size()), keys(collapsed.size());
  for (size_t i = 0; i < collapsed.size(); ++i) {
    const HistoryEntry& e = *collapsed[i];
    auto g = genre_of.find(e.genre);
    if (g == genre_of.end()) g = genre_of.emplace(e.genre, history_genre(e)).first;
    genres[i] = &g->second;
    const std::string& raw = e.camelot.empty() ? e.key : e.camelot;
    auto k = key_of.find(raw);
    // The cache is keyed by the same camelot-or-key text history_key reads, so one raw spelling
    // always maps to one normalised key.
    if (k == key_of.end()) k = key_of.emplace(raw, history_key(e)).first;
    keys[i] = &k->second;
  }
  int64_t pulled = 0;
  std::unordered_map<std::string, Tally> genre, bpm, key, track;
  std::string pair_key;
  for (const Pair& p : pairs) {
    pulled += p.pulled;
    const auto count = [&p](Tally& t) {
      ++t.pairs;
      t.pulled += p.pulled;
    };
    const HistoryEntry& from = *collapsed[p.from];
    const HistoryEntry& to = *collapsed[p.from + 1];
    // The buffer is reused across pairs; a house-to-techno move is counted under "house>techno".
    pair_key.assign(*genres[p.from]).append(">").append(*genres[p.from + 1]);
    count(genre[pair_key]);
    count(bpm[std::string(BPM_BUCKETS[bpm_bucket_index(from.bpm, to.bpm)])]);
    count(key[key_move(*keys[p.from], *keys[p.from + 1])]);
    if (resolve) {
      // Track rates are keyed by the destination's resolved id; a destination the resolver cannot
      // place is left out of this table only.
      if (auto id = resolve(to)) count(track[id->str()]);
    }
  }
  risk.samples = static_cast<int64_t>(pairs.size());
  // The overall pulled share, e.g. 12 pulled of 40 pairs gives 0.3.
  risk.base = static_cast<double>(pulled) / static_cast<double>(pairs.size());
  risk.by_genre_pair = rates(genre, MIN_SAMPLES);
  risk.by_bpm_move = rates(bpm, MIN_SAMPLES);
  risk.by_key_move = rates(key, MIN_SAMPLES);
  risk.by_track = rates(track, MIN_TRACK_SAMPLES);
  return risk;
}

SetCurve mine_set_curve(const std::vector<HistoryEntry>& entries) {
  // Sessions in the order they first appear, each with its usable plays.
  std::vector<std::pair<trackmodel::LocalId, std::vector<const HistoryEntry*>>> sessions;
  std::unordered_map<trackmodel::LocalId, size_t> session_index;
  for (const auto& e : entries) {
    // Unlike the pull test, a zero or short duration removes a play here, as do an unplayed entry
    // and a missing or non-positive bpm.
    if (!e.played || e.duration < SKIP_UNDER_SEC || !e.bpm || *e.bpm <= 0) continue;
    // try_emplace hands out the next index only for a new session, which keeps sessions in
    // first-appearance order.
    auto [it, fresh] = session_index.try_emplace(e.session_id, sessions.size());
    if (fresh) sessions.emplace_back(e.session_id, std::vector<const HistoryEntry*>{});
    sessions[it->second].second.push_back(&e);
  }
  std::vector<std::vector<double>> buckets(CURVE_POINTS);
  std::vector<double> lengths;
  for (auto& [id, plays] : sessions) {
    if (plays.size() < MIN_SET_PLAYS) continue;
    // The stable sort keeps plays with equal start times in their input order.
    std::stable_sort(plays.begin(), plays.end(), [](const HistoryEntry* a, const HistoryEntry* b) {
      return a->start_time < b->start_time;
    });
    const double first = plays.front()->start_time;
    const double span = plays.back()->start_time - first;
    if (span < PAIR_WINDOW_S) continue;
    lengths.push_back(span / 60.0);
    for (const HistoryEntry* p : plays) {
      // Each play lands in the slice of its share of the set: with a span of 3600 s, a play 1800 s
      // in gives 5, and the last play gives 10, clamped to 9.
      const auto b = std::min<size_t>(CURVE_POINTS - 1,
                                      static_cast<size_t>(10.0 * (p->start_time - first) / span));
      buckets[b].push_back(*p->bpm);
    }
  }
  SetCurve curve;
  curve.sessions = static_cast<int64_t>(lengths.size());
  // Every slice must hold at least one bpm, otherwise the curve stays without points.
  const bool full = std::all_of(buckets.begin(), buckets.end(),
                                [](const std::vector<double>& b) { return !b.empty(); });
  if (curve.sessions >= MIN_CURVE_SESSIONS && full) {
    for (const auto& b : buckets)
      curve.points.push_back(upper_median(b));
    // The upper median set length, in minutes.
    curve.median_len_min = upper_median(lengths);
  }
  return curve;
}

nlohmann::ordered_json to_json(const Risk& risk) {
  nlohmann::ordered_json j;
  // These key names are the ones risk_from_json reads back.
  j["base"] = risk.base;
  j["genre"] = risk.by_genre_pair;
  j["bpm"] = risk.by_bpm_move;
  j["key"] = risk.by_key_move;
  j["track"] = risk.by_track;
  j["samples"] = risk.samples;
  return j;
}

nlohmann::ordered_json to_json(const SetCurve& curve) {
  nlohmann::ordered_json j;
  j["points"] = curve.points;
  j["sessions"] = curve.sessions;
  j["median_len_min"] = curve.median_len_min;
  return j;
}

Risk risk_from_json(const nlohmann::json& j) {
  Risk r;
  // A null or empty value, as when nothing was stored yet, gives default models.
  if (j.is_null() || j.empty()) return r;
  // A stored value of the wrong type makes get throw a JSON exception.
  if (j.contains("base")) r.base = j.at("base").get<double>();
  read_rates(j, "genre", r.by_genre_pair);
  read_rates(j, "bpm", r.by_bpm_move);
  read_rates(j, "key", r.by_key_move);
  read_rates(j, "track", r.by_track);
  if (j.contains("samples")) r.samples = j.at("samples").get<int64_t>();
  return r;
}

SetCurve curve_from_json(const nlohmann::json& j) {
  SetCurve c;
  if (j.is_null() || j.empty()) return c;
  if (j.contains("points") && !j.at("points").is_null())
    c.points = j.at("points").get<std::vector<double>>();
  if (j.contains("sessions")) c.sessions = j.at("sessions").get<int64_t>();
  if (j.contains("median_len_min")) c.median_len_min = j.at("median_len_min").get<double>();
  return c;
}

RefreshSummary refresh(Store& store, const std::vector<HistoryEntry>& entries,
                       const Resolver& resolve) {
  const Risk risk = mine_risk(entries, resolve);
  const SetCurve curve = mine_set_curve(entries);
  store.put("risk", to_json(risk));
  store.put("curve", to_json(curve));
  // Stored as whole seconds.
  store.put("refreshed_at", static_cast<int64_t>(std::floor(now_seconds())));
  RefreshSummary s;
  s.risk_samples = risk.samples;
  // Rounded to three places for the summary only; the store keeps the full value.
  s.base_skip_rate = platform::round_to(risk.base, 3);
  for (const auto& [pair, rate] : risk.by_genre_pair)
    if (rate > 1.6 * risk.base) ++s.risky_genre_pairs;
  s.tracked_tracks = static_cast<int64_t>(risk.by_track.size());
  s.curve_sessions = curve.sessions;
  s.curve_usable = curve.usable();
  return s;
}

std::pair<Risk, SetCurve> load(Store& store) {
  // get without a fallback gives null for an absent value, which the readers turn into default
  // models.
  return {risk_from_json(store.get("risk")), curve_from_json(store.get("curve"))};
}

}  // namespace tulvex::engine
