/*
 * Checks where the program keeps its data: the state folder inside a destination, the per-user
 * folders chosen by environment variables, and the move from a former product's folders. The tests
 * work on real files under a TempDir of their own and set the variables they need through
 * ScopedEnv.
 */
#include "app/data_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ky::data_paths {
namespace {

using ky::testing::ScopedEnv;
using ky::testing::TempDir;

TEST(DataPaths, StateDirAndExistingStateDirNameTheSameFolderInsideTheDestination) {
    TempDir tmp;
    const fs::path dest = tmp / "Photos";
    fs::create_directories(dest);
    // A destination that never held a transfer: nothing, and nothing created.
    EXPECT_FALSE(existing_state_dir(dest).has_value());
    // Looking for the folder must not create it as a side effect.
    EXPECT_TRUE(fs::is_empty(dest));

    const fs::path state = state_dir(fs::canonical(dest));
    EXPECT_EQ(state.parent_path(), fs::canonical(dest));
    fs::create_directories(state);

    // The text as typed, relative and with a trailing separator, finds the same folder.
    const fs::path old_cwd = fs::current_path();
    // Relative text is resolved against the process's current folder, so that is switched for the
    // two lookups. It is put back before the assertions, as a failing ASSERT returns at once and
    // would leave later tests in the wrong folder.
    fs::current_path(tmp.path());
    const auto found = existing_state_dir("Photos/");
    const auto found_dotted = existing_state_dir("./Photos/../Photos");
    fs::current_path(old_cwd);
    ASSERT_TRUE(found.has_value());
    // Compares the folders on disk, since the two paths may be spelled differently.
    EXPECT_TRUE(fs::equivalent(*found, state));
    ASSERT_TRUE(found_dotted.has_value());
    EXPECT_TRUE(fs::equivalent(*found_dotted, state));
}

TEST(DataPaths, FoldersFollowXdgVariablesWithTheirDefaults) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().c_str());
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(app_data(), tmp.path() / ".local" / "share" / "Kestrelyn");
    }
    {
        // A variable that is set but empty gives the same default as an unset one.
        ScopedEnv data("XDG_DATA_HOME", "");
        EXPECT_EQ(local_data(), tmp.path() / ".local" / "share");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(app_data(), fs::path("/srv/data/Kestrelyn"));
    }
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(config_home(), tmp.path() / ".config");
}

TEST(DataPaths, MigratesTheFormerProductOnceAndKeepsExistingData) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
    ScopedEnv state("XDG_STATE_HOME", (tmp / "state").c_str());
    EXPECT_FALSE(migrate_app_data());

    fs::create_directories(tmp / "data" / "Vellumcopier");
    std::ofstream(tmp / "data" / "Vellumcopier" / "settings.json") << R"({"dest":"x"})";
    fs::create_directories(tmp / "state" / "Vellumcopier" / "logs");
    std::ofstream(tmp / "state" / "Vellumcopier" / "logs" / "Vellumcopier.log") << "old\n";

    EXPECT_TRUE(migrate_app_data());
    EXPECT_TRUE(fs::exists(app_data() / "settings.json"));
    // Only the product's folder gets the new name; the log file inside keeps its old one.
    EXPECT_TRUE(fs::exists(tmp / "state" / "Kestrelyn" / "logs" / "Vellumcopier.log"));
    EXPECT_FALSE(migrate_app_data());

    // Settings of our own are never replaced by a former product's.
    fs::create_directories(tmp / "data" / "Vellumcopier");
    // The content differs from the migrated file's, so the last check can tell which of the two
    // survived.
    std::ofstream(tmp / "data" / "Vellumcopier" / "settings.json") << "{}";
    EXPECT_FALSE(migrate_app_data());
    std::ifstream kept(app_data() / "settings.json");
    // The extra parentheses keep this from being read as a function declaration; `{}` is the
    // end-of-stream iterator.
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, R"({"dest":"x"})");
}

}  // namespace
}  // namespace ky::data_paths
