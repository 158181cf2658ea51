#include "sources/rekordbox_bridge.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/filetimes.h"
#include "platform/log.h"
#include "platform/numtext.h"
#include "platform/text_path.h"
#include "sources/probe_report.h"

namespace tulvex::sources::rekordbox_bridge {

namespace adapter = rekordbox_adapter;
using platform::print_line;
using platform::with_thousands;
using trackmodel::EngineTrack;
using trackmodel::LibraryTrack;
using trackmodel::LocalId;
using trackmodel::TrackPtr;

namespace {

constexpr const char* kLibraryKind = "rekordbox";

EngineTrack& record_of(const TrackPtr& t) {
  return std::get<EngineTrack>(t->record());
}

// What the database's files look like: each one's stamp (time, size, identity), or absent.
using FilesState = std::array<std::optional<platform::FileStamp>, 3>;

FilesState files_state(const fs::path& db) {
  FilesState out;
  size_t i = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = db;
    p += suffix;
    out[i++] = platform::file_stamp(p);
  }
  return out;
}

bool same_state(const FilesState& a, const FilesState& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (!a[i]) continue;
    const auto& x = *a[i];
    const auto& y = *b[i];
    if (x.mtime_ns != y.mtime_ns || x.size != y.size || x.device != y.device || x.inode != y.inode)
      return false;
  }
  return true;
}

}  // namespace

std::unordered_map<std::string, int64_t> observed_play_counts(
    const std::vector<adapter::HistoryPlay>& plays, const std::unordered_set<std::string>& ids) {
  std::vector<const adapter::HistoryPlay*> order;
  order.reserve(plays.size());
  for (const auto& p : plays)
    order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->created_at < b->created_at; });
  std::vector<const std::string*> played;
  played.reserve(order.size());
  for (const auto* p : order)
    played.push_back(&p->track_id);
  return trackmodel::count_plays(played, ids);
}

RekordboxEngineTrack to_engine_track(const adapter::RekordboxTrack& t) {
  RekordboxEngineTrack out;
  out.id = LocalId(t.id);
  out.artist = t.artist;
  out.title = t.title;
  out.genre = t.genre;
  out.bpm = t.bpm;
  out.camelot = t.camelot_key.value_or("");
  out.duration_s = static_cast<int64_t>(t.duration);
  out.file_path = t.file_path;
  return out;
}

std::shared_ptr<trackmodel::BridgedLibrary> build(bool connected_only,
                                                  const std::optional<fs::path>& db_path_override) {
  if (db_path_override && !adapter::discover_db_path(db_path_override))
    throw NotFoundError("the Rekordbox library file you picked isn't there any more: " +
                        platform::path_text(*db_path_override));
  const std::optional<fs::path> path =
      db_path_override ? db_path_override : adapter::discover_db_path();
  if (!path) throw NotFoundError("no rekordbox library found on this computer");
  return detail::build_retrying(
      *path, [&path] { return adapter::open(path); }, connected_only);
}

namespace detail {

std::shared_ptr<trackmodel::BridgedLibrary> build_from(SQLite::Database& db_ref,
                                                       bool connected_only) {
  SQLite::Database* db = &db_ref;
  std::vector<adapter::RekordboxTrack> local;
  std::vector<adapter::RekordboxTrack> streaming_raw;
  for (auto& t : adapter::iter_tracks(*db, true))
    (t.is_streaming ? streaming_raw : local).push_back(std::move(t));

  auto split = trackmodel::split_by_live_drive(
      std::move(local),
      [](const adapter::RekordboxTrack& t) { return std::optional<std::string>(t.file_path); },
      connected_only);

  std::vector<TrackPtr> tracks;
  tracks.reserve(split.kept.size());
  std::unordered_set<std::string> playable;
  for (const auto& t : split.kept) {
    playable.insert(t.id);
    tracks.push_back(std::make_shared<LibraryTrack>(to_engine_track(t)));
  }
  const auto counts = observed_play_counts(adapter::history_plays(*db), playable);
  std::unordered_map<LocalId, TrackPtr> by_id;
  for (const auto& t : tracks) {
    auto it = counts.find(t->id().str());
    record_of(t).play_count = it == counts.end() ? 0 : it->second;
    by_id.emplace(t->id(), t);
  }

  trackmodel::CrateList all_crates = adapter::iter_crates(*db, playable);
  trackmodel::CrateList trusted = trackmodel::trust_crates(all_crates, by_id, kLibraryKind);

  std::vector<TrackPtr> streaming;
  streaming.reserve(streaming_raw.size());
  for (const auto& t : streaming_raw)
    streaming.push_back(std::make_shared<LibraryTrack>(to_engine_track(t)));

  return std::make_shared<trackmodel::BridgedLibrary>(
      std::move(tracks), std::move(trusted), std::move(all_crates),
      split.unattached + split.missing, std::move(streaming), split.missing);
}

std::shared_ptr<trackmodel::BridgedLibrary> build_retrying(const fs::path& path, const Opener& open,
                                                           bool connected_only) {
  for (int attempt = 0;; ++attempt) {
    const FilesState before = files_state(path);
    try {
      auto db = open();
      return build_from(*db, connected_only);
    } catch (const adapter::InterruptedError& e) {
      if (attempt > 0) throw;
      print_line(std::string("  (rekordbox got in the way of reading its library - reading it "
                             "again: ") +
                 e.what() + ")");
    } catch (const OpenError& e) {
      if (attempt > 0 || same_state(before, files_state(path))) throw;
      print_line(std::string("  (rekordbox changed its library while it was read - reading it "
                             "again: ") +
                 e.what() + ")");
    }
  }
}

}  // namespace detail

int probe(const std::vector<std::string>& words, const std::optional<fs::path>& path) {
  const auto lib = probe_report::build_timed([&] { return build(true, path); });
  if (!lib) return 1;
  probe_report::print_crate_categories(*lib);
  probe_report::print_play_counts(*lib);
  probe_report::print_engine_and_suggestions(lib, words);
  return 0;
}

}  // namespace tulvex::sources::rekordbox_bridge
