// The program itself with the classic window, as a person uses it: `Kestrelyn --classic` on a
// private display against the simulated phone (a process of its own) through the real
// libimobiledevice, keys typed with xdotool, and the window manager's close request sent by the
// test, since Xvfb runs no window manager.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/app/log_records.h"
#include "tests/simphone/simphone.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/support/virtual_display.h"
#include "tests/support/x_close.h"

namespace ky::classic::testing {
namespace {

namespace fs = std::filesystem;
using ky::testing::ChildProcess;
using ky::testing::eventually;
using ky::testing::Launch;
using ky::testing::ProgramResult;
using ky::testing::run_program;
using ky::testing::TempDir;
using ky::testing::VirtualDisplay;

constexpr std::chrono::seconds LIMIT(60);  // only bounds a failure
// Each look runs xdotool, reads the log or asks the phone's process, so they are spaced out.
constexpr std::chrono::milliseconds POLL(20);

// The simulated phone of the scenario one-usb, served by the simphone program.
class Phone {
public:
    Phone()
        : process_(simphone::SimPhoneProcess::start(KY_SIMPHONE_PROGRAM,
                                                    fs::path(KY_SIMPHONE_SCENARIOS) / "one-usb.json",
                                                    dir_ / "mux.sock", dir_ / "control.sock")) {}

    std::string address() const { return process_->usbmuxd_socket_address(); }
    nlohmann::json control(const nlohmann::json& command) { return process_->control(command); }
    long stalled_requests() {
        const nlohmann::json status = control({{"cmd", "status"}});
        return status.at("phones").at(0).at("stalled_requests").get<long>();
    }

private:
    TempDir dir_;
    std::unique_ptr<simphone::SimPhoneProcess> process_;
};

// One run of `Kestrelyn --classic` with per-user folders of its own.
class ClassicProgram {
public:
    ClassicProgram(const VirtualDisplay& server, const std::string& mux_address)
        : display_(server.name()),
          child_(Launch{KY_KESTRELYN,
                        {"--classic"},
                        {{"HOME", dir_.path() / "home"},
                         {"XDG_STATE_HOME", dir_.path() / "state"},
                         {"XDG_DATA_HOME", dir_.path() / "data"},
                         {"XDG_CONFIG_HOME", dir_.path() / "config"},
                         {"USBMUXD_SOCKET_ADDRESS", mux_address},
                         {"DISPLAY", server.name()}}}) {}

    fs::path log_path() const { return dir_ / "state" / "Kestrelyn" / "logs" / "Kestrelyn.log"; }
    std::vector<ky::testing::LogRecord> log() const {
        return fs::exists(log_path()) ? ky::testing::read_log(log_path()) : std::vector<ky::testing::LogRecord>{};
    }
    bool logged(const std::string& part) const {
        for (const ky::testing::LogRecord& record : log())
            if (record.line.find(part) != std::string::npos) return true;
        return false;
    }

    // The window, once it is shown; 0 when it never is.
    unsigned long window() {
        if (window_) return window_;
        eventually(
            [&] {
                const ProgramResult found = xdotool({"search", "--onlyvisible", "--name", "^Kestrelyn$"});
                if (found.status == 0 && !found.out.empty())
                    window_ = std::stoul(found.out.substr(0, found.out.find('\n')));
                return window_ != 0;
            },
            LIMIT, POLL);
        return window_;
    }

    // Gives the window the keyboard focus and types `keys` ("ctrl+r") through the X server.
    void type(const std::string& keys) {
        const std::string id = std::to_string(window());
        EXPECT_EQ(xdotool({"windowfocus", "--sync", id}).status, 0);
        EXPECT_EQ(xdotool({"key", keys}).status, 0);
    }

    void screenshot(const std::string& name) const {
        const char* folder = std::getenv("KY_SCREENSHOT_DIR");
        if (!folder || !*folder) return;
        fs::create_directories(folder);
        const ProgramResult taken = run_program(
            Launch{"import", {"-window", "root", (fs::path(folder) / (name + ".png")).string()}, {{"DISPLAY", display_}}});
        EXPECT_EQ(taken.status, 0) << taken.err;
    }

    // The window manager's close request, then the program's end; none (a failure, with the log)
    // when it has not ended within LIMIT. A program that hangs is killed when this object goes.
    std::optional<ProgramResult> close() {
        ky::testing::ask_window_manager_to_close(window(), display_);
        std::optional<ProgramResult> ended = child_.wait_for(LIMIT);
        if (!ended)
            ADD_FAILURE() << "Kestrelyn still runs " << LIMIT.count()
                          << " s after the close request; its log:\n"
                          << ky::testing::read_file(log_path());
        return ended;
    }

private:
    ProgramResult xdotool(std::vector<std::string> args) const {
        return run_program(Launch{"xdotool", std::move(args), {{"DISPLAY", display_}}});
    }

    TempDir dir_;
    std::string display_;
    ChildProcess child_;
    unsigned long window_ = 0;
};

TEST(ClassicEndToEndProgram, CtrlRScansThePhoneIntoTheLog) {
    Phone phone;
    VirtualDisplay server;
    ClassicProgram program(server, phone.address());
    ASSERT_NE(program.window(), 0u) << "no window titled Kestrelyn";
    program.type("ctrl+r");
    ASSERT_TRUE(eventually([&] { return program.logged("Scan complete: 4 files, "); }, LIMIT, POLL))
        << ky::testing::read_file(program.log_path());
    program.screenshot("classic-program-scan");

    const std::optional<ProgramResult> result = program.close();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0) << result->err;
    ASSERT_FALSE(program.log().empty());
    EXPECT_EQ(program.log().back().line, "INFO main: Kestrelyn closed.");
}

// The scan is held when the window closes: inside the phone's file service, which closing
// interrupts, or in usbmuxd's device list, which nothing interrupts, so the scan thread is still
// waiting when the process ends. It ends all the same, with its status and last line, and nothing
// that the scan thread still uses is destroyed under it on the way out.
TEST(ClassicEndToEndProgram, ClosedDuringAScanExitsCleanlyTenTimes) {
    Phone phone;
    VirtualDisplay server;
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A request the last run left held is let go first, so that the count below is this run's.
        ASSERT_TRUE(phone.control({{"cmd", "set_fault"}, {"fault", {{"stall", nullptr}}}}).value("ok", false));
        ASSERT_TRUE(eventually([&] { return phone.stalled_requests() == 0; }, LIMIT, POLL));
        const nlohmann::json stall = run % 2 ? nlohmann::json{{"service", "afc"}, {"after_requests", 2}}
                                             : nlohmann::json{{"service", "mux"}, {"after_requests", 0}};
        ASSERT_TRUE(phone.control({{"cmd", "set_fault"}, {"fault", {{"stall", stall}}}}).value("ok", false));
        ClassicProgram program(server, phone.address());
        ASSERT_NE(program.window(), 0u);
        program.type("ctrl+r");
        ASSERT_TRUE(eventually([&] { return phone.stalled_requests() > 0; }, LIMIT, POLL))
            << "the scan never reached the phone";

        const std::optional<ProgramResult> result = program.close();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 0) << result->err;
        EXPECT_EQ(result->err, "");
        const std::vector<ky::testing::LogRecord> records = program.log();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().line, "INFO main: Kestrelyn closed.") << ky::testing::read_file(program.log_path());
    }
}

}  // namespace
}  // namespace ky::classic::testing
