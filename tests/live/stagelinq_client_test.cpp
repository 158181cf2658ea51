// The StageLinQ client: the deck rules on their own, then the client against a fake unit on
// loopback (its discovery frames sent straight to the client's port, nothing broadcast).
#include "live/stagelinq_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "live/stagelinq_messages.h"
#include "platform/udp.h"
#include "support/enginedj_fixture.h"
#include "support/fake_unit.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

using tulvex::testing::eventually;
using tulvex::testing::free_udp_port;
using namespace tulvex::live::stagelinq;
using nlohmann::json;
using tulvex::testing::FakeDrive;
using tulvex::testing::FakeUnit;
using tulvex::testing::FakeUnitOptions;
using tulvex::testing::TempDir;

namespace {

// A deck playing a titled track at the given volume.
DeckState on_air_deck(double since, bool master = false) {
  DeckState d;
  d.title = "Track";
  d.loaded = d.playing = true;
  d.volume = 1.0;
  d.master = master;
  d.on_air_since = since;
  return d;
}

}  // namespace

// Each row changes one condition from a deck that would otherwise be on air. The first two rows
// pin the volume limit: exactly 0.1 is off air and 0.11 is on, so the comparison is strict.
TEST(StagelinqDecks, OnAirNeedsLoadedPlayingTitledAndVolumeAboveATenth) {
  struct Case {
    double volume;
    bool loaded, playing;
    std::string title;
    bool on_air;
  } cases[] = {
      {0.1, true, true, "T", false},  {0.11, true, true, "T", true}, {1.0, false, true, "T", false},
      {1.0, true, false, "T", false}, {1.0, true, true, "", false},
  };
  for (const auto& c : cases) {
    // A fresh DeckState for each row, so no value carries over from the previous case.
    DeckState d;
    d.volume = c.volume;
    d.loaded = c.loaded;
    d.playing = c.playing;
    d.title = c.title;
    EXPECT_EQ(d.on_air(), c.on_air) << c.volume << " " << c.title;
  }
}

TEST(StagelinqDecks, StateValuesFollowTheirRules) {
  DeckState d;
  // This call passes the whole object as a unit sends it. Its effect on bpm is not checked,
  // because the next call overwrites the tempo with a plain number.
  apply_state(d, "Track/CurrentBPM", json::object({{"type", 0}, {"value", 124.5}}), 0);
  // The state map hands over the member it found; these are the values after that step.
  apply_state(d, "Track/CurrentBPM", 126.0, 0);
  EXPECT_EQ(d.bpm, 126.0);
  // Text that does not parse as a number leaves the tempo at 126.0. A numeric 0, in the next step,
  // clears it instead.
  apply_state(d, "Track/CurrentBPM", "abc", 0);
  EXPECT_EQ(d.bpm, 126.0) << "a value that is no number keeps the tempo";
  apply_state(d, "Track/CurrentBPM", 0, 0);
  EXPECT_EQ(d.bpm, std::nullopt) << "0 clears it";
  // A numeric key is stored as its decimal text, so 7 reads back as "7".
  apply_state(d, "Track/CurrentKey", 7, 0);
  EXPECT_EQ(d.key, "7");
  // A boolean artist yields an empty string, not "false".
  apply_state(d, "Track/ArtistName", false, 0);
  EXPECT_EQ(d.artist, "");
  apply_state(d, "Track/SongName", "Strings of Life", 0);
  EXPECT_EQ(d.title, "Strings of Life");
  // Volume accepts numeric text: "0.5" becomes 0.5.
  apply_state(d, "ExternalMixerVolume", "0.5", 0);
  EXPECT_EQ(d.volume, 0.5);
  // A null volume becomes 0.0, which also puts the deck off air under the 0.1 rule.
  apply_state(d, "ExternalMixerVolume", nullptr, 0);
  EXPECT_EQ(d.volume, 0.0) << "an empty value counts as 0";
  // SongLoaded and PlayState together set loaded and playing; a PlayState of 1 counts as true.
  apply_state(d, "Track/SongLoaded", true, 0);
  apply_state(d, "PlayState", 1, 0);
  EXPECT_TRUE(d.loaded && d.playing);
  // An unknown state name must be accepted without throwing. Nothing is checked after it.
  apply_state(d, "Unknown/State", 1, 0);

  // duration_s is samples divided by rate, rounded to whole seconds: 2.5 s gives 2 and 3.5 s gives
  // 4, so halves go to the even neighbour. Zero samples or a zero rate give no duration rather
  // than 0 or a division by zero.
  struct Length {
    double samples, rate;
    std::optional<int64_t> seconds;
  } lengths[] = {{44100.0 * 300, 44100, 300},
                 {44100.0 * 2.5, 44100, 2},
                 {44100.0 * 3.5, 44100, 4},
                 {0, 44100, std::nullopt},
                 {1000, 0, std::nullopt}};
  for (const auto& l : lengths) {
    DeckState x;
    // The length arrives before the rate, so the duration must be worked out from both when asked,
    // not when either value arrives.
    apply_state(x, "Track/TrackLength", l.samples, 0);
    apply_state(x, "Track/SampleRate", l.rate, 0);
    EXPECT_EQ(x.duration_s(), l.seconds) << l.samples << " / " << l.rate;
  }
}

