// Writes the Tulvex icon (the tray's "live" image) as a PNG file: `tulvex_make_icon PATH`.
#include <cstdio>
#include <exception>

#include "desktop/shell_model.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tulvex_make_icon PATH\n");
    return 2;
  }
  using namespace tulvex::desktop;
  try {
    tulvex::platform::write_file_whole(
        argv[1], png_bytes(tray_image(TrayState::live), TRAY_IMAGE_SIZE, TRAY_IMAGE_SIZE));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tulvex_make_icon: %s\n", e.what());
    return 1;
  }
  return 0;
}
