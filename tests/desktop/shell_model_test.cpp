/*
 * Checks the shell's presentation rules with table-driven cases: how the brain, boot and playing
 * flags map to a tray state, and how each state maps to a colour, tooltip, menu bar glyph and 64
 * by 64 RGBA icon. The icon is also encoded with png_bytes and decoded back by hand. The decoding
 * walks the chunks, checks each CRC with zlib and inflates the image data to compare every row
 * with the source pixels. The rest fixes the menus, library dialog filters, update notices and
 * questions, and the shell's literal texts, so any wording change shows up here.
 */
#include "desktop/shell_model.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

namespace tulvex::desktop {
namespace {

// Each case gives the brain flag, the booted flag and the optional playing flag. The table expects
// live only when a brain exists and playing is known to be true, attention only when booted
// without a brain, and waiting otherwise.
TEST(TrayState, FollowsTheBootAndThePlaying) {
  struct Case {
    bool brain;
    bool booted;
    std::optional<bool> live;
    TrayState state;
  };
  const Case cases[] = {
      {false, false, std::nullopt, TrayState::waiting},   // still booting
      {false, true, std::nullopt, TrayState::attention},  // booted without a library
      {true, true, true, TrayState::live},
      {true, true, false, TrayState::waiting},
      {true, true, std::nullopt, TrayState::waiting},  // the status could not be read
  };
  // The message streams the three inputs, with an unknown playing flag shown as false, so a
  // failing row can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(tray_state(c.brain, c.booted, c.live), c.state)
        << c.brain << c.booted << c.live.value_or(false);
}

// Each state maps to one fixed RGBA colour and one tooltip; the attention colour here is the one
// the icon test looks for.
TEST(TrayState, ColoursAndTooltips) {
  struct Case {
    TrayState state;
    std::array<uint8_t, 4> rgba;
    std::string tooltip;
  };
  const Case cases[] = {
      {TrayState::live, {127, 212, 160, 255}, "Tulvex - playing"},
      {TrayState::waiting, {90, 85, 76, 255}, "Tulvex - waiting for a track"},
      {TrayState::attention, {217, 138, 127, 255}, "Tulvex needs attention - see /status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_look(c.state).rgba, c.rgba);
    EXPECT_EQ(tray_look(c.state).tooltip, c.tooltip);
  }
}

// A pending boot, a boot without a brain, and playing each get their own glyph. Not playing and an
// unknown status share one glyph, matching the tray rule that both count as waiting.
TEST(MenuBarTitle, ByState) {
  EXPECT_EQ(menu_bar_title(false, false, std::nullopt), "\u23F3");
  EXPECT_EQ(menu_bar_title(true, false, std::nullopt), "\U0001F534");
  EXPECT_EQ(menu_bar_title(true, true, true), "\U0001F7E2");
  EXPECT_EQ(menu_bar_title(true, true, false), "\u26AA");
  EXPECT_EQ(menu_bar_title(true, true, std::nullopt), "\u26AA");
}

TEST(TrayImage, FilledCircleInTheBoxOnTransparent) {
  // The icon is 64 by 64 pixels of 4 bytes each, stored row by row, so px reads at (y * 64 + x) *
  // 4; for the centre (32, 32) that is (2048 + 32) * 4 = 8320.
  const RgbaImage img = tray_image(TrayState::attention);
  ASSERT_EQ(img.size(), 64u * 64u * 4u);
  auto px = [&](int x, int y) {
    const size_t at = (static_cast<size_t>(y) * 64 + x) * 4;
    return std::array<uint8_t, 4>{img[at], img[at + 1], img[at + 2], img[at + 3]};
  };
  const std::array<uint8_t, 4> clear{0, 0, 0, 0};
  const std::array<uint8_t, 4> colour{217, 138, 127, 255};
  EXPECT_EQ(px(32, 32), colour);
  EXPECT_EQ(px(8, 32), colour);   // left edge of the box
  EXPECT_EQ(px(55, 32), colour);  // right edge
  EXPECT_EQ(px(32, 8), colour);
  // The pixels just outside the box on row 32 are transparent, so along that row the circle spans
  // exactly columns 8 to 55, 48 pixels.
  EXPECT_EQ(px(7, 32), clear);
  EXPECT_EQ(px(56, 32), clear);
  EXPECT_EQ(px(9, 9), clear);  // the box's corner is outside the circle
  EXPECT_EQ(px(0, 0), clear);
  // Symmetric about both axes.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(px(x, y), px(63 - x, 63 - y)) << x << "," << y;
}

// Reads four bytes starting at at as a big-endian unsigned number. Each char goes through uint8_t
// first, so bytes of 0x80 and above are not sign-extended into the upper bits; for example 00 00
// 00 40 gives 64.
uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// Encodes the live icon and parses the result by hand. After the 8-byte PNG signature, each chunk
// is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is 12 bytes beyond the data.
TEST(Png, ChunksCheckAndPixelsRoundTrip) {
  const RgbaImage img = tray_image(TrayState::live);
  const std::string png = png_bytes(img, 64, 64);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  size_t at = 8;
  std::string idat;
  std::vector<std::string> types;
  // The loop stops once fewer than 12 bytes remain. The check after it requires the last chunk to
  // end exactly at the end of the string, so trailing bytes fail the test.
  while (at + 12 <= png.size()) {
    const uint32_t len = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, len);
    const std::string body = png.substr(at + 4, 4 + len);
    // The stored CRC covers the type and the data but not the length, which is why body starts at
    // at + 4; zlib's crc32 is seeded with 0.
    EXPECT_EQ(be32(png, at + 8 + len),
              crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()))
        << type;
    types.push_back(type);
    if (type == "IHDR") {
      EXPECT_EQ(be32(data, 0), 64u);
      EXPECT_EQ(be32(data, 4), 64u);
      // After the big-endian width and height come five fixed header bytes, compared as one
      // string.
      EXPECT_EQ(data.substr(8), std::string("\x08\x06\x00\x00\x00", 5));
    }
    // Image data may be split across several IDAT chunks, so their data is joined before
    // inflating.
    if (type == "IDAT") idat += data;
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Each row is one filter byte plus 64 * 4 pixel bytes, 257 in all, so 64 rows need 16448 bytes.
  std::string raw(64 * (1 + 64 * 4), '\0');
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  // The exact-size buffer makes uncompress fail on data too long to fit, and this equality catches
  // data that falls short.
  ASSERT_EQ(raw_size, raw.size());
  for (int y = 0; y < 64; ++y) {
    // Row y starts at y * 257 with filter type 0, so the next 256 bytes must equal the source row
    // unchanged; for row 1, raw bytes 258 to 513 are compared with image bytes 256 to 511.
    ASSERT_EQ(raw[y * 257], '\0');
    ASSERT_TRUE(std::equal(img.begin() + y * 256, img.begin() + (y + 1) * 256,
                           reinterpret_cast<const uint8_t*>(raw.data()) + y * 257 + 1));
  }
  // A height of 63 does not match a buffer holding 64 * 64 pixels, so encoding is refused.
  EXPECT_THROW(png_bytes(img, 64, 63), std::invalid_argument);
}

// The tray menu has six entries: the default open entry, three actions, a separator with an empty
// label and a disabled version line built from the argument. The menu bar variant has seven, with
// a separator before the quit entry as well as after it.
TEST(Menus, EntriesInOrder) {
  const auto tray = tray_menu("0.3.79");
  ASSERT_EQ(tray.size(), 6u);
  EXPECT_EQ(tray[0].label, "Open Tulvex");
  EXPECT_TRUE(tray[0].is_default);
  EXPECT_EQ(tray[1].action, Action::check_updates);
  EXPECT_EQ(tray[2].action, Action::save_diagnostics);
  EXPECT_EQ(tray[3].action, Action::quit);
  EXPECT_TRUE(tray[4].label.empty());
  EXPECT_EQ(tray[5].label, "Tulvex v0.3.79");
  EXPECT_FALSE(tray[5].enabled);
  const auto bar = menu_bar_menu("0.3.79");
  std::vector<std::string> labels;
  for (const auto& m : bar)
    labels.push_back(m.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Open Tulvex", "Check for updates", "Save diagnostics", "",
                                      "Quit", "", "Tulvex v0.3.79"}));
}

