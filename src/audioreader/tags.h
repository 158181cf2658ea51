// What the audio reader reads from one file through TagLib. Only the reader program links
// TagLib: a crafted file can crash it (it recurses once per nested atom or frame).
#pragma once

#include <optional>
#include <string>

#include "platform/audio_protocol.h"

namespace tulvex::audioreader {

// TagLib's reports of damaged files go nowhere.
void quiet_tag_library();
// Every property's first value (names upper case) and the length; absent when TagLib can't
// read the file.
std::optional<platform::audio::Tags> read_tags(const std::string& path);
// The key alone, from the one tag each kind of file keeps it in ("KEY" when there is one);
// absent for a file TagLib can't read or of a kind that has no such tag.
std::optional<platform::audio::Tags> read_key(const std::string& path);

}  // namespace tulvex::audioreader
