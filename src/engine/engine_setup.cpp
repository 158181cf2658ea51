// The engine's set-up: playable tracks, the id map, curated crates and trust, home crates,
// the tempo index, and the crate queries of the service.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

#include "engine/engine_internal.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/unicode.h"
#include "trackmodel/normalize.h"

namespace tulvex::engine {
namespace {

namespace uc = platform::unicode;
using trackmodel::Crate;
using trackmodel::CratePtr;
using trackmodel::LibraryTrack;

// NaN stands for "no added date" in the rows, so an unknown date never compares as earlier or
// later than a real one.
constexpr double kNoDate = std::numeric_limits<double>::quiet_NaN();

// Crates are named by their full name when they have one, else by their short name. Crate queries
// match and report crates by this label.
const std::string& crate_label(const Crate& c) {
  return c.full_name.empty() ? c.name : c.full_name;
}

// Any other text, the empty string included, reads as no verdict. This is why clearing a rating in
// set_rating comes out as kNoVerdict.
uint8_t verdict_code(const std::string& v) {
  if (v == "yes") return kYes;
  if (v == "maybe") return kMaybe;
  if (v == "no") return kNo;
  return kNoVerdict;
}

}  // namespace

Engine::Engine(std::shared_ptr<const trackmodel::BridgedLibrary> library,
               std::optional<uint64_t> seed, std::shared_ptr<LearningStore> store, Clock clock)
    : library_(std::move(library)), store_(std::move(store)), clock_(std::move(clock)) {
  static_assert(sizeof(Hot) == 32, "two rows to a cache line");
  // A given seed makes the draws repeatable. Without one, two 32-bit draws from the system device
  // are joined into 64 bits.
  if (seed) {
    rng_.seed(*seed);
  } else {
    std::random_device rd;
    rng_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
  }
  // Index 0 of the genre, key and trust tables is reserved for "none": the empty genre, the empty
  // key, and weight 0. Rows with no data then hold 0 without special cases.
  intern_genre("");
  keys_.push_back({"", std::nullopt});
  key_ids_.emplace("", 0);
  // Must run before build_rows, because the ratings read here become the verdict flags of the
  // rows.
  if (store_) load_learning();
  trust_levels_.push_back(0.0);
  // The order of these calls matters. build_crates needs the id index that build_rows makes.
  // build_home_crates needs curated_. share_id_decisions copies the trust and home the two before
  // it set. The tempo index relies on the tempo order of the rows. Learned rows need both risk_
  // and the rows.
  build_rows();
  build_crates();
  build_home_crates();
  share_id_decisions();
  build_tempo_index();
  build_learned_rows();
  pass_ = std::make_unique<Pass>();
  // Remembering the version now lets refresh_added_dates skip the reread until the library's dates
  // actually change.
  seen_dates_version_ = library_->added_dates_version();
}

Engine::~Engine() = default;

void Engine::load_learning() {
  // If load_models throws, nothing is assigned. If only ratings() throws, the models already
  // loaded stay in use.
  try {
    auto [risk, curve] = store_->load_models();
    risk_ = std::move(risk);
    curve_ = std::move(curve);
    ratings_ = store_->ratings();
  } catch (const std::exception& e) {
    platform::print_line("  (learning store didn't load, scoring without it: " +
                         platform::type_name(e) + ": " + e.what() + ")");
  }
}

// Genres are interned by the text as stored, so " House" and "house" get two ids but share one
// norm_id. Comparisons by norm treat them as one genre.
uint32_t Engine::intern_genre(const std::string& effective) {
  auto it = genre_ids_.find(effective);
  if (it != genre_ids_.end()) return it->second;
  GenreInfo info;
  info.norm = uc::to_lower(uc::strip(effective));
  info.norm_id =
      genre_norm_ids_.try_emplace(info.norm, static_cast<uint32_t>(genre_norm_ids_.size()))
          .first->second;
  info.lane_key = uc::collapse_whitespace(info.norm);
  // The words are sorted ids, so two genres' word sets can be compared or merged without hashing.
  for (const auto& w : genre_words(info.norm))
    info.words.push_back(
        word_ids_.try_emplace(w, static_cast<uint32_t>(word_ids_.size())).first->second);
  std::sort(info.words.begin(), info.words.end());
  info.title = uc::title_case(info.norm);
  info.risk_genre = Risk::genre_of(effective);
  const auto id = static_cast<uint32_t>(genres_.size());
  genres_.push_back(std::move(info));
  genre_ids_.emplace(effective, id);
  return id;
}

// Only lower-cased, not trimmed, unlike the norm in intern_genre.
uint32_t Engine::intern_plain_genre(const std::string& genre) {
  const std::string lower = uc::to_lower(genre);
  return plain_genre_ids_.try_emplace(lower, static_cast<uint32_t>(plain_genre_ids_.size()))
      .first->second;
}

uint16_t Engine::intern_key(const std::string& camelot) {
  auto it = key_ids_.find(camelot);
  if (it != key_ids_.end()) return it->second;
  // Past 65,535 distinct texts, new keys map to 0 and read as an empty key.
  if (keys_.size() >= 0xFFFF) return 0;  // more distinct key texts than any library has
  const auto id = static_cast<uint16_t>(keys_.size());
  keys_.push_back({camelot, parse_camelot(camelot)});
  key_ids_.emplace(camelot, id);
  return id;
}

uint32_t Engine::intern_genre_pair(uint32_t genre, uint32_t plain_genre) {
  // Genre in the high 32 bits and plain genre in the low 32, so each pair has one 64-bit key.
  const uint64_t k = uint64_t{genre} << 32 | plain_genre;
  const auto [it, added] =
      genre_pair_ids_.try_emplace(k, static_cast<uint32_t>(genre_pairs_.size()));
  if (added) genre_pairs_.emplace_back(genre, plain_genre);
  return it->second;
}

// Crate weights are few (one per crate size from 61 to 499, and 1 and 0.25).
uint16_t Engine::intern_trust(double weight) {
  // A linear search is enough because the levels are few. Equality is exact, so each distinct
  // crate weight gets its own level.
  for (size_t i = 0; i < trust_levels_.size(); ++i)
    if (trust_levels_[i] == weight) return static_cast<uint16_t>(i);
  if (trust_levels_.size() >= 0xFFFF) return 0;  // cannot happen: weights are fewer
  trust_levels_.push_back(weight);
  return static_cast<uint16_t>(trust_levels_.size() - 1);
}

// The recording: the same artist, title and length bucket is the same record. Its key is the
// first 64 bits of the track identity (a collision in a library is a 1 in 10^9 event).
uint64_t Engine::recording_key(const LibraryTrack& t) {
  // The first 16 characters of the id are read as lowercase hex digits, four bits each, giving a
  // 64-bit key. For example, "00ff" would contribute 0x00ff.
  const std::string id = trackmodel::make_track_id(t.artist(), t.title(), t.duration_s());
  uint64_t key = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = id[i];
    key = (key << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return key;
}

std::optional<uint32_t> Engine::recording_of(uint64_t key) const {
  // recordings_ is sorted and distinct, so the place found is the dense recording number used in
  // recording_ and by_recording_.
  auto it = std::lower_bound(recordings_.begin(), recordings_.end(), key);
  if (it == recordings_.end() || *it != key) return std::nullopt;
  return static_cast<uint32_t>(it - recordings_.begin());
}

double Engine::trust_of_row(uint32_t row) const {
  return trust_levels_[hot_[row].trust];
}

// Only the added dates in hot_ are reread. Rows made later through row_at take their dates from
// there.
void Engine::refresh_added_dates() {
  const uint64_t version = library_->added_dates_version();
  if (version == seen_dates_version_) return;
  seen_dates_version_ = version;
  for (uint32_t r = 0; r < row_count_; ++r)
    hot_[r].added = track_at(r).added_at().value_or(kNoDate);
}

// During build_rows id_index_ is still null, so the lookup and the pull rate below are skipped.
// Library rows get their trust, home and pull rate later from build_crates, build_home_crates and
// build_learned_rows.
Engine::Row Engine::make_row(const LibraryTrack& t) {
  Row r;
  r.track = &t;
  r.bpm = t.bpm().value_or(0.0);
  r.bpm_alt = t.bpm_ambiguous() ? t.bpm_alt().value_or(0.0) : 0.0;
  const std::string detail = t.genre_detail();
  r.genre = intern_genre(detail.empty() ? t.genre() : detail);
  r.plain_genre = intern_plain_genre(t.genre());
  r.added_at = t.added_at().value_or(kNoDate);
  // The play count is clamped into 32 bits rather than wrapped. A count above INT32_MAX becomes
  // INT32_MAX.
  r.play_count = static_cast<int32_t>(std::clamp<int64_t>(t.play_count(), INT32_MIN, INT32_MAX));
  r.key = intern_key(t.camelot());
  auto v = ratings_.find(t.id().str());
  if (v != ratings_.end()) r.verdict = verdict_code(v->second);
  // A track that maps to a row with the same own id, such as a rescan of a library track, inherits
  // that row's trust and home crate.
  if (auto row = row_of(t.id()); row && track_at(*row).id() == t.id()) {
    r.trust = hot_[*row].trust;
    r.home = hot_[*row].home;
  }
  if (id_index_ && risk_ && !risk_->by_track.empty()) {  // a track from outside the rows
    auto it = risk_->by_track.find(t.id().str());
    if (it != risk_->by_track.end() && it->second > TRACK_PULL_RATE) r.pull_rate = it->second;
  }
  return r;
}

// Rebuilds a Row from the column arrays. Genre and plain genre come back from the interned pair,
// and the verdict comes from the flag bits.
Engine::Row Engine::row_at(uint32_t row) const {
  Row r;
  r.track = &track_at(row);
  r.bpm = hot_[row].bpm;
  r.bpm_alt = bpm_alt_[row];
  r.added_at = hot_[row].added;
  r.genre = genre_pairs_[hot_[row].genre_pair].first;
  r.plain_genre = genre_pairs_[hot_[row].genre_pair].second;
  r.home = hot_[row].home;
  r.lib_index = lib_index_[row];
  r.play_count = plays_[row];
  r.key = hot_[row].key;
  r.trust = hot_[row].trust;
  r.verdict = static_cast<uint8_t>((hot_[row].flags & kVerdictMask) >> kVerdictShift);
  // kPulled is only ever set together with an entry in pull_rates_, so at() finds it.
  if (hot_[row].flags & kPulled) r.pull_rate = pull_rates_.at(row);
  return r;
}

void Engine::build_rows() {
  const auto& all = library_->all_tracks();
  std::vector<Row> rows;
  std::vector<uint64_t> keys;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& t = all[i];
    // Missing or corrupt tracks get no row. Row numbers are therefore not library positions, which
    // is why lib_index is kept.
    if (t->is_missing() || t->is_corrupt()) continue;
    rows.push_back(make_row(*t));
    rows.back().lib_index = static_cast<uint32_t>(i);
    keys.push_back(recording_key(*t));
  }
  row_count_ = rows.size();
  // Rows in tempo order: a tempo window is then read front to back, as memory likes it.
  std::vector<uint32_t> order(rows.size());
  for (uint32_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Tempo rows come first, ordered by whole BPM; tempo-less rows come last. The sort is stable, so
  // ties keep library order. For example, 124.2 and 124.9 both sort as 124.
  std::stable_sort(order.begin(), order.end(), [&rows](uint32_t a, uint32_t b) {
    const bool ta = rows[a].bpm != 0;
    const bool tb = rows[b].bpm != 0;
    if (ta != tb) return ta;
    return ta && static_cast<int64_t>(rows[a].bpm) < static_cast<int64_t>(rows[b].bpm);
  });
  recordings_ = keys;
  std::sort(recordings_.begin(), recordings_.end());
  recordings_.erase(std::unique(recordings_.begin(), recordings_.end()), recordings_.end());
  recordings_.shrink_to_fit();

  const size_t n = rows.size();
  hot_.resize(n);
  lib_index_.resize(n);
  bpm_alt_.resize(n);
  plays_.resize(n);
  recording_.resize(n);
  artist_.resize(n);
  playable_order_.assign(n, 0);
  std::unordered_map<std::string, uint32_t> artist_ids{{std::string(), 0}};
  // Row pos is filled from the track at sorted place pos. playable_order_ maps the track's place
  // among the playable tracks, in library order, to its row. Walking playable_order_ therefore
  // visits rows in library order.
  for (uint32_t pos = 0; pos < n; ++pos) {
    const Row& r = rows[order[pos]];
    lib_index_[pos] = r.lib_index;
    hot_[pos].bpm = r.bpm;
    bpm_alt_[pos] = r.bpm_alt;
    hot_[pos].added = r.added_at;
    hot_[pos].genre_pair = intern_genre_pair(r.genre, r.plain_genre);
    hot_[pos].key = r.key;
    plays_[pos] = r.play_count;
    hot_[pos].flags = static_cast<uint16_t>(
        novelty_class(r.play_count) | (r.verdict << kVerdictShift) |
        (r.verdict == kNo ? kRejected : 0) | (r.bpm_alt != 0 ? kAmbiguous : 0));
    recording_[pos] = *recording_of(keys[order[pos]]);
    // Artists are numbered by their lower-cased name. The empty name is pre-seeded as 0, so rows
    // with no artist share id 0.
    artist_[pos] =
        artist_ids
            .try_emplace(uc::to_lower(r.track->artist()), static_cast<uint32_t>(artist_ids.size()))
            .first->second;
    playable_order_[order[pos]] = pos;
  }
  // Rows by recording, then row: a counting sort, as recordings are numbered densely.
  std::vector<uint32_t> first(recordings_.size() + 1, 0);
  // first[rec + 1] counts rows per recording. The prefix sum turns the counts into start
  // positions, and the last loop places the rows. Rows of one recording end up together in
  // ascending row order, as block_recording's binary search needs.
  for (uint32_t i = 0; i < n; ++i)
    ++first[recording_[i] + 1];
  for (size_t i = 1; i < first.size(); ++i)
    first[i] += first[i - 1];
  by_recording_.resize(n);
  for (uint32_t i = 0; i < n; ++i)
    by_recording_[first[recording_[i]]++] = i;

  auto index = std::make_unique<IdIndex>();
  index->reserve(n);
  // In library order: of two tracks with one id the later one holds it in the index, and the
  // earlier ones are listed under it.
  for (uint32_t i : playable_order_) {
    const auto before = index->insert(track_at(i).id(), i, true, *this);
    if (!before) continue;
    std::vector<uint32_t> others;
    if (auto node = same_id_.extract(*before)) others = std::move(node.mapped());
    others.push_back(*before);
    same_id_.emplace(i, std::move(others));
  }
  // Serato copies merged into a track keep their ids in crates: map them to the first track
  // that lists them, unless they are a track's own id.
  for (uint32_t i : playable_order_) {
    if (const auto* s = track_at(i).serato()) {
      for (int64_t merged : s->merged_asset_ids)
        index->insert(LocalId(merged), i, false, *this);
    }
  }
  id_index_ = std::move(index);
}

void Engine::build_learned_rows() {
  // Only rows whose learned rate is above TRACK_PULL_RATE are flagged. The negated test also skips
  // a NaN rate.
  if (!risk_ || risk_->by_track.empty()) return;
  for (uint32_t r = 0; r < row_count_; ++r) {
    auto it = risk_->by_track.find(track_at(r).id().str());
    if (it == risk_->by_track.end() || !(it->second > TRACK_PULL_RATE)) continue;
    hot_[r].flags |= kPulled;
    pull_rates_.emplace(r, it->second);
  }
}

void Engine::block_recording(uint32_t recording) {
  // by_recording_ is sorted by recording, so lower_bound with this comparator finds the first row
  // of the recording.
  auto it = std::lower_bound(by_recording_.begin(), by_recording_.end(), recording,
                             [this](uint32_t row, uint32_t rec) { return recording_[row] < rec; });
  for (; it != by_recording_.end() && recording_[*it] == recording; ++it) {
    // Each row is listed in blocked_rows_ at most once, even when the recording is blocked again.
    if (hot_[*it].flags & kBlocked) continue;
    hot_[*it].flags |= kBlocked;
    blocked_rows_.push_back(*it);
  }
}

std::optional<uint32_t> Engine::row_of(const LocalId& id) const {
  return id_index_ ? id_index_->find(id, *this) : std::nullopt;
}

std::optional<uint32_t> Engine::row_of_track(const LibraryTrack& t) const {
  auto row = row_of(t.id());
  // The index answers for merged Serato ids too. Only a row whose own id matches counts, and then
  // the exact track object is sought among the rows sharing it.
  if (!row || track_at(*row).id() != t.id()) return std::nullopt;
  for (uint32_t r : rows_sharing_id(*row))
    if (&track_at(r) == &t) return r;
  return std::nullopt;
}

std::vector<uint32_t> Engine::rows_sharing_id(uint32_t row) const {
  // The holder comes first, followed by the earlier tracks with the same id.
  std::vector<uint32_t> out{row};
  if (auto it = same_id_.find(row); it != same_id_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

void Engine::share_id_decisions() {
  // build_crates and build_home_crates only touch the holder that row_of returns. The other rows
  // sharing the id copy its trust and home here.
  for (const auto& [holder, others] : same_id_) {
    for (uint32_t r : others) {
      hot_[r].trust = hot_[holder].trust;
      hot_[r].home = hot_[holder].home;
    }
  }
  // Trust belongs to ids: tracks sharing one count once.
  const auto full = [this](uint32_t r) { return trust_of_row(r) >= 0.9; };
  full_trust_count_ = 0;
  for (uint32_t r = 0; r < row_count_; ++r)
    full_trust_count_ += full(r) ? 1 : 0;
  // Rows of one id all hold the holder's trust. Subtracting the others of each fully trusted
  // holder leaves one count per id. For example, 3 rows with one id at weight 1 count once.
  for (const auto& [holder, others] : same_id_)
    if (full(holder)) full_trust_count_ -= others.size();
}

void Engine::IdIndex::reserve(size_t entries) {
  // Capacity keeps the table at most 70% full. For example, 1,000 entries give 1,000 * 10 / 7 + 1
  // = 1,429 slots, and 16 is the floor.
  const size_t cap = std::max<size_t>(16, entries * 10 / 7 + 1);
  keys_.assign(cap, 0);
  slots_.assign(cap, kEmpty);
  used_ = 0;
}

// The SplitMix64 finalizer: it spreads the key's bits so that nearby integer ids do not fill
// neighbouring slots.
uint64_t Engine::IdIndex::mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

namespace {
uint64_t id_key(const LocalId& id) {
  // Integer ids are held exactly. Text ids are held only by hash, which is why insert and find
  // compare the row's actual id for them.
  return id.is_int() ? static_cast<uint64_t>(id.as_int()) : std::hash<std::string>{}(id.as_text());
}
}  // namespace

// Doubles the table and puts every occupied slot again at its home for the new size. The row and
// kind bits move unchanged.
void Engine::IdIndex::grow() {
  std::vector<uint64_t> old_keys = std::move(keys_);
  std::vector<uint32_t> old_slots = std::move(slots_);
  keys_.assign(old_keys.size() * 2, 0);
  slots_.assign(old_keys.size() * 2, kEmpty);
  for (size_t j = 0; j < old_keys.size(); ++j) {
    if ((old_slots[j] & 3) == kEmpty) continue;
    size_t i = home(old_keys[j]);
    while ((slots_[i] & 3) != kEmpty)
      i = next(i);
    keys_[i] = old_keys[j];
    slots_[i] = old_slots[j];
  }
}

std::optional<uint32_t> Engine::IdIndex::insert(const LocalId& id, uint32_t row, bool replace,
                                                const Engine& engine) {
  if (keys_.empty()) reserve(8);
  // The check runs before each insert. With 16 slots, an insert at used_ = 11 gives 120 > 112 and
  // grows the table, so 16 slots hold at most 11 ids.
  if ((used_ + 1) * 10 > keys_.size() * 7) grow();
  const uint64_t key = id_key(id);
  const uint32_t kind = id.is_int() ? kInt : kText;
  size_t i = home(key);
  // The probe stops at an empty slot. The 70% limit guarantees one exists, so the loop ends.
  for (; (slots_[i] & 3) != kEmpty; i = next(i)) {
    if ((slots_[i] & 3) != kind || keys_[i] != key) continue;
    if (kind == kText && engine.track_at(slots_[i] >> 2).id() != id) continue;  // same hash
    const uint32_t before = slots_[i] >> 2;
    // The row is stored in the upper 30 bits beside the 2-bit kind, which bounds rows at 2^30.
    if (replace) slots_[i] = row << 2 | kind;
    return before;
  }
  keys_[i] = key;
  slots_[i] = row << 2 | kind;
  ++used_;
  return std::nullopt;
}

std::optional<uint32_t> Engine::IdIndex::find(const LocalId& id, const Engine& engine) const {
  if (keys_.empty()) return std::nullopt;
  const uint64_t key = id_key(id);
  const uint32_t kind = id.is_int() ? kInt : kText;
  for (size_t i = home(key); (slots_[i] & 3) != kEmpty; i = next(i)) {
    if ((slots_[i] & 3) != kind || keys_[i] != key) continue;
    if (kind == kText && engine.track_at(slots_[i] >> 2).id() != id) continue;
    return slots_[i] >> 2;
  }
  return std::nullopt;
}

// Crates whose label contains "lexicon" or "smartlist", blank labels and folders are never taken
// on their own. Otherwise a crate needs at least 1 and fewer than DUMP_CRATE_MIN members.
bool Engine::auto_ok(const Crate& crate) {
  const std::string label = uc::to_lower(crate_label(crate));
  if (label.find("lexicon") != std::string::npos || label.find("smartlist") != std::string::npos ||
      uc::strip(label).empty())
    return false;
  return crate.kind != "folder" && crate.size() > 0 &&
         crate.size() < static_cast<size_t>(DUMP_CRATE_MIN);
}

// Weight falls linearly from 1 at TRUST_TIGHT toward 0.25 at TRUST_LOOSE. For example, a crate
// halfway between scores 1 - 0.75 * 0.5 = 0.625. At TRUST_LOOSE and above it is TRUST_FLOOR.
double Engine::crate_weight(int64_t size) {
  if (size <= 0) return 0.0;
  if (size <= TRUST_TIGHT) return 1.0;
  if (size >= TRUST_LOOSE) return TRUST_FLOOR;
  return 1.0 - 0.75 * static_cast<double>(size - TRUST_TIGHT) /
                   static_cast<double>(TRUST_LOOSE - TRUST_TIGHT);
}

void Engine::build_crates() {
  std::vector<CratePtr> kept;
  for (const CratePtr& c : library_->crates) {
    // A crate is kept when the user chose it, or when auto_ok accepts it, and it has at least one
    // member with a row.
    if (!((c->choice == true) || auto_ok(*c)) || c->size() == 0) continue;
    const bool any = std::any_of(c->track_ids.begin(), c->track_ids.end(),
                                 [this](const LocalId& id) { return row_of(id).has_value(); });
    if (any) kept.push_back(c);
  }
  // Shorter names come first, counted in code points, then the names' byte order. When duplicates
  // are dropped below, the first crate in this order is the one that stays.
  std::stable_sort(kept.begin(), kept.end(), [](const CratePtr& a, const CratePtr& b) {
    const size_t la = platform::cp_length(a->name);
    const size_t lb = platform::cp_length(b->name);
    return la != lb ? la < lb : a->name < b->name;
  });
  // Crates with the same set of members are one crate: the first in this order stays. Sets
  // are compared by a fingerprint first, and exactly only when the fingerprints agree.
  struct Seen {
    size_t count;
    uint64_t sum;
    std::vector<LocalId> members;  // sorted, distinct
  };
  std::vector<Seen> seen;
  for (const CratePtr& c : kept) {
    std::vector<uint64_t> hashes;
    hashes.reserve(c->track_ids.size());
    for (const LocalId& id : c->track_ids)
      hashes.push_back(std::hash<LocalId>{}(id));
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    // The fingerprint is the count of distinct member hashes and the sum of their mixed values.
    // Both ignore order, so equal member sets always agree.
    uint64_t sum = 0;
    for (uint64_t h : hashes)
      sum += IdIndex::mix(h);
    std::vector<LocalId> members;
    const auto sorted_members = [&]() -> const std::vector<LocalId>& {
      if (members.empty()) {
        members = c->track_ids;
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
      }
      return members;
    };
    bool duplicate = false;
    for (Seen& s : seen) {
      if (s.count != hashes.size() || s.sum != sum) continue;
      if (s.members.empty()) {  // fill in lazily: most crates never need it
        // seen and curated_ grow together, so the place of s in seen is also its crate's place in
        // curated_.
        s.members = curated_[static_cast<size_t>(&s - seen.data())]->track_ids;
        std::sort(s.members.begin(), s.members.end());
        s.members.erase(std::unique(s.members.begin(), s.members.end()), s.members.end());
      }
      if (s.members == sorted_members()) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // members may still be empty here if it was never needed. It is then filled lazily the first
    // time another crate's fingerprint matches.
    seen.push_back({hashes.size(), sum, std::move(members)});
    curated_.push_back(c);
    curated_weight_.push_back(crate_weight(static_cast<int64_t>(c->size())));
  }
  std::vector<uint8_t> trusted(row_count_, 0);
  for (size_t ci = 0; ci < curated_.size(); ++ci) {
    // Each row keeps the highest weight among the curated crates listing it. trusted marks the
    // holder rows reached through the id index.
    const uint16_t level = intern_trust(curated_weight_[ci]);
    for (const LocalId& id : curated_[ci]->track_ids) {
      auto row = row_of(id);
      if (!row) continue;
      trusted[*row] = 1;
      // A weight is never 0: a row with trust has a higher one than a row without.
      if (curated_weight_[ci] > trust_levels_[hot_[*row].trust]) hot_[*row].trust = level;
    }
  }
  trusted_count_ = static_cast<size_t>(std::count(trusted.begin(), trusted.end(), 1));
}

void Engine::build_home_crates() {
  std::vector<size_t> order(curated_.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Higher weight (smaller crate) first, then the shorter label. Each row's home is the first
  // crate in this order that lists it, stored as index + 1 in curated_.
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    if (curated_weight_[a] != curated_weight_[b]) return curated_weight_[a] > curated_weight_[b];
    return platform::cp_length(crate_label(*curated_[a])) <
           platform::cp_length(crate_label(*curated_[b]));
  });
  for (size_t ci : order) {
    for (const LocalId& id : curated_[ci]->track_ids) {
      auto row = row_of(id);
      if (row && hot_[*row].home == 0) hot_[*row].home = static_cast<uint32_t>(ci + 1);
    }
  }
}

void Engine::build_tempo_index() {
  // Tempo rows come first in ascending whole BPM, so the loop stops at the first tempo-less row.
  // tempo_starts_ then holds the first row of each whole tempo, and tempo_count_ the number of
  // tempo rows.
  for (uint32_t i = 0; i < row_count_ && hot_[i].bpm != 0; ++i) {
    const auto tempo = static_cast<int64_t>(hot_[i].bpm);
    if (tempo_starts_.empty() || tempo_starts_.back().first != tempo)
      tempo_starts_.emplace_back(tempo, i);
    tempo_count_ = i + 1;
  }
}

std::vector<std::pair<uint32_t, uint32_t>> Engine::tempo_windows(double bpm) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // Each window covers the rows whose whole BPM lies from lo to hi. For example, at 124 BPM the
  // same-tempo window is 109..139, the double-time window 233..263 and the half-time window
  // 58..66.
  const auto window = [&](double lo_factor, double hi_factor) {
    const auto lo = static_cast<int64_t>(lo_factor * bpm);
    const auto hi = static_cast<int64_t>(hi_factor * bpm) + 1;
    auto it = std::lower_bound(tempo_starts_.begin(), tempo_starts_.end(),
                               std::make_pair(lo, uint32_t{0}));
    // lower_bound on (lo, 0) lands on the first whole tempo at or above lo. The scan then stops at
    // the first tempo above hi, whose start row ends the range.
    const size_t start = it == tempo_starts_.end() ? tempo_count_ : it->second;
    while (it != tempo_starts_.end() && it->first <= hi)
      ++it;
    const size_t stop = it == tempo_starts_.end() ? tempo_count_ : it->second;
    if (start < stop) out.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(stop));
  };
  window(0.88, 1.12);  // same tempo
  window(1.88, 2.12);  // double time
  window(0.47, 0.53);  // half time
  return out;
}

void Engine::candidate_rows(double bpm, std::vector<uint32_t>& out) const {
  out.clear();
  // With no tempo, every row is a candidate, in library order. Otherwise the three windows' rows
  // are returned in row order, window by window.
  if (bpm == 0) {
    out = playable_order_;
    return;
  }
  for (const auto& [start, stop] : tempo_windows(bpm))
    for (uint32_t r = start; r < stop; ++r)
      out.push_back(r);
}

std::vector<const LibraryTrack*> Engine::candidates(std::optional<double> bpm) const {
  std::vector<uint32_t> rows;
  candidate_rows(bpm.value_or(0.0), rows);
  std::vector<const LibraryTrack*> out;
  out.reserve(rows.size());
  for (uint32_t r : rows)
    out.push_back(&track_at(r));
  return out;
}

std::vector<std::string> Engine::crates_holding(const LocalId& track_id) {
  // The index is built once, on the first call, over all crates and not just curated ones. Curated
  // crates come first, then smaller ones, so names come back in that order with each crate listed
  // once per row.
  if (!crate_index_) {
    const auto& all = library_->all_crates;
    std::vector<uint32_t> order(all.size());
    for (uint32_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&all](uint32_t a, uint32_t b) {
      const bool ca = all[a]->is_curated();
      const bool cb = all[b]->is_curated();
      if (ca != cb) return ca;
      return all[a]->size() < all[b]->size();
    });
    std::vector<std::vector<uint32_t>> index(row_count_);
    for (uint32_t ci : order) {
      for (const LocalId& id : all[ci]->track_ids) {
        auto row = row_of(id);
        if (!row) continue;
        auto& list = index[*row];
        if (std::find(list.begin(), list.end(), ci) == list.end()) list.push_back(ci);
      }
    }
    crate_index_ = std::move(index);
  }
  std::vector<std::string> names;
  auto row = row_of(track_id);
  // An id with no row gives no names. A merged Serato id reports the crates of the track that
  // claimed it.
  if (!row) return names;
  for (uint32_t ci : (*crate_index_)[*row])
    names.push_back(crate_label(*library_->all_crates[ci]));
  return names;
}

std::optional<std::set<LocalId>> Engine::crate_members(std::string_view name) const {
  // The first crate whose label matches wins. Members come back as the own ids of their rows, so a
  // merged id is reported as its track's id. Ids without a row are dropped.
  for (const CratePtr& c : library_->all_crates) {
    if (crate_label(*c) != name) continue;
    std::set<LocalId> members;
    for (const LocalId& id : c->track_ids)
      if (auto row = row_of(id)) members.insert(track_at(*row).id());
    return members;
  }
  return std::nullopt;
}

std::vector<CrateRow> Engine::crate_list() const {
  std::vector<CrateRow> rows;
  for (const CratePtr& c : library_->all_crates) {
    // Folders and crates with no playable member are left out. tracks counts distinct rows, so two
    // ids of one track count once.
    if (c->kind == "folder") continue;
    std::set<uint32_t> held;
    for (const LocalId& id : c->track_ids)
      if (auto row = row_of(id)) held.insert(*row);
    if (held.empty()) continue;
    CrateRow r;
    r.name = crate_label(*c);
    r.tracks = static_cast<int64_t>(held.size());
    // trusted means the crate survived build_crates, duplicates included: a crate equal to an
    // earlier one is not trusted.
    r.trusted = std::find(curated_.begin(), curated_.end(), c) != curated_.end();
    r.guess = c->guess() && auto_ok(*c);
    r.choice = c->choice;
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const CrateRow& a, const CrateRow& b) {
    return uc::to_lower(a.name) < uc::to_lower(b.name);
  });
  return rows;
}