TEST(StagelinqDecks, TheOnAirClockStartsWithTheTrackAndSettlesForThreeSeconds) {
  // Decks maps a unit-and-deck name such as "SC6000 1" to its state; operator[] creates the entry.
  Decks decks;
  DeckState& d = decks["SC6000 1"];
  // The last argument is the current time in seconds; it becomes on_air_since at the moment the
  // deck turns on air.
  apply_state(d, "Track/SongName", "A", 10);
  apply_state(d, "Track/SongLoaded", true, 10);
  apply_state(d, "Play", true, 10);
  EXPECT_FALSE(d.on_air_since) << "silent at volume 0";
  // At time 100 the volume rises from 0 to 0.8, above 0.1, so the deck turns on air and its clock
  // starts at 100.
  apply_state(d, "ExternalMixerVolume", 0.8, 100);
  EXPECT_EQ(d.on_air_since, 100);
  apply_state(d, "ExternalMixerVolume", 0.9, 101);
  EXPECT_EQ(d.on_air_since, 100) << "a deck that stays on air keeps its clock";
  // The deck must have been on air for three seconds. At 102.9 only 2.9 s have passed since 100;
  // at 103.0 exactly 3 s have, and that is enough, so the wait is inclusive.
  EXPECT_FALSE(choose_now_playing(decks, 102.9));
  EXPECT_TRUE(choose_now_playing(decks, 103.0));
  apply_state(d, "Track/SongName", "A", 104);
  EXPECT_EQ(d.on_air_since, 100) << "the same title again is no new track";
  apply_state(d, "Track/SongName", "B", 104);
  EXPECT_EQ(d.on_air_since, 104) << "a new title restarts the wait";
  // The clock restarted at 104, so 106.9 is again only 2.9 s in and nothing is chosen.
  EXPECT_FALSE(choose_now_playing(decks, 106.9));
  // Volume 0 takes the deck off air and empties its clock.
  apply_state(d, "ExternalMixerVolume", 0.0, 110);
  EXPECT_FALSE(d.on_air_since);
}

// Both decks are on air at time 200. The deck with the later on_air_since wins, unless the other
// is the master and started at most 2 s earlier. For example, 100 against 102 is a tie the master
// wins, while 100 against 103 is not a tie, so the newer deck wins.
TEST(StagelinqDecks, TheMasterWinsATieElseTheNewestDeck) {
  struct Case {
    double since1, since2;
    bool master1, master2;
    std::string picked;
  } cases[] = {
      {100, 101, true, false, "U 1"},   // within 2 s: the master wins
      {100, 101, false, false, "U 2"},  // equal masters: the later one
      {100, 103, true, false, "U 2"},   // 3 s apart: the earlier master is out of the tie
      {100, 102, true, false, "U 1"},   // exactly 2 s apart still ties
  };
  for (const auto& c : cases) {
    // Both decks come from on_air_deck, so only since and master differ between rows.
    Decks decks{{"U 1", on_air_deck(c.since1, c.master1)},
                {"U 2", on_air_deck(c.since2, c.master2)}};
    // Time 200 is long past both three-second waits, so only the tie rule decides.
    const auto pick = choose_now_playing(decks, 200);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, c.picked) << c.since1 << " " << c.since2;
  }
}

// From the rows: spaces at the ends are trimmed, and ':' and '/' become '_'. Empty or blank names
// become "source", and ".." becomes "__". Dots, parentheses and inner spaces stay. Each non-ASCII
// byte becomes '_', so "Ü", two bytes in UTF-8, turns into "__".
TEST(StagelinqCache, DriveNamesBecomeSafeFolderNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Music/Disk:1", "Music_Disk_1"},
      {"  SD (1) ", "SD (1)"},
      {"   ", "source"},
      {"", "source"},
      {"..", "__"},
      {"Usb.1", "Usb.1"},
      {"Ünïcode", "__n__code"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(cache_dir_name(in), out) << in;
}

// The test expects the file to hold only the second write, and no "m.db.part" sibling to remain
// once write_atomic returns.
TEST(StagelinqCache, AtomicWriteReplacesTheFileInOneStep) {
  TempDir dir;
  const auto file = dir.path() / "m.db";
  write_atomic(file, "old");
  write_atomic(file, "new bytes");
  EXPECT_EQ(tulvex::testing::read_text(file), "new bytes");
  EXPECT_FALSE(fs::exists(dir.path() / "m.db.part"));
}

// Expected rule from the rows: a folder goes only if its m.db predates the run start. It must also
// belong to the checking unit and be missing from the kept list, or belong to a unit not seen this
// run, or have no unit.txt at all. Folders of seen units are never touched.
TEST(StagelinqCache, PruningLeavesDrivesOfOtherUnitsInTheBoothAlone) {
  // Unit "aa" checked its drives and found only "Kept"; "bb" is another unit found tonight,
  // "cc" one that has not been seen in this run.
  struct Case {
    const char* folder;
    std::optional<std::string> owner;  // its unit.txt
    bool old;                          // m.db written before this run
    bool kept;
  } cases[] = {
      {"Kept", "aa", true, true},
      {"Pulled Stick", "aa", true, false},
      {"Pulled Tonight", "aa", false, true},
      {"Other Unit", "bb", true, true},
      {"Unit Not Here", "cc", true, false},
      {"Older Version", std::nullopt, true, false},
  };
  TempDir dir;
  const fs::path cache = dir.path() / "cache";
  // The start of this run is taken before the folders are made.
  prune_stale(cache, {}, "aa", {});
  for (const auto& c : cases) {
    // Each case folder gets an m.db, an optional unit.txt naming its owner, and a write time
    // either 24 h before now or 1 h after it.
    fs::create_directories(cache / c.folder);
    std::ofstream(cache / c.folder / "m.db") << "x";
    if (c.owner) std::ofstream(cache / c.folder / UNIT_FILE) << *c.owner;
    // A write time an hour in the future stays newer than the run start, however quickly the test
    // runs.
    fs::last_write_time(cache / c.folder / "m.db",
                        fs::file_time_type::clock::now() +
                            (c.old ? -std::chrono::hours(24) : std::chrono::hours(1)));
  }
  // The kept list names only "Kept"; the units seen this run are "aa" and "bb".
  prune_stale(cache, {cache / "Kept"}, "aa", {"aa", "bb"});
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(cache / c.folder), c.kept) << c.folder;
}

