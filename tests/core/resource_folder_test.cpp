#include "core/resource_folder.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ky {
namespace {

TEST(ResourceFolder, BesideTheProgramWhenInstalledThereElseTheSourceTree) {
    ky::testing::TempDir program;
    const std::filesystem::path source = "/src/kestrelyn";
    EXPECT_EQ(_choose_resource_folder(program.path(), source), source);
    std::filesystem::create_directory(program / "ui_assets");
    EXPECT_EQ(_choose_resource_folder(program.path(), source), program.path());
    EXPECT_EQ(_choose_resource_folder({}, source), source);
    // A test program runs from the build tree, so its artwork is the repository's.
    EXPECT_TRUE(std::filesystem::exists(resource_folder() / "ui_assets" / "kestrelyn.png")) << resource_folder();
}

}  // namespace
}  // namespace ky
