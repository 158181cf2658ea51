/*
 * Sorts a DJ's crates into categories from their name, size and folder flag, and decides which
 * ones count as the DJ's own picks. classify_crate tests in a fixed order (store or pool name,
 * date, number pair, folder mirror, genre words, then size), and the first match wins.
 * prepare_crates first flags folder mirrors by where member tracks' files lie, then copies the
 * stored per-kind choices onto crates; is_curated prefers those choices over the category guess.
 * The choices table is a function-local static shared by the whole process and is touched only
 * under its mutex.
 */
#include "trackmodel/crate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/numtext.h"
#include "platform/regex.h"
#include "platform/unicode.h"

namespace tulvex::trackmodel {
namespace {

namespace uc = platform::unicode;
using platform::Regex;

// Record pools, stores and streaming services whose download crates are not the DJ's picks.
// "\s?" allows at most one whitespace character; the term must end at a word boundary.
const Regex& pool_re() {
  // Built once on first call; C++ makes that initialisation thread-safe. "record pool 2" matches,
  // but "record pools" does not, because a word character follows the term.
  static const Regex re(
      R"(^\s*(?:beat\s?port|beat\s?source|traxsource|trax\s?source|dj\s?city|crate\s?connect|)"
      R"(bpm\s?supreme|dj\s?pool|digital\s?dj\s?pool|franchise|heavy\s?hits|club\s?killers|)"
      R"(direct\s?music|dms|promo\s?only|zip\s?dj|smash\s?vision|late\s?night\s?record|)"
      R"(record\s?pool|bpm\s?latino|crooklyn|mymp3pool|my\s?mp3\s?pool|digiwaxx|soundcloud|)"
      R"(spotify|apple\s?music|tidal|itunes)(?!\w))");
  return re;
}
const Regex& bracket_date_re() {
  // Matches a bracketed digit group shaped YYYY-MM-DD anywhere in the name.
  static const Regex re(R"(\[\d{4}-\d{2}-\d{2}\])");
  return re;
}
const Regex& leading_date_re() {
  // Four digits, whitespace, three word characters, whitespace and a digit, at the very start of
  // the name.
  static const Regex re(R"(^\d{4}\s+\w{3}\s+\d)");
  return re;
}
const Regex& number_pair_re() {
  // Groups 2 and 4 capture the spacing around the hyphen, en dash or slash, so classify_crate can
  // tell "12/31" from "12 / 31".
  static const Regex re("^(\\d{1,3})(\\s*)([-\u2013/])(\\s*)(\\d{1,3})$");
  return re;
}
const Regex& bracketed_re() {
  // Removes one bracketed run; mixed pairs such as "(x]" match too.
  static const Regex re(R"([\[(][^\])]*[\])])");
  return re;
}
const Regex& genre_split_re() {
  static const Regex re(R"([_/&,\-\s]+)");
  return re;
}

const std::unordered_set<std::string_view>& genre_words() {
  static const std::unordered_set<std::string_view> words = {
      "nu",         "uk",         "and",         "big",         "dnb",         "hip",
      "hop",        "new",        "pop",         "rap",         "raw",         "rnb",
      "afro",       "bass",       "deep",        "drum",        "funk",        "jazz",
      "peak",       "rock",       "room",        "soca",        "soul",        "tech",
      "time",       "trap",       "chill",       "dance",       "disco",       "edits",
      "funky",      "grime",      "house",       "indie",       "latin",       "party",
      "stems",      "vocal",      "world",       "bounce",      "future",      "garage",
      "jackin",     "jungle",     "lounge",      "reggae",      "techno",      "trance",
      "vocals",     "ambient",    "country",     "driving",     "dubstep",     "electro",
      "lexicon",    "library",    "mashups",     "melodic",     "minimal",     "organic",
      "remixes",    "soulful",    "acapella",    "amapiano",    "bassline",    "classics",
      "hardcore",   "hypnotic",   "recorded",    "acapellas",   "afrobeats",   "breakbeat",
      "dancehall",  "hardstyle",  "psytrance",   "reggaeton",   "throwback",   "electronic",
      "moombahton", "openformat", "electronica", "progressive", "instrumental"};
  return words;
}

// Value of a run of decimal digits of any script.
int digits_value(std::string_view text) {
  int v = 0;
  // A code point without a decimal value adds 0; callers pass only 1 to 3 digit groups, so the sum
  // stays small.
  for (char32_t cp : uc::decode(text))
    v = v * 10 + uc::decimal_value(cp).value_or(0);
  return v;
}

using platform::replace_all;

bool is_genre_name(const std::string& name) {
  std::string lower = uc::to_lower(name);
  lower = bracketed_re().replace_all(lower, " ");
  // The replacement comes before splitting, since the split at "&" would leave "r" and "b", which
  // are not in the word set.
  lower = replace_all(std::move(lower), "r&b", "rnb");
  lower = replace_all(std::move(lower), "r & b", "rnb");
  bool any = false;
  // "Deep House (Extended)" becomes "deep house " and splits into "deep" and "house", both listed,
  // so it is a genre.
  for (const auto& word : genre_split_re().split(lower)) {
    if (word.empty()) continue;
    if (genre_words().count(word) == 0) return false;
    any = true;
  }
  // A name with no words at all, such as "-" or "()", is not a genre.
  return any;
}

std::mutex& choices_mutex() {
  static std::mutex mu;
  return mu;
}
// std::less<> lets find take a string_view without building a string.
std::map<std::string, std::map<std::string, bool>, std::less<>>& choices_table() {
  static std::map<std::string, std::map<std::string, bool>, std::less<>> table;
  return table;
}

}  // namespace

Crate Crate::common(std::string name, std::vector<LocalId> track_ids, std::string kind,
                    std::string full_name, bool folder_mirror, std::optional<bool> choice) {
  Crate c;
  // full_name is taken from name before name is moved.
  c.full_name = full_name.empty() ? name : std::move(full_name);
  c.name = std::move(name);
  c.track_ids = std::move(track_ids);
  c.kind = std::move(kind);
  c.folder_mirror = folder_mirror;
  c.choice = choice;
  return c;
}

CratePtr make_crate(std::string name, std::vector<LocalId> track_ids, std::string kind,
                    std::string full_name) {
  return std::make_shared<Crate>(
      Crate::common(std::move(name), std::move(track_ids), std::move(kind), std::move(full_name)));
}

std::string Crate::category() const {
  return classify_crate(name, size(), folder_mirror);
}

bool Crate::guess() const {
  if (rule_filled) return false;
  const std::string cat = category();
  return std::find(std::begin(CURATED_CRATE_KINDS), std::end(CURATED_CRATE_KINDS), cat) !=
         std::end(CURATED_CRATE_KINDS);
}

bool Crate::is_curated() const {
  return choice ? *choice : guess();
}

std::string classify_crate(std::string_view raw_name, size_t size, bool folder_mirror) {
  const std::string name = uc::strip(raw_name);
  // The order decides overlaps: a pool name holding a date is still a pool, and a genre-named
  // crate of 2000 tracks is a genre, not bulk.
  if (pool_re().search(uc::to_lower(name))) return std::string(kPool);
  if (bracket_date_re().search(name) || leading_date_re().search(name))
    return std::string(kDatedGig);
  // "12-31" is tight with a month-like first and day-like second number, so it is a dated gig; "12
  // - 31" and "128-140" are BPM ranges.
  if (auto m = number_pair_re().full_match(name)) {
    const bool tight = m->str(2).empty() && m->str(4).empty();
    const int first = digits_value(m->str(1));
    const int second = digits_value(m->str(5));
    if (tight && first >= 1 && first <= 12 && second >= 1 && second <= 31)
      return std::string(kDatedGig);
    return std::string(kBpmRange);
  }
  if (folder_mirror) return std::string(kFolder);
  if (is_genre_name(name)) return std::string(kGenre);
  // 1001 tracks or more is bulk and 3 to 400 a candidate set; 0 to 2 and 401 to 1000 fall to
  // other.
  if (size > 1000) return std::string(kBulk);
  if (size >= 3 && size <= 400) return std::string(kCandidateSet);
  return std::string(kOther);
}

std::string folder_key(std::string_view name) {
  std::string key;
  for (char c : uc::to_lower(name)) {
    // Non-ASCII letters are dropped as well: "Deep House!" gives "deephouse".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key;
}

std::vector<std::string> track_folders(const LibraryTrack& track) {
  std::vector<std::string> paths;
  if (const Track* s = track.serato()) {
    if (!s->merged_paths.empty()) {
      paths = s->merged_paths;
    } else {
      paths.push_back(s->portable_id);
    }
  } else if (const EngineTrack* e = track.engine()) {
    paths.push_back(e->file_path.value_or(std::string()));
  }
  std::vector<std::string> folders;
  for (const auto& raw : paths) {
    if (raw.empty()) continue;
    std::string path = raw;
    // A file URL loses its scheme and is percent-decoded before splitting.
    if (path.rfind("file://", 0) == 0)
      path = platform::percent_decode(std::string_view(path).substr(7));
    // Split at every run of "/" and "\"; the last piece is the file name.
    std::vector<std::string> parts(1);
    // "/Music/House/a.mp3" splits into "", "Music", "House" and "a.mp3", giving folder keys "",
    // "music" and "house".
    bool in_sep = false;
    for (char c : path) {
      if (c == '/' || c == '\\') {
        if (!in_sep) parts.emplace_back();
        in_sep = true;
      } else {
        parts.back().push_back(c);
        in_sep = false;
      }
    }
    // The last piece is skipped as the file name; a path ending in a separator skips an empty
    // piece instead.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      folders.push_back(folder_key(parts[i]));
  }
  return folders;
}

int mark_folder_crates(const CrateList& crates, const TrackLookup& track_of) {
  // A track sits in many crates: work out its folders once.
  std::unordered_map<const LibraryTrack*, std::vector<std::string>> folders_of;
  int flagged = 0;
  for (const CratePtr& ptr : crates) {
    Crate& crate = *ptr;
    const std::string key = folder_key(crate.name);
    // A name with no ASCII letter or digit gives an empty key, which would match the empty keys
    // that leading separators produce, so such crates are never flagged.
    if (key.empty()) continue;
    size_t known = 0;
    size_t hits = 0;
    std::unordered_set<LocalId> seen;
    for (const LocalId& id : crate.track_ids) {
      // Repeated ids in a crate count once.
      if (!seen.insert(id).second) continue;
      const LibraryTrack* t = track_of(id);
      if (t == nullptr) continue;
      auto it = folders_of.find(t);
      if (it == folders_of.end()) it = folders_of.emplace(t, track_folders(*t)).first;
      const auto& folders = it->second;
      // Tracks with no path give no folders and do not count as known.
      if (folders.empty()) continue;
      ++known;
      if (std::find(folders.begin(), folders.end(), key) != folders.end()) ++hits;
    }
    // With 5 known tracks, 4 in a "house" folder give 4 ≥ 0.8 × 5 and flag the crate "House";
    // fewer than 3 known tracks never flag.
    if (known >= FOLDER_MIRROR_MIN &&
        static_cast<double>(hits) >= FOLDER_MIRROR_SHARE * static_cast<double>(known)) {
      // Only crates flagged now add to the count; an earlier flag is left as it is.
      if (!crate.folder_mirror) ++flagged;
      crate.folder_mirror = true;
    }
  }
  return flagged;
}

void prepare_crates(const CrateList& crates, const TrackLookup& track_of, std::string_view kind) {
  mark_folder_crates(crates, track_of);
  // crate_choices returns a copy taken under the lock, so the loop runs without holding it.
  const auto choices = crate_choices(kind);
  if (choices.empty()) return;
  for (const CratePtr& crate : crates) {
    auto it = choices.find(crate->choice_key());
    // Crates with no stored entry keep whatever choice they already had.
    if (it != choices.end()) crate->choice = it->second;
  }
}

void set_crate_choices(std::string_view kind, const nlohmann::json& choices) {
  std::map<std::string, bool> kept;
  // A non-object, or an object with no boolean values, stores an empty map that replaces the
  // kind's earlier choices.
  if (choices.is_object()) {
    for (const auto& [name, value] : choices.items()) {
      if (value.is_boolean()) kept[name] = value.get<bool>();
    }
  }
  // The map is built before locking, so the lock covers only the table update.
  std::lock_guard<std::mutex> lock(choices_mutex());
  auto& table = choices_table();
  auto it = table.find(kind);
  if (it == table.end()) {
    table.emplace(std::string(kind), std::move(kept));
  } else {
    it->second = std::move(kept);
  }
}

std::map<std::string, bool> crate_choices(std::string_view kind) {
  std::lock_guard<std::mutex> lock(choices_mutex());
  const auto& table = choices_table();
  auto it = table.find(kind);
  return it == table.end() ? std::map<std::string, bool>{} : it->second;
}

void clear_crate_choices() {
  std::lock_guard<std::mutex> lock(choices_mutex());
  choices_table().clear();
}

namespace detail {

std::string clean_crate_name(std::string_view name) {
  std::string kept;
  for (char32_t cp : uc::decode(name))
    if (!uc::is_private_use(cp)) uc::append_utf8(kept, cp);
  // Stripping after removal also trims whitespace that sat next to removed characters.
  return uc::strip(kept);
}

}  // namespace detail
}  // namespace tulvex::trackmodel
