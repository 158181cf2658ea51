// Ranking and tonight's session: scoring candidates, picking the five places, the controls,
// the set's shape, and the offer and choice log.
#include <algorithm>
#include <cmath>

#include "engine/engine_internal.h"
#include "platform/numtext.h"
#include "platform/unicode.h"
#include "trackmodel/normalize.h"

namespace tulvex::engine {
namespace {

namespace uc = platform::unicode;
using trackmodel::LibraryTrack;

constexpr const char* kDot = " \u00B7 ";

std::string join(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& p : phrases) {
    if (p.empty()) continue;
    if (!out.empty()) out += kDot;
    out += p;
  }
  return out;
}

bool share_word(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Removes leading and trailing spaces and middle dots.
std::string strip_dots(const std::string& text) {
  const std::string dot = "\u00B7";
  size_t b = 0, e = text.size();
  for (bool again = true; again;) {
    again = false;
    if (b < e && text[b] == ' ') ++b, again = true;
    if (e - b >= dot.size() && text.compare(b, dot.size(), dot) == 0) b += dot.size(), again = true;
  }
  for (bool again = true; again;) {
    again = false;
    if (e > b && text[e - 1] == ' ') --e, again = true;
    if (e - b >= dot.size() && text.compare(e - dot.size(), dot.size(), dot) == 0)
      e -= dot.size(), again = true;
  }
  return text.substr(b, e - b);
}

}  // namespace

// ---------------------------------------------------------------- controls

void Engine::set_controls(Controls controls) {
  lean_ = std::clamp(controls.lean, -LEAN_RANGE, LEAN_RANGE);
  lift_ = controls.lift;
  if (controls.avoid_ids && controls.avoid_ids->empty()) controls.avoid_ids.reset();
  lane_.clear();
  if (controls.lane && !controls.lane->empty()) {
    for (const auto& g : *controls.lane)
      lane_.insert(uc::collapse_whitespace(uc::to_lower(g)));
  }
  controls_ = std::move(controls);
  refresh_control_flags();
}

void Engine::refresh_control_flags() {
  const bool any = controls_.only_ids || controls_.avoid_ids;
  for (uint32_t r = 0; r < row_count_; ++r) {
    bool ok = true;
    if (any) {
      const LocalId id = track_at(r).id();
      if (controls_.only_ids && controls_.only_ids->count(id) == 0) ok = false;
      if (controls_.avoid_ids && controls_.avoid_ids->count(id) != 0) ok = false;
    }
    hot_[r].flags =
        static_cast<uint16_t>(ok ? hot_[r].flags & ~kDisallowed : hot_[r].flags | kDisallowed);
  }
}

// ---------------------------------------------------------------- session

void Engine::mark_played(const LocalId& id) {
  const double now = clock_();
  if (last_mark_ && now - *last_mark_ > NEW_NIGHT_GAP_S) {
    reset_session();
  } else if (last_mark_ && now - *last_mark_ > NEW_SET_GAP_S) {
    set_start_ = now;  // a new set; tonight's played list stays
  }
  last_mark_ = now;
  if (!set_start_) set_start_ = now;
  if (!played_set_.insert(id).second) return;
  played_tonight_.push_back(id);
  if (const auto track = library_->tracks.find(id)) {
    const std::string camelot = track->camelot();
    if (!camelot.empty()) key_run_.push_back(camelot);
    // Another copy of the same recording is as played as this one.
    if (auto rec = recording_of(recording_key(*track))) block_recording(*rec);
  }
  // Every track under this id counts as played: which of them was is not known.
  if (auto row = row_of(id); row && track_at(*row).id() == id) {
    for (uint32_t r : rows_sharing_id(*row))
      block_recording(recording_[r]);
  }
}

void Engine::reset_session() {
  played_tonight_.clear();
  played_set_.clear();
  key_run_.clear();
  for (uint32_t r : blocked_rows_)
    hot_[r].flags = static_cast<uint16_t>(hot_[r].flags & ~kBlocked);
  blocked_rows_.clear();
  set_start_.reset();
  last_mark_.reset();
}

double Engine::minutes_in() const {
  if (!set_start_) return 0.0;
  const double now = frozen_now_ ? *frozen_now_ : clock_();
  return (now - *set_start_) / 60.0;
}

int Engine::streak() const {
  if (key_run_.empty()) return 0;
  int n = 0;
  for (auto it = key_run_.rbegin(); it != key_run_.rend() && *it == key_run_.back(); ++it)
    ++n;
  return n;
}

int Engine::drift() const {
  std::vector<Camelot> last;
  const size_t from = key_run_.size() > 4 ? key_run_.size() - 4 : 0;
  for (size_t i = from; i < key_run_.size(); ++i)
    if (auto c = parse_camelot(key_run_[i])) last.push_back(*c);
  if (last.size() < 2) return 0;
  int count = 0;
  for (size_t i = 1; i < last.size(); ++i) {
    const int64_t step = platform::floor_mod(int64_t{last[i].number - last[i - 1].number}, 12);
    if (step == 1) ++count;
    if (step == 11) --count;
  }
  return (count > 0) - (count < 0);
}

// ---------------------------------------------------------------- offers and choices

void Engine::note_offer(const std::vector<Suggestion>& offered,
                        const std::optional<LocalId>& current_id, std::string_view source) {
  if (!store_ || offered.empty()) return;
  try {
    last_offer_id_ = store_->log_offer(current_id, offered, source);
  } catch (const std::exception&) {
    last_offer_id_.reset();  // learning never costs a suggestion
  }
  offered_ids_.clear();
  for (const auto& s : offered)
    offered_ids_.push_back(s.track->id());
}

bool Engine::note_play(const LocalId& id) {
  if (std::find(offered_ids_.begin(), offered_ids_.end(), id) == offered_ids_.end()) return false;
  note_choice(id);
  return true;
}

void Engine::note_choice(const LocalId& id) {
  if (store_ && last_offer_id_) {
    try {
      store_->log_choice(*last_offer_id_, id);
    } catch (const std::exception&) {
    }
  }
  last_offer_id_.reset();  // one offer counts one choice at most
  offered_ids_.clear();
}

// ---------------------------------------------------------------- scoring

Engine::Frame Engine::make_frame(const Row& current) {
  Frame f;
  f.now = frozen_now_ ? *frozen_now_ : clock_();
  f.drift = drift();
  f.streak = streak();
  if (curve_ && curve_->usable()) f.curve_target = curve_->target_bpm(minutes_in());
  f.genre_cache.assign(genres_.size(), -1.0);
  f.harmonic_cache.assign(keys_.size(), std::nullopt);
  if (risk_) {
    f.risk_genre_cache.assign(genres_.size(), std::nullopt);
    f.risk_genre_done.assign(genres_.size(), 0);
    f.risk_key_cache.assign(keys_.size(), std::nullopt);
    f.risk_key_done.assign(keys_.size(), 0);
  }
  (void)current;
  return f;
}

double Engine::genre_value(const Row& cur, uint32_t cand_genre, uint32_t cand_plain,
                           Frame& frame) const {
  if (cand_genre >= frame.genre_cache.size()) frame.genre_cache.resize(cand_genre + 1, -1.0);
  double& cached = frame.genre_cache[cand_genre];
  if (cached < 0) {
    const GenreInfo& a = genres_[cur.genre];
    const GenreInfo& b = genres_[cand_genre];
    if (a.norm.empty() || b.norm.empty()) {
      cached = 0.4;
    } else if (a.norm_id == b.norm_id) {
      cached = 1.0;
    } else if (!lane_.empty() && lane_.count(a.lane_key) && lane_.count(b.lane_key)) {
      cached = 1.0;
    } else if (share_word(a.words, b.words)) {
      cached = 0.72;
    } else {
      cached = 0.0;  // decided by the plain genre fields below
    }
  }
  if (cached > 0) return cached;
  return cur.plain_genre == cand_plain ? 0.55 : 0.15;
}

RiskRates Engine::risk_rates(const Row& cur, uint32_t cand_genre, uint16_t cand_key,
                             double cand_bpm, std::optional<double> track_rate,
                             Frame& frame) const {
  RiskRates rates;
  if (cand_genre >= frame.risk_genre_done.size()) {
    frame.risk_genre_done.resize(cand_genre + 1, 0);
    frame.risk_genre_cache.resize(cand_genre + 1);
  }
  if (!frame.risk_genre_done[cand_genre]) {
    auto it = risk_->by_genre_pair.find(genres_[cur.genre].risk_genre + ">" +
                                        genres_[cand_genre].risk_genre);
    if (it != risk_->by_genre_pair.end()) frame.risk_genre_cache[cand_genre] = it->second;
    frame.risk_genre_done[cand_genre] = 1;
  }
  rates.genre = frame.risk_genre_cache[cand_genre];
  const size_t bucket = bpm_bucket_index(cur.bpm == 0 ? std::nullopt : std::optional(cur.bpm),
                                         cand_bpm == 0 ? std::nullopt : std::optional(cand_bpm));
  if (!frame.risk_bpm_done) {
    for (size_t i = 0; i < std::size(BPM_BUCKETS); ++i) {
      auto it = risk_->by_bpm_move.find(std::string(BPM_BUCKETS[i]));
      if (it != risk_->by_bpm_move.end()) frame.risk_bpm[i] = it->second;
    }
    frame.risk_bpm_done = true;
  }
  rates.bpm = frame.risk_bpm[bucket];
  if (cand_key >= frame.risk_key_done.size()) {
    frame.risk_key_done.resize(cand_key + 1, 0);
    frame.risk_key_cache.resize(cand_key + 1);
  }
  if (!frame.risk_key_done[cand_key]) {
    auto it = risk_->by_key_move.find(key_move(keys_[cur.key].text, keys_[cand_key].text));
    if (it != risk_->by_key_move.end()) frame.risk_key_cache[cand_key] = it->second;
    frame.risk_key_done[cand_key] = 1;
  }
  rates.key = frame.risk_key_cache[cand_key];
  rates.track = track_rate;
  return rates;
}

// The score of one candidate, and with `out` its whole suggestion. The scoring pass of
// suggest (scan) computes the same score from the row arrays; the two must stay step for
// step the same, down to the order of the additions.
std::optional<double> Engine::score_row(const Row& cur, const Row& cand, Frame& frame,
                                        double jitter, Suggestion* out) {
  // 1. Harmonic fit.
  if (cand.key >= frame.harmonic_cache.size()) frame.harmonic_cache.resize(cand.key + 1);
  auto& harm = frame.harmonic_cache[cand.key];
  if (!harm) harm = harmonic_score(keys_[cur.key].parsed, keys_[cand.key].parsed);
  const double h = harm->value;
  // 2. Tempo fit; a candidate with no tempo fit at all is out.
  const TempoFit fit = tempo_fit(cur.bpm, cand.bpm, cur.bpm_alt, cand.bpm_alt);
  const double t = fit.score;
  if (t == 0) return std::nullopt;
  // 3. Novelty, freshness, genre, trust, lean.
  const double v = novelty_value(cand.play_count);
  const auto added =
      std::isnan(cand.added_at) ? std::nullopt : std::optional<double>(cand.added_at);
  const double f = fresh_value(added, frame.now);
  const double g = genre_value(cur, cand.genre, cand.plain_genre, frame);
  const double T = trust_levels_[cand.trust];
  const double L = lean_;
  // 4. Base.
  double total = W_NOVELTY * v + W_HARMONIC * h + W_TEMPO * t + W_GENRE * g +
                 W_TRUST * (1 - LEAN_TRUST * L) * T + W_FRESH * f;
  // 5. Lean.
  const double E = W_NOVELTY * LEAN_NOVELTY * L * v;
  if (L > 0) {
    total += E * h;
  } else {
    total += E;
  }
  if (L < 0) total += LEAN_FAMILIAR * (-L) * (1 - v);
  // 6. Lift.
  const auto& ka = keys_[cur.key].parsed;
  const auto& kb = keys_[cand.key].parsed;
  const char* lift_reason = "";
  if (lift_) {
    if (ka && kb && ka->letter == kb->letter) {
      const int64_t step = platform::floor_mod(int64_t{kb->number - ka->number}, 12);
      if (step == 1 || step == 7) {
        total += LIFT_KEY_UP;
        lift_reason = "lifts the energy";
      } else if (step == 11) {
        total -= LIFT_KEY_DOWN;
      }
    }
    if (cur.bpm != 0 && cand.bpm != 0) {
      const double ratio = cand.bpm / cur.bpm;
      if (ratio > 1.005 && ratio <= 1.05) {
        total += LIFT_BPM_UP;
        if (!*lift_reason) lift_reason = "a touch faster";
      } else if (ratio < 0.995) {
        total -= LIFT_BPM_DOWN;
      }
    }
  }
  // 7. Genre clash.
  if (g <= 0.2) total -= GENRE_CLASH_PENALTY;
  // 8. Learned risk and boost.
  RiskRates rates;
  if (risk_) {
    rates = risk_rates(cur, cand.genre, cand.key, cand.bpm, cand.pull_rate, frame);
    total -= W_RISK * risk_->risk_value(rates);
    total += W_BOOST * risk_->boost_value(rates);
  }
  // 9. Set curve.
  bool on_curve = false;
  if (curve_ && cand.bpm != 0 && frame.curve_target) {
    const double target = *frame.curve_target;
    const double off = std::fabs(cand.bpm - target) / target;
    const double fit_c = std::max(0.0, 1 - off / 0.1);
    total += W_CURVE * (fit_c - 0.5);
    on_curve = fit_c > 0.85;
  }
  // 10. The DJ's verdict.
  if (cand.verdict == kYes) total += 0.12;
  if (cand.verdict == kMaybe) total += 0.03;
  if (cand.verdict == kNo) total -= 0.45;
  // 11. Monotony.
  const bool moves = cur.key != 0 && cand.key != 0 && cur.key != cand.key;
  if (frame.streak >= MONOTONY_AFTER) total += moves ? MONOTONY_PENALTY / 2 : -MONOTONY_PENALTY;
  // 12. Momentum.
  if (frame.drift != 0 && ka && kb) {
    const int64_t step = platform::floor_mod(int64_t{kb->number - ka->number}, 12);
    const int move = step == 1 ? 1 : (step == 11 ? -1 : 0);
    if (move == frame.drift) total += MOMENTUM_BONUS;
  }
  // 13. Jitter.
  total += jitter;

  if (out) {
    // 14. The reason.
    std::vector<std::string> phrases;
    phrases.push_back(novelty_score(cand.play_count).reason);
    phrases.push_back(harm->reason);
    phrases.push_back(tempo_reason(fit, cur.bpm, cand.bpm));
    const GenreInfo& ga = genres_[cur.genre];
    const GenreInfo& gb = genres_[cand.genre];
    std::string genre_reason = (ga.norm.empty() || gb.norm.empty()) ? "" : gb.title;
    if (g <= 0.2 && !genre_reason.empty()) genre_reason += " (genre jump)";
    phrases.push_back(genre_reason);
    if (cand.verdict == kYes) phrases.insert(phrases.begin(), "you asked for it more often");
    if (*lift_reason) phrases.insert(phrases.begin(), lift_reason);
    if (on_curve) phrases.push_back("right for this point in the set");
    if (risk_) {
      phrases.push_back(risk_->risk_reason(rates));
      phrases.push_back(risk_->boost_reason(rates));
    }
    phrases.push_back(fresh_score(added, frame.now).reason);
    std::string move_why;
    if (frame.streak >= MONOTONY_AFTER && moves) {
      phrases.insert(phrases.begin(), "moves the set on (" + std::to_string(frame.streak) + " in " +
                                          keys_[cur.key].text + ")");
      move_why = "moves the set on";
    }
    std::string crate_why;
    if (T > 0 && cand.home != 0) {
      crate_why = curated_[cand.home - 1]->name;
      phrases.push_back("from " + crate_why);
    }
    out->track = cand.lib_index != UINT32_MAX ? library_->all_tracks()[cand.lib_index] : nullptr;
    out->score = total;
    out->reason = join(phrases);
    out->parts = Parts{v, h, t, g, T, f};
    out->key_why = harm->reason;
    out->crate_why = std::move(crate_why);
    out->move_why = std::move(move_why);
  }
  return total;
}

std::optional<Suggestion> Engine::score(const LibraryTrack& current,
                                        const LibraryTrack& candidate) {
  const auto row_for = [this](const LibraryTrack& t) {
    auto row = row_of_track(t);
    return row ? row_at(*row) : make_row(t);
  };
  refresh_added_dates();
  const Row cur = row_for(current);
  const Row cand = row_for(candidate);
  Frame frame = make_frame(cur);
  std::uniform_real_distribution<double> jitter(0.0, 0.004);
  Suggestion out;
  if (!score_row(cur, cand, frame, jitter(rng_), &out)) return std::nullopt;
  if (!out.track) {
    // A track from outside the playable list: hand back a shared handle of it.
    for (const auto& t : library_->all_tracks_including_streaming())
      if (t.get() == &candidate) out.track = t;
  }
  return out;
}

// ---------------------------------------------------------------- the scoring pass

namespace {

// tempo_tier as a number: the score of a percentage difference, or -1 beyond the last tier.
inline double tier_of(double pct, bool full) {
  if (pct <= 2) return full ? 1.0 : 0.55;
  if (pct <= 4) return full ? 0.85 : 0.45;
  if (pct <= 6) return full ? 0.62 : 0.35;
  if (pct <= 12) return full ? 0.34 : 0.2;
  if (pct <= 18) return full ? 0.12 : -1;
  return -1;
}

inline double pct_of(double x, double y) {
  return std::fabs(y - x) / x * 100.0;
}

// The score of tempo_fit. Only a strictly higher score wins, and nothing beats a full 1.0 or
// an octave 0.55, so it is the best score of the pairs that have one.
double tempo_value(double a, double a_alt, double b, double b_alt) {
  if (a == 0 || b == 0) return 0.35;
  double best = -1;
  const auto consider = [&](double x, double y, bool full) {
    if (x == 0 || y == 0) return;
    best = std::max(best, tier_of(pct_of(x, y), full));
  };
  consider(a, b, true);
  consider(a, b_alt, true);
  consider(a_alt, b, true);
  consider(2 * a, b, false);
  consider(0.5 * a, b, false);
  return best < 0 ? 0.0 : best;
}

// For a current tempo, the tempo fit of a candidate without another reading as a step
// function of its tempo: value[i] holds from start[i] up to start[i + 1]. Every tier of every
// pair holds on one stretch of tempos (the percentage grows with the distance, rounding
// included), so the steps are the ends of those stretches, found exactly.
struct TempoSteps {
  bool usable = false;  // false: work out each candidate's fit on its own
  std::vector<double> start;
  std::vector<double> value;

