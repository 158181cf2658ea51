/*
 * Creates a uniquely named folder under the system temporary directory when constructed and
 * removes it, with everything inside, when destroyed. write places a file inside it and creates
 * any folders its relative path names.
 */
#include "support/temp_dir.h"

#include "platform/text_path.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace tulvex::testing {

TempDir::TempDir() {
#if defined(_WIN32)
  // A new folder of a random name; create_directory answers false when it exists already.
  std::random_device random;
  // Up to 100 random names are tried. create_directory fails only on an existing name, so each
  // attempt either takes a fresh folder or moves on.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "tulvex-test-%08x", random());
    const auto candidate = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("couldn't make a temporary folder");
#else
  // mkdtemp replaces the six trailing X characters in place and creates the folder in the same
  // step, so it needs the writable buffer that data() gives.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tulvex-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of a destructor. A folder that
  // can't be removed is left behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) {
  const auto full = path_ / platform::u8path(relative);
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out << content;
  return full;
}

}  // namespace tulvex::testing
