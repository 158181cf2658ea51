/*
 * Implements the derived members of both track records, LibraryTrack's accessors and TrackMap's
 * index. Each accessor either visits the variant, for a member both records name alike, or tests
 * serato() and falls back to engine(); a member the held record lacks returns a default. TrackMap
 * keeps tracks in a vector in first-insert order, plus a hash map from every id, aliases included,
 * to a vector position. A replacement rewrites its vector slot, so positions never move and
 * aliases keep pointing at the same slot.
 */
#include "trackmodel/track.h"

#include "trackmodel/normalize.h"

namespace tulvex::trackmodel {

// An empty artist gives the title alone, so artist "" and title "X" give "X".
std::string display_of(const std::string& artist, const std::string& title) {
  return artist.empty() ? title : artist + " - " + title;
}

// Both identities are hashed again from artist, title and duration on every call; nothing is
// cached.
std::string EngineTrack::track_id() const {
  return make_track_id(artist, title, duration_s);
}
std::string EngineTrack::match_key() const {
  return make_match_key(artist, title);
}
std::string EngineTrack::display() const {
  return display_of(artist, title);
}
std::string Track::display() const {
  return display_of(artist, title);
}

namespace {
// Wraps std::visit over the record variant so that one generic lambda can reach a member both
// record types name the same way.
template <class F>
decltype(auto) visit(const LibraryTrack::Record& r, F&& f) {
  return std::visit(std::forward<F>(f), r);
}
}  // namespace

LocalId LibraryTrack::id() const {
  // A Serato track's id is its integer asset id; when the record is not a Track, it is the
  // EngineTrack below.
  if (auto* s = serato()) return s->id();
  return engine()->id;
}
std::string LibraryTrack::track_id() const {
  if (auto* s = serato()) return s->track_id;
  return engine()->track_id();
}
std::string LibraryTrack::match_key() const {
  if (auto* s = serato()) return s->match_key;
  return engine()->match_key();
}
const std::string& LibraryTrack::artist() const {
  // Returns a reference into the held record, valid for as long as this LibraryTrack is.
  return visit(rec_, [](const auto& r) -> const std::string& { return r.artist; });
}
const std::string& LibraryTrack::title() const {
  return visit(rec_, [](const auto& r) -> const std::string& { return r.title; });
}
const std::string& LibraryTrack::genre() const {
  return visit(rec_, [](const auto& r) -> const std::string& { return r.genre; });
}
std::string LibraryTrack::genre_detail() const {
  if (auto* e = engine()) return e->genre_detail;
  return {};
}
std::string LibraryTrack::camelot() const {
  if (auto* s = serato()) return s->camelot();
  return engine()->camelot;
}
std::optional<double> LibraryTrack::bpm() const {
  return visit(rec_, [](const auto& r) { return r.bpm; });
}
std::optional<double> LibraryTrack::bpm_alt() const {
  return visit(rec_, [](const auto& r) { return r.bpm_alt; });
}
bool LibraryTrack::bpm_ambiguous() const {
  return visit(rec_, [](const auto& r) { return r.bpm_ambiguous; });
}
std::optional<int64_t> LibraryTrack::duration_s() const {
  return visit(rec_, [](const auto& r) { return r.duration_s; });
}
int64_t LibraryTrack::play_count() const {
  return visit(rec_, [](const auto& r) { return r.play_count; });
}
std::optional<double> LibraryTrack::added_at() const {
  // Reads through AtomicTime::get, so this may run while set_added_at writes from another thread.
  return visit(rec_, [](const auto& r) { return r.added_at.get(); });
}
std::optional<double> LibraryTrack::source_added_at() const {
  if (auto* e = engine()) return e->source_added_at;
  return std::nullopt;
}
bool LibraryTrack::is_missing() const {
  if (auto* e = engine()) return e->is_missing;
  return false;
}
bool LibraryTrack::is_corrupt() const {
  if (auto* e = engine()) return e->is_corrupt;
  return false;
}
bool LibraryTrack::is_streaming() const {
  if (auto* s = serato()) return s->is_streaming;
  return false;
}
const std::vector<std::string>& LibraryTrack::crates() const {
  return visit(rec_, [](const auto& r) -> const std::vector<std::string>& { return r.crates; });
}
std::vector<std::string> LibraryTrack::aliases() const {
  // Engine records give their id text as the one alias; Serato records give none.
  if (auto* e = engine()) return e->aliases();
  return {};
}
std::string LibraryTrack::display() const {
  return visit(rec_, [](const auto& r) { return r.display(); });
}
void LibraryTrack::set_added_at(std::optional<double> t) {
  // Writes through AtomicTime::set on whichever record is held.
  std::visit([&](auto& r) { r.added_at.set(t); }, rec_);
}

void TrackMap::insert_or_assign(TrackPtr t) {
  // The id is read before `t` is moved from below.
  const LocalId id = t->id();
  auto it = index_.find(id);
  if (it != index_.end()) {
    // Overwriting the slot keeps the track's place in iteration order, and every alias pointing at
    // that slot now finds the new track.
    order_[it->second] = std::move(t);
    return;
  }
  // The current size is taken before push_back, which makes it the position of the new slot.
  index_.emplace(id, order_.size());
  order_.push_back(std::move(t));
}

bool TrackMap::insert_if_absent(TrackPtr t) {
  const LocalId id = t->id();
  // On a duplicate id the stored track stays and `t` is dropped.
  if (index_.count(id) != 0) return false;
  index_.emplace(id, order_.size());
  order_.push_back(std::move(t));
  return true;
}

bool TrackMap::add_alias(const LocalId& alias, const LocalId& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  // The alias shares the target's slot position. emplace fails when the alias is already present,
  // including when it equals `id`.
  return index_.emplace(alias, it->second).second;
}

TrackPtr TrackMap::find(const LocalId& id) const {
  auto it = index_.find(id);
  // An unknown id gives nullptr.
  return it == index_.end() ? nullptr : order_[it->second];
}

}  // namespace tulvex::trackmodel
