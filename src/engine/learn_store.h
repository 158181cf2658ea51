// The learning store: Tulvex's own SQLite database ("tulvex.db" in the data folder) with
// every offer and which suggestion the DJ took, the DJ's verdicts on tracks, and named JSON
// values (the learned models) kept per library kind. Offers and verdicts are shared by all
// library kinds.
//
// One connection per store. Any thread may call any method: calls are serialised by the
// store's own lock, and every statement commits at once. Errors are thrown as StoreError.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/suggest.h"

namespace SQLite {
class Database;
}

namespace tulvex::engine {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Take-rate statistics of the offers.
struct PickStats {
  int64_t offers = 0;
  int64_t taken = 0;
  std::map<int64_t, int64_t> by_rank;  // 1-based rank -> taken offers
  int64_t wildcards_taken = 0;
  int64_t gotos_taken = 0;
  double take_rate = 0.0;
};
nlohmann::ordered_json to_json(const PickStats& stats);

// The default store file: the one set with set_default_store_path, else "tulvex.db" in the
// data folder. Safe from any thread.
std::filesystem::path default_store_path();
// Makes `path` the default store file for the rest of the process (demo mode keeps what the
// demo learns apart from the DJ's own); absent goes back to the data folder's. Call it before
// the service starts.
void set_default_store_path(std::optional<std::filesystem::path> path);

class Store : public LearningStore {
 public:
  // Opens or creates the database (and its folder) and brings its schema up to date.
  explicit Store(std::optional<std::filesystem::path> path = std::nullopt,
                 std::string library_kind = "serato");
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& library_kind() const { return kind_; }

  int64_t log_offer(const std::optional<LocalId>& from_id, const std::vector<Suggestion>& offered,
                    std::string_view source = {}) override;
  void log_choice(int64_t offer_id, const LocalId& chosen_id) override;
  PickStats pick_stats(std::optional<double> since = std::nullopt);

  void rate(const LocalId& track_id, const std::string& verdict, const std::string& note = {});
  void unrate(const LocalId& track_id);
  std::map<std::string, std::string> ratings() override;
  std::map<std::string, int64_t> rating_counts();

  // Named JSON values under "<library kind>:<name>".
  void put(std::string_view name, const nlohmann::ordered_json& value);
  // The stored value, or `fallback` when there is none; throws when the stored text does
  // not parse.
  nlohmann::json get(std::string_view name);
  nlohmann::json get(std::string_view name, const nlohmann::json& fallback);

  std::pair<Risk, SetCurve> load_models() override;

  // Closes the connection; later calls fail with StoreError.
  void close();

 private:
  SQLite::Database& db();  // requires mu_
  void migrate_ratings();
  std::string key_of(std::string_view name) const { return kind_ + ":" + std::string(name); }

  std::filesystem::path path_;
  std::string kind_;
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;  // guarded by mu_
};

}  // namespace tulvex::engine
