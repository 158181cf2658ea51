#include "platform/qr.h"

#include <qrencode.h>

#include <memory>

namespace tulvex::platform {

std::optional<std::string> qr_svg(const std::string& text) {
  constexpr int kUnit = 10;  // units per module
  constexpr int kQuiet = 2;  // modules of quiet zone on each side
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) return std::nullopt;
  const int n = code->width;
  const int size = (n + 2 * kQuiet) * kUnit;
  std::string path;
  for (int y = 0; y < n; ++y) {
    // One rectangle per run of dark modules in a row keeps the path short.
    for (int x = 0; x < n;) {
      if (!(code->data[y * n + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < n && (code->data[y * n + x + run] & 1))
        ++run;
      // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) about "M" + text.
      path.append("M")
          .append(std::to_string((x + kQuiet) * kUnit))
          .append(" ")
          .append(std::to_string((y + kQuiet) * kUnit))
          .append("h")
          .append(std::to_string(run * kUnit))
          .append("v")
          .append(std::to_string(kUnit))
          .append("h-")
          .append(std::to_string(run * kUnit))
          .append("z");
      x += run;
    }
  }
  const std::string s = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s + "\" width=\"" +
         s + "\" height=\"" + s + "\"><rect width=\"" + s + "\" height=\"" + s +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace tulvex::platform