TEST(StagelinqCache, BroadcastAddressesStartWithTheLimitedOneAndHaveNoRepeats) {
  // The limited broadcast address must come first. No loopback address may appear, and each entry
  // must appear exactly once in the whole list.
  const auto a = broadcast_addresses();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front(), "255.255.255.255");
  for (const auto& x : a) {
    EXPECT_FALSE(x.starts_with("127.")) << x;
    EXPECT_EQ(std::count(a.begin(), a.end(), x), 1) << x;
  }
}

namespace {

// A unit on loopback, a client in a test folder, and what the client said.
struct Rig {
  // Members are destroyed in reverse order after the destructor body, so the temporary folder
  // holding the cache outlives both the client and the unit.
  TempDir dir;
  // The client listens for discovery frames on this UDP port; the unit sends its frames straight
  // to it.
  uint16_t port = 0;
  std::unique_ptr<FakeUnit> unit;
  std::shared_ptr<Client> client;
  // What the client said, shared with its callbacks: a unit's thread may still be finishing a
  // line while the rig goes away.
  struct Heard {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::vector<fs::path>> reported;
  };
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();

  explicit Rig(FakeUnitOptions unit_options = {}, Options options = {}) {
    // The port is chosen first because another_unit reads it.
    port = free_udp_port();
    unit = another_unit(unit_options);
    options.discovery_port = port;
    options.announce_to = {"127.0.0.1"};
    // Short delays and check intervals keep each test down to a few seconds.
    options.device_start_delay_s = 0.1;
    options.library_check_s = 0.5;
    options.settle_s = 0.3;
    // The first callback gets the list of drive folders copied in one library check; the second
    // gets each log line.
    client = std::make_shared<Client>(
        dir.path() / "cache",
        [heard = heard](const std::vector<fs::path>& p) {
          std::lock_guard<std::mutex> lock(heard->mu);
          heard->reported.push_back(p);
        },
        [heard = heard](const std::string& line) {
          std::lock_guard<std::mutex> lock(heard->mu);
          heard->lines.push_back(line);
        },
        options);
  }
  // One more unit announcing itself to this rig's client.
  std::unique_ptr<FakeUnit> another_unit(FakeUnitOptions unit_options) const {
    unit_options.address = "127.0.0.1";
    unit_options.broadcast = "127.0.0.1";
    // Aims this unit's discovery frames at the rig's client port.
    unit_options.discovery_port = port;
    unit_options.hear_port = 0;
    return std::make_unique<FakeUnit>(unit_options);
  }
  // The client is stopped and released before the unit is destroyed, so no client thread is still
  // talking to a unit that is going away.
  ~Rig() {
    client->shutdown();
    client.reset();
    unit.reset();
  }
  // Matches a whole log line exactly, not a substring.
  bool said(const std::string& line) {
    std::lock_guard<std::mutex> lock(heard->mu);
    return std::find(heard->lines.begin(), heard->lines.end(), line) != heard->lines.end();
  }
  // Joins every line heard so far, for failure messages.
  std::string log() {
    std::lock_guard<std::mutex> lock(heard->mu);
    std::string out;
    for (const auto& l : heard->lines)
      out += l + "\n";
    return out;
  }
  // Counts how many times the client reported copied drives.
  size_t reports() {
    std::lock_guard<std::mutex> lock(heard->mu);
    return heard->reported.size();
  }
};

std::string engine_db(const fs::path& file, const std::string& title) {
  {
    // The fixture sits in its own block so it is destroyed, and the database file closed, before
    // the file is read back as bytes.
    tulvex::testing::EngineDbFixture db(file, tulvex::testing::small_engine_schema());
    db.add_track({.artist = "Unit Artist", .title = title});
  }
  return tulvex::testing::read_text(file);
}

}  // namespace

