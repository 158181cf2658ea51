// The engine's private records, shared by its set-up and ranking files. Not for other code.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/suggest.h"

namespace tulvex::engine {

// Everything scoring needs of one track, as a value: a playable row read out of the arrays,
// or a track from outside them. Texts are interned: equal ids mean equal texts.
struct Engine::Row {
  const trackmodel::LibraryTrack* track = nullptr;  // owned by the library
  double bpm = 0;                                   // 0 when the track has no tempo
  double bpm_alt = 0;  // the other reading, only for ambiguous tempos; else 0
  double added_at = std::numeric_limits<double>::quiet_NaN();  // NaN: none
  uint32_t genre = 0;               // genre_detail, else genre, as stored
  uint32_t plain_genre = 0;         // lower-cased genre field
  uint32_t home = 0;                // index + 1 of the home crate among the curated; 0 for none
  uint32_t lib_index = UINT32_MAX;  // place in the library's playable list
  int32_t play_count = 0;
  uint16_t key = 0;                 // camelot text; 0 when empty
  uint16_t trust = 0;               // index into trust_levels_
  uint8_t verdict = 0;              // kNoVerdict, kYes, kMaybe, kNo
  std::optional<double> pull_rate;  // the learned pull rate, when above the pull threshold
};

// What the scoring pass reads of a row, in one record: a candidate is one cache access
// even when candidates come in library order.
struct alignas(32) Engine::Hot {
  double bpm = 0;           // 0 when the track has no tempo
  double added = 0;         // copy of the track's added date; NaN: none
  uint32_t genre_pair = 0;  // index into genre_pairs_
  uint32_t home = 0;        // index + 1 of the home crate among the curated; 0: none
  uint16_t key = 0;         // index into keys_; 0 for an empty key
  uint16_t trust = 0;       // index into trust_levels_; 0 for no trust
  uint16_t flags = 0;       // row flags (below)
};

inline constexpr uint8_t kNoVerdict = 0, kYes = 1, kMaybe = 2, kNo = 3;

// Row flags. The novelty class follows the play count: 0 never played, 1 up to two plays,
// 2 up to five, 3 more.
inline constexpr uint16_t kNoveltyMask = 3;
inline constexpr uint16_t kVerdictShift = 2;  // two bits: kNoVerdict .. kNo
inline constexpr uint16_t kVerdictMask = 3 << kVerdictShift;
inline constexpr uint16_t kBlocked = 1 << 4;     // its recording was played tonight
inline constexpr uint16_t kDisallowed = 1 << 5;  // outside only-ids, or in avoid-ids
inline constexpr uint16_t kRejected = 1 << 6;    // the DJ's verdict is "no"
inline constexpr uint16_t kPulled = 1 << 7;      // learned pull rate above the threshold
inline constexpr uint16_t kAmbiguous = 1 << 8;   // has another tempo reading (bpm_alt_)
inline constexpr uint16_t kSkip = kBlocked | kDisallowed | kRejected;

inline uint16_t novelty_class(int64_t play_count) {
  return play_count <= 0 ? 0 : play_count <= 2 ? 1 : play_count <= 5 ? 2 : 3;
}

struct Engine::GenreInfo {
  std::string norm;             // trimmed, lower-cased: what genres are compared by
  uint32_t norm_id = 0;         // equal norms, equal ids
  std::string lane_key;         // norm with inner whitespace runs as one space
  std::vector<uint32_t> words;  // interned genre words, sorted
  std::string title;            // the reason text: norm in title case
  std::string risk_genre;       // lower-cased as stored, "?" when empty (the risk model's genre)
};

struct Engine::KeyInfo {
  std::string text;
  std::optional<Camelot> parsed;
};

// One scored candidate: its score, its place among the scored ones (equal scores rank in
// that order) and its row.
struct Engine::Entry {
  double score = 0;
  uint32_t seq = 0;
  uint32_t row = 0;
  // Ranking order: higher score first, equal scores in candidate order.
  friend bool operator<(const Entry& a, const Entry& b) {
    return a.score > b.score || (a.score == b.score && a.seq < b.seq);
  }
};

// What one scoring pass holds fixed: the time, the set shape, the curve's target, and
// per-genre and per-key results for the current track.
struct Engine::Frame {
  double now = 0;
  int drift = 0;
  int streak = 0;
  std::optional<double> curve_target;
  std::vector<double> genre_cache;  // by candidate genre id; < 0 when not computed yet
  std::vector<std::optional<Scale>> harmonic_cache;  // by candidate key id
  std::vector<std::optional<double>> risk_genre_cache;
  std::vector<std::optional<double>> risk_key_cache;
  std::vector<uint8_t> risk_genre_done, risk_key_done;
  std::array<std::optional<double>, std::size(BPM_BUCKETS)> risk_bpm;
  bool risk_bpm_done = false;
};

// The result of one scoring pass of suggest.
struct Engine::Pass {
  size_t scored = 0;       // candidates that fit
  std::vector<Entry> top;  // the best `keep` or more, in ranking order: see score_candidates
  bool complete = false;   // top holds every scored candidate
  // Candidates that pass the go-to's and the fresh place's fixed tests, in candidate order:
  // the first goto_count and fresh_count entries (the vectors only ever grow).
  std::vector<Entry> goto_, fresh;
  size_t goto_count = 0, fresh_count = 0;
  std::optional<Entry> home;  // the best candidate from the current track's home crate
};

// Every id a crate may use -> row: an open-addressing table with linear probing, 12 bytes a
// slot, at most 70 % full. Integer ids are held exactly; text ids by hash, checked against
// the row's own id (text ids are only ever a track's own id). Not synchronised.
class Engine::IdIndex {
 public:
  void reserve(size_t entries);
  // Maps id to row; `replace` decides whether an id already present is moved. Gives the row
  // that held the id before, if any.
  std::optional<uint32_t> insert(const LocalId& id, uint32_t row, bool replace,
                                 const Engine& engine);
  std::optional<uint32_t> find(const LocalId& id, const Engine& engine) const;
  size_t memory_bytes() const {
    return keys_.capacity() * sizeof(uint64_t) + slots_.capacity() * sizeof(uint32_t);
  }
  static uint64_t mix(uint64_t x);  // spreads the bits of a key

 private:
  // A slot holds row << 2 | kind; kind 0 is an empty slot, 1 an integer id, 2 a text id.
  static constexpr uint32_t kEmpty = 0, kInt = 1, kText = 2;
  size_t home(uint64_t key) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(mix(key)) * keys_.size()) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == keys_.size() ? 0 : i + 1; }
  void grow();
  size_t used_ = 0;
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> slots_;
};

// Candidates in ranking order, from a scoring pass that kept only the best of them; asked
// for a place beyond those, it scores every candidate again (with the same draws) and keeps
// them all.
class Engine::Ranking {
 public:
  using Rescore = std::function<void(Pass&)>;
  Ranking(Pass& pass, Rescore rescore) : pass_(pass), rescore_(std::move(rescore)) {}
  size_t size() const { return pass_.scored; }
  const Entry& at(size_t i) {
    if (i >= pass_.top.size() && !pass_.complete) rescore_(pass_);
    return pass_.top[i];
  }

 private:
  Pass& pass_;
  Rescore rescore_;
};

}  // namespace tulvex::engine
