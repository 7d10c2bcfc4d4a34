// The program itself with the classic window, as a person uses it: `Kestrelyn --classic` on a
// private display against the simulated phone (a process of its own) through the real
// libimobiledevice, keys typed with xdotool, and the window manager's close request sent by the
// test, since Xvfb runs no window manager. The program runs in a process group of its own, as a
// shell starts each job, so that a case can signal the group as a terminal does.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/app/log_records.h"
#include "tests/faults/destination_checks.h"
#include "tests/simphone/large_photos.h"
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
using ky::testing::HANG_GUARD;
using ky::testing::Launch;
using ky::testing::ProgramResult;
using ky::testing::run_program;
using ky::testing::TempDir;
using ky::testing::VirtualDisplay;

constexpr std::chrono::seconds LIMIT(60);  // only bounds a failure
// Each look runs xdotool, reads the log or asks the phone's process, so they are spaced out.
constexpr std::chrono::milliseconds POLL(20);

// The simulated phone of a scenario (one-usb unless told), served by the simphone program.
class Phone {
public:
    explicit Phone(const fs::path& scenario = fs::path(KY_SIMPHONE_SCENARIOS) / "one-usb.json")
        : process_(simphone::SimPhoneProcess::start(KY_SIMPHONE_PROGRAM, scenario, dir_ / "mux.sock",
                                                    dir_ / "control.sock")) {}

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
                         {"DISPLAY", server.name()}},
                        ky::testing::ProcessGroup::own}) {}

    fs::path log_path() const { return dir_ / "state" / "Kestrelyn" / "logs" / "Kestrelyn.log"; }
    // The window's own destination, in the program's home folder.
    fs::path destination() const { return dir_ / "home" / "Pictures" / "Kestrelyn"; }
    ChildProcess& process() { return child_; }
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

    // Gives the window the keyboard focus and types `keys` ("ctrl+r", or "Tab Tab space", one
    // key after the other) through the X server.
    void type(const std::string& keys) {
        const std::string id = std::to_string(window());
        EXPECT_EQ(xdotool({"windowfocus", "--sync", id}).status, 0);
        std::vector<std::string> args{"key"};
        for (std::size_t start = 0; start < keys.size();) {
            const std::size_t end = std::min(keys.find(' ', start), keys.size());
            args.push_back(keys.substr(start, end - start));
            start = end + 1;
        }
        EXPECT_EQ(xdotool(std::move(args)).status, 0);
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
        return ended(LIMIT, "the close request");
    }

    // The program's end, once something asked for it; none (a failure, with the log) when it has
    // not ended within `limit`.
    std::optional<ProgramResult> ended(std::chrono::seconds limit, const std::string& after) {
        std::optional<ProgramResult> result = child_.wait_for(limit);
        if (!result)
            ADD_FAILURE() << "Kestrelyn still runs " << limit.count() << " s after " << after << "; its log:\n"
                          << ky::testing::read_file(log_path());
        return result;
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

// A phone of three photos of 8 MiB each (a real JPEG with a tail of its own), so that each copy
// takes many requests of the phone's file service, written at test time.
class LargePhotosScenario {
public:
    static constexpr int PHOTOS = 3;
    static constexpr std::size_t PHOTO_SIZE = 8 * 1024 * 1024;

    LargePhotosScenario()
        : files_(simphone::write_large_photos(
              dir_ / "media", fs::path(KY_SIMPHONE_SCENARIOS) / "media/photos/DCIM/100APPLE/IMG_0001.JPG", PHOTOS,
              PHOTO_SIZE)) {
        std::ofstream(file()) << nlohmann::json{
            {"phones",
             {{{"udid", "00008030-001A2B3C4D5E6F70"},
               {"connections", {"USB"}},
               {"media", (dir_ / "media").string()},
               {"values", {{"DeviceName", "Slow iPhone"}}}}}}};
    }

    fs::path file() const { return dir_ / "scenario.json"; }
    const faults::PhoneFiles& files() const { return files_; }

private:
    TempDir dir_;
    faults::PhoneFiles files_;
};

// The processes a process started, as the kernel lists its threads' children.
std::set<pid_t> children_of(pid_t parent) {
    std::set<pid_t> found;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) found.insert(child);
    }
    return found;
}

// Whether a process has ended: gone, or a zombie that its new parent has not reaped yet.
bool has_ended(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t name_end = line.rfind(')');
    return name_end == std::string::npos || line.substr(name_end + 2, 1) == "Z";
}

