// Paths as text and back. Inside Tulvex every path held as a string is UTF-8. On Linux a
// path's bytes are that string; on Windows paths are UTF-16 and the standard library would
// read a narrow string in the C runtime's code page (neither UTF-8 nor the user's), so every
// conversion between the two goes through these. Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tulvex::platform {

// The path a UTF-8 string names.
inline std::filesystem::path u8path(std::string_view text) {
#if defined(_WIN32)
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return std::filesystem::path(text);
#endif
}

// The path as UTF-8 text.
inline std::string path_text(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#else
  return path.string();
#endif
}

// The same with forward slashes on every system.
inline std::string generic_path_text(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#else
  return path.generic_string();
#endif
}

// An environment variable as UTF-8 (Windows keeps them in UTF-16); absent when unset or
// empty.
std::optional<std::string> env_text(const char* name);

}  // namespace tulvex::platform
