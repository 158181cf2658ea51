// The service on Pioneer players' media: an export.pdb the DJ chose loads and suggests; with
// no medium fetched yet the library is empty, which is no boot error.
#include <gtest/gtest.h>

#include <fstream>

#include "service/server.h"
#include "service/service_support.h"
#include "support/pdb_builder.h"

using namespace tulvex::service;
using tulvex::testing::ServiceScratch;
namespace fs = std::filesystem;

TEST(ProlinkService, AChosenExportLoadsAndSuggests) {
  ServiceScratch scratch;
  tulvex::testing::pdb::Library shape;
  shape.tracks = 200;
  const fs::path file = scratch.dir.path() / "USB" / "PIONEER" / "rekordbox" / "export.pdb";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << tulvex::testing::pdb::synthetic_export(shape);
  config::settings().library_kind = "prolink";
  config::update_config("library_paths", {{"prolink", file.string()}});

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
  Service service;
  const auto brain = service.start(std::nullopt);
  ASSERT_TRUE(brain) << service.boot_state().error.value_or("");
  EXPECT_TRUE(brain->library().all_tracks().empty());
  EXPECT_FALSE(service.boot_state().error);
}
