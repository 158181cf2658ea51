// The track records every library source hands over, and LibraryTrack, the one shape the
// engine and the service read them through.
//
// Two records exist: the Serato `Track` (the Serato reader fills and merges it) and the
// common `EngineTrack` of every other source. A LibraryTrack holds one of them and answers
// the common track members; a member a record does not hold reads as its default.
//
// Threads: records are built by one thread and then only read, except `added_at`, which the
// file-date filler sets while suggestions read it; it is an atomic value for that reason.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "trackmodel/local_id.h"

namespace tulvex::trackmodel {

// A time (seconds since the epoch) or absent, readable and writable from several threads.
class AtomicTime {
 public:
  AtomicTime() = default;
  AtomicTime(std::optional<double> t) { set(t); }  // NOLINT: assigned like an optional
  AtomicTime(const AtomicTime& o) { set(o.get()); }
  AtomicTime& operator=(const AtomicTime& o) {
    set(o.get());
    return *this;
  }
  AtomicTime& operator=(std::optional<double> t) {
    set(t);
    return *this;
  }
  std::optional<double> get() const {
    const double v = value_.load(std::memory_order_relaxed);
    return std::isnan(v) ? std::nullopt : std::optional<double>(v);
  }
  void set(std::optional<double> t) {
    value_.store(t && !std::isnan(*t) ? *t : NAN, std::memory_order_relaxed);
  }

 private:
  std::atomic<double> value_{NAN};
};

// The common track record of every source but Serato. Sources pass at least id, artist,
// title, genre, bpm, camelot, duration_s and file_path, and set play_count and crates later.
struct EngineTrack {
  LocalId id;
  std::string artist;
  std::string title;
  std::string genre;
  std::optional<double> bpm;
  std::string camelot;  // Camelot code or empty
  std::optional<int64_t> duration_s;
  std::optional<std::string> file_path;  // path or "file://" URL as the source stores it
  int64_t play_count = 0;
  std::vector<std::string> crates;  // full names of the trusted crates holding the track
  std::optional<double> bpm_alt;
  bool bpm_ambiguous = false;
  std::string genre_detail;
  bool is_missing = false;
  bool is_corrupt = false;
  AtomicTime added_at;
  // When the DJ software says the track joined its library, for sources that keep it (Mixxx):
  // the date a track gets when its file tells none. Fixed at build.
  std::optional<double> source_added_at;

  // Derived on every read.
  std::string track_id() const;
  std::string match_key() const;
  std::vector<std::string> aliases() const { return {id.str()}; }
  std::string display() const;
};

// The Serato track record: one library row, or several duplicate rows merged into one.
struct Track {
  std::string track_id;  // make_track_id(artist, title, duration_s), after merging
  int64_t serato_asset_id = 0;
  std::string portable_id;  // path relative to its location, "/" separators
  std::optional<int64_t> location_id;
  std::string artist;
  std::string title;
  std::string album;
  std::string genre;
  std::string label;
  std::string key_raw;
  std::optional<std::string> key;  // normalize_key(key_raw)
  std::optional<double> bpm;
  std::optional<double> bpm_raw;
  std::optional<double> bpm_alt;
  bool bpm_ambiguous = false;
  std::optional<int64_t> duration_s;
  std::optional<int64_t> file_size;
  int64_t play_count = 0;
  std::optional<int64_t> time_added;
  bool is_streaming = false;
  std::optional<int64_t> space_id;
  std::string match_key;
  std::vector<int64_t> locations;
  int64_t copies = 1;
  bool key_conflict = false;
  bool bpm_conflict = false;
  std::vector<std::string> crates;
  std::vector<int64_t> merged_asset_ids;
  std::vector<std::string> merged_paths;
  AtomicTime added_at;  // set by the file-date filler

  LocalId id() const { return LocalId(serato_asset_id); }
  std::string camelot() const { return key.value_or(std::string()); }
  std::string display() const;
};

// One track of a loaded library, whichever source made it.
class LibraryTrack {
 public:
  using Record = std::variant<Track, EngineTrack>;

  explicit LibraryTrack(Track t) : rec_(std::move(t)) {}
  explicit LibraryTrack(EngineTrack t) : rec_(std::move(t)) {}

  LocalId id() const;
  std::string track_id() const;
  std::string match_key() const;
  const std::string& artist() const;
  const std::string& title() const;
  const std::string& genre() const;
  std::string genre_detail() const;
  std::string camelot() const;
  std::optional<double> bpm() const;
  std::optional<double> bpm_alt() const;
  bool bpm_ambiguous() const;
  std::optional<int64_t> duration_s() const;
  int64_t play_count() const;
  std::optional<double> added_at() const;
  std::optional<double> source_added_at() const;
  bool is_missing() const;
  bool is_corrupt() const;
  bool is_streaming() const;
  const std::vector<std::string>& crates() const;
  std::vector<std::string> aliases() const;
  std::string display() const;

  // Safe while other threads read the track.
  void set_added_at(std::optional<double> t);

  const Record& record() const { return rec_; }
  Record& record() { return rec_; }
  const Track* serato() const { return std::get_if<Track>(&rec_); }
  const EngineTrack* engine() const { return std::get_if<EngineTrack>(&rec_); }

 private:
  Record rec_;
};

using TrackPtr = std::shared_ptr<LibraryTrack>;

template <class Rec>
TrackPtr make_track(Rec rec) {
  return std::make_shared<LibraryTrack>(std::move(rec));
}

// "artist - title", or the title alone when the artist is empty.
std::string display_of(const std::string& artist, const std::string& title);

// id -> track, iterated in the order ids were first inserted; replacing a track keeps its
// place. Not synchronised: the owner guards it.
class TrackMap {
 public:
  // Inserts, or replaces the track under the same id.
  void insert_or_assign(TrackPtr t);
  // Inserts only when the id is not present yet; true when inserted.
  bool insert_if_absent(TrackPtr t);
  // Makes a second id find the track under `id` (a copy of the same recording elsewhere);
  // the track is still visited once. False when `id` is unknown or `alias` taken.
  bool add_alias(const LocalId& alias, const LocalId& id);
  // Calls f(id, track) for every id the map answers, aliases included, in no set order.
  template <class F>
  void for_each_id(F&& f) const {
    for (const auto& [id, at] : index_)
      f(id, order_[at]);
  }
  TrackPtr find(const LocalId& id) const;
  bool contains(const LocalId& id) const { return index_.count(id) != 0; }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

 private:
  std::vector<TrackPtr> order_;
  std::unordered_map<LocalId, size_t> index_;
};

}  // namespace tulvex::trackmodel