TEST(StagelinqClient, FollowsAUnitsDecksAndCopiesItsLibrary) {
  TempDir scratch;
  const std::string m_db = engine_db(scratch.path() / "m.db", "On The Unit");
  // Bigger than one chunk, not a multiple of it.
  const std::string hm_db = std::string(3 * CHUNK + 17, 'h');
  Rig rig;
  // The drive name "Music/Disk:1" becomes the folder "Music_Disk_1" under the cache_dir_name
  // rules.
  rig.unit->set_drive("Music/Disk:1", FakeDrive{m_db, hm_db});

  // Copying runs on the client's own threads, so the test waits for the first report instead of
  // checking at once.
  ASSERT_TRUE(eventually([&] { return rig.reports() == 1; })) << rig.log();
  const fs::path drive = rig.dir.path() / "cache" / "Music_Disk_1";
  EXPECT_EQ(tulvex::testing::read_text(drive / "m.db"), m_db);
  EXPECT_EQ(tulvex::testing::read_text(drive / "hm.db"), hm_db);
  // source.txt keeps the drive's own name, which the folder name no longer shows once ':' and '/'
  // were replaced.
  EXPECT_EQ(tulvex::testing::read_text(drive / "source.txt"), "Music/Disk:1");
  EXPECT_TRUE(rig.said("StageLinQ: found SC6000 (JP11 4.1.0) at 127.0.0.1")) << rig.log();
  EXPECT_TRUE(rig.said("StageLinQ: fetched 1 library from SC6000")) << rig.log();
  {
    std::lock_guard<std::mutex> lock(rig.heard->mu);
    EXPECT_EQ(rig.heard->reported[0], std::vector<fs::path>{drive});
  }
  // connected() lists the names of units currently followed.
  EXPECT_EQ(rig.client->connected(), std::vector<std::string>{"SC6000"});
  EXPECT_TRUE(rig.unit->answered_services_request());

  // Every deck state of decks 1 to 4, in order.
  ASSERT_TRUE(eventually([&] { return rig.unit->subscriptions().size() == 48; }));
  const auto subs = rig.unit->subscriptions();
  EXPECT_EQ(subs.front(), "/Engine/Deck1/Track/ArtistName");
  EXPECT_EQ(subs[12], "/Engine/Deck2/Track/ArtistName");
  EXPECT_EQ(subs.back(), "/Engine/Deck4/ExternalMixerVolume");

  // A track goes on air on deck 2, sent as the unit sends values (objects with a member).
  rig.unit->set_state(2, "Track/ArtistName", {{"string", "Unit Artist"}, {"type", 8}});
  rig.unit->set_state(2, "Track/SongName", {{"string", "On The Unit"}, {"type", 8}});
  rig.unit->set_state(2, "Track/SongLoaded", {{"state", true}, {"type", 1}});
  // 44100 * 301 samples at 44100 Hz is 301 s, the duration checked below.
  rig.unit->set_state(2, "Track/TrackLength", {{"type", 10}, {"value", 44100.0 * 301}});
  rig.unit->set_state(2, "Track/SampleRate", {{"type", 10}, {"value", 44100.0}});
  rig.unit->set_state(2, "Track/CurrentBPM", {{"type", 0}, {"value", 125.0}});
  rig.unit->set_state(2, "PlayState", {{"state", true}, {"type", 1}});
  rig.unit->set_state(2, "ExternalMixerVolume", {{"type", 0}, {"value", 0.8}});
  std::optional<std::pair<std::string, DeckState>> playing;
  // The assignment inside the check keeps the last result for the checks that follow.
  ASSERT_TRUE(eventually([&] { return (playing = rig.client->now_playing()).has_value(); }));
  // A deck's key is the unit name, a space, and the deck number.
  EXPECT_EQ(playing->first, "SC6000 2");
  EXPECT_EQ(playing->second.artist, "Unit Artist");
  EXPECT_EQ(playing->second.duration_s(), 301);
  EXPECT_EQ(playing->second.bpm, 125.0);

  // Re-announcements every half second open no second connection; unchanged files are not
  // copied again.
  const int downloads = rig.unit->file_downloads();
  // Two downloads so far: m.db and hm.db, once each.
  EXPECT_EQ(downloads, 2);
  // Two seconds spans several re-announcements and library checks at half-second intervals.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // Still one main connection: an announcement from a unit already followed opens none.
  EXPECT_EQ(rig.unit->main_connections(), 1);
  EXPECT_EQ(rig.unit->file_downloads(), downloads);
  EXPECT_EQ(rig.reports(), 1u);
}

TEST(StagelinqClient, ThePollerReportsEachTrackOnceAndAgainOnAnotherDeck) {
  // No unit: the shared client is fed by hand, and announces to loopback only.
  Options o;
  // There is no unit here; the free port and loopback-only announcements keep the client from
  // reaching anything outside the test.
  o.discovery_port = free_udp_port();
  o.announce_to = {"127.0.0.1"};
  o.settle_s = 0.3;
  // The client stops itself half a second after its last poller leaves.
  o.idle_shutdown_s = 0.5;
  auto stop = std::make_shared<tulvex::platform::StopEvent>();
  NowPlaying np(stop, std::nullopt, nullptr, nullptr, o);
  // Volume is set last, so the deck turns on air only once it is titled, loaded and playing, and
  // its clock starts there.
  const auto play = [&](const std::string& deck, const std::string& title) {
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, json>>{{"Track/ArtistName", "Artist"},
                                                   {"Track/SongName", title},
                                                   {"Track/SongLoaded", true},
                                                   {"Play", true},
                                                   {"Track/CurrentKey", "8A"},
                                                   {"ExternalMixerVolume", 1.0}})
      np.client()->on_state(deck, name, value);
  };
  const auto stop_deck = [&](const std::string& deck) {
    np.client()->on_state(deck, "ExternalMixerVolume", 0.0);
  };
  play("SC6000 1", "One");
  std::optional<tulvex::trackmodel::NowPlayingEntry> e;
  // After the 0.3 s settle, poll yields an entry. Its display is "Artist - Title", deck is only
  // the number, camelot comes from CurrentKey, and track_id is not empty.
  ASSERT_TRUE(eventually([&] { return (e = np.poll()).has_value(); }));
  EXPECT_EQ(e->display, "Artist - One");
  EXPECT_EQ(e->deck, "1");
  EXPECT_EQ(e->camelot, "8A");
  EXPECT_FALSE(e->track_id.empty());
  // Half a second is longer than the settle time, yet polling again gives nothing for the same
  // deck, artist and title.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(np.poll()) << "the same deck, artist and title answer once";
  // Deck 1 goes off air first, so deck 2 is the only deck on air. The same title is reported again
  // because the deck differs.
  stop_deck("SC6000 1");
  play("SC6000 2", "One");
  ASSERT_TRUE(eventually([&] { return (e = np.poll()).has_value(); }));
  EXPECT_EQ(e->deck, "2");
  // The poller's stop detaches it; the shared client, left without pollers, stops itself.
  stop->set();
  EXPECT_TRUE(eventually([&] { return np.client()->stopped(); }));
}