// An empty text means the track has no home crate, or its id maps to no row.
std::string Engine::home_crate(const LibraryTrack& track) const {
  auto row = row_of(track.id());
  if (!row || hot_[*row].home == 0) return {};
  return crate_label(*curated_[hot_[*row].home - 1]);
}

size_t Engine::playable_count() const {
  return row_count_;
}

double Engine::trust_of(const LocalId& id) const {
  auto row = row_of(id);
  // Only a track's own id gets its trust. A merged Serato id, or an id held by another row, gives
  // 0.
  return row && track_at(*row).id() == id ? trust_of_row(*row) : 0.0;
}

size_t Engine::full_trust_count() const {
  return full_trust_count_;
}

std::string Engine::describe() const {
  const auto p = static_cast<int64_t>(row_count_);
  const auto never = static_cast<int64_t>(std::count(plays_.begin(), plays_.end(), 0));
  // The max with 1 keeps an empty library at 0% rather than dividing by zero. For example, 2,500
  // rows never played out of 10,000 is a share of 0.25.
  const double share = static_cast<double>(never) / static_cast<double>(std::max<int64_t>(p, 1));
  using platform::with_thousands;
  return with_thousands(p) + " playable tracks \u00B7 " + with_thousands(never) +
         " never played (" + platform::whole_percent(share) + "%) \u00B7 " +
         std::to_string(curated_.size()) + " curated crates covering " +
         with_thousands(static_cast<int64_t>(trusted_count_)) + " tracks (" +
         with_thousands(static_cast<int64_t>(full_trust_count())) + " at full trust)";
}

