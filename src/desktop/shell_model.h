// What the desktop program shows and decides, the same on every system: the tray states with
// their colours and tooltips, the menu-bar titles, the menus, the file filters of the library
// dialog, the loading page, the texts of every notice and question, and the tray image. The
// system layer (ui.h) only puts these on screen. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::desktop {

inline constexpr const char* APP_NAME = "Tulvex";
inline constexpr int WINDOW_WIDTH = 420;
inline constexpr int WINDOW_HEIGHT = 760;
inline constexpr int WINDOW_MIN_WIDTH = 360;
inline constexpr int WINDOW_MIN_HEIGHT = 480;
// Pauses of the shell's own loops.
inline constexpr double BOOT_WAIT_S = 0.3;     // the window follows the boot this often
inline constexpr double TRAY_REFRESH_S = 3.0;  // tray colour and menu-bar title
inline constexpr double QUIT_EXIT_S = 1.5;     // the process ends this long after quitting
inline constexpr double ERROR_EXIT_S = 1.0;    // ... and after a startup error
inline constexpr uintmax_t LOG_ROTATE_BYTES = 5242880;

// The page the window shows until the service has booted.
extern const char* const LOADING_HTML;

std::string status_url(int port);

enum class TrayState { live, waiting, attention };
struct TrayLook {
  std::array<uint8_t, 4> rgba;
  const char* tooltip;
};
TrayLook tray_look(TrayState state);
const char* tray_state_name(TrayState state);
// No Brain: "attention" once the boot has finished, else "waiting". With one: "live" when its
// status says so; "waiting" otherwise or when the status could not be read.
TrayState tray_state(bool have_brain, bool booted, std::optional<bool> live);

// The menu-bar title (macOS).
std::string menu_bar_title(bool booted, bool have_brain, std::optional<bool> live);

// A 64 x 64 RGBA image, row by row, 4 bytes a pixel.
inline constexpr int TRAY_IMAGE_SIZE = 64;
using RgbaImage = std::vector<uint8_t>;
// Transparent, with a filled circle in the box from (8, 8) to (56, 56) in the state's colour.
RgbaImage tray_image(TrayState state);
// The image as a PNG file's bytes (8-bit RGBA, no interlace).
std::string png_bytes(const RgbaImage& rgba, int width, int height);

enum class Action { open, check_updates, save_diagnostics, quit, none };
struct MenuItem {
  std::string label;  // empty: a separator
  Action action = Action::none;
  bool is_default = false;
  bool enabled = true;
};
// The tray's menu (Linux and Windows) and the menu bar's (macOS).
std::vector<MenuItem> tray_menu(const std::string& version);
std::vector<MenuItem> menu_bar_menu(const std::string& version);

// The library dialog's first file type for a library kind, and the two types it offers.
struct FileType {
  std::string label;
  std::string pattern;
  std::string name() const { return label + " (" + pattern + ")"; }
};
FileType library_file_type(const std::string& kind);
std::vector<FileType> library_dialog_types(const std::string& kind);

// A notice or a question to show.
struct Notice {
  std::string title;
  std::string message;
  bool offers_download = false;
};
// The answer to "Check for updates": `status` is "current", "error" or "available" (with
// `version`), or absent with `error` when the check itself failed.
Notice update_check_notice(const std::optional<std::string>& status,
                           const std::optional<std::string>& version, const std::string& error,
                           const std::string& running_version);
// The notice of the update watch.
Notice update_available_notice(const std::string& version);
// How a tray notification reads a notice: the download offer adds a sentence.
std::string notification_text(const Notice& notice);
// The question asked at quit when an update is waiting.
struct Question {
  std::string caption;
  std::string text;
  std::string yes;
  std::string no;
};
Question update_question(const std::string& version, const std::string& running_version,
                         bool mac_os);
// What the "Save diagnostics" message box says.
std::string diagnostics_saved_text(const std::string& path);
std::string diagnostics_failed_text(const std::string& error);
// The console line of a notice when no notification can be shown.
std::string notice_line(const std::string& title, const std::string& message);
// The lines printed once the service is up.
std::vector<std::string> booted_lines(const std::string& lan_ip, int port);

}  // namespace tulvex::desktop
