/*
 * Runs the launcher as a child process once for each table row and compares its standard output,
 * error stream and exit status with what the row predicts. The main it reaches prints the back end
 * variable and its arguments, so the expected text is built from the row's arguments alone. A
 * separate test pins the version constant.
 */
#include <gtest/gtest.h>

#include "launcher/version.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace ky::launcher {
namespace {

using ky::testing::Launch;
using ky::testing::ProgramResult;
using ky::testing::run_program;

struct Case {
    const char* name;
    std::optional<std::string> bridge_before;  // KESTRELYN_PHONE_BRIDGE in the parent's environment
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> fake;  // how the stand-in main ends
    int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    {"no arguments, variable unset", std::nullopt, {}, {}, 0},
    {"another back end is overwritten", "pymobiledevice3", {}, {}, 0},
    {"arguments in order and unchanged", "", {"--background", "--debug-ui", "two words", "", "--", "Caf\xc3\xa9"},
     {}, 0},
    {"main's value is the exit status", std::nullopt, {"--classic"}, {{"FAKE_MAIN_STATUS", "1"}}, 1},
    {"an exit request carries its status", std::nullopt, {"--nope"}, {{"FAKE_MAIN_EXIT_REQUEST", "2"}}, 2},
};

class Launcher : public ::testing::TestWithParam<Case> {};

TEST_P(Launcher, SelectsTheBackEndAndHandsOverTheCommandLine) {
    const Case& c = GetParam();
    Launch launch{KY_LAUNCHER_UNDER_TEST, c.args, c.fake};
    launch.env["KESTRELYN_PHONE_BRIDGE"] = c.bridge_before;
    // A status set by the row stays, since try_emplace leaves an existing entry alone; otherwise
    // the variable gets an entry without a value.
    launch.env.try_emplace("FAKE_MAIN_STATUS", std::nullopt);
    launch.env.try_emplace("FAKE_MAIN_EXIT_REQUEST", std::nullopt);
    const ProgramResult result = run_program(launch);
    // The first line is the same whatever bridge_before held, which proves the overwrite. Brackets
    // make an empty argument visible as arg=[].
    std::string expected = "bridge=libimobiledevice\n";
    for (const std::string& argument : c.args) expected += "arg=[" + argument + "]\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, Launcher, ::testing::ValuesIn(CASES), ky::testing::CaseName());

TEST(Version, IsTheReleaseNumberOfTheBuild) { EXPECT_STREQ(version::VERSION, "2.0.1"); }

}  // namespace
}  // namespace ky::launcher
