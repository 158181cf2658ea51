// The engine's private records, shared by its set-up and ranking files. Not for other code.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/suggest.h"

namespace tulvex::engine {

// One playable track, flattened for the scoring loop. Texts are interned: equal ids mean
// equal texts. Id 0 stands for empty text where noted.
// 64 bytes: the scoring loop reads these rows one after another.
struct Engine::Row {
  const trackmodel::LibraryTrack* track = nullptr;  // owned by the library
  double bpm = 0;                                   // 0 when the track has no tempo
  double bpm_alt = 0;  // the other reading, only for ambiguous tempos; else 0
  double added_at = std::numeric_limits<double>::quiet_NaN();  // copy of the track's; NaN: none
  uint32_t genre = 0;        // genre_detail, else genre, as stored
  uint32_t plain_genre = 0;  // lower-cased genre field
  uint32_t recording = 0;    // index into recordings_ (artist, title and length bucket)
  uint32_t home = 0;         // index + 1 of the home crate among the curated; 0 for none
  uint32_t trust_crate = 0;  // index + 1 of the curated crate that gives the trust; 0 for none
  uint32_t lib_index = UINT32_MAX;  // place in the library's playable list
  int32_t play_count = 0;
  uint16_t key = 0;     // camelot text; 0 when empty
  uint8_t verdict = 0;  // kNoVerdict, kYes, kMaybe, kNo
};

inline constexpr uint8_t kNoVerdict = 0, kYes = 1, kMaybe = 2, kNo = 3;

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

// One scored candidate of a suggest call.
// The scales are kept as floats only to decide the fresh and go-to places: harmonic, tempo
// and genre take a handful of fixed values none of which lies between a threshold and its
// float, and freshness is only compared with 0, so the decisions are the same as in double.
struct Engine::Scored {
  double score = 0;
  float harmonic = 0, tempo = 0, genre = 0, fresh = 0;
  uint32_t row = 0;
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

// Every id a crate may use -> row: an open-addressing table with linear probing, 12 bytes a
// slot, at most 70 % full. Integer ids are held exactly; text ids by hash, checked against
// the row's own id (text ids are only ever a track's own id). Not synchronised.
class Engine::IdIndex {
 public:
  void reserve(size_t entries);
  // Maps id to row; `replace` decides whether an id already present is moved. Gives the row
  // that held the id before, if any.
  std::optional<uint32_t> insert(const LocalId& id, uint32_t row, bool replace,
                                 const std::vector<Row>& rows);
  std::optional<uint32_t> find(const LocalId& id, const std::vector<Row>& rows) const;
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

// Candidates in ranking order (score high to low, equal scores in candidate order), sorted
// only as far as someone reads.
class Engine::Ranking {
 public:
  explicit Ranking(const std::vector<Scored>& scored) : scored_(scored) {
    order_.reserve(scored.size());
    for (uint32_t i = 0; i < scored.size(); ++i)
      order_.push_back({scored[i].score, i});
  }
  size_t size() const { return order_.size(); }
  // Index into `scored` of the i-th best candidate.
  uint32_t at(size_t i) {
    ensure(i + 1);
    return order_[i].index;
  }
  bool better(uint32_t a, uint32_t b) const {
    return before({scored_[a].score, a}, {scored_[b].score, b});
  }

 private:
  struct Entry {
    double score;
    uint32_t index;
  };
  static bool before(const Entry& a, const Entry& b) {
    return a.score > b.score || (a.score == b.score && a.index < b.index);
  }
  void ensure(size_t k) {
    if (k <= sorted_) return;
    // The first stretch covers the usual picks and the wildcard range in one selection.
    const size_t upto = std::min(order_.size(), std::max({k, 2 * sorted_, size_t{320}}));
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    const auto mid = order_.begin() + static_cast<std::ptrdiff_t>(upto);
    if (mid != order_.end()) std::nth_element(first, mid, order_.end(), before);
    std::sort(first, mid, before);
    sorted_ = upto;
  }

  const std::vector<Scored>& scored_;
  std::vector<Entry> order_;
  size_t sorted_ = 0;
};

}  // namespace tulvex::engine
