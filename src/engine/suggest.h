// The suggestion engine: for the track that just started, ranks the next tracks of the
// library with a score and a one-line reason each, remembers tonight's set, and logs offers
// and choices for learning.
//
// An Engine is built once per loaded library and reads it, never writes it. It has no lock of
// its own: the owner serialises every call (the service calls mark_played, note_play and
// suggest under its suggestion lock, and the control, session and verdict calls under its
// state lock). Tracks' `added_at` may change underneath it at any time; it is read atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/learn.h"
#include "engine/mt64.h"
#include "engine/scoring.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::engine {

using trackmodel::LocalId;

// The six scale values behind a score.
struct Parts {
  double novelty = 0, harmonic = 0, tempo = 0, genre = 0, trust = 0, fresh = 0;
};

// One ranked suggestion.
struct Suggestion {
  trackmodel::TrackPtr track;
  double score = 0;
  std::string reason;          // phrases joined by " · "
  std::optional<Parts> parts;  // absent for suggestions that came from elsewhere
  bool wildcard = false;
  bool goto_ = false;  // the go-to pick ("goto" is a C++ keyword)
  bool fresh = false;
  std::string key_why;
  std::string crate_why;
  std::string move_why;
};

// What the engine needs of the learning store. Every call may throw; the engine contains
// the errors (learning is never worth a missing suggestion).
class LearningStore {
 public:
  virtual ~LearningStore() = default;
  // The learned models of the store's library kind (defaults when nothing was learned).
  virtual std::pair<Risk, SetCurve> load_models() = 0;
  // Track id as text -> "yes", "no" or "maybe".
  virtual std::map<std::string, std::string> ratings() = 0;
  // Records an offer; gives its row id.
  virtual int64_t log_offer(const std::optional<LocalId>& from_id,
                            const std::vector<Suggestion>& offered, std::string_view source) = 0;
  virtual void log_choice(int64_t offer_id, const LocalId& chosen_id) = 0;
};

// One row of the crate-trust screen.
struct CrateRow {
  std::string name;
  int64_t tracks = 0;
  bool trusted = false;
  bool guess = false;
  std::optional<bool> choice;
};

// The DJ's controls.
struct Controls {
  int lean = 0;  // -2 (familiar) .. +2 (new)
  bool lift = false;
  std::optional<std::unordered_set<LocalId>> only_ids;
  std::optional<std::unordered_set<LocalId>> avoid_ids;
  std::optional<std::vector<std::string>> lane;  // genres that count as one
};

// A lean value from any JSON value: numbers and numeric text truncate toward zero, true is
// 1; anything else is 0. Clamped to -2..+2.
int lean_from_json(const nlohmann::json& value);

class Engine {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch

  Engine(std::shared_ptr<const trackmodel::BridgedLibrary> library,
         std::optional<uint64_t> seed = std::nullopt,
         std::shared_ptr<LearningStore> store = nullptr, Clock clock = now_seconds);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- ranking ---
  std::vector<Suggestion> suggest(const LocalId& current_id, int n = 5, bool special_slot = true,
                                  std::string_view source = {});
  // How well `candidate` follows `current`; absent when it does not fit at all.
  std::optional<Suggestion> score(const trackmodel::LibraryTrack& current,
                                  const trackmodel::LibraryTrack& candidate);

  // --- controls ---
  // Sets all five controls; what is left at its default resets.
  void set_controls(Controls controls);
  int lean() const { return lean_; }
  bool lift() const { return lift_; }

  // --- session ---
  void mark_played(const LocalId& id);
  void reset_session();
  double minutes_in() const;
  const std::vector<LocalId>& played_tonight() const { return played_tonight_; }
  // Same-key streak at the end of tonight's key run, and the drift around the wheel.
  int streak() const;
  int drift() const;

  // --- offers and choices ---
  void note_offer(const std::vector<Suggestion>& offered,
                  const std::optional<LocalId>& current_id = std::nullopt,
                  std::string_view source = {});
  bool note_play(const LocalId& id);
  void note_choice(const LocalId& id);

  // --- verdicts ---
  const std::map<std::string, std::string>& ratings() const { return ratings_; }
  // Sets ("yes", "no", "maybe") or, with an empty verdict, clears the verdict of a track.
  void set_rating(const std::string& id_text, const std::string& verdict);