  TempoSteps(double a, double a_alt) {
    const auto fine = [](double x) { return std::isfinite(x) && x > 0; };
    if (!fine(a) || !fine(2 * a) || !fine(0.5 * a) || !(a_alt == 0 || fine(a_alt))) return;
    std::vector<double> ends;
    const auto add = [&](double x, bool full) {
      for (double limit : {2.0, 4.0, 6.0, 12.0, 18.0}) {
        if (!full && limit == 18.0) continue;  // no octave score at this tier
        const auto within = [&](double y) { return pct_of(x, y) <= limit; };
        const double inf = std::numeric_limits<double>::infinity();
        double hi = x + x * (limit / 100);  // the last tempo within, to the ulp
        if (within(hi)) {
          while (within(std::nextafter(hi, inf)))
            hi = std::nextafter(hi, inf);
        } else {
          while (!within(hi))
            hi = std::nextafter(hi, 0.0);
        }
        double lo = x - x * (limit / 100);  // the first tempo within
        if (within(lo)) {
          while (within(std::nextafter(lo, 0.0)))
            lo = std::nextafter(lo, 0.0);
        } else {
          while (!within(lo))
            lo = std::nextafter(lo, inf);
        }
        ends.push_back(lo);
        ends.push_back(std::nextafter(hi, inf));
      }
    };
    add(a, true);
    if (a_alt != 0) add(a_alt, true);
    add(2 * a, false);
    add(0.5 * a, false);
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    start.push_back(-std::numeric_limits<double>::infinity());
    value.push_back(0.0);  // below every stretch: no pair fits
    for (double e : ends) {
      start.push_back(e);
      value.push_back(tempo_value(a, a_alt, e, 0.0));
    }
    usable = true;
  }
};

// The places a candidate may also be kept for, as bits.
constexpr unsigned kGotoPlace = 1, kFreshPlace = 2;
// Not a place: the candidate is from the current track's home crate.
constexpr unsigned kAtHome = 4;
// Above every jitter: the jitter is drawn from [0, 0.004) and rounded.
constexpr double kJitterTop = 0.004;

// One draw of the jitter, as std::uniform_real_distribution<double>(0, 0.004) makes it from
// the generator; the 64-bit draw is converted in two exact halves, rounded once.
inline double jitter_of_raw(uint64_t raw) {
  const uint64_t x = Mt64::temper(raw);
  const double whole = static_cast<double>(static_cast<int64_t>(x >> 32)) * 0x1p32 +
                       static_cast<double>(static_cast<int64_t>(x & 0xFFFFFFFFu));
  const double u = std::min(whole * 0x1p-64, 0x1.fffffffffffffp-1);
  return u * (0.004 - 0.0) + 0.0;
}

constexpr std::array<double, 4> kVerdictTerms = {0.0, 0.12, 0.03, 0.0};

}  // namespace

// What the scoring pass works out once per call for every key, novelty class, both, and for
// every genre pair on first sight.
struct Engine::KeyTerms {
  double harmonic;  // h
  double weighted;  // W_HARMONIC * h
  double lift;      // the lift's key step
  double monotony;
  double momentum;
  unsigned places;  // kGotoPlace if h passes the go-to's test, kFreshPlace the fresh place's
};
struct Engine::NoveltyTerms {
  double weighted, lean, familiar;
  unsigned places;  // the go-to wants a track played often, the fresh place one never played
};
struct Engine::ClassKeyTerms {
  double weighted;     // W_NOVELTY * v + W_HARMONIC * h: the first sum of the base
  unsigned places;     // the places the class and the key allow
  unsigned not_fresh;  // the same for a track that is not fresh (no fresh place)
};
struct Engine::GenreTerms {
  double weighted = 0;  // W_GENRE * g
  double clash = 0;     // the genre clash penalty, negative, or 0
  unsigned places = 0;  // both places when g passes their test
  bool known = false;
};

// The scoring pass of one call: what it holds fixed, and where it is.
struct Engine::Scan {
  const Row* cur = nullptr;
  Frame* frame = nullptr;
  Mt64* rng = nullptr;
  double a = 0, a_alt = 0;  // the current tempo and its other reading
  const Hot* hot = nullptr;
  const ClassKeyTerms* class_key = nullptr;  // by key, then novelty class
  GenreTerms* genre = nullptr;
  const double* trust = nullptr;
  // For every step: by key and by novelty class; the lean, lift, learning and curve.
  const KeyTerms* key_terms = nullptr;
  const NoveltyTerms* novelty_terms = nullptr;
  double lean = 0;
  bool lift = false, risk = false, has_curve = false;
  double curve_target = 0;
  double now = 0;
  double fresh_from = 0, fresh_to = 0;  // added dates outside are not fresh
  uint32_t skip_row = UINT32_MAX;       // the current track's row
  uint32_t home_to_match = UINT32_MAX;  // the home crate of the home-crate pick; none matches
  // Where the pass is.
  double threshold = -std::numeric_limits<double>::infinity();  // the bar of the best `keep`
  uint32_t seq = 0;
  Entry* top = nullptr;
  Entry* gotos = nullptr;
  Entry* freshes = nullptr;
  size_t top_n = 0, goto_n = 0, fresh_n = 0;
  size_t keep = 0, room = 0, trim_at = 0;
  bool keep_all = false;
  std::optional<Entry> home_best;
  std::vector<double> sample;  // totals before the jitter, for the bar's lower bound
  // For kAnyStretch: the tempo's steps, and those within the stretch.
  const TempoSteps* steps = nullptr;
  size_t step_first = 0, step_last = 0;
  bool stepped = false;
};

// A genre pair's terms, worked out on its first sight in this pass.
const Engine::GenreTerms& Engine::genre_terms_of(Scan& s, uint32_t pair) const {
  GenreTerms& gt = s.genre[pair];
  const double g =
      genre_value(*s.cur, genre_pairs_[pair].first, genre_pairs_[pair].second, *s.frame);
  gt = {W_GENRE * g, g <= 0.2 ? -GENRE_CLASH_PENALTY : 0.0,
        static_cast<float>(g) > 0.2f ? kGotoPlace | kFreshPlace : 0u, true};
  return gt;
}

// Step 13 and the keeping of a candidate that may pass the bar or that a place looks at:
// its jitter is added and it is kept where it belongs. Gives the bar as it now stands.
double Engine::keep_candidate(Scan& s, double total, uint64_t draw, uint32_t seq, uint32_t row,
                              unsigned places) const {
  // 13. Jitter.
  total += jitter_of_raw(draw);
  const Entry e{total, seq, row};
  if (total > s.threshold) {
    s.top[s.top_n++] = e;
    if (!s.keep_all && s.top_n == s.trim_at) {
      // Keep the best `keep`; a later candidate ties with none of them, as it comes later.
      // The first trim comes early, so that the bar rises soon.
      std::nth_element(s.top, s.top + s.keep - 1, s.top + s.top_n);
      s.threshold = s.top[s.keep - 1].score;
      s.top_n = s.keep;
      s.trim_at = s.room;
    }
  }
  if (places & kGotoPlace) s.gotos[s.goto_n++] = e;
  if (places & kFreshPlace) s.freshes[s.fresh_n++] = e;
  if ((places & kAtHome) && (!s.home_best || total > s.home_best->score)) s.home_best = e;
  return s.threshold;
}

// The scoring pass over candidates begin..end, in one of its modes:
// - kStretch: rows of one whole tempo whose fit is `below` under `split` and `above` from it,
//   both above 0 (the current track's row left out by the caller);
// - kAnyStretch: rows of one whole tempo, each fit worked out from s.steps;
// - kLibraryOrder: rows from playable_order_, without a current tempo (every fit 0.35);
// - kSample: as kStretch, but only the totals before the jitter are gathered, in s.sample,
//   with nothing drawn or counted: a lower bound of the final bar (see score_candidates).
// Steps 3-12 of score_row, down to the order of the additions. Without `kEvery` only those
// of the usual case (no lean, lift, learning, set curve, monotony or momentum), and terms
// that are 0 are not added, as adding 0 leaves a total as it is (a total is never -0). The
// jitter comes last and is below kJitterTop, so a candidate that can't pass the bar and that
// no place looks at is left with its draw untempered. A small function of its own, so that
// the loop's values stay in registers.
template <Engine::ScanMode kMode, bool kEvery>
void Engine::scan(Scan& s, uint32_t begin, uint32_t end, double below, double split,
                  double above) const {
  constexpr bool kLibraryOrder = kMode == ScanMode::kLibraryOrder;
  constexpr bool kSample = kMode == ScanMode::kSample;
  static_assert(GOTO_MIN_TEMPO == FRESH_MIN_TEMPO, "one tempo test for both places");
  const auto tempo_places = [](double t) {
    return static_cast<float>(t) >= float{GOTO_MIN_TEMPO} ? ~0u : 0u;
  };
  // Below and from the split, read by index: rows of one whole tempo come in no tempo order,
  // so a branch would be a guess.
  const double fits[2] = {below, above};
  const unsigned fit_places[2] = {tempo_places(below), tempo_places(above)};
  const Hot* const hot = s.hot;
  const uint32_t* const order = playable_order_.data();
  const ClassKeyTerms* const class_key = s.class_key;
  const GenreTerms* const genre = s.genre;
  const double* const trust = s.trust;
  // The stretch of added dates that may be fresh, as its middle and half its width.
  const double fresh_mid = s.fresh_from + (s.fresh_to - s.fresh_from) / 2;
  const double fresh_half = (s.fresh_to - s.fresh_from) / 2;
  const uint32_t skip_row = s.skip_row, home_to_match = s.home_to_match;
  double threshold = s.threshold;
  uint32_t seq = s.seq;
  Mt64::RawStream draws(*s.rng);
  // One candidate; `index_of` gives its row, needed only on the rare ways.
  const auto one = [&](const Hot& row, auto index_of) __attribute__((always_inline)) {
    const uint16_t flags = row.flags;
    if (flags & kSkip) return;
    if constexpr (!kSample) draws.skip();  // its word is read only if the candidate is kept
    double t = 0.35;
    unsigned places = ~0u;  // the places the tempo fit allows (0.35 allows none)
    if constexpr (kLibraryOrder) {
      places = tempo_places(t);
    } else if constexpr (kMode == ScanMode::kAnyStretch) {
      if (!s.stepped || (flags & kAmbiguous)) {
        t = tempo_value(s.a, s.a_alt, row.bpm, bpm_alt_[index_of()]);
      } else {
        size_t k = s.step_first;  // counted without a branch to guess: the steps are few
        for (size_t j = s.step_first + 1; j < s.step_last; ++j)
          k += row.bpm >= s.steps->start[j];
        t = s.steps->value[k];
      }
      if (t == 0) return;
      places = tempo_places(t);
    } else {
      const size_t high = row.bpm >= split;
      t = fits[high];
      places = fit_places[high];
      if (flags & kAmbiguous) [[unlikely]] {
        t = tempo_value(s.a, s.a_alt, row.bpm, bpm_alt_[index_of()]);
        places = tempo_places(t);
        if (t == 0) return;
      }
      // Both fits of the stretch are above 0 (see two_valued).
    }
    // 3-4. Novelty, harmonic fit, tempo fit, genre, trust, freshness: the base.
    const ClassKeyTerms& ck = class_key[row.key * 4u + (flags & kNoveltyMask)];
    const GenreTerms* gt = &genre[row.genre_pair];
    if (!gt->known) [[unlikely]]
      gt = &genre_terms_of(s, row.genre_pair);
    double total = ck.weighted + W_TEMPO * t + gt->weighted + trust[row.trust];
    unsigned class_key_places = ck.not_fresh;  // the fresh place wants a fresh track
    if (std::fabs(row.added - fresh_mid) <= fresh_half) [[unlikely]] {
      const double f = fresh_value(row.added, s.now);
      total += W_FRESH * f;
      if (static_cast<float>(f) > 0) class_key_places = ck.places;
    }
    places &= class_key_places & gt->places;
    if (row.home == home_to_match) places |= kAtHome;
    const KeyTerms* kt = nullptr;
    if constexpr (kEvery) {
      kt = &s.key_terms[row.key];
      const NoveltyTerms& nt = s.novelty_terms[flags & kNoveltyMask];
      // 5. Lean.
      const double L = s.lean;
      if (L > 0) {
        total += nt.lean * kt->harmonic;
      } else {
        total += nt.lean;
      }
      if (L < 0) total += nt.familiar;
      // 6. Lift.
      if (s.lift) {
        const double a = s.a, b = row.bpm;
        total += kt->lift;
        if (a != 0 && b != 0) {
          const double ratio = b / a;
          if (ratio > 1.005 && ratio <= 1.05) {
            total += LIFT_BPM_UP;
          } else if (ratio < 0.995) {
            total -= LIFT_BPM_DOWN;
          }
        }
      }
    }
    // 7. Genre clash.
    total += gt->clash;
    if constexpr (kEvery) {
      const double b = row.bpm;
      // 8. Learned risk and boost.
      if (s.risk) {
        const std::optional<double> pull =
            (flags & kPulled) ? std::optional<double>(pull_rates_.at(index_of())) : std::nullopt;
        const RiskRates rates =
            risk_rates(*s.cur, genre_pairs_[row.genre_pair].first, row.key, b, pull, *s.frame);
        total -= W_RISK * risk_->risk_value(rates);
        total += W_BOOST * risk_->boost_value(rates);
      }
      // 9. Set curve.
      if (s.has_curve && b != 0) {
        const double target = s.curve_target;
        const double off = std::fabs(b - target) / target;
        const double fit_c = std::max(0.0, 1 - off / 0.1);
        total += W_CURVE * (fit_c - 0.5);
      }
    }
    // 10. The DJ's verdict ("no" never gets here).
    if (flags & kVerdictMask) [[unlikely]]
      total += kVerdictTerms[(flags & kVerdictMask) >> kVerdictShift];
    if constexpr (kEvery) {
      // 11-12. Monotony, momentum.
      total += kt->monotony;
      total += kt->momentum;
    }
    if constexpr (kSample) {
      s.sample.push_back(total);
      return;
    }
    const uint32_t place = seq++;
    if ((total + kJitterTop > threshold) | (places != 0)) [[unlikely]]
      threshold = keep_candidate(s, total, draws.last(), place, index_of(), places);
  };
  if constexpr (kLibraryOrder) {
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t r = order[i];
      if (r != skip_row) one(hot[r], [r] { return r; });
    }
  } else {
    for (const Hot* p = hot + begin; p != hot + end; ++p)
      one(*p, [p, hot] { return static_cast<uint32_t>(p - hot); });
  }
  draws.finish();
  if constexpr (!kSample) s.seq = seq;
}

