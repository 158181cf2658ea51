// The platform's file times on this system (Linux: statx), as the file added dates use them.
#include "platform/filetimes.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/text_path.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tulvex::platform::file_times;
using tulvex::testing::TempDir;
namespace platform = tulvex::platform;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(FileTimes, WhatCannotBeExaminedHasNoTimesAndOnlyRegularFilesAreRegular) {
  TempDir tmp;
  const fs::path file = tmp.write("a.mp3", "x");
  const fs::path named = tmp.write("Música ♫.mp3", "x");

  struct Case {
    std::string path;
    bool exists;
    bool regular;
  };
  std::vector<Case> cases = {
      {file.string(), true, true},
      {platform::path_text(named), true, true},
      {tmp.path().string(), true, false},
      {(tmp.path() / "missing.mp3").string(), false, false},
      {(tmp.path() / "a.mp3/inside").string(), false, false},
      {"", false, false},
      {file.string() + std::string("\0x", 2), false, false},
      {std::string(5000, 'a'), false, false},  // longer than any path the system takes
  };
#if !defined(_WIN32)
  // Links and pipes: made freely on Linux, not without privileges on Windows.
  fs::create_symlink(file, tmp.path() / "file-link");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "folder-link");
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  cases.push_back({(tmp.path() / "file-link").string(), true, true});  // links are followed
  cases.push_back({(tmp.path() / "folder-link").string(), true, false});
  cases.push_back({(tmp.path() / "pipe").string(), true, false});
#endif
  for (const auto& c : cases) {
    const auto times = file_times(c.path);
    ASSERT_EQ(times.has_value(), c.exists) << c.path.substr(0, 80);
    if (times) {
      EXPECT_EQ(times->regular, c.regular) << c.path;
    }
  }
}

TEST(FileTimes, BirthTimeStaysWhileTheFileChanges) {
  TempDir tmp;
  const double before = now_seconds();
  const fs::path file = tmp.write("a.mp3", "x");
  const double after = now_seconds();
  const auto first = file_times(file.string());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->change);
  EXPECT_GE(*first->change, before - 1);
  EXPECT_LE(*first->change, after + 1);
  if (!first->birth) GTEST_SKIP() << "this file system records no birth times";
  EXPECT_GE(*first->birth, before - 1);
  EXPECT_LE(*first->birth, after + 1);

#if defined(_WIN32)
  GTEST_SKIP() << "Windows keeps no status-change time apart from the creation time";
#endif
  // An old modification time and a later status change leave the birth time as it was. The
  // file system's clock ticks coarsely, so change the file until its change time moves on.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<tulvex::platform::FileTimes> later;
  do {
    fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
    fs::permissions(file, fs::perms::owner_exec, fs::perm_options::remove);
    later = file_times(file.string());
    ASSERT_TRUE(later && later->change);
    if (*later->change > *first->birth) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_GT(*later->change, *first->birth);
  EXPECT_EQ(later->birth, first->birth);
}

TEST(FileStamp, TellsFilesApartAndSeesThemChange) {
  TempDir tmp;
  const fs::path a = tmp.write("a.xml", "one");
  const fs::path b = tmp.write("Música ♫/b.xml", "other");
  const auto first = platform::file_stamp(a);
  const auto other = platform::file_stamp(b);
  ASSERT_TRUE(first);
  ASSERT_TRUE(other);
  EXPECT_EQ(first->size, 3u);
  EXPECT_FALSE(first->device == other->device && first->inode == other->inode);
  EXPECT_NEAR(static_cast<double>(first->mtime_ns) / 1e9, now_seconds(), 60);

  // The same file by a second name is the same file.
  fs::create_hard_link(a, tmp.path() / "again.xml");
  const auto again = platform::file_stamp(tmp.path() / "again.xml");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device, first->device);
  EXPECT_EQ(again->inode, first->inode);

  // Written again with a time set apart: the stamp differs.
  tmp.write("a.xml", "longer");
  fs::last_write_time(a, fs::last_write_time(a) - std::chrono::hours(1));
  const auto changed = platform::file_stamp(a);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size, 6u);
  EXPECT_NE(changed->mtime_ns, first->mtime_ns);
  EXPECT_FALSE(platform::file_stamp(tmp.path() / "missing.xml"));
}
