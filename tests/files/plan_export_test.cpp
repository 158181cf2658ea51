/*
 * Checks how a track's file is found on disk. serato_roots turns each location's database path
 * into root folders, uri_path turns file URLs into paths, and scan_volumes lists mounted volumes
 * and drives. roots_for and track_candidates put the roots of the track's locations before the
 * volumes to form candidate paths. track_file returns the first candidate that is an existing
 * regular file, normalised, and serato_spot returns the root and portable path that matched.
 */
#include "files/plan_export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text_path.h"
#include "support/portable.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tulvex::files;
using tulvex::testing::native;
using tulvex::testing::TempDir;
using tulvex::trackmodel::EngineTrack;
using tulvex::trackmodel::LibraryTrack;
using tulvex::trackmodel::Track;

namespace {

// A track found through its portable path: location_id is its own location, and locations lists
// further location ids whose roots are tried after it.
LibraryTrack serato_track(std::string portable_id, std::optional<int64_t> location_id,
                          std::vector<int64_t> locations = {}) {
  Track t;
  t.portable_id = std::move(portable_id);
  t.location_id = location_id;
  t.locations = std::move(locations);
  return LibraryTrack(std::move(t));
}

// A track found only through its own file path or file URL.
LibraryTrack engine_track(std::optional<std::string> file_path) {
  return LibraryTrack(EngineTrack{.id = 1, .artist = "A", .title = "T", .file_path = file_path});
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(SeratoRoots, RootOfTheSeratoFolderThenTheDriveTop) {
  // The folder holding the first "_Serato_" component is tried first, then the drive's top.
  // Backslashes become "/", and a drive letter's top is "X:/". Where both are the same, as for
  // C:\_Serato_\..., only one root is listed. The component must match whole, so _Serato_Backup
  // gives only "/".
  const struct {
    const char* uri;
    Strings expected;
  } cases[] = {
      {"/Volumes/USB/_Serato_/Library/location.sqlite", {"/Volumes/USB", "/"}},
      {"/media/dj/STICK/_Serato_/Library/location.sqlite", {"/media/dj/STICK", "/"}},
      {"C:\\_Serato_\\Library\\location.sqlite", {"C:/"}},
      {"d:/_Serato_/Library/location.sqlite", {"d:/"}},
      {"E:\\DJ Music\\_Serato_\\Library\\location.sqlite", {"E:/DJ Music", "E:/"}},
      {"/_Serato_/Library/location.sqlite", {"/"}},
      // Only the first "_Serato_" counts.
      {"/Volumes/A/_Serato_/x/_Serato_/y", {"/Volumes/A", "/"}},
      // Without a "_Serato_" folder only the drive's top is known.
      {"/Volumes/USB/Library/location.sqlite", {"/"}},
      {"F:\\Library\\location.sqlite", {"F:/"}},
      // A folder merely named like it is no Serato folder.
      {"/Volumes/USB/_Serato_Backup/Library/location.sqlite", {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Each case maps one location id, 7, so the result must hold exactly that key.
    const LocationRoots roots = serato_roots({{7, c.uri}});
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.at(7), c.expected);
  }
}

TEST(SeratoRoots, DrivesWithoutADatabaseHaveNoRoots) {
  // Locations with no database path or an empty one are left out of the map rather than mapped to
  // empty lists.
  const LocationRoots roots =
      serato_roots({{1, std::nullopt}, {2, ""}, {3, "/Volumes/X/_Serato_/database V2"}});
  EXPECT_EQ(roots, (LocationRoots{{3, {"/Volumes/X", "/"}}}));
}

TEST(UriPath, FileUrlsBecomePaths) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"file:///Users/dj/a%20b.mp3", "/Users/dj/a b.mp3"},
      {"file:///C:/Music/x.mp3", "C:/Music/x.mp3"},
      {"file:///D:%5CMusic%5CCaf%C3%A9.mp3", "D:\\Music\\Caf\u00e9.mp3"},
      {"file:///c:/x", "c:/x"},
      {"file:///C:", "/C:"},                              // no separator after the drive: kept
      {"file:///Users/a%ZZ%4.mp3", "/Users/a%ZZ%4.mp3"},  // broken escapes stay as they are
      {"file:///Users/%FF.mp3", "/Users/\uFFFD.mp3"},     // not UTF-8
      {"/Users/dj/a%20b.mp3", "/Users/dj/a%20b.mp3"},     // a path already
      {"FILE:///Users/x.mp3", "FILE:///Users/x.mp3"},
      {"C:\\Music\\x.mp3", "C:\\Music\\x.mp3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::uri_path(c.in), c.out) << c.in;
}

TEST(VolumeRoots, ListsVolumesAndRemovableMediaSortedWithoutTheStartupVolume) {
  TempDir tmp;
  const fs::path base = tmp.path();
  // Under volume_dirs, each child folder is a volume; under media_dirs, only folders one level
  // further down (user folder, then volume) are. So media/cdrom0, with no subfolder, adds nothing,
  // and Stick/Music is too deep. Files are skipped and the missing folder is ignored.
  for (const char* folder : {"Volumes/Zed", "Volumes/Alpha", "media/dj/USB", "media/guest/SD",
                             "media/cdrom0", "run/media/dj/Stick", "run/media/dj/Stick/Music"})
    fs::create_directories(base / folder);
  tmp.write("Volumes/notes.txt");
  tmp.write("run/media/dj/file.txt");
  Strings expected = {
      native(base / "Volumes/Alpha"),      native(base / "Volumes/Zed"),
      native(base / "media/dj/USB"),       native(base / "media/guest/SD"),
      native(base / "run/media/dj/Stick"),
  };
#if !defined(_WIN32)  // Wine can't make symbolic links
  // A link to "/" is the startup volume and is dropped, while a link to another volume folder is
  // kept. The expected list is in byte order, so Alias precedes Alpha and Volumes precedes media.
  fs::create_directory_symlink("/", base / "Volumes/Macintosh HD");
  fs::create_directory_symlink(base / "Volumes/Alpha", base / "Volumes/Alias");
  expected.insert(expected.begin(), native(base / "Volumes/Alias"));
  // A link inside /media is no user's folder; its target's folders are not volumes.
  fs::create_directory_symlink(base / "media/dj", base / "media/link");
#endif

  // The link inside media is not followed, so nothing under media/link is listed beside
  // media/dj/USB.
  detail::VolumeScan scan;
  scan.volume_dirs = {native(base / "Volumes"), native(base / "missing")};
  scan.media_dirs = {native(base / "media"), native(base / "run/media")};
  EXPECT_EQ(detail::scan_volumes(scan), expected);
}

TEST(VolumeRoots, DrivesThatExistAreVolumes) {
#if defined(_WIN32)
  GTEST_SKIP() << "a folder can't be named like a drive (\"C:\") on Windows";
#endif
  TempDir tmp;
  fs::create_directories(tmp.path() / "C:");
  fs::create_directories(tmp.path() / "E:");
  tmp.write("F:", "a file, not a drive");
  // Drives keep their given order and count only if they exist as folders: D:/ is missing and F:/
  // is a file.
  detail::VolumeScan scan;
  for (const char* drive : {"C:/", "D:/", "E:/", "F:/"})
    scan.drives.push_back((tmp.path() / drive).string());
  EXPECT_EQ(detail::scan_volumes(scan),
            (Strings{(tmp.path() / "C:/").string(), (tmp.path() / "E:/").string()}));
}

TEST(VolumeRoots, FolderThatCannotBeListedAddsNothing) {
  detail::VolumeScan scan;
  // Folders that cannot be listed are skipped rather than failing the scan.
  scan.volume_dirs = {"/nonexistent-volumes"};
  scan.media_dirs = {"/nonexistent-media"};
  EXPECT_TRUE(detail::scan_volumes(scan).empty());
}

TEST(VolumeRoots, MountPoints) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  // The file system root is a mount point. An ordinary folder, a link to "/" (judged as the link,
  // not its target), a missing path and a path with an embedded NUL are not.
  EXPECT_TRUE(detail::is_mount_point(native(tmp.path().root_path())));  // "/" or "C:\"
  EXPECT_FALSE(detail::is_mount_point((tmp.path() / "plain").string()));
#if !defined(_WIN32)  // Wine can't make symbolic links
  fs::create_directory_symlink("/", tmp.path() / "root-link");
  EXPECT_FALSE(detail::is_mount_point((tmp.path() / "root-link").string()));
#endif
  EXPECT_FALSE(detail::is_mount_point((tmp.path() / "missing").string()));
  EXPECT_FALSE(detail::is_mount_point(std::string("/\0x", 3)));
}

TEST(TrackCandidates, RootsOfTheTrackLocationsThenTheVolumesEachOnce) {
  // Trace for the first case: own location 2 gives /Volumes/B and /. Locations 3, 2, 9 add only
  // /Volumes/C, since 2 and "/" repeat and 9 has no roots. The volumes then add A and D. In the
  // second case A already came from location 1, so it is not repeated. With no usable roots, only
  // the volumes remain.
  const LocationRoots roots = {
      {1, {"/Volumes/A", "/"}}, {2, {"/Volumes/B", "/"}}, {3, {"/Volumes/C", "/"}}};
  const Strings volumes = {"/Volumes/A", "/Volumes/D"};
  const struct {
    const char* what;
    LibraryTrack track;
    std::optional<LocationRoots> roots;
    Strings expected;
  } cases[] = {
      {"own location first, then the merged copies'",
       serato_track("x", 2, {3, 2, 9}),
       roots,
       {"/Volumes/B", "/", "/Volumes/C", "/Volumes/A", "/Volumes/D"}},
      {"no own location",
       serato_track("x", std::nullopt, {1}),
       roots,
       {"/Volumes/A", "/", "/Volumes/D"}},
      {"location without roots", serato_track("x", 9), roots, volumes},
      {"no roots map", serato_track("x", 1), std::nullopt, volumes},
      {"not a Serato track", engine_track("/m/a.mp3"), roots, volumes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::roots_for(c.track, c.roots, volumes), c.expected);
  }
}

TEST(TrackCandidates, OwnFilePathThenPortablePathUnderEachRoot) {
  // Each root joins the portable path with one "/", so "/" gives /Music/a.mp3 and the trailing
  // slash of /Volumes/D/ is not doubled. Unlike roots_for, a portable-path track gets no
  // candidates at all, volumes included, without a roots map or with an empty portable path. A
  // file-path track gets only its own path, decoded if it is a URL.
  const LocationRoots roots = {{1, {"/Volumes/A", "/"}}, {2, {"C:/"}}};
  const Strings volumes = {"/Volumes/D/"};
  const struct {
    const char* what;
    LibraryTrack track;
    std::optional<LocationRoots> roots;
    Strings expected;
  } cases[] = {
      {"serato",
       serato_track("Music/a.mp3", 1),
       roots,
       {"/Volumes/A/Music/a.mp3", "/Music/a.mp3", "/Volumes/D/Music/a.mp3"}},
      {"drive letter root",
       serato_track("Music/a.mp3", 2),
       roots,
       {"C:/Music/a.mp3", "/Volumes/D/Music/a.mp3"}},
      {"serato without roots map", serato_track("Music/a.mp3", 1), std::nullopt, {}},
      {"serato without portable path", serato_track("", 1), roots, {}},
      {"file URL", engine_track("file:///Users/dj/a%20b.mp3"), roots, {"/Users/dj/a b.mp3"}},
      {"plain path", engine_track("/Users/dj/b.mp3"), std::nullopt, {"/Users/dj/b.mp3"}},
      {"no file path", engine_track(std::nullopt), roots, {}},
      {"empty file path", engine_track(""), roots, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(track_candidates(c.track, c.roots, volumes), c.expected);
  }
}

class TrackFileTest : public ::testing::Test {
 protected:
  // One real copy sits under Volumes/USB, a folder at the same relative path under Volumes/Folder,
  // and a _Serato_ folder without the file under Volumes/Other, so only the USB volume holds a
  // match.
  void SetUp() override {
    usb_copy = tmp.write("Volumes/USB/Music/a.mp3", "id3");
    fs::create_directories(tmp.path() / "Volumes/Folder/Music/a.mp3");  // a folder, not a file
    fs::create_directories(tmp.path() / "Volumes/Other/_Serato_");
  }
  std::string at(const char* relative) const { return native(tmp.path() / relative); }

  TempDir tmp;
  fs::path usb_copy;
};

TEST_F(TrackFileTest, PortablePathFoundOnAMountedVolumeWhenItsOwnDriveIsGone) {
  const LocationRoots roots = {{1, {at("gone"), "/"}}};
  // The own root is missing, Folder holds a directory and Other no file, so the third volume
  // matches. track_file returns that path with "./" and the extra slash removed, while serato_spot
  // gives the root exactly as passed.
  const Strings volumes = {at("Volumes/Folder"), at("Volumes/Other"), at("Volumes/./USB/")};
  const LibraryTrack track = serato_track("Music/a.mp3", 1);

  EXPECT_EQ(track_file(track, roots, volumes), native(usb_copy));  // normalised
  EXPECT_EQ(serato_spot(track, roots, volumes), (SeratoSpot{at("Volumes/./USB/"), "Music/a.mp3"}));
}

TEST_F(TrackFileTest, OwnFilePathOrUrlIsFoundAndNormalised) {
  const std::string own = native(tmp.write("Own/a.mp3"));
  fs::create_directories(tmp.path() / "Own/sub");
  // "file:///tmp/..." or "file:///C:/Users/..."; "%61" is "a"
  const LibraryTrack by_url =
      engine_track((tmp.path().has_root_name() ? "file:///" : "file://") +
                   tulvex::platform::generic_path_text(tmp.path() / "Own") + "/%61.mp3");
  EXPECT_EQ(track_file(by_url, std::nullopt, Strings{}), own);
  // Empty segments, "." and ".." collapse, so this path equals own.
  EXPECT_EQ(track_file(engine_track(at("Own//./sub/../a.mp3")), std::nullopt, Strings{}), own);
}

TEST_F(TrackFileTest, NothingFound) {
  const LocationRoots roots = {{1, {at("gone")}}};
  const Strings volumes = {at("Volumes/Folder"), at("Volumes/Other")};
  EXPECT_EQ(track_file(serato_track("Music/a.mp3", 1), roots, volumes), std::nullopt);
  EXPECT_EQ(serato_spot(serato_track("Music/a.mp3", 1), roots, volumes), std::nullopt);
  // An existing directory at the path is no match, and a path with an embedded NUL finds nothing.
  EXPECT_EQ(track_file(engine_track(at("Volumes/Folder/Music/a.mp3")), roots, volumes),
            std::nullopt);
  EXPECT_EQ(track_file(engine_track(std::string("/tmp/a\0b", 8)), roots, volumes), std::nullopt);
  EXPECT_EQ(track_file(engine_track(std::nullopt), roots, volumes), std::nullopt);
}

TEST_F(TrackFileTest, SeratoSpotNeedsAPortablePathAndRoots) {
  const Strings volumes = {at("Volumes/USB")};
  const LocationRoots roots = {{1, {at("gone")}}};
  EXPECT_EQ(serato_spot(serato_track("Music/a.mp3", 1), std::nullopt, volumes), std::nullopt);
  EXPECT_EQ(serato_spot(serato_track("", 1), roots, volumes), std::nullopt);
  // A track found through its own file path has no spot, even when that file exists.
  EXPECT_EQ(serato_spot(engine_track(usb_copy.string()), roots, volumes), std::nullopt);
  EXPECT_EQ(serato_spot(serato_track("Music/a.mp3", 1), roots, volumes),
            (SeratoSpot{at("Volumes/USB"), "Music/a.mp3"}));
}
