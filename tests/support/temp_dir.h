// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace tulvex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Creates a file (and its folders) under the temporary folder; returns its full path.
  std::filesystem::path write(const std::string& relative, const std::string& content = "");

 private:
  std::filesystem::path path_;
};

}  // namespace tulvex::testing
