/*
 * Builds everything the desktop program shows or decides from plain inputs: the loading page, the
 * status address, each tray state's colour, tooltip and name, the menus, the library dialog's
 * filters, and the texts of notices, questions and console lines. Nearly every function maps its
 * arguments straight to a string or small struct, with no state shared between calls. tray_image
 * draws a tray icon as raw RGBA, and png_bytes wraps any such image as a PNG file using zlib's
 * deflate and CRC-32. tray_state and menu_bar_title turn the same three facts (a Brain, a finished
 * boot, its live status) into the icon's state and the macOS title.
 */
#include "desktop/shell_model.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace tulvex::desktop {

const char* const LOADING_HTML =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tulvex</title><style>"
    "html,body{height:100%;margin:0}"
    "body{display:flex;flex-direction:column;align-items:center;justify-content:center;"
    "box-sizing:border-box;padding:24px;background:#141210;color:#F2EFE9;text-align:center;"
    "font-family:ui-sans-serif,-apple-system,'Helvetica Neue',sans-serif}"
    ".main{font-size:14px}"
    ".note{margin-top:8px;font-size:12.5px;color:#8A8378}"
    "</style></head><body>"
    "<div class=\"main\">Loading your library&hellip;</div>"
    "<div class=\"note\">This can take longer than usual if your DJ software is busy.</div>"
    "</body></html>";

std::string status_url(int port) {
  return "http://localhost:" + std::to_string(port) + "/status";
}

TrayLook tray_look(TrayState state) {
  switch (state) {
    case TrayState::live:
      return {{127, 212, 160, 255}, "Tulvex - playing"};
    case TrayState::waiting:
      return {{90, 85, 76, 255}, "Tulvex - waiting for a track"};
    case TrayState::attention:
      return {{217, 138, 127, 255}, "Tulvex needs attention - see /status"};
  }
  // Reached only for a value outside the three enumerators; it falls back to the waiting look, as
  // tray_state_name does below.
  return {{90, 85, 76, 255}, "Tulvex - waiting for a track"};
}

const char* tray_state_name(TrayState state) {
  switch (state) {
    case TrayState::live:
      return "live";
    case TrayState::waiting:
      return "waiting";
    case TrayState::attention:
      return "attention";
  }
  return "waiting";
}

// A finished boot without a Brain needs attention; before the boot ends the state stays waiting.
// An unreadable status (nullopt) counts as not live.
TrayState tray_state(bool have_brain, bool booted, std::optional<bool> live) {
  if (!have_brain) return booted ? TrayState::attention : TrayState::waiting;
  return live.value_or(false) ? TrayState::live : TrayState::waiting;
}

std::string menu_bar_title(bool booted, bool have_brain, std::optional<bool> live) {
  // The boot is checked first, so before it finishes the title is the same whether or not a Brain
  // exists.
  if (!booted) return "\u23F3";
  if (!have_brain) return "\U0001F534";
  return live.value_or(false) ? "\U0001F7E2" : "\u26AA";
}

RgbaImage tray_image(TrayState state) {
  const auto rgba = tray_look(state).rgba;
  // Starts as 64 * 64 * 4 = 16384 zero bytes, so every pixel outside the circle is fully
  // transparent.
  RgbaImage img(static_cast<size_t>(TRAY_IMAGE_SIZE) * TRAY_IMAGE_SIZE * 4, 0);
  // The circle fills the box from (8, 8) to (56, 56): centre 32, radius 24, a pixel counting
  // when its centre lies inside.
  constexpr double kCentre = 32.0;
  constexpr double kRadius = 24.0;
  for (int y = 0; y < TRAY_IMAGE_SIZE; ++y) {
    for (int x = 0; x < TRAY_IMAGE_SIZE; ++x) {
      // Testing pixel centres: on row 31 (dy = -0.5), column 8 gives dx = -23.5 and 552.5 <= 576,
      // so it is filled; column 7 gives 600.5, so it is not. Columns 8 to 55 are filled on that
      // row.
      const double dx = x + 0.5 - kCentre;
      const double dy = y + 0.5 - kCentre;
      if (dx * dx + dy * dy > kRadius * kRadius) continue;
      std::copy(rgba.begin(), rgba.end(),
                img.begin() + (static_cast<size_t>(y) * TRAY_IMAGE_SIZE + x) * 4);
    }
  }
  return img;
}

namespace {

// Writes most significant byte first, as PNG requires; 64 becomes 00 00 00 40.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xFF);
}

// One chunk: length (4 bytes), type (4), data, CRC-32 of type and data (4).
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  // The checksum covers the type and the data but not the length; crc32 starting from 0 begins a
  // fresh checksum for each chunk.
  put_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                            static_cast<uInt>(body.size()))));
}

}  // namespace