  // --- crates ---
  std::vector<std::string> crates_holding(const LocalId& track_id);
  std::optional<std::set<LocalId>> crate_members(std::string_view name) const;
  std::vector<CrateRow> crate_list() const;
  std::string home_crate(const trackmodel::LibraryTrack& track) const;
  std::string describe() const;
  const std::vector<trackmodel::CratePtr>& curated() const { return curated_; }
  // Trust of a playable track (0 when none) and how many tracks have full trust (>= 0.9).
  double trust_of(const LocalId& id) const;
  size_t full_trust_count() const;
  size_t playable_count() const;
  // Playable tracks scored against a current tempo (every one without a tempo).
  std::vector<const trackmodel::LibraryTrack*> candidates(std::optional<double> bpm) const;

  std::optional<Risk> risk() const { return risk_; }
  std::optional<SetCurve> curve() const { return curve_; }

  // Bytes the engine's own tables take beyond the library's tracks (for the benchmarks).
  size_t memory_bytes() const;

  // Needs no engine: the automatic trust test and the trust of a crate of this size.
  static bool auto_ok(const trackmodel::Crate& crate);
  static double crate_weight(int64_t size);

 private:
  struct Row;
  struct GenreInfo;
  struct KeyInfo;
  struct Frame;
  struct Entry;
  struct Pass;
  class Ranking;
  class IdIndex;

  // set-up
  void load_learning();
  void build_rows();
  void build_crates();
  void build_home_crates();
  void build_tempo_index();
  void build_learned_rows();
  uint32_t intern_genre(const std::string& effective);
  uint32_t intern_plain_genre(const std::string& genre);
  uint32_t intern_genre_pair(uint32_t genre, uint32_t plain_genre);
  uint16_t intern_key(const std::string& camelot);
  uint16_t intern_trust(double weight);
  static uint64_t recording_key(const trackmodel::LibraryTrack& t);
  std::optional<uint32_t> recording_of(uint64_t key) const;
  void block_recording(uint32_t recording);
  void refresh_added_dates();
  double trust_of_row(uint32_t row) const;
  const trackmodel::LibraryTrack& track_at(uint32_t row) const {
    return *library_->all_tracks()[lib_index_[row]];
  }
  // Every value of one playable row, for the text of a suggestion.
  Row row_at(uint32_t row) const;
  Row make_row(const trackmodel::LibraryTrack& t);
  std::optional<uint32_t> row_of(const LocalId& id) const;
  // The row of this very track (of the playable ones), also when another track has its id.
  std::optional<uint32_t> row_of_track(const trackmodel::LibraryTrack& t) const;
  // `row` and every other row whose track has the same id as its track.
  std::vector<uint32_t> rows_sharing_id(uint32_t row) const;
  void share_id_decisions();
  void refresh_control_flags();

  // ranking
  Frame make_frame(const Row& current);
  double genre_value(const Row& cur, uint32_t cand_genre, uint32_t cand_plain, Frame& frame) const;
  RiskRates risk_rates(const Row& cur, uint32_t cand_genre, uint16_t cand_key, double cand_bpm,
                       std::optional<double> track_rate, Frame& frame) const;
  std::optional<double> score_row(const Row& cur, const Row& cand, Frame& frame, double jitter,
                                  Suggestion* out);
  // Scores every candidate of a suggest call; see Pass.
  void score_candidates(const Row& cur, std::optional<uint32_t> cur_row, Frame& frame, Mt64& rng,
                        size_t keep, Pass& pass) const;
  struct Scan;
  struct ClassKeyTerms;
  struct GenreTerms;
  enum class ScanMode { kStretch, kAnyStretch, kLibraryOrder, kSample };
  struct KeyTerms;
  struct NoveltyTerms;
  template <ScanMode kMode, bool kEvery>
  __attribute__((noinline)) void scan(Scan& s, uint32_t begin, uint32_t end, double below,
                                      double split, double above) const;
  __attribute__((noinline)) double keep_candidate(Scan& s, double total, uint64_t draw,
                                                  uint32_t seq, uint32_t row,
                                                  unsigned places) const;
  __attribute__((noinline)) const GenreTerms& genre_terms_of(Scan& s, uint32_t pair) const;
  void candidate_rows(double bpm, std::vector<uint32_t>& out) const;
  // The stretches of rows in a tempo's three windows, in candidate order.
  std::vector<std::pair<uint32_t, uint32_t>> tempo_windows(double bpm) const;