TEST(StagelinqClient, BrokenUnitsAreLoggedAndReconnectedAfterTheirWait) {
  // Each row makes the fake unit misbehave in one way and names the log line the client is
  // expected to write.
  struct Case {
    std::string what;
    FakeUnitOptions unit;
    std::string line;
  } cases[] = {
      {"unknown id", {.unknown_message = true}, "SC6000: unknown message 7, reconnecting"},
      {"closes mid message", {.close_mid_message = true}, "SC6000: closed by device"},
      {"no services", {.offer_services = false}, "SC6000: no services offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    // Waits of one to one and a half seconds keep the three rounds short.
    o.no_services_s = 1.0;
    o.reconnect_after_s = 1.5;
    Rig rig(c.unit, o);
    EXPECT_TRUE(eventually([&] { return rig.said(c.line); })) << rig.log();
    // A second main connection shows the client came back after its wait.
    EXPECT_TRUE(eventually([&] { return rig.unit->main_connections() >= 2; })) << rig.log();
  }
}

TEST(StagelinqClient, AUnitWithoutFileTransferIsFollowedWithoutItsDrives) {
  // The 40 passed as the check's second argument gives it more time than the other checks take.
  Rig rig({.offer_file_transfer = false});
  EXPECT_TRUE(eventually(
      [&] {
        return rig.said(
            "StageLinQ: SC6000 didn't offer file transfer, so its drives can't be read");
      },
      40))
      << rig.log();
  // Without file transfer the unit is still followed, with all 48 deck states subscribed.
  EXPECT_EQ(rig.client->connected(), std::vector<std::string>{"SC6000"});
  EXPECT_EQ(rig.unit->subscriptions().size(), 48u);
}

TEST(StagelinqClient, AFailedCopyKeepsTheLastGoodFiles) {
  TempDir scratch;
  const std::string first = engine_db(scratch.path() / "a.db", "First");
  // Three chunks of zeros make the new m.db larger than the first and spread it over several
  // chunks, so a transfer can stop part way through.
  const std::string second =
      engine_db(scratch.path() / "b.db", "Second") + std::string(CHUNK * 3, '\0');
  Rig rig;
  rig.unit->set_drive("USB 1", FakeDrive{first, "", 1});
  ASSERT_TRUE(eventually([&] { return rig.reports() == 1; })) << rig.log();
  const fs::path drive = rig.dir.path() / "cache" / "USB 1";
  // An empty hm.db on the unit leaves no file in the cache.
  EXPECT_FALSE(fs::exists(drive / "hm.db")) << "an empty hm.db on the unit is not copied";

  // The drive changes, and the transfer of its new m.db stops half way.
  rig.unit->break_transfers_after(1);
  rig.unit->set_drive("USB 1", FakeDrive{second, "", 2});
  ASSERT_TRUE(eventually([&] {
    return rig.said("StageLinQ: couldn't fetch the library from SC6000: closed by device");
  })) << rig.log();
  // The failed transfer leaves the earlier m.db in place and sends no new report.
  EXPECT_EQ(tulvex::testing::read_text(drive / "m.db"), first);
  EXPECT_EQ(rig.reports(), 1u);

  // Once the unit answers whole again, the next check copies the new file.
  rig.unit->break_transfers_after(-1);
  ASSERT_TRUE(eventually([&] { return rig.reports() == 2; })) << rig.log();
  EXPECT_EQ(tulvex::testing::read_text(drive / "m.db"), second);
}

TEST(StagelinqClient, ShortStatRepliesForceACopyEveryCheck) {
  TempDir scratch;
  // The test expects short stat replies to make the client copy on each check. With checks every
  // 0.5 s, three reports arrive soon.
  Rig rig({.short_stat = true});
  rig.unit->set_drive("SD", FakeDrive{engine_db(scratch.path() / "m.db", "T"), "hm"});
  EXPECT_TRUE(eventually([&] { return rig.reports() >= 3; })) << rig.log();
}

TEST(StagelinqClient, StaleCacheFoldersGoOnlyWhenOlderThanThisRun) {
  TempDir scratch;
  Rig rig;
  const fs::path cache = rig.dir.path() / "cache";
  // Three folders exist before the first check: one with an old m.db, one with an m.db dated an
  // hour ahead, and one with no m.db.
  fs::create_directories(cache / "Old Stick");
  fs::create_directories(cache / "Fresh Stick");
  fs::create_directories(cache / "Not A Library");
  std::ofstream(cache / "Old Stick" / "m.db") << "x";
  std::ofstream(cache / "Fresh Stick" / "m.db") << "x";
  fs::last_write_time(cache / "Old Stick" / "m.db",
                      fs::file_time_type::clock::now() - std::chrono::hours(24));
  fs::last_write_time(cache / "Fresh Stick" / "m.db",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  rig.unit->set_drive("USB", FakeDrive{engine_db(scratch.path() / "m.db", "T"), ""});
  ASSERT_TRUE(eventually([&] { return rig.reports() == 1; })) << rig.log();
  // After the first check, the old folder, which has no unit.txt, is gone. The newer one stays,
  // and the folder without m.db is not treated as a library.
  EXPECT_FALSE(fs::exists(cache / "Old Stick"));
  EXPECT_TRUE(fs::exists(cache / "Fresh Stick"));
  EXPECT_TRUE(fs::exists(cache / "Not A Library"));
  EXPECT_TRUE(fs::exists(cache / "USB" / "m.db"));
}

TEST(StagelinqClient, GarbageAndForeignDatagramsCreateNoDevice) {
  Rig rig({.offer_services = true});
  tulvex::platform::udp::Socket sock;
  // Ours, a leaving unit, lighting software, and bytes that are no frame at all.
  const auto frame = [&](const std::string& software, const std::string& action, bool own) {
    // With own false, the 16 bytes after the 4-byte start are replaced, the same length as a unit
    // token. The frame then no longer carries the client's own identity.
    std::string f = build_discovery(action);
    if (!own) f.replace(4, 16, std::string(16, 'x'));
    // Swap the software name ("tulvex") for the one given.
    const std::string ours = enc_str(CLIENT_NAME);
    // The search starts past the 20-byte header plus one encoded name, so it finds the later
    // occurrence of the client's name and leaves the first alone.
    const auto at = f.find(ours, 20 + ours.size());
    f.replace(at, ours.size(), enc_str(software));
    // The port of a main connection nobody listens on.
    f.replace(f.size() - 2, 2, std::string("\x00\x01", 2));
    return f;
  };
  // The list holds the client's own announcement, a leave notice, a foreign program's
  // announcement, a bare four-byte start, 300 bytes of 0xff, and a header followed by four bytes
  // that form no valid field.
  const std::string junk[] = {frame("JP11", "DISCOVERER_HOWDY_", true),
                              frame("JP11", "DISCOVERER_EXIT_", false),
                              frame("SoundSwitch", "DISCOVERER_HOWDY_", false),
                              "airD",
                              std::string(300, '\xff'),
                              "airD" + std::string(16, 'x') + std::string("\x7f\xff\xff\xff", 4)};
  // Five rounds make sure a single lucky miss can't pass the test.
  for (int round = 0; round < 5; ++round)
    for (const auto& j : junk)
      sock.send_to("127.0.0.1", rig.port, j);
  // Only the real unit connects. Checking again after 500 ms catches any device that would be
  // created late.
  ASSERT_TRUE(eventually([&] { return rig.client->connected().size() == 1; })) << rig.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(rig.client->connected(), std::vector<std::string>{"SC6000"}) << rig.log();
  // The client's own frame must never be logged as a found unit.
  EXPECT_EQ(rig.log().find("found tulvex"), std::string::npos) << rig.log();
}

TEST(StagelinqClient, EveryThreadEndsOnStop) {
  TempDir scratch;
  Rig rig;
  rig.unit->set_drive("USB", FakeDrive{engine_db(scratch.path() / "m.db", "T"), ""});
  ASSERT_TRUE(eventually([&] { return rig.reports() == 1; })) << rig.log();
  // Following one unit with a drive takes more than three threads.
  EXPECT_GT(rig.client->running_threads(), 3);
  rig.client->shutdown();
  // After shutdown every thread ends and no unit remains connected.
  EXPECT_TRUE(eventually([&] { return rig.client->running_threads() == 0; }));
  EXPECT_TRUE(rig.client->connected().empty());
}

TEST(StagelinqClient, TwoUnitsOfOneModelKeepTheirOwnDecksAndDrives) {
  TempDir scratch;
  const std::string first = engine_db(scratch.path() / "a.db", "On The First");
  const std::string second = engine_db(scratch.path() / "b.db", "On The Second");
  Rig rig;
  // A different token makes this a second unit of the same model.
  auto other = rig.another_unit({.token = "the-other-unit!!"});
  rig.unit->set_drive("USB 1", FakeDrive{first, "hm one"});
  other->set_drive("USB 1", FakeDrive{second, "hm two"});
  ASSERT_TRUE(eventually([&] { return rig.client->connected().size() == 2; })) << rig.log();
  auto names = rig.client->connected();
  std::sort(names.begin(), names.end());
  // The second unit of one model is named with " #2".
  EXPECT_EQ(names, (std::vector<std::string>{"SC6000", "SC6000 #2"}));

  // Each unit's drive has a folder of its own, though both drives have one name.
  const fs::path cache = rig.dir.path() / "cache";
  ASSERT_TRUE(eventually([&] {
    // The second unit's drive of the same name gets "USB 1 (2)". Which unit gets which folder is
    // not fixed, so the contents are sorted before they are compared.
    return fs::exists(cache / "USB 1" / "hm.db") && fs::exists(cache / "USB 1 (2)" / "hm.db");
  })) << rig.log();
  std::vector<std::string> copies = {tulvex::testing::read_text(cache / "USB 1" / "m.db"),
                                     tulvex::testing::read_text(cache / "USB 1 (2)" / "m.db")};
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> served = {first, second};
  std::sort(served.begin(), served.end());
  EXPECT_TRUE(copies == served) << "each folder holds one unit's library";

  // Deck 1 of both units: neither overwrites the other.
  ASSERT_TRUE(eventually([&] { return other->subscriptions().size() == 48; }));
  ASSERT_TRUE(eventually([&] { return rig.unit->subscriptions().size() == 48; }));
  // Both units set deck 1, each with a different title.
  rig.unit->set_state(1, "Track/SongName", json{{"string", "Left"}});
  other->set_state(1, "Track/SongName", json{{"string", "Right"}});
  std::map<std::string, std::string> titles;
  ASSERT_TRUE(eventually([&] {
    titles.clear();
    // Deck names are "1" for the first unit and "1 (SC6000 #2)" for the second; both must be
    // present.
    for (const auto& [key, deck] : rig.client->decks())
      titles[deck.name] = deck.title;
    return titles.size() == 2;
  }));
  // This finds out which fake unit got the plain name by checking that "SC6000 1" holds "Left".
  const bool rig_first =
      rig.client->decks().count("SC6000 1") && rig.client->decks().at("SC6000 1").title == "Left";
  EXPECT_EQ(titles["1"], rig_first ? "Left" : "Right");
  EXPECT_EQ(titles["1 (SC6000 #2)"], rig_first ? "Right" : "Left");

  // A later copy from one unit leaves the other's folder in place.
  const size_t seen = rig.reports();
  rig.unit->set_drive("USB 1", FakeDrive{first, "hm one, later"});
  ASSERT_TRUE(eventually([&] { return rig.reports() >= seen + 1; })) << rig.log();
  EXPECT_TRUE(fs::exists(cache / "USB 1" / "m.db"));
  EXPECT_TRUE(fs::exists(cache / "USB 1 (2)" / "m.db"));
}

TEST(StagelinqClient, APlayedTrackCopiesTheHistoryAlone) {
  TempDir scratch;
  const std::string m_db = engine_db(scratch.path() / "m.db", "T");
  Rig rig;
  rig.unit->set_drive("USB", FakeDrive{m_db, "history after one track"});
  ASSERT_TRUE(eventually([&] { return rig.reports() == 1; })) << rig.log();
  // downloads_of counts the transfers of one file name.
  EXPECT_EQ(rig.unit->downloads_of("m.db"), 1);
  EXPECT_EQ(rig.unit->downloads_of("hm.db"), 1);

  // A track played: only hm.db changed.
  rig.unit->set_drive("USB", FakeDrive{m_db, "history after two tracks"});
  ASSERT_TRUE(eventually([&] { return rig.reports() == 2; })) << rig.log();
  EXPECT_EQ(rig.unit->downloads_of("m.db"), 1) << "m.db was not copied again";
  EXPECT_EQ(rig.unit->downloads_of("hm.db"), 2);
  EXPECT_EQ(tulvex::testing::read_text(rig.dir.path() / "cache" / "USB" / "hm.db"),
            "history after two tracks");

  // The collection changed: m.db is copied, the unchanged hm.db is not.
  const std::string bigger = m_db + std::string(CHUNK, '\0');
  rig.unit->set_drive("USB", FakeDrive{bigger, "history after two tracks"});
  ASSERT_TRUE(eventually([&] { return rig.reports() == 3; })) << rig.log();
  EXPECT_EQ(rig.unit->downloads_of("m.db"), 2);
  EXPECT_EQ(rig.unit->downloads_of("hm.db"), 2);
}

TEST(StagelinqClient, ACopyRunsAsLongAsBytesKeepComing) {
  TempDir scratch;
  const std::string first = engine_db(scratch.path() / "a.db", "First");
  // Twelve chunks, a pause before each: the copy takes far longer than the idle limit.
  const std::string slow =
      engine_db(scratch.path() / "b.db", "Second") + std::string(12 * CHUNK - 1, '\0');
  Options o;
  // The one-second limit applies to each silence between chunks, not to the whole copy: twelve
  // gaps of 250 ms take about 3 s, yet none is longer than 1 s.
  o.transfer_idle_s = 1.0;
  Rig rig({}, o);
  rig.unit->set_drive("USB", FakeDrive{first, "", 1});
  ASSERT_TRUE(eventually([&] { return rig.reports() == 1; })) << rig.log();

  rig.unit->set_chunk_gap(std::chrono::milliseconds(250));
  rig.unit->set_drive("USB", FakeDrive{slow, "", 2});
  // The larger limit of 60 allows for the slow copy.
  ASSERT_TRUE(eventually([&] { return rig.reports() == 2; }, 60)) << rig.log();
  const fs::path m_db = rig.dir.path() / "cache" / "USB" / "m.db";
  EXPECT_EQ(tulvex::testing::read_text(m_db), slow);

  // A unit that stops sending half way: the transfer ends, the last good copy stays.
  rig.unit->set_chunk_gap(std::chrono::milliseconds(3000));
  rig.unit->set_drive("USB", FakeDrive{first, "", 3});
  ASSERT_TRUE(eventually(
      [&] { return rig.log().find("couldn't fetch the library from SC6000") != std::string::npos; },
      60))
      << rig.log();
  EXPECT_EQ(tulvex::testing::read_text(m_db), slow);
  // No m.db.part is left behind after the abandoned transfer.
  EXPECT_FALSE(fs::exists(rig.dir.path() / "cache" / "USB" / "m.db.part"));
  // The gap is reset so the rig's teardown is not slowed.
  rig.unit->set_chunk_gap(std::chrono::milliseconds(0));
}

TEST(StagelinqClient, AFileClaimedLargerThanADatabaseCanBeIsRefused) {
  TempDir scratch;
  // 0xF0000000 bytes is 3840 MB (0xF0000000 / 1048576), above the 3072 MB limit. The file is
  // refused before any part of it is written.
  Rig rig({.claimed_size = 0xF0000000});
  rig.unit->set_drive("USB", FakeDrive{engine_db(scratch.path() / "m.db", "T"), ""});
  ASSERT_TRUE(eventually([&] {
    return rig.said(
        "StageLinQ: couldn't fetch the library from SC6000: the unit offers "
        "/USB/Engine Library/Database2/m.db at 3840 MB, more than a library database can be "
        "(3072 MB)");
  })) << rig.log();
  EXPECT_FALSE(fs::exists(rig.dir.path() / "cache" / "USB" / "m.db"));
  EXPECT_FALSE(fs::exists(rig.dir.path() / "cache" / "USB" / "m.db.part"));
}

TEST(StagelinqClient, AUnitThatFallsSilentIsDroppedAndFoundAgain) {
  Options o;
  o.silent_drop_s = 3.0;  // the unit sends a timestamp every second
  o.reconnect_after_s = 0.5;
  Rig rig({}, o);
  ASSERT_TRUE(eventually([&] { return rig.unit->subscriptions().size() == 48; })) << rig.log();
  // Deck 1 goes on air with a title, loaded, playing and at full volume.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, json>>{{"Track/SongName", "Still On Air"},
                                                 {"Track/SongLoaded", true},
                                                 {"PlayState", true},
                                                 {"ExternalMixerVolume", 1.0}})
    rig.unit->set_state(1, name, value);
  ASSERT_TRUE(eventually([&] { return rig.client->now_playing().has_value(); })) << rig.log();

  // Its power cable is pulled: nothing more arrives, nothing is closed.
  rig.unit->set_mute(true);
  ASSERT_TRUE(eventually([&] { return rig.client->connected().empty(); })) << rig.log();
  EXPECT_TRUE(rig.said("SC6000: silent for 3 s, dropped until it announces itself again"))
      << rig.log();
  // Dropping a unit also removes its decks from now_playing.
  EXPECT_FALSE(rig.client->now_playing()) << "a unit that is gone plays nothing";

  // Back on: found again, its deck on air again.
  rig.unit->set_mute(false);
  // A second main connection shows the unit was found again from its announcements.
  EXPECT_TRUE(eventually([&] { return rig.unit->main_connections() == 2; })) << rig.log();
  EXPECT_TRUE(eventually([&] { return rig.client->now_playing().has_value(); })) << rig.log();
  EXPECT_EQ(rig.client->connected(), std::vector<std::string>{"SC6000"});
}

