/*
 * Checks the process-wide settings and the JSON config file behind them. It covers environment
 * overrides of defaults, whole-file load and save with key-wise update, the pinned machine id,
 * saved library paths, per-kind crate trust, the active plan file and concurrent writers. The
 * Scratch guard points the config and plan paths into a temp folder and restores the earlier
 * settings on destruction, so tests never share files.
 */
#include "service/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <thread>

#include "support/portable.h"
#include "support/temp_dir.h"

using namespace tulvex::service::config;
using tulvex::testing::set_env;
using tulvex::testing::TempDir;

namespace {

// Reads the whole file as raw bytes, so the layout, including newlines and indentation, can be
// matched exactly.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the process-wide settings at a temporary data folder for one test.
struct Scratch {
  TempDir dir;
  // A copy taken before the constructor changes anything; the destructor puts it back.
  Settings saved = settings();
  Scratch() {
    settings().config_path = dir.path() / ".tulvex" / "config.json";
    settings().active_plan_path = dir.path() / ".tulvex" / "active_plan.json";
    // A cleared host id makes machine_id fall back to the config file.
    settings().host_machine_id.clear();
  }
  ~Scratch() { settings() = saved; }
};

}  // namespace

TEST(Settings, EnvironmentOverridesDefaults) {
  const Settings defaults;
  EXPECT_EQ(defaults.port, 7777);
  EXPECT_EQ(defaults.serato_settle_s, 45.0);
  // The default retry schedule has 25 entries.
  EXPECT_EQ(defaults.sync_retry_s.size(), 25u);
  EXPECT_EQ(defaults.device, "computer");

  set_env("TULVEX_PORT", "7788");
  set_env("TULVEX_SERATO_SETTLE_S", "10");
  set_env("TULVEX_POLL_SECONDS", "often");
  set_env("TULVEX_HOST_SECRET", "s3cret");
  ::testing::internal::CaptureStdout();
  const Settings s = Settings::from_environment();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.port, 7788);
  EXPECT_EQ(s.serato_settle_s, 10.0);
  EXPECT_EQ(s.poll_seconds, 2.0);  // not a number: the default stays
  EXPECT_EQ(s.host_secret, "s3cret");
  // Exactly one line is printed, and only for the bad value; the valid overrides print nothing.
  EXPECT_EQ(out, "  (ignoring TULVEX_POLL_SECONDS: not a number)\n");
  // The secret's value must never be echoed.
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  // A port above 65535 falls back to 7777; its warning is captured only to keep it off the
  // console.
  set_env("TULVEX_PORT", "99999");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Settings::from_environment().port, 7777);
  ::testing::internal::GetCapturedStdout();
  // The variables are unset so that they don't leak into later tests in the same process.
  for (const char* v :
       {"TULVEX_PORT", "TULVEX_SERATO_SETTLE_S", "TULVEX_POLL_SECONDS", "TULVEX_HOST_SECRET"})
    set_env(v, std::nullopt);
}