// Each known kind selects its own first filter, while an unlisted kind and the empty kind fall
// back to the generic one. In every case the list has two entries and ends with the all-files
// filter.
TEST(LibraryDialog, FileTypesByKind) {
  struct Case {
    std::string kind;
    std::string first;
  };
  const Case cases[] = {
      {"serato", "Serato library (*.sqlite)"},
      {"djay", "djay library (*.db)"},
      {"rekordbox", "Rekordbox library (*.db)"},
      {"engine", "Engine DJ library (m.db)"},
      {"prolink", "Rekordbox USB export (export.pdb)"},
      {"virtualdj", "VirtualDJ database (database.xml)"},
      {"mixxx", "Mixxx library (mixxxdb.sqlite)"},
      {"traktor", "Library file (*.*)"},
      {"", "Library file (*.*)"},
  };
  for (const auto& c : cases) {
    const auto types = library_dialog_types(c.kind);
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0].name(), c.first) << c.kind;
    EXPECT_EQ(types[1].name(), "All files (*.*)");
  }
}

// Each case holds the status and version from a check, the error text, and the expected title,
// message and download offer. With no status the error text becomes the message, and only an
// available version offers a download.
TEST(UpdateNotices, EachOutcome) {
  struct Case {
    std::optional<std::string> status;
    std::optional<std::string> version;
    std::string error;
    std::string title;
    std::string message;
    bool offer;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "timed out", "Update check failed", "timed out", false},
      {"current", std::nullopt, "", "Tulvex is up to date",
       "You're running v0.3.79, the newest version.", false},
      {"error", std::nullopt, "", "Couldn't check for updates",
       "Tulvex couldn't reach the update server. Check your connection and try again.", false},
      {"available", "0.4.0", "", "Update available", "Tulvex 0.4.0 is available (you have 0.3.79).",
       true},
  };
  for (const auto& c : cases) {
    const Notice n = update_check_notice(c.status, c.version, c.error, "0.3.79");
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.message, c.message);
    EXPECT_EQ(n.offers_download, c.offer);
  }
  // notification_text appends the note about being asked at quit after the notice's message.
  // update_available_notice uses the same note without naming the current version.
  EXPECT_EQ(notification_text(update_check_notice("available", "0.4.0", "", "0.3.79")),
            "Tulvex 0.4.0 is available (you have 0.3.79). You'll be asked about downloading it "
            "next time you quit Tulvex.");
  EXPECT_EQ(update_available_notice("0.4.0").message,
            "Tulvex 0.4.0 is available. You'll be asked about downloading it next time you quit "
            "Tulvex.");
}

