/*
 * Tests the login-item module on each kind of system it handles: a macOS launch agent plist under
 * the home folder, a Windows Run value written through a run-key object, a freedesktop autostart
 * entry under the config home, and a system it cannot serve. A `Place` gives the system, home,
 * config home, run key and launch command; the tests pass it to enable, is_enabled, refresh and
 * disable in turn and check the files or key values left behind. Text builders (mac_command,
 * plist_text, run_value, autostart_text) are checked against exact expected strings.
 */
#include "desktop/loginitem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace tulvex::desktop::loginitem {
namespace {

using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Launches the bundle through "open -a", the form that mac_command wraps.
Place mac_place(const fs::path& home, const std::string& bundle) {
  return {.system = System::mac_os, .home = home, .launch = {"/usr/bin/open", "-a", bundle}};
}

TEST(LoginItemMac, AgentTextIsExactAndEscaped) {
  // The bundle path holds &, < and >, which must come out escaped in the plist.
  const auto cmd = mac_command({"/usr/bin/open", "-a", "/Apps/R&B <DJ>.app"},
                               "/Users/dj/Library/LaunchAgents/app.tulvex.desktop.plist");
  // The agent runs /bin/sh -c with "tulvex-login" as $0, the bundle as $1 and the plist's own path
  // as $2: it opens the bundle while its folder exists and otherwise removes the agent file.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>app.tulvex.desktop</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/bin/sh</string>\n"
      "        <string>-c</string>\n"
      "        <string>if [ -d \"$1\" ]; then exec /usr/bin/open -a \"$1\"; else rm -f \"$2\"; "
      "fi</string>\n"
      "        <string>tulvex-login</string>\n"
      "        <string>/Apps/R&amp;B &lt;DJ&gt;.app</string>\n"
      "        <string>/Users/dj/Library/LaunchAgents/app.tulvex.desktop.plist</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <false/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>/Users/dj/.tulvex/desktop.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>/Users/dj/.tulvex/desktop.log</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(plist_text(cmd, "/Users/dj/.tulvex/desktop.log"), expected);
}

TEST(LoginItemMac, OtherLaunchCommandsAreUsedUnchanged) {
  // A command that is not "open -a <bundle>", including one that stops after "-a", is returned as
  // given.
  const std::vector<std::string> plain = {"/opt/tulvex/tulvex-desktop"};
  EXPECT_EQ(mac_command(plain, "/x.plist"), plain);
  const std::vector<std::string> short_open = {"/usr/bin/open", "-a"};
  EXPECT_EQ(mac_command(short_open, "/x.plist"), short_open);
}

TEST(LoginItemMac, EnableRefreshDisable) {
  TempDir home;
  // An agent file under an older name is present before enabling; enable and disable must both
  // remove it.
  const fs::path legacy = home.write("Library/LaunchAgents/app.tulvex.agent.plist", "old");
  const Place place = mac_place(home.path(), "/Applications/Tulvex.app");
  EXPECT_FALSE(is_enabled(place));
  enable(place);
  const fs::path agent = home.path() / "Library/LaunchAgents/app.tulvex.desktop.plist";
  EXPECT_EQ(plist_path(LABEL, home.path()), agent);
  EXPECT_TRUE(fs::exists(agent));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::is_directory(home.path() / ".tulvex"));
  EXPECT_TRUE(is_enabled(place));
  // refresh rewrites the agent only when its text would change and reports whether it did, so an
  // unchanged launch command gives false.
  EXPECT_FALSE(refresh(place));  // nothing moved

  const Place moved = mac_place(home.path(), "/Users/dj/Desktop/Tulvex.app");
  // Moving the bundle changes the agent's text, so the first refresh rewrites it and the second
  // finds nothing to do.
  EXPECT_TRUE(refresh(moved));
  EXPECT_NE(slurp(agent).find("<string>/Users/dj/Desktop/Tulvex.app</string>"), std::string::npos);
  EXPECT_FALSE(refresh(moved));

  home.write("Library/LaunchAgents/app.tulvex.agent.plist", "old");
  disable(place);
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(is_enabled(place));
  EXPECT_NO_THROW(disable(place));  // nothing installed: nothing happens
  // refresh never creates an agent that was not already enabled.
  EXPECT_FALSE(refresh(place));     // not enabled: never written
  EXPECT_FALSE(fs::exists(agent));
}