// Scores every candidate against `cur`, drawing one jitter from `rng` for each that passes
// the filters, as score_row would. Keeps in pass.top every candidate that is among the best
// `keep` (sorted, and complete when all were kept), and on the side the candidates the go-to
// and fresh places and the home-crate pick choose from. Reasons are left for the few picked.
void Engine::score_candidates(const Row& cur, std::optional<uint32_t> cur_row, Frame& frame,
                              Mt64& rng, size_t keep, Pass& pass) const {
  static_assert(GOTO_MIN_PLAYS == 3, "the go-to's play test reads the novelty class");
  const double a = cur.bpm, a_alt = cur.bpm_alt;
  keep = std::max<size_t>(keep, 1);

  // The candidates: with a current tempo, the stretches of rows of one whole tempo each in
  // its three windows; without one, every row in library order.
  struct Stretch {
    int64_t tempo;
    uint32_t start, stop;
  };
  std::vector<Stretch> stretches;
  size_t candidates = 0;
  if (a == 0) {
    candidates = playable_order_.size();
  } else {
    const auto window = [&](double lo_factor, double hi_factor) {
      const auto lo = static_cast<int64_t>(lo_factor * a);
      const auto hi = static_cast<int64_t>(hi_factor * a) + 1;
      auto it = std::lower_bound(tempo_starts_.begin(), tempo_starts_.end(),
                                 std::make_pair(lo, uint32_t{0}));
      for (; it != tempo_starts_.end() && it->first <= hi; ++it) {
        const uint32_t stop =
            it + 1 == tempo_starts_.end() ? static_cast<uint32_t>(tempo_count_) : (it + 1)->second;
        stretches.push_back({it->first, it->second, stop});
        candidates += stop - it->second;
      }
    };
    window(0.88, 1.12);  // same tempo
    window(1.88, 2.12);  // double time
    window(0.47, 0.53);  // half time
  }

  Scan s;
  s.cur = &cur;
  s.frame = &frame;
  s.rng = &rng;
  s.a = a;
  s.a_alt = a_alt;
  s.hot = hot_.data();
  // Room for every candidate that may be kept.
  s.keep = keep;
  s.keep_all = keep >= candidates / 4;
  s.room = s.keep_all ? candidates : 2 * keep;
  s.trim_at = s.keep_all ? s.room : std::min(s.room, keep + keep / 2);
  if (pass.top.size() < s.room) pass.top.resize(s.room);
  if (pass.goto_.size() < candidates) pass.goto_.resize(candidates);
  if (pass.fresh.size() < candidates) pass.fresh.resize(candidates);
  s.top = pass.top.data();
  s.gotos = pass.goto_.data();
  s.freshes = pass.fresh.data();

  // Everything that depends on the candidate's key, genre, play count or trust alone. Terms
  // that do not apply are 0, and adding 0 leaves a total as it is (a total is never -0).
  const double L = lean_;
  const auto& ka = keys_[cur.key].parsed;
  const size_t key_count = keys_.size();
  std::vector<KeyTerms> key_terms(key_count);
  if (frame.harmonic_cache.size() < key_count) frame.harmonic_cache.resize(key_count);
  const bool monotony = frame.streak >= MONOTONY_AFTER;
  for (size_t k = 0; k < key_count; ++k) {
    auto& harm = frame.harmonic_cache[k];
    if (!harm) harm = harmonic_score(ka, keys_[k].parsed);
    KeyTerms& kt = key_terms[k];
    kt.harmonic = harm->value;
    kt.weighted = W_HARMONIC * kt.harmonic;
    kt.places = (static_cast<float>(kt.harmonic) >= float{GOTO_MIN_HARMONIC} ? kGotoPlace : 0u) |
                (static_cast<float>(kt.harmonic) >= float{FRESH_MIN_HARMONIC} ? kFreshPlace : 0u);
    const auto& kb = keys_[k].parsed;
    kt.lift = 0;
    if (lift_ && ka && kb && ka->letter == kb->letter) {
      const int64_t step = platform::floor_mod(int64_t{kb->number - ka->number}, 12);
      if (step == 1 || step == 7) kt.lift = LIFT_KEY_UP;
      if (step == 11) kt.lift = -LIFT_KEY_DOWN;
    }
    const bool moves = cur.key != 0 && k != 0 && cur.key != k;
    kt.monotony = !monotony ? 0.0 : moves ? MONOTONY_PENALTY / 2 : -MONOTONY_PENALTY;
    kt.momentum = 0;
    if (frame.drift != 0 && ka && kb) {
      const int64_t step = platform::floor_mod(int64_t{kb->number - ka->number}, 12);
      const int move = step == 1 ? 1 : (step == 11 ? -1 : 0);
      if (move == frame.drift) kt.momentum = MOMENTUM_BONUS;
    }
  }
  std::array<NoveltyTerms, 4> novelty_terms{};
  constexpr int64_t kPlaysOfClass[] = {0, 1, 3, 6};
  for (size_t c = 0; c < 4; ++c) {
    const double v = novelty_value(kPlaysOfClass[c]);
    novelty_terms[c] = {W_NOVELTY * v, W_NOVELTY * LEAN_NOVELTY * L * v,
                        LEAN_FAMILIAR * (-L) * (1 - v),
                        (c >= 2 ? kGotoPlace : 0u) | (c == 0 ? kFreshPlace : 0u)};
  }
  std::vector<ClassKeyTerms> class_key_terms(4 * key_count);  // by key, then novelty class
  for (size_t k = 0; k < key_count; ++k)
    for (size_t c = 0; c < 4; ++c)
      class_key_terms[k * 4 + c] = {novelty_terms[c].weighted + key_terms[k].weighted,
                                    novelty_terms[c].places & key_terms[k].places,
                                    novelty_terms[c].places & key_terms[k].places & kGotoPlace};
  s.class_key = class_key_terms.data();
  const double trust_weight = W_TRUST * (1 - LEAN_TRUST * L);
  std::vector<double> trust_terms(trust_levels_.size());
  for (size_t i = 0; i < trust_levels_.size(); ++i)
    trust_terms[i] = trust_weight * trust_levels_[i];
  s.trust = trust_terms.data();
  // Genre pairs are many in a messy library: worked out on first sight.
  std::vector<GenreTerms> genre_terms(genre_pairs_.size());
  s.genre = genre_terms.data();

  const double now = frame.now;
  s.now = now;
  // Added dates outside this stretch are not fresh (with more than a day to spare each side).
  s.fresh_from = now - (FRESH_DAYS + 2) * 86400.0;
  s.fresh_to = now + 3 * 86400.0;
  s.home_to_match = cur.home != 0 ? cur.home : UINT32_MAX;
  s.skip_row = cur_row ? *cur_row : UINT32_MAX;
  const bool has_curve = curve_ && frame.curve_target.has_value();
  const double curve_target = has_curve ? *frame.curve_target : 0.0;
  const bool lift = lift_;
  const bool risk = risk_.has_value();
  s.key_terms = key_terms.data();
  s.novelty_terms = novelty_terms.data();
  s.lean = L;
  s.lift = lift;
  s.risk = risk;
  s.has_curve = has_curve;
  s.curve_target = curve_target;

  const bool plain = !lift && !risk && !has_curve && L == 0 && !monotony && frame.drift == 0;
  // The scan of candidates begin..end in `mode`, with every step or only the usual ones.
  const auto scan_in = [&](auto mode, uint32_t begin, uint32_t end, double below, double split,
                           double above) {
    if (plain) {
      scan<decltype(mode)::value, false>(s, begin, end, below, split, above);
    } else {
      scan<decltype(mode)::value, true>(s, begin, end, below, split, above);
    }
  };
  using Stretches = std::integral_constant<ScanMode, ScanMode::kStretch>;
  using Sample = std::integral_constant<ScanMode, ScanMode::kSample>;
  using LibraryOrder = std::integral_constant<ScanMode, ScanMode::kLibraryOrder>;
  using AnyStretch = std::integral_constant<ScanMode, ScanMode::kAnyStretch>;
  if (a == 0) {
    scan_in(LibraryOrder{}, 0, static_cast<uint32_t>(playable_order_.size()), 0.35, 0.35, 0.35);
  } else {
    const TempoSteps steps(a, a_alt);
    // A stretch's steps; in the usual case mostly one or two, so that a candidate's fit is one
    // of two values, split at one tempo.
    struct Fits {
      size_t first = 0, last = 0;
      bool stepped = false;
      bool two_valued = false;  // two fits above 0, split at one tempo: for kStretch
      double below = 0, split = 0, above = 0;
    };
    const auto fits_of = [&](const Stretch& st) {
      Fits f;
      f.stepped = steps.usable && st.tempo > 0;
      if (!f.stepped) return f;
      const auto lo = static_cast<double>(st.tempo);
      f.first = static_cast<size_t>(std::upper_bound(steps.start.begin(), steps.start.end(), lo) -
                                    steps.start.begin() - 1);
      f.last = static_cast<size_t>(
          std::lower_bound(steps.start.begin(), steps.start.end(), lo + 1) - steps.start.begin());
      if (f.last - f.first <= 2) {
        f.below = steps.value[f.first];
        f.split = f.last - f.first == 2 ? steps.start[f.first + 1]
                                        : std::numeric_limits<double>::infinity();
        f.above = f.last - f.first == 2 ? steps.value[f.first + 1] : f.below;
        // A stretch where some tempo doesn't fit at all (at a window's edge) takes the other way.
        f.two_valued = f.below != 0 && f.above != 0;
      }
      return f;
    };
    // The current track's row is left out by splitting its stretch, not in the loop.
    const auto scan_stretch = [&](auto mode, const Stretch& st, const Fits& f) {
      if (s.skip_row >= st.start && s.skip_row < st.stop) {
        scan_in(mode, st.start, s.skip_row, f.below, f.split, f.above);
        scan_in(mode, s.skip_row + 1, st.stop, f.below, f.split, f.above);
      } else {
        scan_in(mode, st.start, st.stop, f.below, f.split, f.above);
      }
    };
    if (!s.keep_all) {
      // A bar to start from: the candidates are ordered by tempo, the best are mostly those
      // of the current tempo, and while the bar is low every candidate has its jitter drawn
      // and is kept. A candidate's total is at least its total before the jitter (the jitter
      // is never negative), so with `keep` of those at X or more, the best `keep` all score X
      // or more: a bar just under X leaves every one of them in.
      // A few hundred of them are enough.
      const size_t sample_rows = 8 * keep;
      s.sample.reserve(sample_rows);
      for (const Stretch& st : stretches) {
        if (st.tempo != static_cast<int64_t>(a)) continue;
        const Fits f = fits_of(st);
        if (!f.two_valued) continue;
        Stretch part = st;
        part.stop = static_cast<uint32_t>(std::min<size_t>(st.stop, st.start + sample_rows));
        scan_stretch(Sample{}, part, f);
      }
      if (s.sample.size() >= keep) {
        std::nth_element(s.sample.begin(), s.sample.begin() + static_cast<ptrdiff_t>(keep - 1),
                         s.sample.end(), std::greater<>());
        s.threshold = std::nextafter(s.sample[keep - 1], -std::numeric_limits<double>::infinity());
      }
    }
    for (const Stretch& st : stretches) {
      const Fits f = fits_of(st);
      if (f.two_valued) {
        scan_stretch(Stretches{}, st, f);
      } else {
        s.steps = &steps;
        s.step_first = f.first;
        s.step_last = f.last;
        s.stepped = f.stepped;
        scan_stretch(AnyStretch{}, st, f);
      }
    }
  }
  std::sort(s.top, s.top + s.top_n);
  pass.scored = s.seq;
  pass.complete = s.top_n == s.seq;
  pass.top.resize(s.top_n);
  pass.goto_count = s.goto_n;
  pass.fresh_count = s.fresh_n;
  pass.home = s.home_best;
}

