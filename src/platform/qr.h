// QR codes as SVG, drawn from libqrencode's modules. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace tulvex::platform {

// An SVG picture of a QR code for `text`: each module a square of 10 units, with a quiet zone
// of 2 modules around the code, the dark modules as one path. Absent when the text cannot be
// encoded.
std::optional<std::string> qr_svg(const std::string& text);

}  // namespace tulvex::platform