TEST(StagelinqClient, FloodsOfUnitsAndDecksStayBounded) {
  Rig rig;
  ASSERT_TRUE(eventually([&] { return rig.unit->subscriptions().size() == 48; })) << rig.log();

  // A unit that reports decks it does not have: no records for them.
  for (int deck = 5; deck < 1005; ++deck)
    rig.unit->set_state(deck, "Track/SongName", json{{"string", "Ghost"}});
  rig.unit->set_state(1, "Track/SongName", json{{"string", "Real"}});
  ASSERT_TRUE(eventually([&] { return rig.client->decks().count("SC6000 1") == 1; }));
  // Only deck 1 exists after the real state arrives.
  EXPECT_EQ(rig.client->decks().size(), 1u);

  // Thousands of made-up units, each from its own loopback address, all naming a port where
  // nothing listens.
  const uint16_t closed = free_udp_port();  // no service of this test listens there
  const auto forged = [&](int i) {
    // Each forged frame's 16-byte token is a letter chosen by i % 26, with i's high and low bytes
    // placed at positions 5 and 6.
    std::string f = "airD" + std::string(16, static_cast<char>('A' + i % 26));
    f[5] = static_cast<char>(i >> 8);
    f[6] = static_cast<char>(i);
    // The device name carries an escape sequence and a newline, to check what reaches the log.
    f += enc_str("Flood \x1b[31m\n") + enc_str("DISCOVERER_HOWDY_") + enc_str("JP11") +
         enc_str("1.0");
    // The port goes in the last two bytes, high byte first.
    f += std::string{static_cast<char>(closed >> 8), static_cast<char>(closed & 0xFF)};
    return f;
  };
  int most_threads = 0;
  for (int i = 0; i < 10000; ++i) {
    tulvex::platform::udp::Socket sock;
    // Source addresses range over 127.1.x.y, with y from 1 to 254.
    sock.bind("127.1." + std::to_string(i >> 8) + "." + std::to_string(1 + (i & 0xFF) % 254), 0);
    sock.send_to("127.0.0.1", rig.port, forged(i));
    // Thread and unit counts are sampled every 100 frames during the flood.
    if (i % 100 == 0) {
      most_threads = std::max(most_threads, rig.client->running_threads());
      // The number of units followed never exceeds MAX_UNITS.
      EXPECT_LE(rig.client->connected().size(), MAX_UNITS);
    }
  }
  // Sampling continues for two more seconds while connections to the closed port fail.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    most_threads = std::max(most_threads, rig.client->running_threads());
  }
  // Three threads a unit at most, and the client's own.
  EXPECT_LE(most_threads, static_cast<int>(MAX_UNITS) * 3 + 4);
  const std::string log = rig.log();
  size_t lines = 0;
  // Counts newline characters; the whole flood may add at most 20 log lines.
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_LE(lines, 20u) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "names reach the log without control bytes";
  // The real unit is still followed.
  const auto units = rig.client->connected();
  // The real unit is still among those connected after the flood.
  EXPECT_NE(std::find(units.begin(), units.end(), "SC6000"), units.end());
}
