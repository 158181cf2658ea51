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
  for (size_t i = 0; i < rows_.size(); ++i) {
    const LocalId id = rows_[i].track->id();
    bool ok = true;
    if (controls_.only_ids && controls_.only_ids->count(id) == 0) ok = false;
    if (controls_.avoid_ids && controls_.avoid_ids->count(id) != 0) ok = false;
    allowed_[i] = ok ? 1 : 0;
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
    if (auto rec = recording_of(recording_key(*track))) recording_blocked_[*rec] = 1;
  }
  // Every track under this id counts as played: which of them was is not known.
  if (auto row = row_of(id); row && rows_[*row].track->id() == id) {
    for (uint32_t r : rows_sharing_id(*row))
      recording_blocked_[rows_[r].recording] = 1;
  }
}

void Engine::reset_session() {
  played_tonight_.clear();
  played_set_.clear();
  key_run_.clear();
  std::fill(recording_blocked_.begin(), recording_blocked_.end(), 0);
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

double Engine::genre_value(const Row& cur, const Row& cand, Frame& frame) const {
  if (cand.genre >= frame.genre_cache.size()) frame.genre_cache.resize(cand.genre + 1, -1.0);
  double& cached = frame.genre_cache[cand.genre];
  if (cached < 0) {
    const GenreInfo& a = genres_[cur.genre];
    const GenreInfo& b = genres_[cand.genre];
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
  return cur.plain_genre == cand.plain_genre ? 0.55 : 0.15;
}

std::optional<double> Engine::score_row(const Row& cur, const Row& cand, Frame& frame,
                                        double jitter, Scored* numbers, Suggestion* out) {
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
  const double g = genre_value(cur, cand, frame);
  const double T = trust_of_row(cand);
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
    if (cand.genre >= frame.risk_genre_done.size()) {
      frame.risk_genre_done.resize(cand.genre + 1, 0);
      frame.risk_genre_cache.resize(cand.genre + 1);
    }
    if (!frame.risk_genre_done[cand.genre]) {
      auto it = risk_->by_genre_pair.find(genres_[cur.genre].risk_genre + ">" +
                                          genres_[cand.genre].risk_genre);
      if (it != risk_->by_genre_pair.end()) frame.risk_genre_cache[cand.genre] = it->second;
      frame.risk_genre_done[cand.genre] = 1;
    }
    rates.genre = frame.risk_genre_cache[cand.genre];
    const size_t bucket = bpm_bucket_index(cur.bpm == 0 ? std::nullopt : std::optional(cur.bpm),
                                           cand.bpm == 0 ? std::nullopt : std::optional(cand.bpm));
    if (!frame.risk_bpm_done) {
      for (size_t i = 0; i < std::size(BPM_BUCKETS); ++i) {
        auto it = risk_->by_bpm_move.find(std::string(BPM_BUCKETS[i]));
        if (it != risk_->by_bpm_move.end()) frame.risk_bpm[i] = it->second;
      }
      frame.risk_bpm_done = true;
    }
    rates.bpm = frame.risk_bpm[bucket];
    if (cand.key >= frame.risk_key_done.size()) {
      frame.risk_key_done.resize(cand.key + 1, 0);
      frame.risk_key_cache.resize(cand.key + 1);
    }
    if (!frame.risk_key_done[cand.key]) {
      auto it = risk_->by_key_move.find(key_move(keys_[cur.key].text, keys_[cand.key].text));
      if (it != risk_->by_key_move.end()) frame.risk_key_cache[cand.key] = it->second;
      frame.risk_key_done[cand.key] = 1;
    }
    rates.key = frame.risk_key_cache[cand.key];
    if (!risk_->by_track.empty()) {
      auto it = risk_->by_track.find(cand.track->id().str());
      if (it != risk_->by_track.end() && it->second > TRACK_PULL_RATE) rates.track = it->second;
    }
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

  if (numbers) {
    numbers->score = total;
    numbers->harmonic = static_cast<float>(h);
    numbers->tempo = static_cast<float>(t);
    numbers->genre = static_cast<float>(g);
    numbers->fresh = static_cast<float>(f);
  }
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
    return row ? rows_[*row] : make_row(t);
  };
  refresh_added_dates();
  const Row cur = row_for(current);
  const Row cand = row_for(candidate);
  Frame frame = make_frame(cur);
  std::uniform_real_distribution<double> jitter(0.0, 0.004);
  Suggestion out;
  if (!score_row(cur, cand, frame, jitter(rng_), nullptr, &out)) return std::nullopt;
  if (!out.track) {
    // A track from outside the playable list: hand back a shared handle of it.
    for (const auto& t : library_->all_tracks_including_streaming())
      if (t.get() == &candidate) out.track = t;
  }
  return out;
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
  const Row cur = cur_row ? rows_[*cur_row] : make_row(*current);
  // 3-4. Tonight's tracks are blocked (through recording_blocked_); freeze the set shape and
  // the time for this call.
  refresh_added_dates();
  frozen_now_ = clock_();
  struct Unfreeze {
    std::optional<double>& t;
    ~Unfreeze() { t.reset(); }
  } unfreeze{frozen_now_};
  Frame frame = make_frame(cur);

  // 5. Score the candidates.
  candidate_rows(cur.bpm, cand_scratch_);
  scored_.clear();
  std::uniform_real_distribution<double> jitter(0.0, 0.004);
  for (uint32_t r : cand_scratch_) {
    const Row& cand = rows_[r];
    if (!allowed_[r] || recording_blocked_[cand.recording] || cand.verdict == kNo) continue;
    if (cand.track == current.get()) continue;
    Scored s;
    s.row = r;
    if (score_row(cur, cand, frame, jitter(rng_), &s, nullptr)) scored_.push_back(s);
  }

  // 6. Ranking: best first, equal scores in candidate order.
  Ranking ranking(scored_);
  const size_t total = scored_.size();
  const size_t want = static_cast<size_t>(std::max(n, 0));

  // 7. Places and caps.
  const size_t special = (special_slot && n >= 1) ? static_cast<size_t>(GOTO_COUNT) : 0;
  const size_t regular = total > want ? want - special : want;
  const size_t cap = std::max<size_t>(1, regular / 2);

  struct Pick {
    uint32_t scored;
    bool fresh = false, wildcard = false, goto_ = false;
  };
  std::vector<Pick> picks;
  // Artists compare in lower case; only the candidates the picking looks at need theirs.
  std::unordered_map<uint32_t, std::string> artist_cache;
  const auto artist_of = [&](uint32_t s) -> const std::string& {
    const uint32_t row = scored_[s].row;
    auto it = artist_cache.find(row);
    if (it == artist_cache.end())
      it = artist_cache.emplace(row, uc::to_lower(rows_[row].track->artist())).first;
    return it->second;
  };
  std::vector<std::string> used_artists;
  std::vector<std::pair<uint32_t, size_t>> crate_count;
  std::vector<std::pair<uint16_t, size_t>> key_count;
  const auto count_of = [](auto& counts, auto id) -> size_t& {
    for (auto& [k, c] : counts)
      if (k == id) return c;
    counts.emplace_back(id, 0);
    return counts.back().second;
  };
  const auto row_of_scored = [this](uint32_t s) -> const Row& { return rows_[scored_[s].row]; };
  const auto picked = [&](uint32_t s) {
    const auto* track = row_of_scored(s).track;
    return std::any_of(picks.begin(), picks.end(),
                       [&](const Pick& p) { return row_of_scored(p.scored).track == track; });
  };
  const auto artist_used = [&](uint32_t s) {
    const std::string& a = artist_of(s);
    return !a.empty() &&
           std::find(used_artists.begin(), used_artists.end(), a) != used_artists.end();
  };
  const auto mark_artist = [&](uint32_t s) {
    const std::string& a = artist_of(s);
    if (!a.empty()) used_artists.push_back(a);
  };
  const auto count_pick = [&](uint32_t s) {
    const Row& r = row_of_scored(s);
    if (r.home != 0) ++count_of(crate_count, r.home);
    if (r.key != 0) ++count_of(key_count, r.key);
  };
  const auto at_cap = [&](uint32_t s) {
    const Row& r = row_of_scored(s);
    return (r.home != 0 && count_of(crate_count, r.home) >= cap) ||
           (r.key != 0 && count_of(key_count, r.key) >= cap);
  };

  // 8. The home-crate pick.
  if (regular > 0 && cur.home != 0) {
    for (size_t i = 0; i < ranking.size(); ++i) {
      const uint32_t s = ranking.at(i);
      if (row_of_scored(s).home != cur.home) continue;
      picks.push_back({s});
      mark_artist(s);
      count_pick(s);
      break;
    }
  }
  // 9. Regular picks: first within the caps, then filling what the caps left open.
  for (int pass = 0; pass < 2 && picks.size() < regular; ++pass) {
    for (size_t i = 0; i < ranking.size() && picks.size() < regular; ++i) {
      const uint32_t s = ranking.at(i);
      if (picked(s) || artist_used(s)) continue;
      if (pass == 0 && at_cap(s)) continue;
      picks.push_back({s});
      mark_artist(s);
      count_pick(s);
    }
  }
  // 10. The fresh place.
  const auto fresh_eligible = [&](uint32_t s) {
    const Scored& sc = scored_[s];
    const Row& r = rows_[sc.row];
    return sc.fresh > 0 && sc.genre > 0.2f && sc.harmonic >= float{FRESH_MIN_HARMONIC} &&
           sc.tempo >= float{FRESH_MIN_TEMPO} && r.play_count <= 0 && r.verdict != kNo;
  };
  if (special_slot && FRESH_SLOT && lean_ >= 0 && !picks.empty()) {
    auto eligible_pick = std::find_if(picks.begin(), picks.end(),
                                      [&](const Pick& p) { return fresh_eligible(p.scored); });
    if (eligible_pick != picks.end()) {
      eligible_pick->fresh = true;
    } else {
      const bool full = picks.size() == regular;
      const size_t kept = full ? picks.size() - 1 : picks.size();
      std::optional<uint32_t> best;
      for (uint32_t s = 0; s < scored_.size(); ++s) {
        if (!fresh_eligible(s)) continue;
        if (best && !ranking.better(s, *best)) continue;
        const Row& r = row_of_scored(s);
        const std::string& artist = artist_of(s);
        bool clash = false;
        for (size_t k = 0; k < kept && !clash; ++k) {
          clash = row_of_scored(picks[k].scored).track == r.track ||
                  (!artist.empty() && artist_of(picks[k].scored) == artist);
        }
        if (!clash) best = s;
      }
      if (best) {
        if (full) {
          const std::string dropped = artist_of(picks.back().scored);
          picks.pop_back();
          auto it = std::find(used_artists.begin(), used_artists.end(), dropped);
          if (!dropped.empty() && it != used_artists.end()) used_artists.erase(it);
        }
        picks.push_back({*best, true});
        mark_artist(*best);
      }
    }
  }
  // 11. The special place: go-to, next best or wildcard.
  for (size_t place = 0; place < special; ++place) {
    std::optional<uint32_t> go_to;
    if (lean_ <= 0) {
      for (uint32_t s = 0; s < scored_.size(); ++s) {
        const Scored& sc = scored_[s];
        const Row& r = rows_[sc.row];
        if (sc.genre <= 0.2f || sc.harmonic < float{GOTO_MIN_HARMONIC} ||
            sc.tempo < float{GOTO_MIN_TEMPO} || r.play_count < GOTO_MIN_PLAYS || r.verdict == kNo)
          continue;
        if (go_to) {  // only one with more plays, or as many and a better score, can win
          const Row& br = row_of_scored(*go_to);
          if (r.play_count < br.play_count) continue;
          if (r.play_count == br.play_count && !ranking.better(s, *go_to)) continue;
        }
        if (picked(s) || artist_used(s)) continue;
        if (risk_) {
          auto it = risk_->by_track.find(r.track->id().str());
          if (it != risk_->by_track.end() && it->second > GOTO_MAX_PULL_RATE) continue;
        }
        go_to = s;
      }
    }
    if (go_to) {
      picks.push_back({*go_to, false, false, true});
      mark_artist(*go_to);
      continue;
    }
    if (lean_ <= -1) {
      for (size_t i = 0; i < ranking.size(); ++i) {
        const uint32_t s = ranking.at(i);
        if (picked(s) || artist_used(s)) continue;
        picks.push_back({s});
        mark_artist(s);
        break;
      }
      continue;
    }
    if (total <= picks.size()) break;
    const size_t range = lean_ >= 2 ? 2 * WILDCARD_RANGE : WILDCARD_RANGE;
    std::vector<uint32_t> pool;
    for (size_t i = picks.size(); i < std::min(total, picks.size() + range); ++i) {
      const uint32_t s = ranking.at(i);
      if (!picked(s) && !artist_used(s)) pool.push_back(s);
    }
    if (pool.empty()) break;
    std::uniform_int_distribution<size_t> draw(0, pool.size() - 1);
    const uint32_t s = pool[draw(rng_)];
    mark_artist(s);
    picks.push_back({s, false, true, false});
  }

  // 12. The list: reasons for the picks only, cut to n, offered.
  if (picks.size() > want) picks.resize(want);
  std::vector<Suggestion> out;
  out.reserve(picks.size());
  for (const Pick& p : picks) {
    Suggestion s;
    // The same computation again, for the text; the score is the one the ranking used.
    score_row(cur, rows_[scored_[p.scored].row], frame, 0.0, nullptr, &s);
    s.score = scored_[p.scored].score;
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
