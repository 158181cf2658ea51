# Writes the resource script of tulvex-desktop.exe: its icon, the drawn PNG as the one image of
# the icon group (whose entry must state the image's size, known once it is drawn), its
# manifest and its version.
#   cmake -DPNG=tulvex.png -DMANIFEST=tulvex-desktop.manifest -DVERSION=1.2.3 -DOUT=x.rc -P ...
file(SIZE "${PNG}" png_bytes)
file(READ "${PNG}" png_head LIMIT 24 HEX)
# The PNG's width and height (IHDR), one byte each in the group entry (0 means 256).
string(SUBSTRING "${png_head}" 38 2 width_hex)
string(SUBSTRING "${png_head}" 46 2 height_hex)
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
file(WRITE "${OUT}.new" "\
// Made by windows_resources.cmake.
#include <winver.h>

// The icon: one PNG image (type 3, an icon image) and its group (type 14).
1 3 \"${PNG}\"
1 14
BEGIN
  0, 1, 1,              // a group of icons with one image
  0x${height_hex}${width_hex}, 0,  // width and height, no palette
  1, 32,                // one plane, 32 bits a pixel
  ${png_bytes}L,        // the image's size in bytes
  1                     // the image's resource number
END

// The manifest (type 24) of a program.
1 24 \"${MANIFEST}\"

1 VERSIONINFO
FILEVERSION ${major},${minor},${patch},0
PRODUCTVERSION ${major},${minor},${patch},0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904B0\"
    BEGIN
      VALUE \"CompanyName\", \"Tulvex\"
      VALUE \"FileDescription\", \"Tulvex - next-track companion for DJs\"
      VALUE \"FileVersion\", \"${VERSION}\"
      VALUE \"InternalName\", \"tulvex-desktop\"
      VALUE \"OriginalFilename\", \"tulvex-desktop.exe\"
      VALUE \"ProductName\", \"Tulvex\"
      VALUE \"ProductVersion\", \"${VERSION}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
# Only a changed script is compiled again.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
