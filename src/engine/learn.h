// What the engine learned from the DJ's own history: the skip-risk model (how often kinds of
// transitions were pulled early) and the set curve (the typical tempo through a set).
// Plain values; const methods are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <functional>

#include "engine/scoring.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::engine {

// A destination track seen in fewer pairs than this has no rate of its own; the DJ keeps
// pulling a track whose own rate is above the pull threshold.
inline constexpr int64_t MIN_SAMPLES = 8;
inline constexpr double USUALLY_PULLED = 0.4;
inline constexpr double TRACK_PULL_RATE = 0.6;

// Tempo move between two tempos: "same", "small-up", ..., "huge-down", or "?".
std::string bpm_bucket(std::optional<double> a, std::optional<double> b);
// The same as an index into BPM_BUCKETS.
size_t bpm_bucket_index(std::optional<double> a, std::optional<double> b);
inline constexpr std::string_view BPM_BUCKETS[] = {
    "?",           "same",   "small-up", "small-down", "medium-up",
    "medium-down", "big-up", "big-down", "huge-up",    "huge-down"};
// Key move between two Camelot codes: "same", "relative", "+1", "-1", "+7", "2-step",
// "clash", or "?".
std::string key_move(std::string_view a, std::string_view b);

// One side of a transition as the risk model sees it.
struct TransitionEnd {
  std::string_view genre;  // genre_detail, else genre (lower-cased and "?" for empty here)
  std::optional<double> bpm;
  std::string_view camelot;
  std::string_view id_text;  // local id written as text
};

// The rates of one transition that the model has; absent where it has none.
struct RiskRates {
  std::optional<double> genre;
  std::optional<double> bpm;
  std::optional<double> key;
  std::optional<double> track;  // the candidate's own pull rate, when above 0.6
};

struct Risk {
  double base = 0.0;
  std::map<std::string, double> by_genre_pair;  // "house>techno"
  std::map<std::string, double> by_bpm_move;
  std::map<std::string, double> by_key_move;
  std::map<std::string, double> by_track;  // local id as text
  int64_t samples = 0;

  static std::string genre_of(std::string_view genre);
  RiskRates rates(const TransitionEnd& current, const TransitionEnd& candidate) const;
  // Risk in [0, 1] and its reason, from the rates of a transition.
  Scale risk_of(const RiskRates& r) const { return {risk_value(r), risk_reason(r)}; }
  double risk_value(const RiskRates& r) const;
  const char* risk_reason(const RiskRates& r) const;
  // Boost in [0, 1] and its reason; the track rate plays no part.
  Scale boost_of(const RiskRates& r) const { return {boost_value(r), boost_reason(r)}; }
  double boost_value(const RiskRates& r) const;
  const char* boost_reason(const RiskRates& r) const;
  Scale score(const TransitionEnd& current, const TransitionEnd& candidate) const {
    return risk_of(rates(current, candidate));
  }
  Scale boost(const TransitionEnd& current, const TransitionEnd& candidate) const {
    return boost_of(rates(current, candidate));
  }
};

struct SetCurve {
  std::vector<double> points;  // typical tempo in each tenth of a set
  int64_t sessions = 0;
  double median_len_min = 90.0;

  bool usable() const { return sessions >= 5 && points.size() == 10; }
  // The curve's tempo at this many minutes into the set; absent when not usable.
  std::optional<double> target_bpm(double minutes) const;
};

// --- mining the DJ's history ---

// A destination track that stayed on for less than this was pulled.
inline constexpr int64_t SKIP_UNDER_SEC = 45;
// Longest start-to-start gap of a mined pair, and shortest usable set.
inline constexpr double PAIR_WINDOW_S = 900;

using HistoryEntry = trackmodel::HistoryEntry;
// Maps a history entry to a local track id of the loaded library, or absent.
using Resolver = std::function<std::optional<trackmodel::LocalId>(const HistoryEntry&)>;

// The entries with re-cues collapsed: a repeat of the last kept entry in the same session
// (same track id, or same artist and title without one) replaces it.
std::vector<HistoryEntry> collapse_recues(const std::vector<HistoryEntry>& entries);
// The genre ("?" for none) and Camelot key (empty for none) of a history entry as mined.
std::string history_genre(const HistoryEntry& e);
std::string history_key(const HistoryEntry& e);

Risk mine_risk(const std::vector<HistoryEntry>& entries, const Resolver& resolve = nullptr);
SetCurve mine_set_curve(const std::vector<HistoryEntry>& entries);

nlohmann::ordered_json to_json(const Risk& risk);
nlohmann::ordered_json to_json(const SetCurve& curve);
// Empty or absent JSON gives the defaults; missing keys take theirs. Throws on JSON of the
// wrong shape.
Risk risk_from_json(const nlohmann::json& j);
SetCurve curve_from_json(const nlohmann::json& j);

class Store;

// What a refresh learned, for the start-up lines.
struct RefreshSummary {
  int64_t risk_samples = 0;
  double base_skip_rate = 0;  // rounded to 3 decimals
  int64_t risky_genre_pairs = 0;
  int64_t tracked_tracks = 0;
  int64_t curve_sessions = 0;
  bool curve_usable = false;
};

// Mines both models from the history and stores them, with the time, under the store's
// library kind. Throws what the store throws.
RefreshSummary refresh(Store& store, const std::vector<HistoryEntry>& entries,
                       const Resolver& resolve = nullptr);
// The stored models of the store's library kind; defaults where nothing is stored.
std::pair<Risk, SetCurve> load(Store& store);

}  // namespace tulvex::engine
