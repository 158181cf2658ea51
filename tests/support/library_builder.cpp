/*
 * Collects test track rows and crates, then turns them into a BridgedLibrary. crate() puts a crate
 * in both the trusted list and the list of all crates, while add_untrusted() puts it only in the
 * latter.
 */
#include "support/library_builder.h"

namespace tulvex::testing {

using namespace trackmodel;

LibraryBuilder& LibraryBuilder::track(TrackRow row) {
  tracks_.push_back(std::move(row));
  return *this;
}

LibraryBuilder& LibraryBuilder::crate(std::string name, std::vector<LocalId> ids,
                                      std::string kind) {
  auto c = make_crate(std::move(name), std::move(ids), std::move(kind));
  trusted_.push_back(c);
  all_.push_back(c);
  return *this;
}

LibraryBuilder& LibraryBuilder::add_untrusted(std::string name, std::vector<LocalId> ids,
                                              std::string kind) {
  all_.push_back(make_crate(std::move(name), std::move(ids), std::move(kind)));
  return *this;
}

std::shared_ptr<BridgedLibrary> LibraryBuilder::build() const {
  // Each call converts every row afresh, so build() can be called again after more rows are added.
  std::vector<TrackPtr> tracks;
  for (const auto& s : tracks_) {
    // key fills camelot and duration fills duration_s; plays, added_at, bpm_alt and ambiguous are
    // assigned below.
    EngineTrack e{.id = s.id,
                  .artist = s.artist,
                  .title = s.title,
                  .genre = s.genre,
                  .bpm = s.bpm,
                  .camelot = s.key,
                  .duration_s = s.duration};
    e.play_count = s.plays;
    e.added_at = s.added_at;
    e.bpm_alt = s.bpm_alt;
    e.bpm_ambiguous = s.ambiguous;
    tracks.push_back(make_track(std::move(e)));
  }
  return std::make_shared<BridgedLibrary>(tracks, trusted_, all_);
}

}  // namespace tulvex::testing