  std::shared_ptr<const trackmodel::BridgedLibrary> library_;
  std::shared_ptr<LearningStore> store_;
  Clock clock_;
  Mt64 rng_;
  std::optional<Risk> risk_;
  std::optional<SetCurve> curve_;
  std::map<std::string, std::string> ratings_;

  // The playable tracks, one row each, as parallel arrays: the tracks with a tempo first, by
  // whole tempo then library order, so that a tempo window is one stretch of rows; the tracks
  // without a tempo follow. The scoring pass reads only hot_ (and bpm_alt_ for the few rows
  // with two tempo readings).
  struct Hot;
  size_t row_count_ = 0;
  std::vector<Hot> hot_;
  std::vector<uint32_t> lib_index_;     // place in the library's playable list
  std::vector<double> bpm_alt_;         // the other reading of an ambiguous tempo; else 0
  std::vector<int32_t> plays_;          // play count
  std::vector<uint32_t> artist_;        // lower-cased artist, interned; 0 for none
  std::vector<uint32_t> recording_;     // index into recordings_
  std::vector<uint32_t> by_recording_;  // rows ordered by recording, for blocking copies

  std::unique_ptr<IdIndex> id_index_;  // any id a crate may use -> row
  // Tracks that share an id: the row the index gives for the id -> the other rows with it.
  // Whatever is decided for an id (trust, home crate, verdict, played) reaches them all.
  std::unordered_map<uint32_t, std::vector<uint32_t>> same_id_;
  std::vector<trackmodel::CratePtr> curated_;
  std::vector<double> curated_weight_;
  std::vector<double> trust_levels_;  // the distinct crate weights; [0] is 0 (no trust)
  size_t trusted_count_ = 0;          // ids held by a curated crate
  size_t full_trust_count_ = 0;       // ids with a trust of 0.9 or more
  size_t tempo_count_ = 0;            // rows with a tempo
  std::vector<std::pair<int64_t, uint32_t>> tempo_starts_;  // whole tempo -> its first row
  std::vector<uint32_t> playable_order_;                    // rows in library order
  std::vector<uint64_t> recordings_;                        // distinct recording keys, sorted
  // The learned pull rates above the pull threshold, by row (the rows flagged kPulled).
  std::unordered_map<uint32_t, double> pull_rates_;
  uint64_t seen_dates_version_ = 0;

  std::vector<GenreInfo> genres_;
  std::unordered_map<std::string, uint32_t> genre_ids_;
  std::unordered_map<std::string, uint32_t> genre_norm_ids_;
  std::unordered_map<std::string, uint32_t> word_ids_;
  std::unordered_map<std::string, uint32_t> plain_genre_ids_;
  std::vector<std::pair<uint32_t, uint32_t>> genre_pairs_;  // (genre, plain genre)
  std::unordered_map<uint64_t, uint32_t> genre_pair_ids_;
  std::vector<KeyInfo> keys_;
  std::unordered_map<std::string, uint16_t> key_ids_;

  // crates_holding's index, built on first use: row -> indexes into all_crates
  std::optional<std::vector<std::vector<uint32_t>>> crate_index_;

  // controls
  int lean_ = 0;
  bool lift_ = false;
  Controls controls_;
  std::unordered_set<std::string> lane_;

  // session
  std::vector<LocalId> played_tonight_;
  std::unordered_set<LocalId> played_set_;
  std::vector<std::string> key_run_;
  std::vector<uint32_t> blocked_rows_;  // rows flagged kBlocked, to clear them
  std::optional<double> set_start_;
  std::optional<double> last_mark_;
  std::optional<int64_t> last_offer_id_;
  std::vector<LocalId> offered_ids_;
  std::optional<double> frozen_now_;

  std::unique_ptr<Pass> pass_;  // scratch of suggest, kept to avoid reallocating
};

}  // namespace tulvex::engine
