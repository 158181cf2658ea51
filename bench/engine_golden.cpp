// A thousand suggestions, recorded: runs a fixed script of suggestions over the synthetic
// library and a rougher library (empty and odd genres and keys, shared ids, copies of one
// recording, missing tracks), with controls, tonight's sets, verdicts, learned risk and a set
// curve changing along the way, and prints one digest line per call. Any change to an id, a
// score's last bit, a reason or a flag changes the line of that call.
//
//   tulvex_engine_golden record FILE   writes the digest lines
//   tulvex_engine_golden check FILE    compares with them; exit status 1 on any difference
//   tulvex_engine_golden dump FILE     writes every result in full, for reading a difference
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/fake_store.h"
#include "engine/suggest.h"
#include "synthetic_library.h"
#include "trackmodel/normalize.h"

using namespace tulvex;
using engine::Engine;
using engine::Suggestion;
using trackmodel::BridgedLibrary;
using trackmodel::LocalId;

namespace {

// Fixed starting clock for every run and the base of the generated added dates, so no result
// depends on the real time.
constexpr double kNow = 1.8e9;

// Many of the synthetic library's quirks at a smaller size: empty, padded and upper-case
// genres, genre details, odd key texts, tracks without tempo, text ids, ids two tracks share,
// copies of one recording, missing and corrupt tracks, and Serato-style merged ids in crates.
std::shared_ptr<BridgedLibrary> rough_library(size_t n, uint64_t seed) {
  // Seeded so the same n and seed always give the same library, track for track.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> wide(60.0, 190.0);
  std::normal_distribution<double> club(124.0, 4.0);
  const char* genres[] = {"House",       " deep house ",  "TECH HOUSE", "Techno",     "",
                          "Drum & Bass", "drum and bass", "Hip-Hop",    "R&B",        "Disco",
                          "Nu Disco",    "Afro House",    "Garage",     "UK Garage",  "Ambient",
                          "Electronic",  "Dance",         "Trance",     "Psy-Trance", "Dub"};
  const char* keys[] = {"1A", "2B", "8a", " 12B ", "13A", "x", "", "5A", "5B", "11A", "11B", "7A"};
  std::vector<trackmodel::TrackPtr> tracks;
  std::vector<LocalId> ids;
  for (size_t i = 0; i < n; ++i) {
    // About one id in ten is text ("t" plus the index), the rest are numbers from 1 up, so text
    // and numeric ids are mixed.
    LocalId id = unit(rng) < 0.1 ? LocalId("t" + std::to_string(i)) : LocalId(int64_t(i + 1));
    // From the twelfth track on, about 2% reuse an id drawn from those already handed out, so two
    // or more tracks share it.
    if (i > 10 && unit(rng) < 0.02) id = ids[rng() % ids.size()];  // shares an earlier id
    ids.push_back(id);
    trackmodel::EngineTrack e;
    e.id = id;
    // Artists are drawn from n/5+1 names, so they repeat across tracks; about 5% have no artist.
    e.artist = unit(rng) < 0.05 ? std::string() : "Artist " + std::to_string(rng() % (n / 5 + 1));
    e.title = "Title " + std::to_string(i);
    e.duration_s = 180 + static_cast<int64_t>(rng() % 300);
    // About 3% take the artist, title and duration of an earlier track; tracks is never empty here
    // because i > 10.
    if (i > 10 && unit(rng) < 0.03) {  // another copy of an earlier recording
      const auto& before = tracks[rng() % tracks.size()];
      e.artist = before->artist();
      e.title = before->title();
      e.duration_s = before->duration_s();
    }
    e.genre = genres[rng() % std::size(genres)];
    if (unit(rng) < 0.15) e.genre_detail = genres[rng() % std::size(genres)];
    // About 90% get a tempo, half drawn around 124 BPM (spread 4) and half evenly between 60 and
    // 190.
    if (unit(rng) < 0.9) e.bpm = unit(rng) < 0.5 ? club(rng) : wide(rng);
    // One tempo in ten gets a double or half alternative, and most of those are flagged ambiguous.
    if (e.bpm && unit(rng) < 0.1) {
      e.bpm_ambiguous = unit(rng) < 0.7;
      e.bpm_alt = *e.bpm * (unit(rng) < 0.5 ? 2.0 : 0.5);
    }
    // About 30% take a text from the odd key list; the rest are a number from 1 to 12 followed by
    // A or B.
    e.camelot = unit(rng) < 0.3 ? keys[rng() % std::size(keys)]
                                : std::to_string(1 + rng() % 12) + (rng() % 2 ? "A" : "B");
    e.play_count = unit(rng) < 0.5 ? 0 : static_cast<int64_t>(rng() % 12);
    // About 80% get an added date up to 120 days before kNow; the rest have none until the script
    // sets one.
    if (unit(rng) < 0.8) e.added_at = kNow - unit(rng) * 120 * 86400;
    e.is_missing = unit(rng) < 0.01;
    e.is_corrupt = unit(rng) < 0.01;
    tracks.push_back(trackmodel::make_track(std::move(e)));
  }
  trackmodel::CrateList crates;
  // n/40 crates, e.g. 500 for the 20,000-track rough library.
  for (size_t c = 0; c < n / 40; ++c) {
    // Every seventh crate, starting with crate 0, holds 2 to 901 draws; the others hold 2 to 121.
    // Draws can repeat, so members can repeat.
    const size_t size = 2 + rng() % (c % 7 == 0 ? 900 : 120);
    std::vector<LocalId> members;
    for (size_t k = 0; k < size; ++k)
      members.push_back(ids[rng() % ids.size()]);
    if (c % 11 == 0) members.emplace_back(int64_t(n + 100 + c));  // an id of no track
    // Every ninth crate is named "Lexicon N", other multiples of five take a genre name, and the
    // rest reuse 50 names, so crate names repeat.
    std::string name = c % 9 == 0   ? "Lexicon " + std::to_string(c)
                       : c % 5 == 0 ? std::string(genres[c % std::size(genres)])
                                    : "Crate " + std::to_string(c % 50);
    crates.push_back(trackmodel::make_crate(std::move(name), std::move(members)));
  }
  // Only crates whose is_curated() holds go into the trusted list; every crate goes into the full
  // list.
  trackmodel::CrateList trusted;
  for (const auto& c : crates)
    if (c->is_curated()) trusted.push_back(c);
  return std::make_shared<BridgedLibrary>(std::move(tracks), std::move(trusted), std::move(crates));
}

// Learned data over the genres, tempo moves, key moves and tracks of a library.
void teach(testing::FakeStore& store, const BridgedLibrary& lib, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> rate(0.0, 1.0);
  auto& risk = store.risk;
  // Fixed base rate and sample count, so every learned run starts from the same base.
  risk.base = 0.2;
  risk.samples = 500;
  std::vector<std::string> genres;
  for (const auto& t : lib.all_tracks()) {
    const std::string detail = t->genre_detail();
    // The detail wins over the genre when it is set, and it is reduced with the engine's own
    // genre_of, so the keys match what the engine looks up.
    const std::string g = engine::Risk::genre_of(detail.empty() ? t->genre() : detail);
    if (std::find(genres.begin(), genres.end(), g) == genres.end()) genres.push_back(g);
    if (genres.size() >= 60) break;
  }
  // Pairs are keyed "from>to"; a pair drawn twice keeps its last rate.
  for (size_t i = 0; i < genres.size() * 3; ++i)
    risk.by_genre_pair[genres[rng() % genres.size()] + ">" + genres[rng() % genres.size()]] =
        rate(rng);
  // Steps of one or two buckets, so between about half and all of BPM_BUCKETS get a rate.
  for (size_t i = 0; i < std::size(engine::BPM_BUCKETS); i += 1 + rng() % 2)
    risk.by_bpm_move[std::string(engine::BPM_BUCKETS[i])] = rate(rng);
  // Each move name is kept with a chance of two in three.
  for (const char* m : {"same", "relative", "+1", "-1", "+7", "2-step", "clash", "?"})
    if (rng() % 3 != 0) risk.by_key_move[m] = rate(rng);
  const auto& all = lib.all_tracks();
  for (size_t i = 0; i < all.size() / 20; ++i)
    risk.by_track[all[rng() % all.size()]->id().str()] = rate(rng);
  store.curve.sessions = 7;
  store.curve.median_len_min = 80;
  // A ten-point curve rising by 1.5 BPM per point, from 118 to 131.5.
  for (int i = 0; i < 10; ++i)
    store.curve.points.push_back(118 + 1.5 * i);
  for (size_t i = 0; i < all.size() / 25; ++i) {
    const char* v[] = {"yes", "no", "maybe", "perhaps"};
    store.verdicts[all[rng() % all.size()]->id().str()] = v[rng() % 4];
  }
}

// %a prints the exact binary value, so a change in a score's last bit changes the text.
std::string hexfloat(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

void describe(std::ostream& out, const Suggestion& s) {
  out << s.track->id().str() << ' ' << hexfloat(s.score) << ' ' << (s.wildcard ? 'W' : '-')
      << (s.goto_ ? 'G' : '-') << (s.fresh ? 'F' : '-') << " [" << s.reason << "] key_why["
      << s.key_why << "] crate_why[" << s.crate_why << "] move_why[" << s.move_why << "]";
  // The six part scores appear only when the suggestion carries them.
  if (s.parts) {
    const auto& p = *s.parts;
    for (double v : {p.novelty, p.harmonic, p.tempo, p.genre, p.trust, p.fresh})
      out << ' ' << hexfloat(v);
  }
  out << '\n';
}

// 64-bit FNV-1a over the bytes of a block, giving one digest per call.
uint64_t fnv(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// One engine with its own library, optional learned store and clock; the script moves now forward
// between calls.
struct Run {
  std::shared_ptr<BridgedLibrary> lib;
  std::shared_ptr<testing::FakeStore> store;
  double now = kNow;
  std::unique_ptr<Engine> engine;
  std::vector<trackmodel::TrackPtr> tracks;
  // The tracks without a tempo, kept apart so some calls can start from one.
  std::vector<trackmodel::TrackPtr> no_tempo;
};

std::unique_ptr<Run> make_run(std::shared_ptr<BridgedLibrary> lib, bool learned, uint64_t seed) {
  auto run = std::make_unique<Run>();
  run->lib = std::move(lib);
  run->tracks = run->lib->all_tracks();
  for (const auto& t : run->tracks)
    if (!t->bpm()) run->no_tempo.push_back(t);
  if (learned) {
    // Without learning the store stays null and the engine is built with no store.
    run->store = std::make_shared<testing::FakeStore>();
    teach(*run->store, *run->lib, seed);
  }
  // The clock lambda keeps a raw pointer; the Run lives on the heap, so moving the unique_ptr into
  // runs leaves that pointer valid.
  Run* r = run.get();
  run->engine = std::make_unique<Engine>(run->lib, seed, run->store, [r] { return r->now; });
  return run;
}

// The script: every call's results, one block of text per call.
std::vector<std::string> play_script() {
  std::vector<std::unique_ptr<Run>> runs;
  const auto synthetic = bench::synthetic_library();
  // Two runs share each library object, so a change of dates made through one run is seen by the
  // other.
  runs.push_back(make_run(synthetic, false, 11));
  runs.push_back(make_run(synthetic, true, 12));
  const auto rough = rough_library(20000, 5);
  runs.push_back(make_run(rough, false, 13));
  runs.push_back(make_run(rough, true, 14));

  // Fixed seed: the whole sequence of calls, and so every digest, is the same on each play.
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::string> blocks;
  for (int call = 0; call < 1000; ++call) {
    // Calls rotate over the four runs: call 0 goes to run 0, call 5 to run 1.
    Run& run = *runs[static_cast<size_t>(call) % runs.size()];
    Engine& e = *run.engine;
    std::ostringstream out;
    // Time moves on: mostly a track's length, now and then a new set or a new night.
    const double gap = unit(rng);
    // About 3% of gaps are 30,000 s and 5% are 3,000 s; the rest are 150 to 450 s.
    run.now += gap < 0.03 ? 30000 : gap < 0.08 ? 3000 : 150 + unit(rng) * 300;
    // True on call 0 too, so every run's first suggestion in the script starts a fresh session.
    if (call % 97 == 0) e.reset_session();
    if (call % 13 == 0) {
      // A new Controls replaces the old one whole, so any field not drawn here goes back to its
      // default.
      engine::Controls c;
      c.lean = static_cast<int>(rng() % 5) - 2;
      c.lift = rng() % 3 == 0;
      const auto pick_ids = [&](size_t count) {
        std::unordered_set<LocalId> ids;
        for (size_t i = 0; i < count; ++i)
          ids.insert(run.tracks[rng() % run.tracks.size()]->id());
        return ids;
      };
      // One time in three an only_ids draw is empty; otherwise it has up to 3,000 distinct ids,
      // fewer when draws repeat.
      if (rng() % 6 == 0) c.only_ids = pick_ids(rng() % 3 == 0 ? 0 : 3000);
      if (rng() % 4 == 0) c.avoid_ids = pick_ids(rng() % 2000);
      if (rng() % 4 == 0) c.lane = std::vector<std::string>{"house", "Deep  House", "tech house"};
      // Only lean and lift are printed; the id sets and the lane show only through the results.
      out << "controls " << c.lean << ' ' << c.lift << '\n';
      e.set_controls(std::move(c));
    }
    if (call % 17 == 5) {
      const auto& t = run.tracks[rng() % run.tracks.size()];
      // The empty verdict is drawn as often as the others.
      const char* v[] = {"yes", "no", "maybe", ""};
      e.set_rating(t->id().str(), v[rng() % 4]);
    }
    if (call % 7 == 3) {  // a run in one key, for the streak and drift rules
      const std::string key = run.tracks[rng() % run.tracks.size()]->camelot();
      int marked = 0;
      // Scans forward from a random start and may mark fewer than three if the end of the list
      // comes first.
      for (size_t i = rng() % run.tracks.size(); i < run.tracks.size() && marked < 3; ++i) {
        if (run.tracks[i]->camelot() != key) continue;
        e.mark_played(run.tracks[i]->id());
        ++marked;
      }
    }
    if (call % 50 == 25) {  // file dates arrive
      for (int i = 0; i < 200; ++i)
        run.tracks[rng() % run.tracks.size()]->set_added_at(run.now - unit(rng) * 40 * 86400);
      run.lib->added_dates_changed();
    }
    const bool without_tempo = call % 23 == 0 && !run.no_tempo.empty();
    const auto& current = without_tempo ? run.no_tempo[rng() % run.no_tempo.size()]
                                        : run.tracks[rng() % run.tracks.size()];
    // Every 19th call asks for 0 to 8 suggestions; the rest ask for 5.
    const int n = call % 19 == 0 ? static_cast<int>(rng() % 9) : 5;
    const bool special = call % 11 != 0;
    out << "suggest " << current->id().str() << ' ' << n << ' ' << special << '\n';
    for (const auto& s : e.suggest(current->id(), n, special, "bench"))
      describe(out, s);
    // Every tenth call also scores three random candidates directly; a score without a result
    // prints "none".
    if (call % 10 == 0) {
      for (int i = 0; i < 3; ++i) {
        const auto& cand = run.tracks[rng() % run.tracks.size()];
        const auto s = e.score(*current, *cand);
        out << "score " << cand->id().str() << ": ";
        if (s) {
          describe(out, *s);
        } else {
          out << "none\n";
        }
      }
    }
    blocks.push_back(out.str());
  }
  return blocks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " record|check|dump FILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  // The script is played in every mode, so dump shows the same blocks that record and check hash.
  const auto blocks = play_script();
  if (mode == "dump") {
    std::ofstream out(path);
    for (size_t i = 0; i < blocks.size(); ++i)
      out << "== " << i << '\n' << blocks[i];
    return out ? 0 : 1;
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < blocks.size(); ++i) {
    char buf[64];
    // Each line is the call index, then the digest as 16 hex digits with leading zeros.
    std::snprintf(buf, sizeof buf, "%zu %016" PRIx64, i, fnv(blocks[i]));
    lines.emplace_back(buf);
  }
  if (mode == "record") {
    std::ofstream out(path);
    for (const auto& l : lines)
      out << l << '\n';
    // Exit 0 only if every write succeeded.
    return out ? 0 : 1;
  }
  if (mode != "check") {
    std::cerr << "unknown mode " << mode << '\n';
    return 2;
  }
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << '\n';
    return 2;
  }
  std::vector<std::string> want;
  for (std::string l; std::getline(in, l);)
    want.push_back(l);
  size_t differ = 0;
  // Compares up to the longer list, so an extra or a missing call counts as a difference, shown as
  // "(none)".
  for (size_t i = 0; i < std::max(want.size(), lines.size()); ++i) {
    const std::string got = i < lines.size() ? lines[i] : "(none)";
    const std::string expected = i < want.size() ? want[i] : "(none)";
    if (got == expected) continue;
    // Only the first five differing calls are printed in full; the total still counts them all.
    if (++differ <= 5)
      std::cout << "call " << i << " differs:\n" << (i < blocks.size() ? blocks[i] : "");
  }
  std::cout << lines.size() << " calls, " << differ << " differ\n";
  return differ == 0 ? 0 : 1;
}