// Who sends the signal.
enum class Sender {
    terminal,  // the program's whole process group: Ctrl+C in its terminal, or that terminal gone
    system,    // the program alone: `kill`, or the session manager at logout
};

struct EndSignalRow {
    std::string name;
    int signal;
    Sender sender;
};
void PrintTo(const EndSignalRow& row, std::ostream* out) { *out << row.name; }

class ClassicEndSignal : public ::testing::TestWithParam<EndSignalRow> {};

// Asked by the system to end in the middle of a copy, the program stops the copy safely as its
// own close does and ends with 0: each file in flight is abandoned with its temporary file gone,
// the reason and the stop are in the log, and its device workers end with it. The terminal's
// signal reaches the whole process group, the program's device workers included: none of them
// may take it as a phone that dropped its connection.
TEST_P(ClassicEndSignal, MidCopyTheCopyStopsSafelyAndTheProgramEndsWithZero) {
    const EndSignalRow& row = GetParam();
    const LargePhotosScenario photos;
    Phone phone(photos.file());
    VirtualDisplay server;
    ClassicProgram program(server, phone.address());
    ASSERT_NE(program.window(), 0u) << "no window titled Kestrelyn";
    program.type("ctrl+r");
    ASSERT_TRUE(eventually([&] { return program.logged("Scan complete: 3 files, "); }, HANG_GUARD, POLL))
        << ky::testing::read_file(program.log_path());

    // Each of the copy's connections (one per worker, three by default) answers the file's
    // information, its opening and a few reads, then holds its next request: the first held
    // request leaves its worker in the middle of a photo, with its temporary file in the
    // destination, and the signal comes long before the device layer's limit for that request.
    const nlohmann::json hold = {{"stall", {{"service", "afc"}, {"after_requests", 6}}}};
    ASSERT_TRUE(phone.control({{"cmd", "set_fault"}, {"fault", hold}}).value("ok", false));
    // Start transfer, with the keyboard: from the window's first focus it is the seventh stop of
    // Tab (the sidebar's two buttons, Open folder, the destination, Choose folder…, Scan). Each
    // key is one press however slowly xdotool gets to release it: the display never repeats keys.
    program.type("Tab Tab Tab Tab Tab Tab Tab space");
    const auto partials = [&] { return faults::temporary_copies_in(program.destination()); };
    const bool held = eventually([&] { return phone.stalled_requests() > 0 && !partials().empty(); }, HANG_GUARD, POLL);
    if (!held) program.screenshot("classic-program-end-signal-" + row.name + "-not-copying");
    ASSERT_TRUE(held) << "no photo was held in the middle of its copy (" << phone.stalled_requests()
                      << " requests held, temporary files "
                      << ::testing::PrintToString(partials()) << "); the log:\n"
                      << ky::testing::read_file(program.log_path());
    const std::set<pid_t> workers = children_of(program.process().pid());
    ASSERT_FALSE(workers.empty());
    program.screenshot("classic-program-end-signal-" + row.name + "-copying");

    if (row.sender == Sender::terminal)
        ASSERT_TRUE(program.process().signal_group(row.signal));
    else
        program.process().signal(row.signal);
    const std::optional<ProgramResult> result = program.ended(HANG_GUARD, row.name);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0) << result->err;

    std::vector<std::string> lines;
    for (const ky::testing::LogRecord& record : program.log()) lines.push_back(record.line);
    const std::string reason = "INFO gui: Closing at the system's request (" + row.name + ").";
    const auto asked = std::find(lines.begin(), lines.end(), reason);
    EXPECT_NE(asked, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(asked, lines.end(), "INFO gui: Transfer stopped. Start again to resume verified copies."),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "INFO main: Kestrelyn closed.");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("ERROR")) << line;
    }

    // Nothing half-copied is left, and what was recorded is whole.
    EXPECT_EQ(partials(), std::vector<std::string>{});
    faults::expect_sound_destination(program.destination(), photos.files(), {}, {.receipts_allowed = true});
    // The device workers, in a session of their own, ended with the program all the same.
    for (const pid_t worker : workers)
        EXPECT_TRUE(eventually([&] { return has_ended(worker); }, HANG_GUARD, POLL)) << "device worker " << worker;
}

INSTANTIATE_TEST_SUITE_P(, ClassicEndSignal,
                         ::testing::Values(EndSignalRow{"SIGINT", SIGINT, Sender::terminal},
                                           EndSignalRow{"SIGTERM", SIGTERM, Sender::system},
                                           EndSignalRow{"SIGHUP", SIGHUP, Sender::terminal}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ky::classic::testing
