// `tulvex-desktop --selftest`, for the build pipeline: checks that every component of the
// program works in this build (our modules, and the outside libraries and files it cannot run
// without), then boots the service on a free loopback port without any online part and
// fetches four pages. Writes the report to "selftest.txt" in the data folder.
#pragma once

#include <string>
#include <vector>

namespace tulvex::desktop {

struct SelftestReport {
  std::vector<std::string> lines;  // "ok ..." and "FAIL ..." lines, then the verdict
  bool passed = false;
};

// `packaged`: the program runs from an installed package (a missing build commit fails then).
SelftestReport run_selftest(bool packaged);
// Runs the self-test, prints and saves the report; answers the exit status (0 when passed).
int selftest_main(bool packaged);

}  // namespace tulvex::desktop