TEST(LoginItemWindows, RunValueQuotesEveryArgument) {
  struct Case {
    std::vector<std::string> launch;
    std::string value;
  };
  // Every argument is wrapped in double quotes and the arguments are joined by single spaces.
  const Case cases[] = {
      {{"C:\\Program Files\\Tulvex\\Tulvex.exe"}, "\"C:\\Program Files\\Tulvex\\Tulvex.exe\""},
      {{"C:\\T.exe", "--x"}, "\"C:\\T.exe\" \"--x\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_value(c.launch), c.value);
}

TEST(LoginItemWindows, EnableAndDisableThroughTheRunKey) {
  // The in-memory run key stands in for the registry; enable stores the command under the value
  // name "Tulvex".
  MemoryRunKey key;
  const Place place{.system = System::windows,
                    .home = "/nonexistent",
                    .run_key = &key,
                    .launch = {"C:\\Program Files\\Tulvex\\Tulvex.exe"}};
  EXPECT_FALSE(is_enabled(place));
  enable(place);
  EXPECT_EQ(key.values.at("Tulvex"), "\"C:\\Program Files\\Tulvex\\Tulvex.exe\"");
  EXPECT_TRUE(is_enabled(place));
  EXPECT_EQ(place_text(place),
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  disable(place);
  EXPECT_FALSE(is_enabled(place));
  EXPECT_NO_THROW(disable(place));  // a missing value is no error
  EXPECT_FALSE(refresh(place));
}

TEST(LoginItemOther, UnsupportedSystemFailsOnlyInEnable) {
  // For an unsupported system only enable throws; the queries report false and disable does
  // nothing.
  const Place place{.system = System::other, .home = "/nonexistent"};
  EXPECT_FALSE(supported(place));
  EXPECT_FALSE(is_enabled(place));
  try {
    enable(place);
    FAIL() << "enable should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Start at login needs macOS or Windows.");
  }
  EXPECT_NO_THROW(disable(place));
}

TEST(LoginItemLinux, ExecLineQuotesAsDesktopEntriesNeed) {
  struct Case {
    std::string arg;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/tulvex-desktop", "/usr/bin/tulvex-desktop"},
      {"/home/dj/My Apps/tulvex-desktop", "\"/home/dj/My Apps/tulvex-desktop\""},
      {"/opt/100%/t", "/opt/100%%/t"},
      {"/opt/a$b/t", "\"/opt/a\\\\$b/t\""},
      {"/opt/a\"b/t", "\"/opt/a\\\\\"b/t\""},
      {"/opt/a\\b/t", "\"/opt/a\\\\\\\\b/t\""},
  };
  for (const auto& c : cases) {
    const std::string text = autostart_text({c.arg});
    EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << c.arg << "\n" << text;
  }
  // A newline cannot be written into an Exec line, so it is refused with invalid_argument.
  EXPECT_THROW(autostart_text({"/a\nb"}), std::invalid_argument);
}

TEST(LoginItemLinux, AutostartEntryFollowsXdgConfigHome) {
  TempDir home;
  TempDir config;
  const Place in_home{.system = System::freedesktop,
                      .home = home.path(),
                      .config_home = home.path() / ".config",
                      .launch = {"/usr/bin/tulvex-desktop"}};
  const Place in_config{.system = System::freedesktop,
                        .home = home.path(),
                        .config_home = config.path(),
                        .launch = {"/usr/bin/tulvex-desktop"}};
  // The entry always lives at <config_home>/autostart/tulvex.desktop, whatever the home folder is.
  EXPECT_EQ(autostart_path(in_home), home.path() / ".config/autostart/tulvex.desktop");
  EXPECT_EQ(autostart_path(in_config), config.path() / "autostart/tulvex.desktop");

  enable(in_config);
  EXPECT_TRUE(is_enabled(in_config));
  EXPECT_FALSE(is_enabled(in_home));
  // The file written holds exactly the text autostart_text builds for the launch command.
  EXPECT_EQ(slurp(autostart_path(in_config)), autostart_text({"/usr/bin/tulvex-desktop"}));
  EXPECT_FALSE(refresh(in_config));
  Place moved = in_config;
  moved.launch = {"/opt/tulvex/tulvex-desktop"};
  // Changing the launch command makes refresh rewrite the Exec line.
  EXPECT_TRUE(refresh(moved));
  EXPECT_NE(slurp(autostart_path(in_config)).find("Exec=/opt/tulvex/tulvex-desktop\n"),
            std::string::npos);
  disable(in_config);
  EXPECT_FALSE(is_enabled(in_config));
  EXPECT_NO_THROW(disable(in_config));
}

}  // namespace
}  // namespace tulvex::desktop::loginitem
