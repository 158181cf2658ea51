// Tulvex with an Engine DJ standalone unit on the network, end to end: the unit in one network
// namespace, `tulvex serve --kind engine` on an empty machine in the other, joined by a veth
// pair as a booth network of link-local addresses. Tulvex hears the unit, copies the library
// of its drive into the unit cache, switches to it, and the track the unit puts on air becomes
// the current track with suggestions and shows on the deck view; a unit that goes silent and
// comes back is connected to again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "service/service_support.h"
#include "support/enginedj_fixture.h"
#include "support/fake_unit.h"
#include "support/netns.h"

using tulvex::testing::eventually;
using tulvex::testing::FakeDrive;
using tulvex::testing::FakeUnit;
using tulvex::testing::get_json;
using tulvex::testing::NetnsPair;
using tulvex::testing::ServiceScratch;
using tulvex::testing::TulvexProcess;
namespace fs = std::filesystem;

namespace {

// A drive's library on a genuine unit schema: 40 tracks around 124 BPM in two keys, and a
// history of an earlier set.
FakeDrive unit_drive(const fs::path& folder) {
  namespace t = tulvex::testing;
  const std::string schema =
      t::read_text(t::testdata_dir() / "engine-schemas/firmware-4.3.4-m.db.sql");
  {
    t::EngineDbFixture m(folder / "m.db", schema);
    for (int i = 1; i <= 40; ++i)
      m.add_track({.artist = "Unit Artist " + std::to_string(i),
                   .title = "Unit Title " + std::to_string(i),
                   .bpm = 122.0 + i % 5,
                   .key = i % 2,
                   .path = "../Music/t" + std::to_string(i) + ".mp3"});
  }
  {
    t::EngineDbFixture h(folder / "hm.db", schema + t::engine_history_tables());
    for (int i = 1; i <= 6; ++i)
      h.add_track({.id = i,
                   .artist = "Unit Artist " + std::to_string(i),
                   .title = "Unit Title " + std::to_string(i)});
    const auto list = h.add_history_list("Europe/Berlin", "");
    for (int i = 1; i <= 6; ++i)
      h.add_play(list, i, 1700000000 + 300.0 * i);
  }
  return FakeDrive{tulvex::testing::read_text(folder / "m.db"),
                   tulvex::testing::read_text(folder / "hm.db")};
}

}  // namespace

TEST(EngineNetwork, AUnitsTrackBecomesCurrentWithSuggestionsFromItsDrive) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why_not();
  ServiceScratch scratch;
  const FakeDrive drive = unit_drive(scratch.dir.path() / "unit-files");

  std::unique_ptr<FakeUnit> unit;
  net.thread_in(net.a(),
                [&] {
                  unit = std::make_unique<FakeUnit>(tulvex::testing::FakeUnitOptions{
                      .address = NetnsPair::kAddressA, .broadcast = NetnsPair::kBroadcast});
                  unit->set_drive("Crate Box (USB 1)", drive);
                })
      .join();
  ASSERT_TRUE(unit);

  const int port = 7791;
  std::unique_ptr<TulvexProcess> serve;
  net.thread_in(net.b(),
                [&] {
                  serve = std::make_unique<TulvexProcess>(
                      std::vector<std::string>{"serve", "--kind", "engine"},
                      std::vector<std::string>{"TULVEX_PORT=" + std::to_string(port),
                                               "HOME=" + scratch.dir.path().string(),
                                               "TULVEX_HOST_URL=", "TULVEX_POLL_SECONDS=0.3"});
                })
      .join();
  ASSERT_TRUE(serve);
  ASSERT_TRUE(serve->read_until("ctrl-c to stop\n\n", 120)) << serve->output();

  // The library is copied and the service switches to it.
  const fs::path copy = scratch.dir.path() / ".tulvex/engine/unit/Crate Box (USB 1)";
  nlohmann::json state;
  bool switched = false;
  net.thread_in(net.b(),
                [&] {
                  switched = eventually(
                      [&] {
                        state = get_json(port, "/api/status");
                        return state.is_object() && state["library_kind"] == "engine" &&
                               state["tracks"] == 40;
                      },
                      120);
                })
      .join();
  ASSERT_TRUE(switched) << state.dump() << "\n" << serve->output();
  EXPECT_EQ(tulvex::testing::read_text(copy / "m.db"), drive.m_db);
  EXPECT_EQ(tulvex::testing::read_text(copy / "hm.db"), drive.hm_db);

  // Deck 1 plays track 9 on air for the settle time.
  unit->set_state(1, "Track/ArtistName", {{"string", "Unit Artist 9"}, {"type", 8}});
  unit->set_state(1, "Track/SongName", {{"string", "Unit Title 9"}, {"type", 8}});
  unit->set_state(1, "Track/SongLoaded", {{"state", true}, {"type", 1}});
  unit->set_state(1, "PlayState", {{"state", true}, {"type", 1}});
  unit->set_state(1, "ExternalMixerVolume", {{"type", 0}, {"value", 1.0}});
  nlohmann::json decks;
  bool current = false;
  net.thread_in(net.b(),
                [&] {
                  current = eventually(
                      [&] {
                        state = get_json(port, "/api/state");
                        decks = get_json(port, "/api/decks");
                        return state.is_object() && state["current"].is_object() &&
                               state["current"]["title"] == "Unit Title 9" &&
                               state["suggestions"].size() == 5;
                      },
                      120);
                })
      .join();
  EXPECT_TRUE(current) << state.dump() << "\n" << serve->output();
  EXPECT_NE(decks.dump().find("Unit Title 9"), std::string::npos) << decks.dump();
  net.thread_in(net.b(), [&] { state = get_json(port, "/api/status"); }).join();
  EXPECT_EQ(state["engine_units"], nlohmann::json::array({"SC6000"})) << state.dump();
  EXPECT_TRUE(unit->heard().count(NetnsPair::kAddressB)) << "the unit heard our announcement";
  for (const char* line :
       {"StageLinQ: found SC6000 (JP11 4.1.0) at 169.254.77.1",
        "StageLinQ: fetched 1 library from SC6000", "engine deck 1: Unit Artist 9 - Unit Title 9"})
    EXPECT_TRUE(serve->read_until(line, 10)) << line << "\n" << serve->output();
  EXPECT_EQ(unit->main_connections(), 1) << "announcements every half second, one connection";

  // The unit goes silent and comes back: connected again after the wait.
  unit->set_silent(true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  unit->set_silent(false);
  EXPECT_TRUE(eventually([&] { return unit->main_connections() >= 2; }, 60)) << serve->output();
  EXPECT_EQ(serve->interrupt_and_wait(), 0) << serve->output();
  // The watcher of the new library attaches to the client again and hears of the same copy:
  // the chain ends there, one switch.
  const std::string& out = serve->output();
  size_t switches = 0;
  for (size_t at = 0; (at = out.find("(from the unit's drives)", at)) != std::string::npos; ++at)
    ++switches;
  EXPECT_EQ(switches, 1u) << out;
}