std::string png_bytes(const RgbaImage& rgba, int width, int height) {
  // For the 64 x 64 tray image the pixels must be exactly 16384 bytes; any other size, or a zero
  // or negative side, is rejected before anything is written.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4)
    throw std::invalid_argument("the image's size does not match its pixels");
  // Each row starts with its filter type (0: none).
  std::string raw;
  // One extra byte per row for its filter type: 16384 + 64 = 16448 bytes for the tray image.
  raw.reserve(rgba.size() + height);
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<size_t>(y) * width * 4,
               static_cast<size_t>(width) * 4);
  }
  // compressBound gives the worst-case size, so compress2 cannot run out of room; the buffer is
  // then cut to the size it actually wrote.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("couldn't compress the image");
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, static_cast<uint32_t>(width));
  put_be32(header, static_cast<uint32_t>(height));
  // Bit depth 8, colour type 6 (RGBA), compression 0, filter 0, no interlace.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  // IEND carries no data, so its length field is 0 and its checksum covers only the type.
  put_chunk(png, "IEND", "");
  return png;
}

std::vector<MenuItem> tray_menu(const std::string& version) {
  // The third field marks "Open Tulvex" as the default item, which a system layer runs on a plain
  // click of the tray icon; the empty label is a separator, and the version line is shown
  // disabled.
  return {{"Open Tulvex", Action::open, true},
          {"Check for updates", Action::check_updates},
          {"Save diagnostics", Action::save_diagnostics},
          {"Quit", Action::quit},
          {"", Action::none},
          {"Tulvex v" + version, Action::none, false, false}};
}

std::vector<MenuItem> menu_bar_menu(const std::string& version) {
  // No item is the default here, and an extra separator sets Quit apart.
  return {{"Open Tulvex", Action::open},
          {"Check for updates", Action::check_updates},
          {"Save diagnostics", Action::save_diagnostics},
          {"", Action::none},
          {"Quit", Action::quit},
          {"", Action::none},
          {"Tulvex v" + version, Action::none, false, false}};
}

FileType library_file_type(const std::string& kind) {
  if (kind == "serato") return {"Serato library", "*.sqlite"};
  if (kind == "djay") return {"djay library", "*.db"};
  if (kind == "rekordbox") return {"Rekordbox library", "*.db"};
  if (kind == "engine") return {"Engine DJ library", "m.db"};
  if (kind == "prolink") return {"Rekordbox USB export", "export.pdb"};
  if (kind == "virtualdj") return {"VirtualDJ database", "database.xml"};
  if (kind == "mixxx") return {"Mixxx library", "mixxxdb.sqlite"};
  // An unknown kind gets a generic filter, so library_dialog_types then offers "*.*" twice.
  return {"Library file", "*.*"};
}

std::vector<FileType> library_dialog_types(const std::string& kind) {
  return {library_file_type(kind), {"All files", "*.*"}};
}

Notice update_check_notice(const std::optional<std::string>& status,
                           const std::optional<std::string>& version, const std::string& error,
                           const std::string& running_version) {
  // An absent status means the check itself failed, and the caller's error text is shown as it is.
  if (!status) return {"Update check failed", error};
  if (*status == "current")
    return {"Tulvex is up to date", "You're running v" + running_version + ", the newest version."};
  if (*status == "error")
    return {"Couldn't check for updates",
            "Tulvex couldn't reach the update server. Check your connection and try again."};
  // Any status other than "current" or "error" ends up here; a missing version leaves a gap in the
  // text. Only this notice offers a download.
  return {"Update available",
          "Tulvex " + version.value_or("") + " is available (you have " + running_version + ").",
          true};
}

Notice update_available_notice(const std::string& version) {
  return {"Update available",
          "Tulvex " + version +
              " is available. You'll be asked about downloading it next time you quit Tulvex."};
}

std::string notification_text(const Notice& notice) {
  return notice.offers_download
             ? notice.message + " You'll be asked about downloading it next time you quit Tulvex."
             : notice.message;
}

Question update_question(const std::string& version, const std::string& running_version,
                         bool mac_os) {
  const std::string first =
      "Tulvex " + version + " is available (you have " + running_version + ").\n\n";
  // On macOS the buttons carry their own labels; elsewhere they read Yes and No. Either way ask
  // returns true for the first answer.
  if (mac_os)
    return {"Update available",
            first +
                "Open the download page in your browser? You can save it wherever you like, "
                "then run it to update.",
            "Open Download Page", "Not Now"};
  return {"Tulvex - Update available",
          first +
              "Open the download page in your browser?\nYou can save it wherever you like, "
              "then run it to update.",
          "Yes", "No"};
}

std::string diagnostics_saved_text(const std::string& path) {
  return "Diagnostics saved to:\n" + path + "\n\nAttach it to your message to support.";
}

std::string diagnostics_failed_text(const std::string& error) {
  return "Couldn't save diagnostics: " + error;
}

std::string notice_line(const std::string& title, const std::string& message) {
  std::string lower = title;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    // Only ASCII bytes are lowercased, so the bytes of multibyte UTF-8 characters pass unchanged;
    // "Update available" becomes "  (update available: ...)".
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return "  (" + lower + ": " + message + ")";
}

std::vector<std::string> booted_lines(const std::string& lan_ip, int port) {
  const std::string p = std::to_string(port);
  // The empty first and last entries print blank lines around the addresses.
  return {"", "  On your phone:  http://" + lan_ip + ":" + p,
          "  OBS browser source: http://localhost:" + p + "/overlay", "  (same wifi.)", ""};
}

}  // namespace tulvex::desktop
