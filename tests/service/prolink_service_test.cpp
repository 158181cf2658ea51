// The service on Pioneer players' media: an export.pdb the DJ chose loads and suggests; with
// no medium fetched yet the library is empty, which is no boot error, and the players' client
// ends with the service.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/text_path.h"
#include "service/server.h"
#include "service/service_support.h"
#include "support/pdb_builder.h"

using namespace tulvex::service;
using tulvex::testing::ServiceScratch;
namespace fs = std::filesystem;

namespace {

// The process's threads of the players' client (by the names they give themselves), the
// housekeeper aside: it ends at the client's stop event on its own. Linux shows every thread's
// name; on Windows MinGW's threads keep the names to themselves, so there the count is not
// known (nullopt).
std::optional<int> prolink_threads() {
#if defined(__linux__)
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("prolink-") && name != "prolink-houseke") ++n;
  }
  return n;
#else
  return std::nullopt;
#endif
}

}  // namespace

TEST(ProlinkService, AChosenExportLoadsAndSuggests) {
  ServiceScratch scratch;
  tulvex::testing::pdb::Library shape;
  shape.tracks = 200;
  const fs::path file = scratch.dir.path() / "USB" / "PIONEER" / "rekordbox" / "export.pdb";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << tulvex::testing::pdb::synthetic_export(shape);
  config::settings().library_kind = "prolink";
  config::update_config("library_paths", {{"prolink", tulvex::platform::path_text(file)}});

  Service service;
  const auto brain = service.start(std::nullopt);
  ASSERT_TRUE(brain) << service.boot_state().error.value_or("");
  EXPECT_EQ(brain->library_kind(), "prolink");
  ASSERT_EQ(brain->library().all_tracks().size(), 200u);
  const auto first = brain->library().all_tracks().front()->id();
  EXPECT_TRUE(first.str().starts_with("0:")) << first.str();
  brain->set_current(first, "manual");
  EXPECT_TRUE(tulvex::testing::eventually([&] { return brain->suggestions().size() == 5; }, 30));
}

TEST(ProlinkService, NoMediaYetIsAnEmptyLibrary) {
  ServiceScratch scratch;
  config::settings().library_kind = "prolink";
  std::weak_ptr<Brain> weak;
  {
    Service service;
    const auto brain = service.start(std::nullopt);
    ASSERT_TRUE(brain) << service.boot_state().error.value_or("");
    EXPECT_TRUE(brain->library().all_tracks().empty());
    EXPECT_FALSE(service.boot_state().error);
    weak = brain;
    const bool names_known = prolink_threads().has_value();
    if (names_known) {
      ASSERT_TRUE(tulvex::testing::eventually([] { return *prolink_threads() >= 4; }, 30))
          << "the watcher starts the players' client";
    }
    service.stop();
    // The process's player client ends with the service: its threads held the Brain's stop
    // event, and with it the Brain, and must not be left running while the program exits.
    EXPECT_TRUE(service.shutdown_threads(10));
    if (names_known) {
      EXPECT_EQ(prolink_threads(), 0);
    }
  }
  EXPECT_TRUE(weak.expired()) << "the Brain outlives its service";
}
