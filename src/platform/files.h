// Writing our own files, and naming errors for people. Safe from any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tulvex::platform {

// Replaces `path` whole: writes a sibling with a temporary ending, flushes it and renames it
// over the target, so a reader never sees half a file. Throws std::runtime_error on failure.
void write_file_whole(const std::filesystem::path& path, std::string_view content);
// The same with the temporary sibling named by the caller ("config.tmp").
void write_file_whole(const std::filesystem::path& path, std::string_view content,
                      const std::filesystem::path& tmp);

// The bytes gzip-compressed (with a gzip header) at the given level.
std::string gzip(std::string_view data, int level = 9);
// The bytes of a gzip stream decompressed; throws std::runtime_error when they are damaged.
std::string gunzip(std::string_view data);

// The unqualified class name of an exception ("NotFoundError").
std::string type_name(const std::exception& e);

// Whether the path is a folder on which a drive is mounted (a volume's root): its device
// differs from its parent's, or it is the file system's root.
bool is_mount_point(const std::string& path);

}  // namespace tulvex::platform
