#include "core/resource_folder.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ky {
namespace {

TEST(ResourceFolder, BesideTheProgramWhenInstalledThereElseTheSourcesForABuildTreeProgram) {
    ky::testing::TempDir dir;
    const std::filesystem::path build = dir / "build";
    std::filesystem::create_directories(build / "app");
    std::filesystem::create_directories(dir / "artwork-only" / "ui_assets");
    // Artwork alone beside the program is an installed program too (the classic window's layout).
    EXPECT_EQ(_resource_root(dir / "artwork-only", build, "/src"), dir / "artwork-only");
    // An installed program without its files never reaches for a source tree it was built from.
    EXPECT_EQ(_resource_root(dir / "elsewhere", build, "/src"), dir / "elsewhere");
    EXPECT_EQ(_resource_root(build / "app", build, "/src"), "/src");
    EXPECT_EQ(_resource_root(build / "app", "", "/src"), build / "app");
    // A test program runs from the build tree, so its artwork is the repository's.
    EXPECT_TRUE(std::filesystem::exists(resource_folder() / "ui_assets" / "kestrelyn.png")) << resource_folder();
}

}  // namespace
}  // namespace ky
