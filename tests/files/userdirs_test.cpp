/*
 * Checks which folders user_folder lists for a named user folder: the one under the home variable
 * always comes first, and on Windows only, folders under OneDrive, OneDriveConsumer and
 * OneDriveCommercial follow in that order, each listed once. Every check sets those variables
 * through a ScopedEnv, so the process environment shapes the result.
 */
#include "files/userdirs.h"
#include "support/portable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using tulvex::files::Os;
using tulvex::files::user_folder;

namespace {

using tulvex::testing::ScopedEnv;

// One table row: the three OneDrive variable values, std::nullopt where the variable is left out,
// and the folders expected after the home one.
struct Case {
  const char* what;
  Os os;
  std::optional<std::string> one_drive, consumer, commercial;
  std::vector<fs::path> expected_after_home;
};

}  // namespace

TEST(UserFolder, HomeFolderFirstThenOneDriveFoldersOnWindowsOnly) {
  const Case cases[] = {
      {"windows without OneDrive", Os::kWindows, std::nullopt, std::nullopt, std::nullopt, {}},
      {"windows with OneDrive",
       Os::kWindows,
       "D:\\OneDrive",
       std::nullopt,
       std::nullopt,
       {fs::path("D:\\OneDrive") / "Music"}},
      {"the same folder twice is listed once",
       Os::kWindows,
       "D:\\OneDrive",
       "D:\\OneDrive",
       std::nullopt,
       {fs::path("D:\\OneDrive") / "Music"}},
      {"all three, in variable order",
       Os::kWindows,
       "D:\\A",
       "D:\\B",
       "E:\\Work",
       {fs::path("D:\\A") / "Music", fs::path("D:\\B") / "Music", fs::path("E:\\Work") / "Music"}},
      {"an empty variable names no folder",
       Os::kWindows,
       "",
       std::nullopt,
       "E:\\Work",
       {fs::path("E:\\Work") / "Music"}},
      {"macOS ignores OneDrive", Os::kMac, "D:\\OneDrive", "D:\\X", "D:\\Y", {}},
      {"Linux ignores OneDrive", Os::kLinux, "D:\\OneDrive", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh ScopedEnv per case keeps one case's variables from leaking into the next.
    ScopedEnv env;
    env.set(tulvex::testing::home_variable(), "/home/dj");
    env.set("OneDrive", c.one_drive);
    env.set("OneDriveConsumer", c.consumer);
    env.set("OneDriveCommercial", c.commercial);
    // Every case expects /home/dj/Music first, so a row lists only what follows it.
    std::vector<fs::path> expected{fs::path("/home/dj") / "Music"};
    expected.insert(expected.end(), c.expected_after_home.begin(), c.expected_after_home.end());
    EXPECT_EQ(user_folder("Music", c.os), expected);
  }
}

TEST(UserFolder, OneDriveFolderEqualToTheHomeFolderIsListedOnce) {
  ScopedEnv env;
  env.set(tulvex::testing::home_variable(), "/home/dj");
  // Home and OneDrive name the same folder, so the duplicate check must cover the home entry too.
  env.set("OneDrive", "/home/dj");
  env.set("OneDriveConsumer", std::nullopt);
  env.set("OneDriveCommercial", std::nullopt);
  EXPECT_EQ(user_folder("Documents", Os::kWindows),
            std::vector<fs::path>{fs::path("/home/dj") / "Documents"});
}
