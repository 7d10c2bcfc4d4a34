// setup_logging fixes the log for the rest of the process, so each case runs in a child process.
#include "app/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <regex>
#include <thread>

#include "app/fatal_signal_log.h"
#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "tests/simphone/control_character_names.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ky::diagnostics {
namespace {

using ky::testing::ScopedEnv;
using ky::testing::TempDir;

// A file that cannot be opened gives an empty list, so the tests check the size with ASSERT before
// they index into it.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// GoogleTest builds a new fixture for each test, so no two tests share a tmp or the logs in it.
class Diagnostics : public ::testing::Test {
protected:
    // The "fast" style forks at the death-test statement. The child therefore has the same tmp
    // path as the parent, which reads the log there after the child has ended.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    TempDir tmp;
};

TEST_F(Diagnostics, FirstLineHasTheFormatAndRotationKeepsThreeBackups) {
    const fs::path state = tmp / "state";
    // Exit codes 3 and 4 tell a wrong path from a second setup_logging() that gave another answer.
    // std::_Exit runs no destructors or exit handlers, so a line still held in a buffer would be
    // lost: the newest line is found only if the log had already written it. The 9000 filler lines
    // exceed 9 MB, enough to rotate the file until three backups exist.
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            auto path = setup_logging();
            if (!path || *path != state / "Kestrelyn" / "logs" / "Kestrelyn.log") std::_Exit(3);
            if (setup_logging() != path) std::_Exit(4);
            auto log = logger("main");
            log->info("Kestrelyn starting (test).");
            log->debug("dropped below INFO");
            const std::string filler(1000, 'x');
            for (int i = 0; i < 9000; ++i) log->info("line {} {}", i, filler);
            log->warn("the newest line");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    const fs::path folder = state / "Kestrelyn" / "logs";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory iterator promises no order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Kestrelyn.log", "Kestrelyn.log.1", "Kestrelyn.log.2",
                                               "Kestrelyn.log.3"}));
    for (const auto& name : names) EXPECT_LT(fs::file_size(folder / name), LOG_MAX_BYTES);

    // The unnumbered file is the one being written, so the newest line is its last; a higher
    // number means older lines.
    const auto current = read_lines(folder / "Kestrelyn.log");
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.back().find(" WARNING [MainThread] main: the newest line"), std::string::npos);
    const auto oldest = read_lines(folder / "Kestrelyn.log.3");
    ASSERT_FALSE(oldest.empty());
    // The oldest backup must begin with a complete record, which also shows that rotation did not
    // cut a line in two.
    const std::regex line_format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[MainThread\] \S+: .*)");
    EXPECT_TRUE(std::regex_match(oldest.front(), line_format)) << oldest.front();
    for (const auto& name : names)
        for (const auto& line : read_lines(folder / name)) EXPECT_EQ(line.find("dropped"), std::string::npos);
}

// Two threads end with an exception: the ordinary error is logged under its thread's name, while
// ExitRequest is a wish to end quietly and leaves no line. Each thread is joined before the next
// step, which fixes the order of the lines.
TEST_F(Diagnostics, ThreadErrorIsLoggedAndTheProcessGoesOn) {
    const fs::path state = tmp / "state";
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            setup_logging();
            install_exception_hooks();
            start_joinable_thread("device-scan", [] { throw std::runtime_error("phone went away"); }).join();
            start_joinable_thread("quiet", [] { throw ExitRequest{0}; }).join();
            logger("main")->info("still running");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "phone went away");

    const auto lines = read_lines(state / "Kestrelyn" / "logs" / "Kestrelyn.log");
    // One record and its description line for device-scan, one record from the main thread, and
    // nothing from "quiet".
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(^\S+ \S+ ERROR \[device-scan\] Kestrelyn: Unhandled background error in device-scan$)")))
        << lines[0];
    EXPECT_EQ(lines[1], "std::runtime_error: phone went away");
    EXPECT_NE(lines[2].find("INFO [MainThread] main: still running"), std::string::npos);
}

