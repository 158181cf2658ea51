// Which library the service loads at start: the Serato database to read, the library kinds
// found on this computer, and the kind to boot into. Called from the thread that starts or
// switches the service (and, for the status page's list, from request threads).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::service::boot {

// The Serato database: the given path, which must exist, else the one found on this
// computer. Throws serato_adapter::NotFoundError ("No such file: ...").
std::filesystem::path resolve_db_path(const std::optional<std::string>& path);

// The library kinds available here: "serato" alone when a path was given on the command
// line; else each kind whose software is found (using its saved path), then "engine" and
// "prolink", which can appear on the network at any time. A detection that fails is reported
// and its kind left out. Kinds whose reader is not built yet are not detected.
std::vector<std::string> detect_available_kinds(const std::optional<std::string>& path);

// The same for the status page, reusing the last answer for KINDS_CACHE_S seconds.
std::vector<std::string> available_kinds_for_status();

// The kind to boot into: the LIBRARY_KIND setting, else the saved choice, else the first
// available kind, else "serato".
std::string detect_library_kind(const std::optional<std::string>& path);

}  // namespace tulvex::service::boot
