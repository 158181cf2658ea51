// Crates, playlists and folders of a DJ's library, with the category worked out from their
// name and size, the trust that follows from it, folder-mirror marking and the DJ's own
// per-crate trust choices.
//
// The trust choices (CRATE_CHOICES) are one process-wide table guarded by its own lock; the
// other functions are pure and safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trackmodel/local_id.h"
#include "trackmodel/track.h"

namespace tulvex::trackmodel {

inline constexpr double FOLDER_MIRROR_SHARE = 0.8;
inline constexpr size_t FOLDER_MIRROR_MIN = 3;

// The categories a crate can fall into.
inline constexpr std::string_view kPool = "pool";
inline constexpr std::string_view kDatedGig = "dated_gig";
inline constexpr std::string_view kBpmRange = "bpm_range";
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kGenre = "genre";
inline constexpr std::string_view kBulk = "bulk";
inline constexpr std::string_view kCandidateSet = "candidate_set";
inline constexpr std::string_view kOther = "other";

// Categories trusted by default as the DJ's own picks.
inline constexpr std::string_view CURATED_CRATE_KINDS[] = {kDatedGig, kCandidateSet};

// A crate, playlist or folder. Serato crates also carry their container `id` and
// `parent_id`; other sources leave both absent. Track ids are the source's own ids (for
// Serato, asset ids that may belong to a copy merged into another track).
struct Crate {
  std::string name;                // the crate's own name
  std::vector<LocalId> track_ids;  // in crate order, duplicates kept
  std::string kind = "crate";      // "crate" or "folder"
  std::string full_name;           // names from the top, joined by " > "
  bool folder_mirror = false;
  std::optional<bool> choice;  // the DJ's trust choice
  std::optional<int64_t> id;
  std::optional<int64_t> parent_id;
  // A list the DJ software fills by rule (rekordbox's SmartLists): never trusted by guess,
  // only by the DJ's own choice.
  bool rule_filled = false;

  // A crate of a non-Serato source: an empty full name becomes the name.
  static Crate common(std::string name, std::vector<LocalId> track_ids, std::string kind = "crate",
                      std::string full_name = {}, bool folder_mirror = false,
                      std::optional<bool> choice = std::nullopt);

  size_t size() const { return track_ids.size(); }
  // classify_crate of the short name, the size and the folder flag.
  std::string category() const;
  // The category is one of CURATED_CRATE_KINDS (never for a list filled by rule).
  bool guess() const;
  // The DJ's choice when set, else the guess.
  bool is_curated() const;
  // The name trust choices are stored under: full_name, or name when that is empty.
  const std::string& choice_key() const { return full_name.empty() ? name : full_name; }
};

// Crates are shared: the trusted list of a library holds some of the same crates as its list
// of all crates, and a crate's identity (not equality) says whether it is trusted.
using CratePtr = std::shared_ptr<Crate>;
using CrateList = std::vector<CratePtr>;
// A shared crate of a non-Serato source (see Crate::common).
CratePtr make_crate(std::string name, std::vector<LocalId> track_ids, std::string kind = "crate",
                    std::string full_name = {});

std::string classify_crate(std::string_view name, size_t size, bool folder_mirror = false);

// Lower case with every character that is not an ASCII letter or digit removed.
std::string folder_key(std::string_view name);
// The folder keys of every directory component of the track's paths.
std::vector<std::string> track_folders(const LibraryTrack& track);

using TrackLookup = std::function<const LibraryTrack*(const LocalId&)>;

// Flags crates whose known tracks sit mostly in a folder of the crate's name; returns how
// many crates were newly flagged. A flag once set stays.
int mark_folder_crates(const CrateList& crates, const TrackLookup& track_of);
// Marks folder mirrors, then applies the trust choices stored for the library kind.
void prepare_crates(const CrateList& crates, const TrackLookup& track_of, std::string_view kind);

// CRATE_CHOICES: library kind -> (crate full name -> trusted?). Only boolean values count;
// `choices` is a JSON object as stored in the settings file (anything else clears the kind).
void set_crate_choices(std::string_view kind, const nlohmann::json& choices);
// The boolean choices held for a kind (empty when none).
std::map<std::string, bool> crate_choices(std::string_view kind);
void clear_crate_choices();

namespace detail {
// The name without private-use characters (category Co), trimmed of whitespace.
std::string clean_crate_name(std::string_view name);
}  // namespace detail

}  // namespace tulvex::trackmodel
