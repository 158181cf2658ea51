/*
 * Builds the common library from the export.pdb bytes of each medium, and keeps those bytes in an
 * on-disk cache. build walks the media in key order and makes a record of each titled track.
 * Tracks that share a track identity across media become one track, non-folder playlists become
 * crates with duplicates dropped, and history lists become play counts, counted once per distinct
 * set of database bytes. save writes every medium into a sibling ".new" folder and renames it over
 * the cache. load, signature and sticks_for read the cache back through cached_media, which
 * accepts only folders that key_of_folder can read and that hold a regular export.pdb.
 */
#include "live/prolink_bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/text_path.h"
#include "sources/probe_report.h"
#include "sources/rekordbox_pdb.h"
#include "trackmodel/crate.h"
#include "trackmodel/normalize.h"

namespace tulvex::live::prolink_bridge {

namespace pdb = sources::rekordbox_pdb;
using platform::print_line;
using trackmodel::EngineTrack;
using trackmodel::LibraryTrack;
using trackmodel::LocalId;
using trackmodel::TrackPtr;

namespace {

constexpr const char* kLibraryKind = "prolink";
constexpr const char* kDatabaseFile = "export.pdb";
// Every list of the drive history carries this label, SD cards included.
constexpr const char* kHistoryLabel = "USB stick";
// No export.pdb comes near this; a bigger file is not one.
constexpr std::uintmax_t kMaxDatabaseBytes = 256u << 20;

// Crates with the same name and the same tracks in the same order.
struct SameCrate {
  // Equality for known_crates: it compares the crates pointed to, so two crates made separately
  // with the same name and the same track order count as one.
  bool operator()(const trackmodel::Crate* a, const trackmodel::Crate* b) const {
    return a->name == b->name && a->track_ids == b->track_ids;
  }
};
struct SameCrateHash {
  // Mixes each id into the name's hash in order, so the same tracks in another order hash
  // differently, just as SameCrate compares them in order.
  size_t operator()(const trackmodel::Crate* c) const {
    size_t h = std::hash<std::string>{}(c->name);
    for (const auto& id : c->track_ids)
      h = h * 1000003u ^ std::hash<LocalId>{}(id);
    return h;
  }
};

// std::get throws std::bad_variant_access for another alternative; each track build makes is
// constructed from an EngineTrack.
EngineTrack& record_of(const TrackPtr& t) {
  return std::get<EngineTrack>(t->record());
}

// Dereferences key.slot, so the key must carry a slot, which save checks first. Example: {3, 2}
// gives "p3-s2".
std::string folder_name(const StickKey& key) {
  // Built piece by piece: GCC 12 at -O2 warns of overlap in "p" + text.
  std::string out(1, 'p');
  out += std::to_string(key.player);
  out += "-s";
  out += std::to_string(*key.slot);
  return out;
}

// "p{player}-s{slot}" with two whole numbers; absent for any other name.
std::optional<StickKey> key_of_folder(const std::string& name) {
  if (name.size() < 4 || name[0] != 'p') return std::nullopt;
  const size_t dash = name.find("-s");
  if (dash == std::string::npos) return std::nullopt;
  // Player digits lie between the 'p' and the first "-s". Example: "p12-s3" has dash 3, so player
  // "12" and slot "3".
  const auto player = platform::parse_int(std::string_view(name).substr(1, dash - 1));
  const auto slot = platform::parse_int(std::string_view(name).substr(dash + 2));
  if (!player || !slot || name.find(' ') != std::string::npos) return std::nullopt;
  return StickKey{*player, *slot};
}

std::string read_database(const fs::path& file) {
  std::error_code ec;
  // The size is checked before the buffer is allocated. An oversized file throws pdb::FormatError,
  // the type probe catches, while a failed size or read throws std::runtime_error.
  const auto size = fs::file_size(file, ec);
  if (ec) throw std::runtime_error("can't read " + platform::path_text(file) + ": " + ec.message());
  if (size > kMaxDatabaseBytes)
    throw pdb::FormatError("not an export.pdb (" + platform::path_text(file) + " is too large)");
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  // Reads exactly the size found above; a file that shrank in between fails the read and throws.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("can't read " + platform::path_text(file));
  return bytes;
}

fs::path root_or_cache(const std::optional<fs::path>& root) {
  return root ? *root : cache_dir();
}

// The cached media folders in name order, each with its database file.
std::vector<std::pair<std::string, fs::path>> cached_media(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  // With no cache folder the list is empty, so load and signature return empty results.
  if (!fs::is_directory(root, ec)) return out;
  // An iteration error ends the walk and keeps the entries gathered so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_text(it->path().filename());
    if (!key_of_folder(name)) continue;
    const fs::path file = it->path() / kDatabaseFile;
    std::error_code fec;
    if (fs::is_regular_file(file, fec)) out.emplace_back(name, file);
  }
  // The sort is by folder name as text, so "p10-s1" comes before "p2-s1".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

fs::path cache_dir() {
  return platform::data_dir() / "prolink" / "sticks";
}

// Example: {2, 3} with id 77 gives "2-3:77"; {0, none} gives "0:77".
std::string local_id(const StickKey& key, int64_t rekordbox_id) {
  const std::string medium = key.slot ? std::to_string(key.player) + "-" + std::to_string(*key.slot)
                                      : std::to_string(key.player);
  return medium + ":" + std::to_string(rekordbox_id);
}

std::shared_ptr<trackmodel::BridgedLibrary> build(const StickMap& sticks) {
  std::vector<TrackPtr> tracks;                           // kept, in first-seen order
  std::unordered_map<std::string, TrackPtr> by_track_id;  // identity -> kept track
  std::unordered_map<std::string, int64_t> plays;         // identity -> counted plays
  trackmodel::CrateList all_crates;
  // The crates of all_crates by name and tracks: a playlist that another medium (or the
  // same database in another slot) already gave is not added again.
  std::unordered_set<const trackmodel::Crate*, SameCrateHash, SameCrate> known_crates;
  std::vector<nlohmann::ordered_json> lists;
  std::unordered_set<std::string_view> seen_media;

  for (const auto& [key, bytes] : sticks) {
    // Keyed by a view into the map's own bytes, which outlive the loop. The same database in two
    // slots still adds tracks and crates, but its history is counted once.
    const bool duplicate = !seen_media.insert(std::string_view(bytes)).second;
    // Parsing can throw pdb::FormatError, which leaves build unhandled.
    const pdb::PDB db(bytes);
    const auto artists = db.artists();
    const auto keys = db.keys();
    const auto genres = db.genres();
    auto name_of = [](const std::map<int64_t, std::string>& names, int64_t id) {
      auto it = names.find(id);
      return it == names.end() ? std::string() : it->second;
    };

    // rekordbox id on this medium -> the kept track it stands for.
    std::unordered_map<int64_t, TrackPtr> kept_for;
    for (const auto& t : db.tracks()) {
      // Untitled tracks are never kept, so playlist and history entries that point to them are
      // skipped below.
      if (t.title.empty()) continue;
      EngineTrack rec;
      rec.id = LocalId(local_id(key, t.id));
      rec.artist = name_of(artists, t.artist_id);
      rec.title = t.title;
      rec.genre = name_of(genres, t.genre_id);
      rec.bpm = t.bpm;
      rec.camelot = trackmodel::normalize_key(name_of(keys, t.key_id)).value_or("");
      rec.duration_s = t.duration_s;
      rec.file_path = t.file_path;
      // The first medium in key order to give an identity wins. Later media map their ids to that
      // track, which keeps the first medium's local id.
      const std::string identity = rec.track_id();
      auto [it, added] = by_track_id.try_emplace(identity);
      if (added) {
        it->second = std::make_shared<LibraryTrack>(std::move(rec));
        tracks.push_back(it->second);
      }
      kept_for[t.id] = it->second;
    }

    for (const auto& p : db.playlists()) {
      if (p.is_folder) continue;
      std::vector<LocalId> ids;
      std::set<LocalId> in_list;
      for (const int64_t rb : p.track_ids) {
        auto it = kept_for.find(rb);
        if (it == kept_for.end()) continue;
        // A track repeated in a playlist keeps only its first position.
        if (in_list.insert(it->second->id()).second) ids.push_back(it->second->id());
      }
      // A playlist with no kept track makes no crate.
      if (ids.empty()) continue;
      auto crate = trackmodel::make_crate(p.name, std::move(ids));
      // known_crates holds raw pointers. Only an inserted crate is moved into all_crates, and
      // moving the owning pointer keeps the crate's address, so the set never points at a freed
      // crate.
      if (known_crates.insert(crate.get()).second) all_crates.push_back(std::move(crate));
    }

    if (duplicate) continue;
    for (const auto& [name, rb_ids] : db.history()) {
      nlohmann::ordered_json list_plays = nlohmann::ordered_json::array();
      std::optional<std::string> previous;
      // Back-to-back entries of one track are one play: A A B A counts A twice and B once. Through
      // an unknown entry, A X A also counts A twice.
      for (const int64_t rb : rb_ids) {
        auto it = kept_for.find(rb);
        if (it == kept_for.end()) {
          previous.reset();  // a repeat after an unknown entry counts again
          continue;
        }
        const std::string identity = it->second->track_id();
        if (previous != identity) {
          ++plays[identity];
          list_plays.push_back({{"track_id", identity},
                                {"artist", it->second->artist()},
                                {"title", it->second->title()}});
        }
        previous = identity;
      }
      if (list_plays.empty()) continue;
      lists.push_back({{"label", kHistoryLabel}, {"name", name}, {"plays", std::move(list_plays)}});
    }
  }

  // Plays are summed by identity, so a track on several distinct databases gets all of their
  // plays.
  for (const auto& t : tracks) {
    auto it = plays.find(t->track_id());
    record_of(t).play_count = it == plays.end() ? 0 : it->second;
  }
  std::unordered_map<LocalId, TrackPtr> by_id;
  for (const auto& t : tracks)
    by_id.emplace(t->id(), t);
  trackmodel::CrateList curated = trackmodel::trust_crates(all_crates, by_id, kLibraryKind);
  auto lib = std::make_shared<trackmodel::BridgedLibrary>(std::move(tracks), std::move(curated),
                                                          std::move(all_crates));
  // stick_history is set only when some list recorded at least one play.
  if (!lists.empty()) {
    nlohmann::ordered_json history{{"origin", "pioneer"}, {"lists", std::move(lists)}};
    lib->stick_history = std::make_shared<const nlohmann::ordered_json>(std::move(history));
  }
  return lib;
}

void save(const StickMap& sticks, const std::optional<fs::path>& root_arg) {
  const fs::path root = root_or_cache(root_arg);
  // The staging folder sits next to the cache as its path text plus ".new"; a leftover one from an
  // earlier run is removed first.
  const fs::path staging = platform::u8path(platform::path_text(root) + ".new");
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging);
  for (const auto& [key, bytes] : sticks) {
    // Throwing here leaves the old cache untouched; only the staging folder is partly written.
    if (!key.slot) throw std::invalid_argument("a cached medium needs a player and a slot");
    const fs::path dir = staging / platform::u8path(folder_name(key));
    fs::create_directories(dir);
    platform::write_file_whole(dir / kDatabaseFile, bytes);
  }
  // The old cache goes only after every medium is written; fs::rename throws if the move fails.
  fs::remove_all(root, ec);
  fs::rename(staging, root);
}

StickMap load(const std::optional<fs::path>& root) {
  StickMap out;
  for (const auto& [name, file] : cached_media(root_or_cache(root))) {
    try {
      // key_of_folder cannot fail here because cached_media kept only names it accepts. A bad file
      // is logged and skipped, and the other media still load.
      out[*key_of_folder(name)] = read_database(file);
    } catch (const std::exception& e) {
      print_line("  (skipped the cached medium " + name + ": " + e.what() + ")");
    }
  }
  return out;
}

Signature signature(const std::optional<fs::path>& root) {
  Signature out;
  for (const auto& [name, file] : cached_media(root_or_cache(root))) {
    try {
      out.emplace_back(name, platform::sha1_hex(read_database(file)));
    } catch (const std::exception&) {
      // A medium that can't be read still appears, so one that turns readable or unreadable
      // changes the signature.
      out.emplace_back(name, "unreadable");
    }
  }
  return out;
}

bool is_cache(const fs::path& path) {
  // Absolute and with links resolved as far as the paths exist.
  auto resolved = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    // weakly_canonical resolves links for the part of the path that exists and keeps the rest as
    // written, so a cache not yet created can still match.
    fs::path out = fs::weakly_canonical(abs, ec);
    if (ec) return std::nullopt;
    return out.lexically_normal();
  };
  const auto a = resolved(path);
  const auto b = resolved(cache_dir());
  return a && b && *a == *b;
}

StickMap sticks_for(const std::optional<fs::path>& path) {
  if (!path) return {};
  // Loads from the default cache location.
  if (is_cache(*path)) return load();
  std::error_code ec;
  if (fs::is_regular_file(*path, ec))
    return StickMap{{StickKey{0, std::nullopt}, read_database(*path)}};
  return {};
}

int probe(const std::vector<std::string>& words, const std::optional<fs::path>& path) {
  std::shared_ptr<trackmodel::BridgedLibrary> lib;
  try {
    // With no path the cache folder is used; sticks_for recognises it and loads it. Only
    // pdb::FormatError is turned into exit status 1.
    lib = build(sticks_for(path ? path : std::optional<fs::path>(cache_dir())));
  } catch (const pdb::FormatError& e) {
    print_line(e.what());
    return 1;
  }
  print_line(lib->report());
  sources::probe_report::print_crate_categories(*lib);
  sources::probe_report::print_engine_and_suggestions(lib, words);
  return 0;
}

}  // namespace tulvex::live::prolink_bridge
