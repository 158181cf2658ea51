/*
 * Builds the fixed table of library kinds, one KindSource per DJ application. Each row pairs
 * lambdas that print the first progress line, build the library, read its play history and detect
 * the software, together with the kind's watcher row. The table is built once, on the first call
 * of kind_sources, as a function-local static, so every later caller shares the same rows.
 * kind_source searches the table by kind name and falls back to the first row.
 */
#include "service/kinds.h"

#include <SQLiteCpp/Database.h>

#include "platform/text_path.h"
#include "service/boot.h"
#include "service/watchers.h"
#include "sources/djay_adapter.h"
#include "sources/djay_engine_bridge.h"
#include "sources/engine_bridge.h"
#include "sources/enginedj_bridge.h"
#include "sources/history_bridge.h"
#include "sources/mixxx_adapter.h"
#include "sources/mixxx_bridge.h"
#include "sources/rekordbox_adapter.h"
#include "sources/rekordbox_bridge.h"
#include "sources/serato_adapter.h"
#include "sources/virtualdj_adapter.h"
#include "sources/virtualdj_bridge.h"

namespace tulvex::service {
namespace {

namespace history_bridge = sources::history_bridge;
namespace enginedj_bridge = sources::enginedj_bridge;

// Turns saved path text into a path for the adapters; no saved text stays no path.
std::optional<fs::path> optional_path(const std::optional<std::string>& saved) {
  return saved ? std::optional<fs::path>(*saved) : std::nullopt;
}

KindSource serato() {
  KindSource s;
  s.kind = "serato";
  s.loading_line = [](const std::optional<fs::path>&) {
    return std::string("loading Serato library ...");
  };
  // Both signatures stay empty here: only the Engine DJ and Pioneer builds set one, and only when
  // they read a cache.
  s.build = [](const std::optional<fs::path>& db_path) {
    return LibraryBuild{sources::engine_bridge::build(db_path), std::nullopt};
  };
  // Serato keeps the DJ's history in its own database, whichever library file was loaded.
  s.history = [](const std::optional<fs::path>&) {
    std::vector<trackmodel::HistoryEntry> out;
    for (const auto& e : history_bridge::all_entries())
      out.push_back(history_bridge::to_history_entry(e));
    return out;
  };
  s.no_history_line = "no Serato play history found - nothing to learn from yet";
  // The software counts as found when the adapter reports a master database path for the saved
  // path, or for none when nothing was saved.
  s.detect = [](const std::optional<std::string>& saved) {
    return sources::serato_adapter::master_db_path(optional_path(saved)).has_value();
  };
  s.watcher = watchers::serato_row();
  return s;
}

KindSource engine_dj() {
  KindSource s;
  s.kind = "engine";
  // The suffix about the unit's drives appears only when the given path is a unit cache.
  s.loading_line = [](const std::optional<fs::path>& db_path) {
    return std::string("loading Engine DJ library") +
           (db_path && enginedj_bridge::is_unit_cache(*db_path) ? " (from the unit's drives)"
                                                                : "") +
           " ...";
  };
  s.build = [](const std::optional<fs::path>& db_path) {
    // The signature is taken only when the build read a unit cache; other Engine DJ builds carry
    // none.
    LibraryBuild b{enginedj_bridge::build(true, db_path), std::nullopt};
    if (db_path && enginedj_bridge::is_unit_cache(*db_path))
      b.engine_signature = enginedj_bridge::signature();
    return b;
  };
  s.history = [](const std::optional<fs::path>& db_path) {
    std::vector<trackmodel::HistoryEntry> out;
    for (const auto& e : enginedj_bridge::history_for(db_path))
      out.push_back(e.to_history_entry());
    return out;
  };
  // No detect is set: Engine DJ comes from the network and is always offered.
  s.no_history_line = "no Engine DJ play history found - nothing to learn from yet";
  s.watcher = watchers::engine_row();
  return s;
}

// Pioneer players' media: the stick cache the network player fills, or one export.pdb the DJ
// chose. The players' own network is always offered, like Engine DJ units.
KindSource prolink() {
  namespace bridge = live::prolink_bridge;
  KindSource s;
  s.kind = "prolink";
  s.loading_line = [](const std::optional<fs::path>& db_path) {
    return std::string("loading Pioneer CDJ/XDJ library") +
           (db_path && bridge::is_cache(*db_path) ? " (from the players' sticks)" : "") + " ...";
  };
  // The sticks are chosen from the path through sticks_for; a build from the stick cache also
  // records the signature.
  s.build = [](const std::optional<fs::path>& db_path) {
    LibraryBuild b{bridge::build(bridge::sticks_for(db_path)), std::nullopt, std::nullopt};
    if (db_path && bridge::is_cache(*db_path)) b.prolink_signature = bridge::signature();
    return b;
  };
  // Pioneer media gives learning an empty history, and no no_history_line is set, so nothing is
  // printed for it.
  s.history = [](const std::optional<fs::path>&) {
    return std::vector<trackmodel::HistoryEntry>{};
  };
  s.watcher = watchers::prolink_row();
  return s;
}

KindSource djay() {
  namespace adapter = sources::djay_adapter;
  KindSource s;
  s.kind = "djay";
  s.loading_line = [](const std::optional<fs::path>&) {
    return std::string("loading djay Pro library ...");
  };
  s.build = [](const std::optional<fs::path>& db_path) {
    return LibraryBuild{sources::djay_engine_bridge::build(true, db_path), std::nullopt,
                        std::nullopt};
  };
  // The database path is discovered first; without one, NotFoundError is thrown with the adapter's
  // no-library message before any database is opened.
  s.history = [](const std::optional<fs::path>& db_path) {
    const auto path = adapter::discover_db_path(db_path);
    if (!path) throw adapter::NotFoundError(std::string(adapter::kNoLibraryMessage));
    std::vector<trackmodel::HistoryEntry> out;
    auto db = adapter::open_db(*path);
    for (const auto& e : adapter::history_entries(*db))
      out.push_back(e.to_history_entry());
    return out;
  };
  s.no_history_line = "no djay play history found - nothing to learn from yet";
  s.detect = [](const std::optional<std::string>& saved) {
    return adapter::discover_db_path(optional_path(saved)).has_value();
  };
  s.watcher = watchers::djay_row();
  return s;
}

KindSource rekordbox() {
  KindSource s;
  s.kind = "rekordbox";
  s.loading_line = [](const std::optional<fs::path>&) {
    return std::string("loading Rekordbox library ...");
  };
  s.build = [](const std::optional<fs::path>& db_path) {
    return LibraryBuild{sources::rekordbox_bridge::build(true, db_path), std::nullopt,
                        std::nullopt};
  };
  s.history = [](const std::optional<fs::path>& db_path) {
    std::vector<trackmodel::HistoryEntry> out;
    // The adapter opens the database itself from the optional path.
    auto db = sources::rekordbox_adapter::open(db_path);
    for (const auto& e : sources::rekordbox_adapter::history_entries(*db))
      out.push_back(e.to_history_entry());
    return out;
  };
  s.no_history_line = "no rekordbox play history found - nothing to learn from yet";
  s.detect = [](const std::optional<std::string>& saved) {
    return sources::rekordbox_adapter::discover_db_path(optional_path(saved)).has_value();
  };
  s.watcher = watchers::rekordbox_row();
  return s;
}

// VirtualDJ's home folder (or one database.xml) with the databases on the drives.
KindSource virtualdj() {
  namespace bridge = sources::virtualdj_bridge;
  // The VirtualDJ bridge takes path text rather than a path, so this helper converts it for both
  // build and history; no path stays none.
  auto text = [](const std::optional<fs::path>& p) {
    return p ? std::optional<std::string>(platform::path_text(*p)) : std::nullopt;
  };
  KindSource s;
  s.kind = "virtualdj";
  s.loading_line = [](const std::optional<fs::path>&) {
    return std::string("loading VirtualDJ library ...");
  };
  s.build = [text](const std::optional<fs::path>& db_path) {
    return LibraryBuild{bridge::build(true, text(db_path)), std::nullopt, std::nullopt};
  };
  s.history = [text](const std::optional<fs::path>& db_path) {
    std::vector<trackmodel::HistoryEntry> out;
    for (const auto& e : bridge::history_for(text(db_path)))
      out.push_back(e.to_history_entry());
    return out;
  };
  s.no_history_line = "no VirtualDJ play history found - nothing to learn from yet";
  s.detect = [](const std::optional<std::string>& saved) {
    // The software counts as found only when discovery turns up at least one database; the saved
    // text goes to discovery unchanged.
    return !sources::virtualdj_adapter::discover(saved).databases.empty();
  };
  s.watcher = watchers::virtualdj_row();
  return s;
}

// Mixxx's one database: its tracks, crates and playlists, and a set log per launch.
KindSource mixxx() {
  namespace bridge = sources::mixxx_bridge;
  KindSource s;
  s.kind = "mixxx";
  s.loading_line = [](const std::optional<fs::path>&) {
    return std::string("loading Mixxx library ...");
  };
  s.build = [](const std::optional<fs::path>& db_path) {
    return LibraryBuild{bridge::build(true, db_path), std::nullopt, std::nullopt};
  };
  // The Mixxx bridge already returns history entries, so no conversion loop is needed.
  s.history = [](const std::optional<fs::path>& db_path) { return bridge::history_for(db_path); };
  s.no_history_line = "no Mixxx play history found - nothing to learn from yet";
  s.detect = [](const std::optional<std::string>& saved) {
    return sources::mixxx_adapter::discover_db_path(optional_path(saved)).has_value();
  };
  s.watcher = watchers::mixxx_row();
  return s;
}

}  // namespace

// The push order is the LIBRARY_KINDS order. Serato must stay first, because kind_source falls
// back to front().
const std::vector<KindSource>& kind_sources() {
  static const std::vector<KindSource> table = [] {
    std::vector<KindSource> t;
    t.push_back(serato());
    t.push_back(djay());
    t.push_back(rekordbox());
    t.push_back(virtualdj());
    t.push_back(mixxx());
    t.push_back(engine_dj());
    t.push_back(prolink());
    return t;
  }();
  return table;
}

// A linear search over the rows; an unknown or empty kind gets the first (Serato) row rather than
// an error.
const KindSource& kind_source(const std::string& kind) {
  for (const KindSource& s : kind_sources())
    if (s.kind == kind) return s;
  return kind_sources().front();
}

}  // namespace tulvex::service