void Engine::set_rating(const std::string& id_text, const std::string& verdict) {
  // An empty verdict removes the rating. verdict_code then gives kNoVerdict, which clears the
  // flags below.
  if (verdict.empty()) {
    ratings_.erase(id_text);
  } else {
    ratings_[id_text] = verdict;
  }
  const uint8_t code = verdict_code(verdict);
  // Ratings are keyed by the id written as text: a number and numeric text look the same.
  std::vector<LocalId> forms{LocalId(id_text)};
  // "42" is also tried as the number 42, but "042" is not, since its number prints back as "42".
  if (auto n = platform::parse_int(id_text); n && std::to_string(*n) == id_text)
    forms.emplace_back(*n);
  for (const LocalId& id : forms) {
    auto row = row_of(id);
    if (!row || track_at(*row).id() != id) continue;
    for (uint32_t r : rows_sharing_id(*row)) {
      // Every row sharing the id gets the same verdict bits and kRejected, matching how build_rows
      // sets them.
      hot_[r].flags =
          static_cast<uint16_t>((hot_[r].flags & ~(kVerdictMask | kRejected)) |
                                (code << kVerdictShift) | (code == kNo ? kRejected : 0));
    }
  }
}

size_t Engine::memory_bytes() const {
  // Only the row columns and the id index are counted. The hash maps and the interned genre and
  // key tables are left out.
  const auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return bytes(hot_) + bytes(lib_index_) + bytes(bpm_alt_) + bytes(plays_) + bytes(recording_) +
         bytes(artist_) + bytes(by_recording_) + (id_index_ ? id_index_->memory_bytes() : 0) +
         bytes(playable_order_) + bytes(tempo_starts_) + bytes(recordings_);
}

int lean_from_json(const nlohmann::json& value) {
  long long lean = 0;
  if (value.is_boolean()) {
    lean = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer()) {
    lean = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // Floats are clamped before the cast so the conversion stays in range, and they truncate
    // toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities give 0.
    lean = std::isfinite(d) ? static_cast<long long>(std::clamp(d, -1e9, 1e9)) : 0;
  } else if (value.is_string()) {
    lean = platform::parse_int(value.get<std::string>()).value_or(0);
  }
  // Other JSON types, and strings that are not integers, give 0. Every result ends within plus or
  // minus LEAN_RANGE.
  return static_cast<int>(std::clamp<long long>(lean, -LEAN_RANGE, LEAN_RANGE));
}

}  // namespace tulvex::engine
