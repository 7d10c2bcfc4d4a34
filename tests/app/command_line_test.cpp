/*
 * Checks command-line parsing against a table of argument lists, and the help text on its own. A
 * row of CASES either holds the Options expected or leaves them empty and describes the
 * ExitRequest that should be thrown instead. The parameterised test chooses its branch from that
 * and checks both output streams each time, because help goes to one and errors to the other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>

#include "app/command_line.h"
#include "core/error.h"
#include "tests/support/case_name.h"

namespace ky::entry {
namespace {

// When options is set, the other two results are not looked at. When it is empty, status 0 stands
// for help and error is not compared; another status needs the exact error text.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<Options> options;  // parsed options, or
    int exit_status = 0;             // the status of the exit request
    std::string error = {};          // the error line's text after "Kestrelyn: error: "
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages in
// place of the raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Pointers to members let a row name just the flags it expects to be set; the others keep their
// defaults.
Options with(bool Options::*field, bool Options::*second = nullptr) {
    Options options;
    options.*field = true;
    if (second) options.*second = true;
    return options;
}

// Compares field by field, so a flag added to Options must be added here too, or a wrong value in
// it goes unnoticed.
bool same(const Options& a, const Options& b) {
    return a.smoke_test == b.smoke_test && a.classic == b.classic && a.demo == b.demo && a.debug_ui == b.debug_ui &&
           a.background == b.background;
}

// "--dem" and "--deb" each fit one flag, while "--d" and "--de" fit two and are errors. Help wins
// over an unknown option even when it comes later, but an ambiguous prefix wins over help even
// when help comes first.
const Case CASES[] = {
    {"nothing", {}, Options{}},
    {"every flag", {"--smoke-test", "--classic", "--demo", "--debug-ui", "--background"},
     Options{true, true, true, true, true}},
    {"unambiguous prefix", {"--cla"}, with(&Options::classic)},
    {"shortest prefixes", {"--s", "--b"}, with(&Options::smoke_test, &Options::background)},
    {"prefix of one of two", {"--dem", "--deb"}, with(&Options::demo, &Options::debug_ui)},
    {"repeated flag", {"--demo", "--demo"}, with(&Options::demo)},
    {"help", {"--help"}, std::nullopt, 0},
    {"short help", {"-h"}, std::nullopt, 0},
    {"help prefix", {"--he"}, std::nullopt, 0},
    {"help before unknown", {"--nope", "-h"}, std::nullopt, 0},
    {"unknown option", {"--nope"}, std::nullopt, 2, "unrecognized arguments: --nope"},
    {"ambiguous prefix", {"--d"}, std::nullopt, 2, "ambiguous option: --d could match --demo, --debug-ui"},
    {"ambiguous wins over help", {"--help", "--de"}, std::nullopt, 2,
     "ambiguous option: --de could match --demo, --debug-ui"},
    {"positional", {"--classic", "photos"}, std::nullopt, 2, "unrecognized arguments: photos"},
    {"after double dash", {"--", "--classic"}, std::nullopt, 2, "unrecognized arguments: --classic"},
    {"unknown short option", {"-x"}, std::nullopt, 2, "unrecognized arguments: -x"},
    {"several unrecognized", {"a", "--nope", "-x"}, std::nullopt, 2, "unrecognized arguments: a --nope -x"},
    {"value for a flag", {"--classic=yes"}, std::nullopt, 2, "argument --classic: ignored explicit argument 'yes'"},
    {"value for a prefix", {"--back=1"}, std::nullopt, 2, "argument --background: ignored explicit argument '1'"},
    {"single dash word", {"-classic"}, std::nullopt, 2, "unrecognized arguments: -classic"},
    {"lone dash", {"-"}, std::nullopt, 2, "unrecognized arguments: -"},
    {"empty word", {"--demo", ""}, std::nullopt, 2, "unrecognized arguments: "},
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, ParsesOrExitsLikeArgparse) {
    const Case& c = GetParam();
    std::ostringstream out;
    std::ostringstream err;
    if (c.options) {
        const Options parsed = parse_command_line(c.args, out, err);
        EXPECT_TRUE(same(parsed, *c.options));
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "");
        return;
    }
    try {
        parse_command_line(c.args, out, err);
        // Reached only when parsing returned normally; FAIL also leaves the test, so the output
        // checks below are skipped.
        FAIL() << "no exit request";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.status, c.exit_status);
    }
    if (c.exit_status == 0) {
        EXPECT_EQ(out.str(), help_text());
        EXPECT_EQ(err.str(), "");
    } else {
        EXPECT_EQ(out.str(), "");
        // The whole text is compared: for "--nope" it is the usage, then "Kestrelyn: error:
        // unrecognized arguments: --nope" and a line feed.
        EXPECT_EQ(err.str(), usage_text() + "Kestrelyn: error: " + c.error + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(CASES), ky::testing::CaseName());

// The help lists the description and every flag with its help text, in declaration order,
// however the lines are wrapped.
TEST(CommandLineHelp, ListsTheFiveFlagsWithTheirTexts) {
    const std::string help = help_text();
    // Each run of spaces and line breaks becomes one space, so a wrapped help text still matches
    // the one-line strings below.
    const std::string flat = std::regex_replace(help, std::regex("\\s+"), " ");
    std::size_t at = 0;
    for (const char* expected :
         {"usage: Kestrelyn [-h] [--smoke-test] [--classic] [--demo] [--debug-ui] [--background]",
          "Copy iPhone photos and videos to your computer.", "-h, --help show this help message and exit",
          "--smoke-test Check the packaged runtime and hidden window, then exit without connecting to a device.",
          "--classic Use the original window instead of the new interface.",
          "--demo Show the new interface with sample photos and a simulated iPhone.",
          "--debug-ui Allow developer tools in the new interface.",
          "--background Start in the tray, for automatic backup when you log in."}) {
        // The search starts where the last match ended, which makes the order of the flags part of
        // the check.
        const std::size_t found = flat.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << "\nin:\n" << help;
        at = found + std::string(expected).size();
    }
    std::istringstream lines(help);
    // The width is measured on the unflattened help, whose line breaks are still there.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;
}

}  // namespace
}  // namespace ky::entry
