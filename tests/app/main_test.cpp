// The start-up sequence end to end: the real program Kestrelyn, copied into a folder of its own
// with the stand-in modules of each case beside it (where an installed program finds its
// modules), run as a child process with its own per-user folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/diagnostics.h"
#include "app/loadable_module.h"
#include "app/startup_error.h"
#include "core/error.h"
#include "core/worker_handover.h"
#include "tests/app/log_records.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/support/virtual_display.h"

namespace ky::entry {
namespace {

namespace fs = std::filesystem;
using ky::testing::ChildProcess;
using ky::testing::Launch;
using ky::testing::ProgramResult;
using ky::testing::run_program;
using ky::testing::TempDir;
using ky::testing::VirtualDisplay;

using Record = ky::testing::LogRecord;
using ky::testing::read_log;

// A folder holding a copy of the program and the chosen stand-ins, named as the real modules,
// and the per-user folders the run writes to.
class RunFolder {
public:
    RunFolder(const char* webdesk, const char* gui) {
        fs::copy_file(KY_KESTRELYN, program());
        if (webdesk) fs::copy_file(standin(webdesk), dir_ / "webdesk.so");
        if (gui) fs::copy_file(standin(gui), dir_ / "gui.so");
    }

    fs::path program() const { return dir_ / "Kestrelyn"; }
    fs::path log_path() const { return dir_ / "state" / "Kestrelyn" / "logs" / "Kestrelyn.log"; }
    const fs::path& dir() const { return dir_.path(); }

    Launch launch(fs::path program, std::vector<std::string> args, std::optional<std::string> display) const {
        return Launch{std::move(program), std::move(args),
                      {{"HOME", dir_.path() / "home"},
                       {"XDG_STATE_HOME", dir_.path() / "state"},
                       {"XDG_DATA_HOME", dir_.path() / "data"},
                       {"XDG_CONFIG_HOME", dir_.path() / "config"},
                       {"DISPLAY", std::move(display)}}};
    }
    Launch launch(std::vector<std::string> args, std::optional<std::string> display) const {
        return launch(program(), std::move(args), std::move(display));
    }

    // Leaves settings of the former product behind, for the migration to move.
    void leave_former_settings() const {
        fs::create_directories(dir_ / "data" / "Vellumcopier");
        std::ofstream(dir_ / "data" / "Vellumcopier" / "settings.json") << "{}";
    }

private:
    static fs::path standin(const char* name) { return fs::path(KY_STANDIN_DIR) / (std::string(name) + ".so"); }

