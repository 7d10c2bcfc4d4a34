// The program with the page's window as a person starts it from a terminal: in a process group of
// its own, as a shell starts each job, against the simulated phone in a process of its own, that
// phone chosen for automatic backup so that its copy starts by itself. Ctrl+C in that terminal
// sends SIGINT to every process of the group, WebKit's processes among them: the program must
// end as asked, and nothing that ends with it may be told as a fault of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/log_records.h"
#include "tests/faults/destination_checks.h"
#include "tests/simphone/large_photos.h"
#include "tests/simphone/simphone.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;
using ky::testing::ChildProcess;
using ky::testing::eventually;
using ky::testing::HANG_GUARD;
using ky::testing::Launch;
using ky::testing::ProgramResult;
using ky::testing::TempDir;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
constexpr int PHOTOS = 3;
constexpr std::size_t PHOTO_SIZE = 8 * 1024 * 1024;
// Each look reads the log or asks the phone's process, so they are spaced out.
constexpr std::chrono::milliseconds POLL(20);

// The phone's media, its scenario, the program's per-user folders and its destination.
class Folders {
public:
    Folders() {
        simphone::write_large_photos(dir_ / "media",
                                     fs::path(KY_SIMPHONE_SCENARIOS) / "media/photos/DCIM/100APPLE/IMG_0001.JPG",
                                     PHOTOS, PHOTO_SIZE);
        std::ofstream(scenario()) << nlohmann::json{
            {"phones",
             {{{"udid", UDID},
               {"connections", {"USB"}},
               {"media", (dir_ / "media").string()},
               {"values", {{"DeviceName", "Slow iPhone"}}}}}}};
        fs::create_directories(dir_ / "data" / "Kestrelyn");
        fs::create_directories(destination());
        std::ofstream(dir_ / "data" / "Kestrelyn" / "settings.json") << nlohmann::json{
            {"autoscan", true},
            {"update_check", false},
            {"dest", destination().string()},
            {"flatten", false},
            {"report", true},
            {"workers", PHOTOS},
            {"auto_backup", {{UDID, "Slow iPhone"}}}};
        // The single-instance guard's folder, private as the session's own is.
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    }

    fs::path scenario() const { return dir_ / "scenario.json"; }
    fs::path destination() const { return dir_ / "dest"; }
    fs::path runtime() const { return dir_ / "runtime"; }
    fs::path log_path() const { return dir_ / "state" / "Kestrelyn" / "logs" / "Kestrelyn.log"; }
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> lines;
    if (!fs::exists(log)) return lines;
    for (const ky::testing::LogRecord& record : ky::testing::read_log(log)) lines.push_back(record.line);
    return lines;
}

bool logged(const fs::path& log, const std::string& part) {
    const std::vector<std::string> lines = log_lines(log);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}


// The names of the processes a process started, as the kernel keeps them (15 bytes).
std::vector<std::string> children_named(pid_t parent) {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (std::getline(comm, name)) names.push_back(name);
        }
    }
    return names;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(WebdeskProgramEndSignal, CtrlCInItsTerminalMidCopyIsNeitherADroppedPhoneNorACrashedPage) {
    const Folders folders;
    const auto phone = simphone::SimPhoneProcess::start(KY_SIMPHONE_PROGRAM, folders.scenario(),
                                                        folders.dir() / "mux.sock", folders.dir() / "control.sock");
    ChildProcess program(Launch{KY_KESTRELYN,
                                {},
                                {{"HOME", folders.dir() / "home"},
                                 {"XDG_STATE_HOME", folders.dir() / "state"},
                                 {"XDG_DATA_HOME", folders.dir() / "data"},
                                 {"XDG_CONFIG_HOME", folders.dir() / "config"},
                                 {"XDG_RUNTIME_DIR", folders.runtime()},
                                 {"USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address()}},
                                ky::testing::ProcessGroup::own});
    const fs::path log = folders.log_path();

    // The scan's connection is left alone; each of the backup's connections (one per worker)
    // answers the file's information, its opening and a few reads, then holds its next request:
    // the first held request leaves its worker in the middle of a photo, with its temporary file,
    // and the signal comes long before the device layer's limit for that request.
    ASSERT_TRUE(eventually([&] { return logged(log, "Library ready: 3 photos and videos."); }, HANG_GUARD, POLL))
        << ky::testing::read_file(log);
    const nlohmann::json hold = {{"stall", {{"service", "afc"}, {"after_requests", 6}}}};
    ASSERT_TRUE(phone->control({{"cmd", "set_fault"}, {"fault", hold}}).value("ok", false));
    const auto stalled = [&] {
        return phone->control({{"cmd", "status"}}).at("phones").at(0).at("stalled_requests").get<int>();
    };
    const auto partials = [&] { return faults::temporary_copies_in(folders.destination()); };
    ASSERT_TRUE(eventually([&] { return stalled() > 0 && !partials().empty(); }, HANG_GUARD, POLL))
        << stalled() << " requests held, temporary files " << ::testing::PrintToString(partials()) << "; the log:\n"
        << ky::testing::read_file(log);
    // What the terminal's signal reaches besides the program itself.
    const std::vector<std::string> children = children_named(program.pid());
    ASSERT_NE(std::find(children.begin(), children.end(), "WebKitWebProces"), children.end())
        << ::testing::PrintToString(children);
    ASSERT_NE(std::find(children.begin(), children.end(), "Kestrelyn-devic"), children.end())
        << ::testing::PrintToString(children);

    ASSERT_TRUE(program.signal_group(SIGINT));
    const std::optional<ProgramResult> result = program.wait_for(HANG_GUARD);
    ASSERT_TRUE(result) << "Kestrelyn still runs after SIGINT; its log:\n" << ky::testing::read_file(log);
    EXPECT_EQ(result->status, 0) << result->err;

    const std::vector<std::string> lines = log_lines(log);
    const auto asked = std::find(lines.begin(), lines.end(), "INFO webdesk: Closing at the system's request (SIGINT).");
    EXPECT_NE(asked, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(asked, lines.end(), "INFO webdesk: Transfer stopped. Start again to resume verified copies."),
              lines.end())
        << ::testing::PrintToString(lines);
    for (const std::string& line : lines) {
        EXPECT_EQ(lower(line).find("dropped"), std::string::npos) << line;
        EXPECT_EQ(lower(line).find("crash"), std::string::npos) << line;
    }
    EXPECT_EQ(partials(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ky::webdesk::testing
