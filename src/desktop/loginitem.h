// Start at login: on macOS a per-user launch agent, on Windows the per-user Run value of the
// registry, on Linux desktops an XDG autostart entry. The desktop program offers it on its
// command line and refreshes it at every start of an installed build; the local HTTP API
// reports and switches it for the settings page.
//
// Every operation works on a Place: which system's way to use, the home folder, the Run key
// and the launch command, so that each system's files and values can be built and checked on
// any machine. Plain file work; safe from any thread, but two threads switching the item at
// the same time race like two programs would.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tulvex::desktop::loginitem {

namespace fs = std::filesystem;

// Label and file name of the launch agent, and the label earlier releases used (its file is
// removed whenever the item is switched).
inline constexpr const char* LABEL = "app.tulvex.desktop";
inline constexpr const char* LEGACY_LABEL = "app.tulvex.agent";
inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE = "Tulvex";
// The name the launch agent's shell script runs under.
inline constexpr const char* LOGIN_SCRIPT_NAME = "tulvex-login";
inline constexpr const char* UNSUPPORTED = "Start at login needs macOS or Windows.";

enum class System { mac_os, windows, freedesktop, other };

// The system this program was built for.
System this_system();

// The per-user Run key (HKEY_CURRENT_USER\RUN_KEY). Every call may throw the registry's error.
class RunKey {
 public:
  virtual ~RunKey() = default;
  virtual std::optional<std::string> get(const std::string& name) = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void remove(const std::string& name) = 0;
};

// A Run key held in memory (for checking the Windows value on other systems).
class MemoryRunKey : public RunKey {
 public:
  std::optional<std::string> get(const std::string& name) override;
  void set(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  std::map<std::string, std::string> values;
};

struct Place {
  System system = this_system();
  fs::path home;                        // empty: the user's home folder
  std::optional<fs::path> config_home;  // Linux: absent reads XDG_CONFIG_HOME, else home/.config
  RunKey* run_key = nullptr;            // Windows: the registry (none is built in here)
  std::vector<std::string> launch;      // empty: launch_command()
};

// The command that starts the desktop program as it is installed: on macOS "/usr/bin/open"
// "-a" and the application bundle (the program's real path, three levels up); elsewhere the
// program itself ("tulvex-desktop" beside a running `tulvex`, so the service's API switches
// the desktop program on).
std::vector<std::string> launch_command(System system = this_system());

bool supported(const Place& place = {});
// home/Library/LaunchAgents/{label}.plist.
fs::path plist_path(const std::string& label = LABEL, const fs::path& home = {});
// The autostart entry of a Linux desktop: {config home}/autostart/tulvex.desktop.
fs::path autostart_path(const Place& place = {});

// The launch agent's command for a launch command: "/usr/bin/open" "-a" BUNDLE becomes a
// shell line that opens the bundle while it exists and otherwise deletes the agent file.
std::vector<std::string> mac_command(const std::vector<std::string>& launch,
                                     const fs::path& agent_file);
// The launch agent's property list (the same text every time, so refresh can compare it).
std::string plist_text(const std::vector<std::string>& agent_command, const fs::path& log_file);
// The Run value: every argument in double quotes, joined by single blanks.
std::string run_value(const std::vector<std::string>& launch);
// The autostart entry; throws std::invalid_argument for an argument with a line break.
std::string autostart_text(const std::vector<std::string>& launch);

bool is_enabled(const Place& place = {});
// Installs the item; throws std::runtime_error (UNSUPPORTED, or the file or registry error).
void enable(const Place& place = {});
// Rewrites the macOS agent or the Linux entry when it is in place but no longer names the
// current launch command; answers whether it did. Never throws.
bool refresh(const Place& place = {});
// Removes the item; never throws.
void disable(const Place& place = {});
// Where enable puts the item, as the command line reports it.
std::string place_text(const Place& place = {});

}  // namespace tulvex::desktop::loginitem
