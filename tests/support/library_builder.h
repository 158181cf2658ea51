// Small libraries for engine and service tests: tracks written as one line each, crates as
// a name and member ids. Every crate is both in the trusted list and in the list of all
// crates, unless added with `add_untrusted`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trackmodel/bridge_common.h"

namespace tulvex::testing {

struct TrackRow {
  trackmodel::LocalId id;
  std::string artist;
  std::string title;
  std::string genre;
  std::optional<double> bpm;
  std::string key;
  int64_t plays = 0;
  std::optional<double> added_at;
  std::optional<int64_t> duration = 300;
  std::optional<double> bpm_alt;
  bool ambiguous = false;
};

class LibraryBuilder {
 public:
  LibraryBuilder& track(TrackRow row);
  LibraryBuilder& crate(std::string name, std::vector<trackmodel::LocalId> ids,
                        std::string kind = "crate");
  LibraryBuilder& add_untrusted(std::string name, std::vector<trackmodel::LocalId> ids,
                                std::string kind = "crate");
  std::shared_ptr<trackmodel::BridgedLibrary> build() const;

 private:
  std::vector<TrackRow> tracks_;
  trackmodel::CrateList trusted_;
  trackmodel::CrateList all_;
};

}  // namespace tulvex::testing