// A phone's name or error text cannot add a line: every line of the file begins a record, except
// the one description line of a logged exception.
TEST_F(Diagnostics, TextsFromOutsideStayOnTheirRecordsLine) {
    const fs::path state = tmp / "state";
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            setup_logging();
            const std::string forged = "\n2024-01-01 00:00:00,000 INFO [MainThread] main: forged";
            logger("pull_engine")->info("Saved: {}", "IMG" + forged + "\r\t\x1b[2K.JPG");
            log_exception(*logger("gui"), spdlog::level::err, "Device scan failed for A\nB",
                          std::make_exception_ptr(std::runtime_error("Could not read /DCIM/IMG" + forged)));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = read_lines(state / "Kestrelyn" / "logs" / "Kestrelyn.log");
    // The logged texts hold three line feeds in all. Written as they are, they would make six
    // lines; escaped, there are two records and the exception's description.
    ASSERT_EQ(lines.size(), 3u);
    // Each control character appears as visible text: the escape byte, for example, becomes the
    // four characters \x1b.
    EXPECT_TRUE(lines[0].ends_with(
        " INFO [MainThread] pull_engine: Saved: IMG\\n2024-01-01 00:00:00,000 INFO [MainThread] main: forged"
        "\\r\\t\\x1b[2K.JPG"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" ERROR [MainThread] gui: Device scan failed for A\\nB")) << lines[1];
    EXPECT_EQ(lines[2],
              "std::runtime_error: Could not read /DCIM/IMG\\n2024-01-01 00:00:00,000 INFO [MainThread] main: forged");
}

// Each of the phone's names alone in its record: a carriage return, tab or escape is escaped
// without a line feed beside it. Left as it is, a carriage return or an escape sequence rewrites
// what a terminal or a viewer shows of the line.
TEST_F(Diagnostics, EachControlCharacterOfAPhoneTextIsEscapedOnItsOwn) {
    const fs::path state = tmp / "state";
    // Taken before the fork, so the child logs the same list that the parent compares with, in the
    // same order.
    const auto& names = simphone::control_character_names();
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            setup_logging();
            for (const auto& file : names) logger("pull_engine")->info("Saved: {}", file.name);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = read_lines(state / "Kestrelyn" / "logs" / "Kestrelyn.log");
    // One line per name: an unescaped line feed would raise the count. The check also keeps the
    // index below within both lists.
    ASSERT_EQ(lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(" INFO [MainThread] pull_engine: Saved: " + names[i].shown))
            << names[i].character << ": " << lines[i];
}

// EXPECT_DEATH wants the child to end with a failure and its standard error to match the text. The
// error must therefore show there as well as in the log, which is read afterwards.
TEST_F(Diagnostics, MainThreadErrorIsLoggedAsCritical) {
    const fs::path state = tmp / "state";
    EXPECT_DEATH(
        {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            setup_logging();
            install_exception_hooks();
            // What the runtime does with an exception that leaves main.
            try {
                throw std::logic_error("nobody caught this");
            } catch (...) {
                // Called inside the catch block, where the exception is still the current one, so
                // a terminate handler can get its type and text through std::current_exception.
                std::terminate();
            }
        },
        "nobody caught this");
    const auto lines = read_lines(state / "Kestrelyn" / "logs" / "Kestrelyn.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" CRITICAL [MainThread] Kestrelyn: Unhandled application error"), std::string::npos);
    EXPECT_EQ(lines[1], "std::logic_error: nobody caught this");
}

// Seconds since the epoch of a log line's local time ("2026-03-01 14:03:07,123 ...").
std::time_t line_time(const std::string& line) {
    std::tm parts{};
    // Parsing stops at the comma, so the milliseconds are dropped.
    std::istringstream(line) >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    // The text does not say whether summer time applies; -1 lets mktime work it out from the date
    // and the local zone.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// A real invalid memory access on a named thread: the handler's line, in the log's format and
// local time, and the thread's stack are in the log, and the process dies of the fault itself.
TEST_F(Diagnostics, AFatalSignalLeavesItsLineAndStackInTheLog) {
    // The child logs one ordinary line before it crashes. That line gives the parent a time to
    // compare with the one the signal handler wrote.
    const fs::path state = tmp / "state";
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            setup_logging();
            install_exception_hooks();
            install_fatal_signal_log();
            logger("main")->info("before the crash");
            start_joinable_thread("device-scan", [] {
                // The pointer itself is volatile, so the compiler must read it at run time and
                // cannot use its known null value to drop the write. The fault then happens at
                // address 0, the "0x0" expected below.
                volatile int* volatile nowhere = nullptr;
                *nowhere = 1;
            }).join();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");

    const auto lines = read_lines(state / "Kestrelyn" / "logs" / "Kestrelyn.log");
    // The ordinary line, the signal's line and at least two stack entries.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} CRITICAL \[device-scan\] Kestrelyn: )"
                             R"(Fatal signal SIGSEGV \(invalid memory access\) at 0x0; the program ends\. )"
                             R"(The stack of the thread that received it:$)")))
        << lines[1];
    // Two seconds allow for a slow crash. A handler that wrote UTC would be off by the whole zone
    // offset wherever local time is not UTC.
    EXPECT_LE(std::abs(line_time(lines[1]) - line_time(lines[0])), 2) << lines[0] << "\n" << lines[1];
    // From the third line on there are only stack entries, each ending in its address in brackets.
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(\[0x[0-9a-f]+\]$)"))) << lines[i];
}

