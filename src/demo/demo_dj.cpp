#include "demo/demo_dj.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "demo/demo_library.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/sqlite.h"
#include "platform/text_path.h"
#include "service/brain.h"
#include "service/config.h"
#include "service/server.h"
#include "sources/serato_adapter.h"
#include "trackmodel/normalize.h"

namespace tulvex::demo {

using namespace tulvex::service;

namespace {

using platform::print_line;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Serato writes whole seconds.
int64_t stamp() {
  return static_cast<int64_t>(std::floor(wall_now()));
}

// A track of the library as the DJ sees it in Serato's browser.
struct Record {
  int64_t asset = 0;
  std::string display;
  std::optional<double> bpm;
  std::string track_id;
  std::string match_key;
};

std::vector<Record> read_records(SQLite::Database& db) {
  std::vector<Record> out;
  SQLite::Statement q(db,
                      "SELECT id, artist, name, genre, bpm, length_sec, length_ms FROM asset "
                      "WHERE type = 'audio' AND is_missing = 0 ORDER BY id");
  while (q.executeStep()) {
    Record r;
    r.asset = q.getColumn(0).getInt64();
    const std::string artist = q.getColumn(1).getString();
    const std::string title = q.getColumn(2).getString();
    const std::string genre = q.getColumn(3).getString();
    const auto length = sources::serato_adapter::item_length(
        platform::sqlite::opt_int(q.getColumn(5)), platform::sqlite::opt_double(q.getColumn(6)));
    if (length && *length < trackmodel::MIN_TRACK_SECONDS) continue;  // samples, not tracks
    r.bpm =
        trackmodel::normalize_bpm(platform::sqlite::opt_double(q.getColumn(4)), genre, length).bpm;
    auto identity =
        trackmodel::make_identity(artist, title, length && *length != 0 ? length : std::nullopt);
    r.track_id = std::move(identity.track_id);
    r.match_key = std::move(identity.match_key);
    r.display = trackmodel::display_of(artist, title);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// One set, played on the DJ's thread: the DJ's own connection to the demo database, the
// tracks it can reach for, and what is on the decks.
class DemoDj::Set {
 public:
  explicit Set(DemoDj& dj)
      : dj_(dj),
        pace_(std::max(0.2, dj.options_.track_seconds)),
        db_(platform::path_text(dj.db_), SQLite::OPEN_READWRITE),
        rng_(dj.options_.seed != 0 ? dj.options_.seed : std::random_device{}()) {
    db_.setBusyTimeout(5000);
    history_ = std::make_unique<demo_library::HistoryWriter>(db_);
    records_ = read_records(db_);
    for (size_t i = 0; i < records_.size(); ++i)
      by_asset_.emplace(records_[i].asset, i);
    if (records_.empty()) throw std::runtime_error("the demo library has no tracks");
  }

  void play() {
    session_ = history_->begin_session(platform::local_time(wall_now(), "%Y-%m-%d"), stamp());
    bool paused = false;
    while (!dj_.stop_.is_set()) {
      const auto brain = demo_brain();
      if (!brain) {
        if (!paused) print_line("  demo DJ: paused while another library is loaded");
        paused = true;
        dj_.stop_.wait_for(pace_);
        continue;
      }
      if (paused) print_line("  demo DJ: back on the demo library");
      paused = false;
      try {
        step(brain);
        problem_.clear();
      } catch (const std::exception& e) {
        const std::string problem = std::string("demo DJ hiccup: ") + e.what();
        if (problem != problem_) print_line("  " + problem);
        problem_ = problem;
        dj_.stop_.wait_for(pace_);
      }
    }
  }

  // The decks stop and the session ends, as when Serato is closed.
  void finish() {
    const int64_t now = stamp();
    for (auto* deck : {&previous_, &playing_})
      if (*deck) history_->stop((*deck)->row, now);
    previous_.reset();
    playing_.reset();
    if (session_ != 0) history_->end_session(session_, now);
  }

 private:
  struct Loaded {
    int64_t row = 0;
    const Record* record = nullptr;
  };

  // The service's Brain while it serves the demo library.
  std::shared_ptr<Brain> demo_brain() const {
    auto brain = dj_.service_.brain();
    if (!brain || brain->stopped() || brain->db_path() != dj_.db_) return nullptr;
    return brain;
  }

  bool chance(double p) { return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p; }
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  // Waits, and answers whether the DJ was stopped meanwhile.
  bool pause(double seconds) { return dj_.stop_.wait_for(seconds); }

  void step(const std::shared_ptr<Brain>& brain) {
    const double began = monotonic();
    bool suggested = false;
    const Record* next = choose(brain, suggested);
    const std::string deck = std::to_string(deck_);
    if (playing_ && chance(dj_.options_.pull_share)) {
      // Loaded, started, and pulled a moment later: it never counts as played.
      const Record* wrong = own_pick(std::nullopt);
      const int64_t row = load(*wrong, deck);
      const bool stopped = pause(0.1 * pace_);
      history_->stop(row, stamp());
      if (stopped) return;
      print_line("  demo DJ: pulled " + wrong->display + " right after loading it");
      std::lock_guard<std::mutex> lock(dj_.mu_);
      dj_.stats_.pulled.push_back(wrong->asset);
    }
    const bool first = !playing_;
    previous_ = playing_;
    playing_ = Loaded{load(*next, deck), next};
    if (first && !heard(brain, deck, playing_->row, *next)) return;
    // The track before plays on while the new one is mixed in, then its deck stops.
    if (pause(0.25 * pace_)) return;
    if (previous_) history_->stop(previous_->row, stamp());
    previous_.reset();
    {
      std::lock_guard<std::mutex> lock(dj_.mu_);
      dj_.stats_.played.push_back(next->asset);
      if (suggested) dj_.stats_.suggested.push_back(next->asset);
    }
    deck_ = 3 - deck_;
    pause(std::max(0.0, pace_ - (monotonic() - began)));
  }

  // The first track: the service only follows loads that come after it started listening, so
  // the DJ makes sure the load was seen (by the deck it shows up on) and loads it again if not.
  // Answers false when the DJ was stopped meanwhile.
  bool heard(const std::shared_ptr<Brain>& brain, const std::string& deck, int64_t& row,
             const Record& r) {
    const double window = 2 * config::settings().poll_seconds + 1.0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const double until = monotonic() + window;
      while (monotonic() < until) {
        const auto decks = brain->decks();
        const auto it = decks.find(deck);
        if (it != decks.end() && it->second && it->second->serato && it->second->serato->id == row)
          return true;
        if (pause(0.02)) return false;
      }
      history_->stop(row, stamp());
      row = load(r, deck);
    }
    return true;  // carry on: the next track will be followed
  }

  const Record* choose(const std::shared_ptr<Brain>& brain, bool& suggested) {
    suggested = false;
    if (!playing_) return opener();
    const auto offered = suggestions_for_playing(brain);
    std::unordered_set<std::string> offered_ids;
    for (const auto& o : offered)
      if (o.track) offered_ids.insert(o.track->track_id());
    if (chance(dj_.options_.take_share)) {
      // Mostly the top of the list, sometimes further down.
      static constexpr double kRankWeights[] = {0.4, 0.25, 0.15, 0.1, 0.1};
      std::vector<const Record*> picks;
      std::vector<double> weights;
      for (size_t i = 0; i < offered.size() && i < 5; ++i) {
        const auto id = offered[i].track ? offered[i].track->id() : trackmodel::LocalId();
        if (!id.is_int()) continue;
        const auto it = by_asset_.find(id.as_int());
        if (it == by_asset_.end() || tried_.count(records_[it->second].track_id)) continue;
        picks.push_back(&records_[it->second]);
        weights.push_back(kRankWeights[i]);
      }
      if (!picks.empty()) {
        double total = 0;
        for (double w : weights)
          total += w;
        double x = static_cast<double>(rng_() >> 11) * 0x1.0p-53 * total;
        for (size_t i = 0; i < picks.size(); ++i) {
          if (x < weights[i] || i + 1 == picks.size()) {
            suggested = true;
            return picks[i];
          }
          x -= weights[i];
        }
      }
    }
    return own_pick(playing_->record->bpm, offered_ids);
  }

  // The suggestions for the track playing now, once the service has them (it works them out
  // when the track settles); none when they don't come within a third of a track.
  std::vector<engine::Suggestion> suggestions_for_playing(const std::shared_ptr<Brain>& brain) {
    const auto target = brain->resolve(playing_->record->track_id, playing_->record->match_key);
    if (!target) return {};
    const double until = monotonic() + pace_ / 3;
    while (true) {
      if (brain->suggestions_for() == target) {
        auto offered = brain->suggestions();
        if (brain->suggestions_for() == target) return offered;
      }
      if (monotonic() >= until || pause(0.02)) return {};
    }
  }

  // A warm-up track to open with.
  const Record* opener() {
    std::vector<const Record*> warm;
    for (const auto& r : records_)
      if (r.bpm && *r.bpm >= 116 && *r.bpm <= 122 && !tried_.count(r.track_id)) warm.push_back(&r);
    if (warm.empty()) return own_pick(std::nullopt);
    return warm[below(warm.size())];
  }

  // The DJ's own idea: something near the tempo playing now, not played tonight and none of
  // the tracks offered.
  const Record* own_pick(std::optional<double> near,
                         const std::unordered_set<std::string>& offered = {}) {
    std::vector<const Record*> fits;
    std::vector<const Record*> fresh;
    for (const auto& r : records_) {
      if (tried_.count(r.track_id) || offered.count(r.track_id)) continue;
      fresh.push_back(&r);
      if (near && r.bpm && std::fabs(*r.bpm - *near) <= *near * 0.06) fits.push_back(&r);
    }
    if (!fits.empty()) return fits[below(fits.size())];
    if (fresh.empty()) {
      tried_.clear();  // a long night: the whole library has been played
      return &records_[below(records_.size())];
    }
    return fresh[below(fresh.size())];
  }

  int64_t load(const Record& r, const std::string& deck) {
    tried_.insert(r.track_id);
    return history_->load(session_, r.asset, deck, stamp());
  }

  DemoDj& dj_;
  const double pace_;
  SQLite::Database db_;
  std::unique_ptr<demo_library::HistoryWriter> history_;
  std::vector<Record> records_;
  std::unordered_map<int64_t, size_t> by_asset_;
  std::unordered_set<std::string> tried_;  // track ids loaded tonight
  std::mt19937_64 rng_;
  int64_t session_ = 0;
  int deck_ = 1;
  std::optional<Loaded> previous_;
  std::optional<Loaded> playing_;
  std::string problem_;
};

DemoDj::DemoDj(const Service& service, std::filesystem::path db, Options options)
    : service_(service), db_(std::move(db)), options_(options) {}

DemoDj::~DemoDj() {
  stop();
}

void DemoDj::start() {
  std::lock_guard<std::mutex> lock(control_mu_);
  if (thread_.joinable() || stop_.is_set()) return;
  thread_ = std::thread([this] {
    platform::name_this_thread("tulvex-demo-dj");
    run();
  });
}

void DemoDj::stop() {
  std::lock_guard<std::mutex> lock(control_mu_);
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

DemoDj::Stats DemoDj::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

void DemoDj::run() {
  try {
    Set set(*this);
    try {
      set.play();
    } catch (const std::exception& e) {
      print_line(std::string("  demo DJ stopped: ") + e.what());
    }
    set.finish();
  } catch (const std::exception& e) {
    print_line(std::string("  demo DJ couldn't start: ") + e.what());
  }
}

}  // namespace tulvex::demo
