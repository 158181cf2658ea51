#include "service/boot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/text_path.h"
#include "service/config.h"
#include "sources/serato_adapter.h"
#include "support/portable.h"
#include "support/serato_fixture.h"
#include "support/temp_dir.h"

using namespace tulvex::service;
using tulvex::platform::path_text;
using tulvex::sources::serato_adapter::NotFoundError;
using tulvex::testing::native;
using tulvex::testing::ScopedEnv;
using tulvex::testing::TempDir;

namespace {

// An empty home folder and a scratch configuration for one test.
struct Home {
  TempDir dir;
  config::Settings saved = config::settings();
  ScopedEnv env;
  Home() {
    env.set(tulvex::testing::home_variable(), native(dir.path()));
#if defined(_WIN32)
    // Where Windows programs keep their libraries: the application data folders, under the home.
    env.set("APPDATA", native(dir.path() / "AppData" / "Roaming"));
    env.set("LOCALAPPDATA", native(dir.path() / "AppData" / "Local"));
#endif
    config::settings().config_path = dir.path() / ".tulvex" / "config.json";
    config::settings().library_kind.clear();
  }
  ~Home() {
    config::settings() = saved;
  }
};

// Where Serato keeps its library for this home folder (the first place looked at).
std::filesystem::path serato_db(const std::filesystem::path& home) {
#if defined(_WIN32)
  return home / "AppData" / "Local" / "Serato" / "Library" / "master.sqlite";
#else
  return home / ".serato" / "Library" / "master.sqlite";
#endif
}

// Mixxx's settings folder for this home folder, relative to it.
std::string mixxx_dir() {
#if defined(_WIN32)
  return "AppData/Local/Mixxx";
#else
  return ".mixxx";
#endif
}

}  // namespace

TEST(Boot, ResolvesTheSeratoDatabase) {
  Home h;
  try {
    boot::resolve_db_path(std::string("/no/such/master.sqlite"));
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "No such file: /no/such/master.sqlite");
  }
  EXPECT_THROW(boot::resolve_db_path(std::nullopt), NotFoundError);
  const auto db = serato_db(h.dir.path());
  { tulvex::testing::SeratoFixture f(db); }
  EXPECT_EQ(boot::resolve_db_path(std::nullopt), db);
}

TEST(Boot, ChoosesTheKindToLoad) {
  Home h;
  // Nothing installed: the network kinds only, and the boot kind is "engine".
  EXPECT_EQ(boot::detect_available_kinds(std::nullopt),
            (std::vector<std::string>{"engine", "prolink"}));
  EXPECT_EQ(boot::detect_library_kind(std::nullopt), "engine");
  // A path on the command line means Serato.
  EXPECT_EQ(boot::detect_available_kinds(std::string("/x/master.sqlite")),
            (std::vector<std::string>{"serato"}));
  EXPECT_EQ(boot::detect_library_kind(std::string("/x/master.sqlite")), "serato");
  // Serato found through its saved path.
  const auto db = h.dir.path() / "elsewhere" / "master.sqlite";
  { tulvex::testing::SeratoFixture f(db); }
  config::update_config("library_paths", {{"serato", path_text(db)}});
  EXPECT_EQ(boot::detect_available_kinds(std::nullopt),
            (std::vector<std::string>{"serato", "engine", "prolink"}));
  // A saved choice wins over detection, unless it is not a kind; the setting wins over both.
  config::update_config("library_kind", "djay");
  EXPECT_EQ(boot::detect_library_kind(std::nullopt), "djay");
  config::update_config("library_kind", "winamp");
  EXPECT_EQ(boot::detect_library_kind(std::nullopt), "serato");
  config::settings().library_kind = "rekordbox";
  EXPECT_EQ(boot::detect_library_kind(std::nullopt), "rekordbox");
}

TEST(Boot, FindsADjayLibraryInTheMusicFolderOrAtItsSavedPath) {
  Home h;
  TempDir files;
  const auto found = h.dir.path() / "Music" / "djay" / "djay Media Library" / "MediaLibrary.db";
  const auto picked = files.write("copy/MediaLibrary.db", "x");
  const struct {
    const char* name;
    std::optional<std::string> saved;
    bool in_music;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", std::nullopt, false, {"engine", "prolink"}},
      {"music folder", std::nullopt, true, {"djay", "engine", "prolink"}},
      {"saved path", path_text(picked), false, {"djay", "engine", "prolink"}},
      // A saved path that is gone hides the library in the music folder.
      {"saved path gone", path_text(files.path() / "gone.db"), true, {"engine", "prolink"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(h.dir.path() / "Music");
    if (c.in_music) {
      std::filesystem::create_directories(found.parent_path());
      std::ofstream(found) << "x";
    }
    config::update_config("library_paths",
                          c.saved ? nlohmann::json{{"djay", *c.saved}} : nlohmann::json::object());
    EXPECT_EQ(boot::detect_available_kinds(std::nullopt), c.want) << c.name;
    EXPECT_EQ(boot::detect_library_kind(std::nullopt), c.want.front()) << c.name;
  }
}

TEST(Boot, FindsMixxxInItsSettingsFolderOrAtItsSavedPath) {
  Home h;
  TempDir files;
  h.dir.write(mixxx_dir() + "/mixxxdb.sqlite", "x");
  EXPECT_EQ(boot::detect_available_kinds(std::nullopt),
            (std::vector<std::string>{"mixxx", "engine", "prolink"}));
  EXPECT_EQ(boot::detect_library_kind(std::nullopt), "mixxx");
  // A saved path that is gone hides the settings folder's library.
  config::update_config("library_paths", {{"mixxx", path_text(files.path() / "gone.sqlite")}});
  EXPECT_EQ(boot::detect_available_kinds(std::nullopt),
            (std::vector<std::string>{"engine", "prolink"}));
  config::update_config("library_paths", {{"mixxx", path_text(files.path())}});
  EXPECT_EQ(boot::detect_available_kinds(std::nullopt),
            (std::vector<std::string>{"engine", "prolink"}));
  files.write("mixxxdb.sqlite", "x");
  EXPECT_EQ(boot::detect_available_kinds(std::nullopt),
            (std::vector<std::string>{"mixxx", "engine", "prolink"}));
}