    TempDir dir_;
};

// Texts of the log records.
const std::string UNAVAILABLE = "ERROR main: The new interface is unavailable; opening the original window.";
const std::string COULD_NOT_START = "ERROR main: The new interface could not start; opening the original window.";
const std::string FAILED = "ERROR main: Application startup or event loop failed.";
const std::string CLOSED = "INFO main: Kestrelyn closed.";
const std::string WINDOW_SHOWN = "INFO gui: Stand-in window shown: 1.";
const std::string WINDOW_CLOSED = "INFO gui: Stand-in window closed.";
const std::string MIGRATED = "INFO main: Moved the logs and settings from the old Vellumcopier folder.";
std::string webdesk_ran(bool debug, bool demo, bool background) {
    auto word = [](bool value) { return value ? "true" : "false"; };
    return std::string("INFO webdesk: Stand-in new interface ran (debug=") + word(debug) + " demo=" + word(demo) +
           " background=" + word(background) + ").";
}

struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* webdesk;  // stand-in copied as webdesk.so, or none
    const char* gui;      // stand-in copied as gui.so, or none
    bool display;         // runs with a display (else the start-up error text goes to standard error)
    std::vector<std::string> records;  // every record after the start line, in order
    std::vector<std::string> traces;   // a text that each ERROR record's trace holds, in order
    int status;
    bool migrate = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row ROWS[] = {
    {"new interface returns its result", {}, "standin_webdesk_result", "standin_gui_window", true,
     {webdesk_ran(false, false, false)}, {}, 0},
    {"flags reach the new interface", {"--debug-ui", "--background"}, "standin_webdesk_result", "standin_gui_window",
     true, {webdesk_ran(true, false, true)}, {}, 0},
    {"new interface unavailable, classic window closed", {}, nullptr, "standin_gui_window", true,
     {UNAVAILABLE, WINDOW_SHOWN, WINDOW_CLOSED, CLOSED}, {"The module webdesk is not installed"}, 0},
    {"new interface without its entry point", {}, "standin_gui_window", "standin_gui_window", true,
     {UNAVAILABLE, WINDOW_SHOWN, WINDOW_CLOSED, CLOSED}, {"has no entry point ky_webdesk_run"}, 0},
    {"new interface failed, classic window closed", {"--demo"}, "standin_webdesk_throws", "standin_gui_window", true,
     {webdesk_ran(false, true, false), COULD_NOT_START, WINDOW_SHOWN, WINDOW_CLOSED, CLOSED},
     {"The stand-in web view host could not be loaded."}, 0},
    {"new interface gave no result", {}, "standin_webdesk_nothing", "standin_gui_window", true,
     {webdesk_ran(false, false, false), WINDOW_SHOWN, WINDOW_CLOSED, CLOSED}, {}, 0},
    {"classic window closed", {"--classic", "--demo"}, "standin_webdesk_result", "standin_gui_window", true,
     {WINDOW_SHOWN, WINDOW_CLOSED, CLOSED}, {}, 0},
    {"prefix of classic", {"--cla"}, "standin_webdesk_result", "standin_gui_window", true,
     {WINDOW_SHOWN, WINDOW_CLOSED, CLOSED}, {}, 0},
    {"migration line after the start line", {"--classic"}, nullptr, "standin_gui_window", true,
     {MIGRATED, WINDOW_SHOWN, WINDOW_CLOSED, CLOSED}, {}, 0, true},
    // Failures inside the guard run without a display, so the dialog's text lands on standard error.
    {"self-check fails without a dialog", {"--smoke-test", "--classic"}, "standin_webdesk_result",
     "standin_gui_window", false, {FAILED}, {"The module libphone_bridge is not installed"}, 1},
    {"classic window missing", {"--classic"}, nullptr, nullptr, false, {FAILED},
     {"The module gui is not installed"}, 1},
    {"both interfaces missing", {}, nullptr, nullptr, false, {UNAVAILABLE, FAILED},
     {"The module webdesk is not installed", "The module gui is not installed"}, 1},
    {"classic window fails to build", {"--classic"}, nullptr, "standin_gui_throws", false, {FAILED},
     {"The stand-in classic window could not be built."}, 1},
    {"error escapes the event loop", {"--classic"}, nullptr, "standin_gui_loop_throws", false, {FAILED},
     {"The stand-in event loop failed."}, 1},
};

class WhichLinesEndARun : public ::testing::TestWithParam<Row> {};

TEST_P(WhichLinesEndARun, LogLinesAndReturnValue) {
    const Row& row = GetParam();
    RunFolder folder(row.webdesk, row.gui);
    if (row.migrate) folder.leave_former_settings();
    std::optional<VirtualDisplay> server;
    if (row.display) server.emplace();
    const ProgramResult result =
        run_program(folder.launch(row.args, server ? std::optional(server->name()) : std::nullopt));
    EXPECT_EQ(result.status, row.status) << result.err;

    const std::vector<Record> records = read_log(folder.log_path());
    ASSERT_FALSE(records.empty()) << "no log at " << folder.log_path();
    EXPECT_TRUE(std::regex_match(records.front().line, std::regex(R"(INFO main: Kestrelyn starting \(glibc [0-9.]+\)\.)")))
        << records.front().line;
    std::vector<std::string> lines;
    std::vector<std::string> traces;
    for (std::size_t i = 1; i < records.size(); ++i) {
        lines.push_back(records[i].line);
        if (records[i].line.starts_with("ERROR")) traces.push_back(records[i].trace);
    }
    EXPECT_EQ(lines, row.records);
    ASSERT_EQ(traces.size(), row.traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i)
        EXPECT_NE(traces[i].find(row.traces[i]), std::string::npos) << traces[i];

    // The start-up error dialog, which without a display is its text on standard error: shown for
    // a failure inside the guard, except during the self-check.
    const bool dialog = row.status == 1 && std::find(row.args.begin(), row.args.end(), "--smoke-test") == row.args.end();
    if (dialog) {
        const std::string head = "Kestrelyn could not start.\n\n";
        const std::string tail = "\n\nDiagnostic log:\n" + folder.log_path().string() + "\n";
        EXPECT_TRUE(result.err.starts_with(head)) << result.err;
        EXPECT_TRUE(result.err.ends_with(tail)) << result.err;
        EXPECT_NE(result.err.find(row.traces.back()), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, WhichLinesEndARun, ::testing::ValuesIn(ROWS), ky::testing::CaseName());

// The command line is settled before migration and before any log exists.
TEST(ProgramCommandLine, HelpAndBadCommandLinesExitBeforeTheLog) {
    RunFolder folder(nullptr, nullptr);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_holds;
        std::string err_holds;
    };
    for (const Case& c : {
             Case{{"--nope"}, 2, "", "Kestrelyn: error: unrecognized arguments: --nope\n"},
             Case{{"--d"}, 2, "", "Kestrelyn: error: ambiguous option: --d could match --demo, --debug-ui\n"},
             Case{{"--classic", "extra"}, 2, "", "Kestrelyn: error: unrecognized arguments: extra\n"},
             Case{{"--help"}, 0, "--background  Start in the tray", ""},
         }) {
        const ProgramResult result = run_program(folder.launch(c.args, std::nullopt));
        EXPECT_EQ(result.status, c.status) << c.args.front();
        if (c.status == 2) {
            EXPECT_TRUE(result.err.starts_with("usage: Kestrelyn [-h] [--smoke-test]")) << result.err;
            EXPECT_TRUE(result.err.ends_with(c.err_holds)) << result.err;
            EXPECT_EQ(result.out, "");
        } else {
            EXPECT_NE(result.out.find(c.out_holds), std::string::npos) << result.out;
            for (const char* flag : {"--smoke-test", "--classic", "--demo", "--debug-ui", "--background"})
                EXPECT_NE(result.out.find(flag), std::string::npos) << flag;
            EXPECT_EQ(result.err, "");
        }
    }
    EXPECT_FALSE(fs::exists(folder.dir() / "state")) << "a log was written";
}

// A process started with the worker's own arguments runs the worker and nothing of main: no
// option parsing (--nope would end it with 2), no migration, no log.
TEST(DeviceWorkerHandOver, WorkerProcessNeverParsesMigratesOrLogs) {
    RunFolder folder(nullptr, nullptr);
    folder.leave_former_settings();
    const ProgramResult worker =
        run_program(folder.launch(KY_WORKER_PROBE, {WORKER_ARGUMENT, "--nope", "two words"}, std::nullopt));
    EXPECT_EQ(worker.status, 42) << worker.err;
    EXPECT_EQ(worker.out, "--nope\ntwo words\n");
    EXPECT_EQ(worker.err, "");
    EXPECT_FALSE(fs::exists(folder.dir() / "state"));
    EXPECT_TRUE(fs::exists(folder.dir() / "data" / "Vellumcopier" / "settings.json"));

    // The same program without the worker's arguments is an ordinary start.
    const ProgramResult ordinary = run_program(folder.launch(KY_WORKER_PROBE, {"--nope", WORKER_ARGUMENT}, std::nullopt));
    EXPECT_EQ(ordinary.status, 2);
    EXPECT_EQ(ordinary.out, "");
}

bool window_titled(const std::string& display, const std::string& title) {
    const ProgramResult tree = run_program(Launch{"xwininfo", {"-root", "-tree"}, {{"DISPLAY", display}}});
    return tree.out.find("\"" + title + "\"") != std::string::npos;
}

// A failing classic window under a display: the dialog appears over the X server. The test reads
// the window list, takes a screenshot when KY_SCREENSHOT_DIR names a folder, then ends the
// program itself, so nobody has to press OK.
TEST(StartupErrorDialog, FailingWindowShowsTheDialog) {
    VirtualDisplay server;
    RunFolder folder(nullptr, "standin_gui_throws");
    ChildProcess program(folder.launch({"--classic"}, server.name()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool shown = false;
    while (!(shown = window_titled(server.name(), STARTUP_ERROR_TITLE)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(shown) << "no window titled " << STARTUP_ERROR_TITLE;
    if (const char* folder_for_shots = std::getenv("KY_SCREENSHOT_DIR")) {
        const fs::path shot = fs::path(folder_for_shots) / "startup-error-dialog.png";
        const ProgramResult taken =
            run_program(Launch{"import", {"-window", "root", shot.string()}, {{"DISPLAY", server.name()}}});
        EXPECT_EQ(taken.status, 0) << taken.err;
    }
    program.signal(SIGTERM);
    const ProgramResult result = program.wait();
    EXPECT_EQ(result.err, "") << "the text went to standard error instead of the dialog";
    const std::vector<Record> records = read_log(folder.log_path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].line, FAILED);
    EXPECT_NE(records[1].trace.find("The stand-in classic window could not be built."), std::string::npos);
}

// A crash is never silent: a program that dies of SIGSEGV (here sent by the test while the program
// waits in its dialog) leaves one CRITICAL line and its stack in the log, then ends by that signal.
TEST(FatalSignal, IsLoggedWithTheStackAndEndsTheProgram) {
    VirtualDisplay server;
    RunFolder folder(nullptr, "standin_gui_throws");
    ChildProcess program(folder.launch({"--classic"}, server.name()));
    ASSERT_TRUE(ky::testing::eventually([&] { return window_titled(server.name(), STARTUP_ERROR_TITLE); },
                                        std::chrono::seconds(60), std::chrono::milliseconds(50)));
    program.signal(SIGSEGV);
    const std::optional<ProgramResult> result = program.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(result) << "the program outlived its crash";
    EXPECT_EQ(result->status, 128 + SIGSEGV);
    EXPECT_EQ(result->err, "");

    const std::vector<Record> records = read_log(folder.log_path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].line, FAILED);
    EXPECT_EQ(records[2].line,
              "CRITICAL Kestrelyn: Fatal signal SIGSEGV (invalid memory access); the program ends. The stack of the "
              "thread that received it:");
    // backtrace_symbols_fd's frames, "object(symbol+offset)[address]", the handler's own first.
    static const std::regex frame(R"(\[0x[0-9a-f]+\]$)");
    std::istringstream trace(records[2].trace);
    int frames = 0;
    bool ours = false;
    for (std::string line; std::getline(trace, line);) {
        EXPECT_TRUE(std::regex_search(line, frame)) << line;
        ++frames;
        ours = ours || line.find("libdiagnostics") != std::string::npos;
    }
    EXPECT_GE(frames, 2) << records[2].trace;
    EXPECT_TRUE(ours) << records[2].trace;
}

// A crash ends the program once even when a handler installed after the program's passes the
// fault on to it and returns to the faulting instruction, as JavaScriptCore's does: the fault
// would otherwise come back for ever, the log growing by megabytes a second. A looping process
// never ends, so the limit only has to be beyond doubt on a loaded machine; the time the end took
// is printed.
TEST(FatalSignal, EndsTheProgramOnceBehindAHandlerThatPassesTheFaultOn) {
    RunFolder folder("standin_webdesk_crashes", nullptr);
    ChildProcess program(folder.launch({}, std::nullopt), ky::testing::Input::pipe);
    ASSERT_EQ(program.read_line(60000), "crashing");
    const auto crashed = std::chrono::steady_clock::now();
    program.close_stdin();
    const std::optional<ProgramResult> result = program.wait_for(std::chrono::seconds(5));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - crashed);
    ASSERT_TRUE(result) << "the crash repeats; the log holds " << fs::file_size(folder.log_path())
                        << " bytes";
    std::cout << "[ figures  ] the program ended " << took.count() << " ms after its invalid access\n";
    EXPECT_EQ(result->status, 128 + SIGSEGV);
    EXPECT_EQ(result->err, "");

    EXPECT_LT(fs::file_size(folder.log_path()), 64u * 1024);
    const std::vector<Record> records = read_log(folder.log_path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].line, webdesk_ran(false, false, false));
    EXPECT_TRUE(std::regex_match(
        records[2].line,
        std::regex(R"(CRITICAL Kestrelyn: Fatal signal SIGSEGV \(invalid memory access\) at 0x0; )"
                   R"(the program ends\. The stack of the thread that received it:)")))
        << records[2].line;
}

TEST(StartupErrorText, NamesTheErrorAndTheLog) {
    EXPECT_EQ(_startup_error_text("Missing artwork.", fs::path("/home/you/.local/state/Kestrelyn/logs/Kestrelyn.log")),
              "Kestrelyn could not start.\n\nMissing artwork.\n\nDiagnostic log:\n"
              "/home/you/.local/state/Kestrelyn/logs/Kestrelyn.log");
    EXPECT_EQ(_startup_error_text("Missing artwork.", std::nullopt),
              "Kestrelyn could not start.\n\nMissing artwork.\n\nA diagnostic log could not be written.");
}

// In this process no log was set up, so the text ends with the sentence about the missing log.
TEST(StartupErrorText, WithoutDisplayGoesToStandardErrorOrNowhere) {
    ky::testing::ScopedEnv display("DISPLAY", nullptr);
    ASSERT_FALSE(diagnostics::get_log_path());
    const auto error = std::make_exception_ptr(Error("The classic window could not be built."));
    ::testing::internal::CaptureStderr();
    _show_startup_error(error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kestrelyn could not start.\n\nThe classic window could not be built.\n\n"
              "A diagnostic log could not be written.\n");

    // A process without standard error: nothing is written and nothing is thrown.
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    ::close(STDERR_FILENO);
    EXPECT_NO_THROW(_show_startup_error(error));
    const bool left_open = ::fcntl(STDERR_FILENO, F_GETFD) != -1;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_FALSE(left_open);
}

// The same launch through a shell that closes some of the standard descriptors first.
Launch with_closed(const Launch& launch, const std::string& closing) {
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" " + closing, launch.program.string()};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    return Launch{"/bin/sh", std::move(args), launch.env};
}

// Started with standard error closed, the program has no standard error: the start-up error text
// goes nowhere, and the log (which would otherwise take descriptor 2) holds only its records.
TEST(ReviewStartupClosedDescriptors, StartupErrorWithoutStandardErrorStaysOutOfTheLog) {
    RunFolder folder(nullptr, "standin_gui_throws");
    const ProgramResult result = run_program(with_closed(folder.launch({"--classic"}, std::nullopt), "2>&-"));
    EXPECT_EQ(result.status, 1);
    const std::string log = ky::testing::read_file(folder.log_path());
    EXPECT_EQ(log.find("Kestrelyn could not start."), std::string::npos) << log;
    const std::vector<Record> records = read_log(folder.log_path());
    ASSERT_EQ(records.size(), 2u) << log;
    EXPECT_EQ(records[1].line, FAILED);
}

// A worker started with standard descriptors closed finds /dev/null on each of them, so no file or
// phone socket it opens later becomes its standard output or error; open ones are left alone.
TEST(ReviewStartupClosedDescriptors, WorkerGetsDevNullOnEveryClosedStandardDescriptor) {
    struct Case {
        std::string closing;
        std::vector<bool> closed;  // descriptors 0, 1, 2
    };
    const Case cases[] = {
        {"2>&-", {false, false, true}},
        {"1>&- 2>&-", {false, true, true}},
        {"0<&- 1>&- 2>&-", {true, true, true}},
        {"", {false, false, false}},
    };
    RunFolder folder(nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closing);
        const fs::path report = folder.dir() / "descriptors.txt";
        fs::remove(report);
        ChildProcess worker(
            with_closed(folder.launch(KY_WORKER_PROBE, {WORKER_ARGUMENT, "--descriptors=" + report.string()},
                                      std::nullopt),
                        c.closing),
            ky::testing::Input::pipe);
        EXPECT_EQ(worker.wait().status, 42);
        std::istringstream lines(ky::testing::read_file(report));
        for (int fd = 0; fd <= 2; ++fd) {
            std::string target;
            std::getline(lines, target);
            if (c.closed[static_cast<std::size_t>(fd)])
                EXPECT_EQ(target, "/dev/null") << fd;
            else
                EXPECT_TRUE(target.starts_with("pipe:")) << fd << ": " << target;
        }
    }
}

TEST(ModuleCandidates, BesideTheProgramThenTheBuildTree) {
    using Paths = std::vector<fs::path>;
    EXPECT_EQ(module_candidates("gui", "classic", "/b/launcher", "/b"), (Paths{"/b/launcher/gui.so", "/b/classic/gui.so"}));
    EXPECT_EQ(module_candidates("gui", "classic", "/opt/kestrelyn", "/b"), (Paths{"/opt/kestrelyn/gui.so"}));
    EXPECT_EQ(module_candidates("gui", "classic", "/b2/launcher", "/b"), (Paths{"/b2/launcher/gui.so"}));
    EXPECT_EQ(module_candidates("webdesk", "webdesk", "/b/launcher", ""), (Paths{"/b/launcher/webdesk.so"}));
}

// A system library's errors name it as the self-check shows them; one only looked for when already
// loaded is no error when it is not.
TEST(ModuleLibraries, ErrorsNameTheLibraryAndALookupOnlyFindsWhatIsLoaded) {
    const auto error_of = [](const std::function<void()>& attempt) -> std::string {
        try {
            attempt();
        } catch (const ModuleError& error) {
            return error.what();
        }
        return "no error";
    };
    EXPECT_TRUE(error_of([] { LoadedModule::open_library("libky-absent.so.0", "test library"); })
                    .starts_with("The test library could not be loaded: libky-absent.so.0"));
    const LoadedModule libc = LoadedModule::open_library("libc.so.6", "C library");
    EXPECT_TRUE(error_of([&] { libc.entry<void (*)()>("ky_absent_symbol"); })
                    .starts_with("The C library lacks ky_absent_symbol: "));
    EXPECT_EQ(libc.entry_if_any<void (*)()>("ky_absent_symbol"), nullptr);
    EXPECT_NE(libc.entry_if_any<void (*)()>("strlen"), nullptr);

    EXPECT_FALSE(LoadedModule::find_loaded_library("libky-absent.so.0", "test library"));
    const std::optional<LoadedModule> loaded = LoadedModule::find_loaded_library("libc.so.6", "C library");
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded->entry<void (*)()>("strlen"), nullptr);
}

}  // namespace
}  // namespace ky::entry
