// An in-memory learning store for engine tests: hands out the models and verdicts it is
// given, records offers and choices, and fails on request.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/suggest.h"

namespace tulvex::testing {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FakeStore : public engine::LearningStore {
 public:
  struct Offer {
    std::optional<trackmodel::LocalId> from;
    std::vector<trackmodel::LocalId> ids;
    std::string source;
    std::optional<trackmodel::LocalId> chosen;
  };

  engine::Risk risk;
  engine::SetCurve curve;
  std::map<std::string, std::string> verdicts;
  bool fail_load = false;
  bool fail_log = false;
  std::vector<Offer> offers;

  // Throws StoreError when fail_load is set; otherwise it returns copies of the risk and curve
  // fields, so a test sets those fields before the engine loads.
  std::pair<engine::Risk, engine::SetCurve> load_models() override {
    if (fail_load) throw StoreError("database is locked");
    return {risk, curve};
  }
  std::map<std::string, std::string> ratings() override { return verdicts; }
  // Records the ids of the offered suggestions in their order, which makes each id's 1-based
  // position its rank. It dereferences each suggestion's track, so every suggestion needs one.
  int64_t log_offer(const std::optional<trackmodel::LocalId>& from,
                    const std::vector<engine::Suggestion>& offered,
                    std::string_view source) override {
    if (fail_log) throw StoreError("disk I/O error");
    Offer o{from, {}, std::string(source), std::nullopt};
    for (const auto& s : offered)
      o.ids.push_back(s.track->id());
    offers.push_back(std::move(o));
    // The returned id is the offer count after the push, so ids start at 1 and match offers[id -
    // 1] in log_choice.
    return static_cast<int64_t>(offers.size());
  }
  void log_choice(int64_t offer_id, const trackmodel::LocalId& chosen) override {
    if (fail_log) throw StoreError("disk I/O error");
    // Through vector::at, an id this store never handed out throws std::out_of_range. A repeated
    // choice overwrites the earlier one.
    offers.at(static_cast<size_t>(offer_id - 1)).chosen = chosen;
  }
};

}  // namespace tulvex::testing
