// The djay watcher row on its own: djay's history names tracks by artist and title only, a
// streamed title joins the library when it plays, and a library file that went bad costs the
// lookup, not the watcher.
#include <gtest/gtest.h>

#include <fstream>

#include "service/brain.h"
#include "service/service_support.h"
#include "service/watchers.h"
#include "support/djay_fixture.h"
#include "trackmodel/normalize.h"

using namespace tulvex::service;
using tulvex::testing::djay_uuid;
using tulvex::testing::DjayLibraryFixture;
using tulvex::testing::ServiceScratch;
using tulvex::trackmodel::LocalId;

namespace {

LiveEntryPtr entry_of(const std::string& artist, const std::string& title) {
  tulvex::trackmodel::NowPlayingEntry np;
  np.artist = artist;
  np.title = title;
  np.display = artist + " - " + title;
  np.match_key = tulvex::trackmodel::make_match_key(artist, title);
  return make_live_entry(std::move(np));
}

bool log_has(const Brain& brain, const std::string& text) {
  for (const auto& line : brain.recent_log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(DjayWatch, ResolvesByArtistAndTitleAndAddsStreamedTitles) {
  ServiceScratch scratch;
  const auto db = scratch.dir.path() / "djay" / "MediaLibrary.db";
  DjayLibraryFixture f(db);
  for (int i = 1; i <= 4; ++i)
    f.add_item({.uuid = djay_uuid(i),
                .title = "Title " + std::to_string(i),
                .artist = "Artist " + std::to_string(i),
                .duration = 200.0,
                .bpm = 124.0,
                .key_index = 1});
  auto brain = Brain::create(db, "djay");
  // Streamed after the library was loaded: djay adds the title when the DJ picks it.
  f.add_title(djay_uuid(50), "Streamed", "Cloud", 0.0);
  f.add_title(djay_uuid(51), "Streamed", "Cloud", 250.0);  // a second copy: the first wins
  const WatcherRow row = watchers::djay_row();
  EXPECT_EQ(row.log_format, "  djay: {display}");
  EXPECT_FALSE(row.deck_from_entry);
  EXPECT_FALSE(row.settles);

  // The match key ignores case and the history's own ids.
  EXPECT_EQ(row.resolve(*brain, *entry_of("ARTIST 2", "title 2")), LocalId(djay_uuid(2)));
  EXPECT_EQ(row.resolve(*brain, *entry_of("Cloud", "Streamed")), std::nullopt);

  const auto added = row.live_lookup(*brain, *entry_of("cloud", "STREAMED"));
  ASSERT_EQ(added, LocalId(djay_uuid(50)));
  const auto track = brain->track(*added);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->duration_s(), std::nullopt);  // stored as 0
  EXPECT_EQ(row.resolve(*brain, *entry_of("Cloud", "Streamed")), added);
  EXPECT_EQ(row.live_lookup(*brain, *entry_of("Nobody", "Nothing")), std::nullopt);

  // The file went bad: the lookup says why and gives nothing.
  std::ofstream(db, std::ios::trunc) << std::string(4096, 'x');
  EXPECT_EQ(row.live_lookup(*brain, *entry_of("Other", "Song")), std::nullopt);
  EXPECT_TRUE(log_has(*brain, "live djay lookup failed: "))
      << testing::PrintToString(brain->recent_log());
  brain->stop_event().set();
}
