/*
 * Prints the sections of a library probe with print_line: crate categories, play counts, per-crate
 * rows, and the engine's description with suggestions for a search term. Each function only reads
 * the BridgedLibrary it is given. print_engine_and_suggestions alone builds something, an engine
 * over the library, and it prints a note and stops when that fails.
 */
#include "sources/probe_report.h"

#include <algorithm>

#include "engine/suggest.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/unicode.h"

namespace tulvex::sources::probe_report {

using platform::cp_pad_left;
using platform::cp_pad_right;
using platform::print_line;
using platform::with_thousands;

void print_crate_categories(const trackmodel::BridgedLibrary& lib) {
  struct Category {
    std::string name;
    int64_t crates = 0;
    int64_t tracks = 0;
  };
  // Categories keep their order of first appearance through a linear search, so the later stable
  // sort by track total leaves ties in that order. For example, house 40, techno 40 and ambient 90
  // print as ambient, house, techno.
  std::vector<Category> categories;
  for (const auto& c : lib.all_crates) {
    // An empty crate adds nothing to any category, not even to its crate count.
    if (c->size() == 0) continue;
    const std::string cat = c->category();
    auto it = std::find_if(categories.begin(), categories.end(),
                           [&cat](const Category& x) { return x.name == cat; });
    if (it == categories.end()) {
      categories.push_back({cat});
      it = categories.end() - 1;
    }
    ++it->crates;
    it->tracks += static_cast<int64_t>(c->size());
  }
  std::stable_sort(categories.begin(), categories.end(),
                   [](const Category& a, const Category& b) { return a.tracks > b.tracks; });
  print_line("");
  print_line("--- crates ---");
  print_line("  " + cp_pad_right("category", 16) + cp_pad_left("crates", 8) +
             cp_pad_left("tracks", 9));
  for (const auto& c : categories) {
    // The mark goes by the category name being one of CURATED_CRATE_KINDS, not by whether its
    // crates were actually trusted.
    const bool trusted = std::find(std::begin(trackmodel::CURATED_CRATE_KINDS),
                                   std::end(trackmodel::CURATED_CRATE_KINDS),
                                   c.name) != std::end(trackmodel::CURATED_CRATE_KINDS);
    print_line("  " + cp_pad_right(c.name, 16) + cp_pad_left(std::to_string(c.crates), 8) +
               cp_pad_left(with_thousands(c.tracks), 9) + (trusted ? "  <- trusted" : ""));
  }
}

void print_engine_and_suggestions(const std::shared_ptr<trackmodel::BridgedLibrary>& lib,
                                  const std::vector<std::string>& words) {
  std::unique_ptr<engine::Engine> eng;
  try {
    eng = std::make_unique<engine::Engine>(lib);
  } catch (const std::exception& e) {
    print_line("");
    print_line(std::string("  (the suggestion engine couldn't be loaded: ") + e.what() + ")");
    return;
  }
  print_line("");
  print_line("--- engine ---");
  print_line("  " + eng->describe());

  // Without search words only the engine's description is printed.
  if (words.empty()) return;
  std::string term;
  // The words are joined with single spaces and lower-cased, then looked for as a substring of
  // each track's lower-cased "artist title". The first match in all_tracks order is the seed: the
  // words Daft punk find "daft punk" in "Daft Punk One More Time".
  for (const auto& w : words)
    term += (term.empty() ? "" : " ") + w;
  term = platform::unicode::to_lower(term);
  trackmodel::TrackPtr seed;
  for (const auto& t : lib->all_tracks()) {
    if (platform::unicode::to_lower(t->artist() + " " + t->title()).find(term) !=
        std::string::npos) {
      seed = t;
      break;
    }
  }
  print_line("");
  if (!seed) {
    print_line("  nothing matching '" + term + "'");
    return;
  }
  const std::string camelot = seed->camelot();
  print_line("  from: " + seed->display() + "  (" +
             (seed->bpm() ? platform::float_text(*seed->bpm()) : std::string("?")) + " BPM, " +
             (camelot.empty() ? std::string("?") : camelot) + ")");
  int i = 0;
  for (const auto& s : eng->suggest(seed->id(), 5)) {
    // A wildcard suggestion shows '*' even when it is also a goto; '+' marks a goto only, and
    // every other suggestion gets a space.
    const char mark = s.wildcard ? '*' : (s.goto_ ? '+' : ' ');
    // The display is cut to 50 code points and padded to 52 so that the scores line up.
    print_line(std::string("  ") + mark + std::to_string(++i) + ". " +
               cp_pad_right(platform::cp_truncate(s.track->display(), 50), 52) + " " +
               platform::format_fixed(s.score, 3));
    print_line("       " + s.reason);
  }
}

void print_play_counts(const trackmodel::BridgedLibrary& lib) {
  // A track counts once however many plays it has; "never played" is the rest of all_tracks.
  int64_t played = 0;
  for (const auto& t : lib.all_tracks())
    played += t->play_count() > 0 ? 1 : 0;
  const auto n = static_cast<int64_t>(lib.all_tracks().size());
  print_line("");
  print_line("--- play counts ---");
  print_line("  from observed history: " + with_thousands(played) + " tracks with 1+ plays");
  print_line("  never played         : " + with_thousands(n - played));
}

void print_crate_rows(const trackmodel::BridgedLibrary& lib) {
  for (const auto& c : lib.all_crates) {
    // Unlike print_crate_categories, trust here is judged per crate: a row is marked when that
    // element also appears in lib.crates.
    const bool trusted = std::find(lib.crates.begin(), lib.crates.end(), c) != lib.crates.end();
    print_line("  " + cp_pad_right(c->category(), 14) + " " +
               cp_pad_left(std::to_string(c->size()), 6) + "  " + c->full_name +
               (trusted ? "  <- trusted" : ""));
  }
}

}  // namespace tulvex::sources::probe_report
