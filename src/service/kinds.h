// The library kinds the service knows, in one table: how each kind's library is built, where
// its play history comes from, whether its software is found on this computer, and how its
// watcher follows the decks. Adding a kind means adding its row here and its source.
//
// The table is fixed at start; every function here may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "live/prolink_bridge.h"
#include "service/live_entry.h"
#include "sources/enginedj_bridge.h"
#include "trackmodel/bridge_common.h"

namespace tulvex::service {

namespace fs = std::filesystem;
class Brain;

// A kind whose reader or live source is not part of this build yet.
class NotAvailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A live poller as the watcher sees it. Opening one may throw NotFoundError (the library is
// not where it should be) or anything else. Called only from the watcher's thread.
class Poller {
 public:
  virtual ~Poller() = default;
  // A new entry at most once per change, else null.
  virtual LiveEntryPtr poll() = 0;
  // Pollers of a history (Serato) can re-read an entry and tell when its deck stopped.
  virtual bool reads_history() const { return false; }
  virtual LiveEntryPtr fresh(const LiveEntryPtr& entry) { return entry; }
  virtual bool ended(const LiveEntryPtr&) { return false; }
  // The decks the live source reports (for the deck view), or empty when it reports none.
  virtual std::function<nlohmann::json()> live_decks() { return {}; }
  // The names of the units or players the live source hears on the network, for the status
  // page; empty for the sources that read a library on this computer.
  virtual std::function<std::vector<std::string>()> connected() { return {}; }
};

struct LibraryBuild {
  std::shared_ptr<trackmodel::BridgedLibrary> lib;
  std::optional<sources::enginedj_bridge::Signature> engine_signature;
  std::optional<live::prolink_bridge::Signature> prolink_signature;  // built from the stick cache
};

// How one kind's watcher follows the decks.
struct WatcherRow {
  std::function<std::unique_ptr<Poller>(Brain&)> open;
  std::function<std::optional<trackmodel::LocalId>(Brain&, const LiveEntry&)> resolve;
  // Finds a track that is not in the library and adds it; may be empty.
  std::function<std::optional<trackmodel::LocalId>(Brain&, const LiveEntry&)> live_lookup;
  bool deck_from_entry = false;  // the kind tells decks apart
  std::string log_format;        // with {deck} and {display}
  bool feeds_overlay = false;
  bool settles = false;  // a new entry waits SERATO_SETTLE_S before it counts
};

struct KindSource {
  std::string kind;
  // The first progress line of a build ("loading Serato library ...").
  std::function<std::string(const std::optional<fs::path>& db_path)> loading_line;
  // Builds the library; throws NotFoundError when it is not where it should be.
  std::function<LibraryBuild(const std::optional<fs::path>& db_path)> build;
  // The play history learning reads (may throw).
  std::function<std::vector<trackmodel::HistoryEntry>(const std::optional<fs::path>& db_path)>
      history;
  // Printed when there is no play history; empty prints nothing.
  std::string no_history_line;
  // Whether the kind's software is found here (with the kind's saved path); empty for kinds
  // that come from the network and are always offered.
  std::function<bool(const std::optional<std::string>& saved_path)> detect;
  WatcherRow watcher;
};

// The row of a kind; the Serato row for a kind the table does not know.
const KindSource& kind_source(const std::string& kind);
// The rows in LIBRARY_KINDS order.
const std::vector<KindSource>& kind_sources();

}  // namespace tulvex::service