// ---------------------------------------------------------------- suggest

std::vector<Suggestion> Engine::suggest(const LocalId& current_id, int n, bool special_slot,
                                        std::string_view source) {
  // 1. The current track must be in the library.
  const auto current = library_->tracks.find(current_id);
  if (!current) return {};
  // 2. It is played now.
  mark_played(current_id);
  const auto cur_row = row_of_track(*current);
  const Row cur = cur_row ? row_at(*cur_row) : make_row(*current);
  // 3-4. Tonight's tracks are blocked (their rows are flagged); freeze the set shape and the
  // time for this call.
  refresh_added_dates();
  frozen_now_ = clock_();
  struct Unfreeze {
    std::optional<double>& t;
    ~Unfreeze() { t.reset(); }
  } unfreeze{frozen_now_};
  Frame frame = make_frame(cur);

  const size_t want = static_cast<size_t>(std::max(n, 0));
  const size_t range = lean_ >= 2 ? 2 * WILDCARD_RANGE : WILDCARD_RANGE;

  // 5-6. Score the candidates and rank them: best first, equal scores in candidate order.
  // Only the best few hundred are ranked; the rare look further down scores them all again.
  Pass& pass = *pass_;
  const Mt64 rng_before = rng_;
  score_candidates(cur, cur_row, frame, rng_, want + range + 64, pass);
  Ranking ranking(pass, [&](Pass& p) {
    Mt64 again = rng_before;
    score_candidates(cur, cur_row, frame, again, std::numeric_limits<size_t>::max(), p);
  });
  const size_t total = pass.scored;

  // 7. Places and caps.
  const size_t special = (special_slot && n >= 1) ? static_cast<size_t>(GOTO_COUNT) : 0;
  const size_t regular = total > want ? want - special : want;
  const size_t cap = std::max<size_t>(1, regular / 2);

  struct Pick {
    Entry e;
    bool fresh = false, wildcard = false, goto_ = false;
  };
  std::vector<Pick> picks;
  // Artists compare in lower case: by their interned ids, 0 for none.
  const auto artist_of = [&](const Entry& e) { return artist_[e.row]; };
  std::vector<uint32_t> used_artists;
  std::vector<std::pair<uint32_t, size_t>> crate_count;
  std::vector<std::pair<uint16_t, size_t>> key_count;
  const auto count_of = [](auto& counts, auto id) -> size_t& {
    for (auto& [k, c] : counts)
      if (k == id) return c;
    counts.emplace_back(id, 0);
    return counts.back().second;
  };
  const auto picked = [&](const Entry& e) {
    return std::any_of(picks.begin(), picks.end(), [&](const Pick& p) { return p.e.row == e.row; });
  };
  const auto artist_used = [&](const Entry& e) {
    const uint32_t a = artist_of(e);
    return a != 0 && std::find(used_artists.begin(), used_artists.end(), a) != used_artists.end();
  };
  const auto mark_artist = [&](const Entry& e) {
    const uint32_t a = artist_of(e);
    if (a != 0) used_artists.push_back(a);
  };
  const auto count_pick = [&](const Entry& e) {
    if (hot_[e.row].home != 0) ++count_of(crate_count, hot_[e.row].home);
    if (hot_[e.row].key != 0) ++count_of(key_count, hot_[e.row].key);
  };
  const auto at_cap = [&](const Entry& e) {
    return (hot_[e.row].home != 0 && count_of(crate_count, hot_[e.row].home) >= cap) ||
           (hot_[e.row].key != 0 && count_of(key_count, hot_[e.row].key) >= cap);
  };

  // 8. The home-crate pick.
  if (regular > 0 && cur.home != 0 && pass.home) {
    picks.push_back({*pass.home});
    mark_artist(*pass.home);
    count_pick(*pass.home);
  }
  // 9. Regular picks: first within the caps, then filling what the caps left open.
  for (int round = 0; round < 2 && picks.size() < regular; ++round) {
    for (size_t i = 0; i < ranking.size() && picks.size() < regular; ++i) {
      const Entry e = ranking.at(i);
      if (picked(e) || artist_used(e)) continue;
      if (round == 0 && at_cap(e)) continue;
      picks.push_back({e});
      mark_artist(e);
      count_pick(e);
    }
  }
  // 10. The fresh place.
  const auto fresh_eligible = [&](const Entry& e) {
    const auto end = pass.fresh.begin() + static_cast<ptrdiff_t>(pass.fresh_count);
    return std::binary_search(pass.fresh.begin(), end, e,
                              [](const Entry& x, const Entry& y) { return x.seq < y.seq; });
  };
  if (special_slot && FRESH_SLOT && lean_ >= 0 && !picks.empty()) {
    auto eligible_pick = std::find_if(picks.begin(), picks.end(),
                                      [&](const Pick& p) { return fresh_eligible(p.e); });
    if (eligible_pick != picks.end()) {
      eligible_pick->fresh = true;
    } else {
      const bool full = picks.size() == regular;
      const size_t kept = full ? picks.size() - 1 : picks.size();
      std::optional<Entry> best;
      for (size_t i = 0; i < pass.fresh_count; ++i) {
        const Entry& e = pass.fresh[i];
        if (best && !(e < *best)) continue;
        const uint32_t artist = artist_of(e);
        bool clash = false;
        for (size_t k = 0; k < kept && !clash; ++k) {
          clash = picks[k].e.row == e.row || (artist != 0 && artist_of(picks[k].e) == artist);
        }
        if (!clash) best = e;
      }
      if (best) {
        if (full) {
          const uint32_t dropped = artist_of(picks.back().e);
          picks.pop_back();
          auto it = std::find(used_artists.begin(), used_artists.end(), dropped);
          if (dropped != 0 && it != used_artists.end()) used_artists.erase(it);
        }
        picks.push_back({*best, true});
        mark_artist(*best);
      }
    }
  }
  // 11. The special place: go-to, next best or wildcard.
  static_assert(GOTO_MAX_PULL_RATE >= TRACK_PULL_RATE, "rates at most the threshold are not kept");
  for (size_t place = 0; place < special; ++place) {
    std::optional<Entry> go_to;
    if (lean_ <= 0) {
      for (size_t i = 0; i < pass.goto_count; ++i) {
        const Entry& e = pass.goto_[i];
        if (go_to) {  // only one with more plays, or as many and a better score, can win
          if (plays_[e.row] < plays_[go_to->row]) continue;
          if (plays_[e.row] == plays_[go_to->row] && !(e < *go_to)) continue;
        }
        if (picked(e) || artist_used(e)) continue;
        if ((hot_[e.row].flags & kPulled) && pull_rates_.at(e.row) > GOTO_MAX_PULL_RATE) continue;
        go_to = e;
      }
    }
    if (go_to) {
      picks.push_back({*go_to, false, false, true});
      mark_artist(*go_to);
      continue;
    }
    if (lean_ <= -1) {
      for (size_t i = 0; i < ranking.size(); ++i) {
        const Entry e = ranking.at(i);
        if (picked(e) || artist_used(e)) continue;
        picks.push_back({e});
        mark_artist(e);
        break;
      }
      continue;
    }
    if (total <= picks.size()) break;
    std::vector<Entry> pool;
    for (size_t i = picks.size(); i < std::min(total, picks.size() + range); ++i) {
      const Entry e = ranking.at(i);
      if (!picked(e) && !artist_used(e)) pool.push_back(e);
    }
    if (pool.empty()) break;
    std::uniform_int_distribution<size_t> draw(0, pool.size() - 1);
    const Entry e = pool[draw(rng_)];
    mark_artist(e);
    picks.push_back({e, false, true, false});
  }

  // 12. The list: reasons for the picks only, cut to n, offered.
  if (picks.size() > want) picks.resize(want);
  std::vector<Suggestion> out;
  out.reserve(picks.size());
  for (const Pick& p : picks) {
    Suggestion s;
    // The same computation again, for the text; the score is the one the ranking used.
    score_row(cur, row_at(p.e.row), frame, 0.0, &s);
    s.score = p.e.score;
    s.fresh = p.fresh;
    if (p.goto_) {
      s.goto_ = true;
      s.move_why = "your go-to";
      s.reason = strip_dots("your go-to" + std::string(kDot) + s.reason);
    }
    if (p.wildcard) {
      s.wildcard = true;
      s.reason += kDot;
      s.reason += "wildcard";
    }
    out.push_back(std::move(s));
  }
  note_offer(out, current_id, source);
  return out;
}

}  // namespace tulvex::engine