// The third argument picks the menu bar wording. The windowed text breaks the line before the
// advice, while the menu bar text joins it with a space and carries its own button labels.
TEST(UpdateQuestion, WindowedAndMenuBarWording) {
  const Question w = update_question("0.4.0", "0.3.79", false);
  EXPECT_EQ(w.caption, "Tulvex - Update available");
  EXPECT_EQ(w.text,
            "Tulvex 0.4.0 is available (you have 0.3.79).\n\nOpen the download page in your "
            "browser?\nYou can save it wherever you like, then run it to update.");
  const Question m = update_question("0.4.0", "0.3.79", true);
  EXPECT_EQ(m.yes, "Open Download Page");
  EXPECT_EQ(m.no, "Not Now");
  EXPECT_EQ(m.text,
            "Tulvex 0.4.0 is available (you have 0.3.79).\n\nOpen the download page in your "
            "browser? You can save it wherever you like, then run it to update.");
}

// These fix the shell's literal texts, including the blank lines around booted_lines and the
// status url built from a port.
TEST(Texts, LinesOfTheShell) {
  EXPECT_EQ(notice_line("Update Available", "x"), "  (update available: x)");
  EXPECT_EQ(booted_lines("192.168.1.5", 7777),
            (std::vector<std::string>{"", "  On your phone:  http://192.168.1.5:7777",
                                      "  OBS browser source: http://localhost:7777/overlay",
                                      "  (same wifi.)", ""}));
  EXPECT_EQ(status_url(7777), "http://localhost:7777/status");
  EXPECT_EQ(diagnostics_saved_text("/h/.tulvex/d.json"),
            "Diagnostics saved to:\n/h/.tulvex/d.json\n\nAttach it to your message to support.");
  // The loading page is only checked for each fragment's presence, so the markup around them can
  // change without failing the test.
  const std::string loading = LOADING_HTML;
  for (const char* part : {"Loading your library&hellip;", "#141210", "#F2EFE9", "#8A8378",
                           "padding:24px", "font-size:14px", "font-size:12.5px", "margin-top:8px",
                           "This can take longer than usual if your DJ software is busy."})
    EXPECT_NE(loading.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace tulvex::desktop