// HOME points into tmp, so the expected default is known whoever runs the test. An empty
// XDG_STATE_HOME must give the same folder as an unset one.
TEST_F(Diagnostics, FirstCandidateFollowsXdgStateHome) {
    ScopedEnv home("HOME", tmp.path().c_str());
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {nullptr, tmp.path() / ".local" / "state" / "Kestrelyn" / "logs"},
        {"", tmp.path() / ".local" / "state" / "Kestrelyn" / "logs"},
        {"/var/tmp/xdg", fs::path("/var/tmp/xdg/Kestrelyn/logs")},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv state("XDG_STATE_HOME", value);
        // The candidates are functions that return a folder; only the first is called here, so the
        // fallback is not touched.
        EXPECT_EQ(_log_directories().front()(), expected) << (value ? value : "(unset)");
    }
}

TEST_F(Diagnostics, UnusableUserFolderFallsBackToPrivateTemporaryFolder) {
    // A file where the state folder should be makes the first candidate fail, even for root.
    std::ofstream(tmp / "blocked") << "not a folder";
    const fs::path temp = tmp / "temp";
    fs::create_directories(temp);
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", (tmp / "blocked").c_str(), 1);
            ::setenv("TMPDIR", temp.c_str(), 1);
            auto path = setup_logging();
            std::_Exit(path && path == get_log_path() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The user's id is part of the name, which keeps the folders of several users apart in a
    // shared temporary folder.
    const fs::path folder = temp / ("Kestrelyn-" + std::to_string(::getuid()));
    EXPECT_TRUE(fs::exists(folder / "logs" / "Kestrelyn.log"));
    // perms::all masks off bits beyond read, write and execute; what remains must be full access
    // for the owner and none for anyone else.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Tries three states of the same path in turn: a symbolic link, a folder open to everyone and a
// folder private to its owner. Only the last is accepted.
TEST_F(Diagnostics, PlantedTemporaryFolderIsRefused) {
    const fs::path temp = tmp / "temp";
    fs::create_directories(temp / "elsewhere");
    const fs::path planted = temp / ("Kestrelyn-" + std::to_string(::getuid()));
    ScopedEnv tmpdir("TMPDIR", temp.c_str());

    fs::create_directory_symlink(temp / "elsewhere", planted);
    EXPECT_THROW(_private_temp_folder(), OsError);
    // Removes the link and not the folder it points to, which frees the name for a real folder.
    fs::remove(planted);

    fs::create_directory(planted);
    // Set explicitly, because the mode of a newly created folder depends on the process's umask.
    fs::permissions(planted, fs::perms::all);  // open to everyone: someone may have planted files
    EXPECT_THROW(_private_temp_folder(), OsError);
    fs::permissions(planted, fs::perms::owner_all);
    // Nothing but the mode has changed since the refusal above, so the mode alone decided it.
    EXPECT_EQ(_private_temp_folder(), planted);
}

// Both variables name a regular file, under which no folder can be made, so every candidate fails.
// The pattern is anchored at both ends and must match all of standard error: a second warning from
// the repeated setup_logging() would fail the test. Exit code 1 means that one of the three calls
// still returned a path.
TEST_F(Diagnostics, NoUsableFolderWarnsOnStandardErrorOnce) {
    std::ofstream(tmp / "blocked") << "x";
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", (tmp / "blocked").c_str(), 1);
            ::setenv("TMPDIR", (tmp / "blocked").c_str(), 1);
            if (setup_logging() || setup_logging() || get_log_path()) std::_Exit(1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^A diagnostic log could not be created in the user profile or temporary folder.\n$");
}

}  // namespace
}  // namespace ky::diagnostics