TEST(Config, LoadSaveAndUpdateWhole) {
  Scratch s;
  // Both a missing file and JSON that is not an object load as an empty object.
  EXPECT_EQ(load_config(), nlohmann::json::object());  // no file yet
  std::filesystem::create_directories(settings().config_path.parent_path());
  std::ofstream(settings().config_path) << "[not an object]";
  EXPECT_EQ(load_config(), nlohmann::json::object());

  // Updating one key keeps the others, and each update returns true on success.
  ASSERT_TRUE(update_config("library_kind", "engine"));
  ASSERT_TRUE(update_config("controls", {{"lean", 1}, {"lift", true}}));
  const auto config = load_config();
  EXPECT_EQ(config["library_kind"], "engine");  // the earlier key survives
  EXPECT_EQ(config["controls"]["lean"], 1);
  // The file is written with two-space indentation.
  EXPECT_NE(slurp(settings().config_path).find("\n  \"controls\": {\n    \"lean\": 1"),
            std::string::npos);
  // No config.tmp may remain beside the config after a save.
  EXPECT_FALSE(std::filesystem::exists(settings().config_path.parent_path() / "config.tmp"));

  // A folder where the file should be: the save fails with a line, nothing else changes.
  Scratch bad;
  // A folder at the file's path makes the save fail, and it prints a line with this prefix.
  std::filesystem::create_directories(settings().config_path);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(save_config({{"a", 1}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("  (couldn't save config: ", 0), 0u);
}

TEST(Config, MachineIdIsPinned) {
  Scratch s;
  ::testing::internal::CaptureStdout();
  // The first call makes an id, saves it and prints one line naming it.
  const std::string id = machine_id();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(out, "  pinned this machine's id as '" + id +
                     "' (renaming the computer will no longer change it)\n");
  update_config("machine_id", "old-name");  // as if the computer was renamed since
  EXPECT_EQ(machine_id(), "old-name");
  // An id in the settings takes precedence over the saved one.
  settings().host_machine_id = "from-settings";
  EXPECT_EQ(machine_id(), "from-settings");
}

// A configuration that can't be written: the id is still answered, and the line saying it was
// pinned is not repeated on every status poll.
TEST(Config, AMachineIdThatCannotBeSavedIsNotReportedAsPinned) {
  Scratch s;
  std::ofstream(s.dir.path() / "a-file") << "x";
  // The config's parent is an ordinary file, so no folder can be made and every save fails.
  settings().config_path = s.dir.path() / "a-file" / "config.json";
  ::testing::internal::CaptureStdout();
  const std::string first = machine_id();
  const std::string second = machine_id();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(second, first);
  EXPECT_EQ(out.find("pinned"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("  (couldn't save config: ", 0), 0u) << out;
  // Searching from offset 4 skips the first message, so a second one would mean the second call
  // tried the save again.
  EXPECT_EQ(out.find("couldn't save", 4), std::string::npos) << "tried again: " << out;
  std::string error;
  // The failure reason is returned through the optional error argument.
  EXPECT_FALSE(update_config("library_kind", "serato", &error));
  EXPECT_FALSE(error.empty());
}

TEST(Config, LibraryPathsAndCrateTrust) {
  Scratch s;
  // An empty saved path counts as no path.
  update_config("library_paths", {{"serato", "/music/master.sqlite"}, {"djay", ""}});
  EXPECT_EQ(saved_library_path("serato"), "/music/master.sqlite");
  EXPECT_EQ(saved_library_path("djay"), std::nullopt);
  EXPECT_EQ(saved_library_path("engine"), std::nullopt);

  auto choices = set_crate_choices("serato", {{"Warm Up", true}, {"Dump", false}}, false);
  EXPECT_EQ(choices, (std::map<std::string, bool>{{"Dump", false}, {"Warm Up", true}}));
  // null removes a crate and a non-boolean 1 becomes true; crates not named keep their choices.
  choices = set_crate_choices("serato", {{"Dump", nullptr}, {"Gigs", 1}}, false);
  EXPECT_EQ(choices, (std::map<std::string, bool>{{"Gigs", true}, {"Warm Up", true}}));
  set_crate_choices("engine", {{"Other", false}}, false);
  // With reset true, this kind's earlier choices are dropped before the new ones are added.
  choices = set_crate_choices("serato", {{"New", false}}, true);  // reset drops the rest first
  EXPECT_EQ(choices, (std::map<std::string, bool>{{"New", false}}));
  // Changes to one kind leave the other kinds' choices alone.
  EXPECT_EQ(crate_choices("engine"), (std::map<std::string, bool>{{"Other", false}}));

  auto config = load_config();
  // Entries whose value is not a boolean are skipped when the choices are read back.
  config["crate_trust"]["djay"] = {{"ok", true}, {"text", "yes"}};
  save_config(config);
  EXPECT_EQ(crate_choices("djay"), (std::map<std::string, bool>{{"ok", true}}));
}

TEST(Config, ActivePlan) {
  Scratch s;
  EXPECT_EQ(load_active_plan(), std::nullopt);
  const nlohmann::json plan = {{"id", 4}, {"tracks", nlohmann::json::array({"a", "b"})}};
  ASSERT_TRUE(save_active_plan(plan));
  EXPECT_EQ(load_active_plan(), plan);
  // A plan whose tracks field is not a list loads as nullopt.
  std::ofstream(settings().active_plan_path) << R"({"tracks": "not a list"})";
  EXPECT_EQ(load_active_plan(), std::nullopt);
  // nullopt deletes the file, and deleting a file that is already gone still succeeds.
  ASSERT_TRUE(save_active_plan(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(settings().active_plan_path));
  EXPECT_TRUE(save_active_plan(std::nullopt));  // already gone: fine
}

TEST(Config, WritersOfDifferentKeysKeepEachOthersChanges) {
  Scratch s;
  std::vector<std::thread> writers;
  // Four threads each write their own key ten times, and at the end every key must hold 9, so no
  // writer may lose another's change.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        update_config("k" + std::to_string(t), i);
    });
  for (auto& w : writers)
    w.join();
  const auto config = load_config();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(config["k" + std::to_string(t)], 9);
}
