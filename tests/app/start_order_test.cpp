// The start of each window in the real program, with every change to its process's environment and
// every process it starts recorded (environment_writes.cpp, preloaded). glibc's environment is not
// safe to change while another thread reads it, and a thread that starts a device worker hands that
// environment to the new process: a change at the same moment can leave the worker with a wrong
// one (its usbmuxd address, its home) or crash the program. So every change comes before the
// program starts a thread of its own; libvips, whose start-up sets VIPSHOME, starts first.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/support/virtual_display.h"

namespace ky::entry {
namespace {

namespace fs = std::filesystem;
using ky::testing::ChildProcess;
using ky::testing::Launch;
using ky::testing::TempDir;
using ky::testing::VirtualDisplay;

// A device worker is the program started again.
constexpr const char* DEVICE_WORKER = "/proc/self/exe";

// One line of the record: a change to the environment ("write") or a process started ("spawn").
struct Record {
    std::string pid;
    std::string what;
    std::string name;
    std::vector<std::string> threads;  // the main thread first

    std::string text() const {
        if (what == "spawn")
            return what + " " + name + " with " + std::to_string(threads.size()) + " threads";
        std::string line = what + " " + name + " with threads:";
        for (const std::string& thread : threads) line += " [" + thread + "]";
        return line;
    }
};

std::vector<Record> read_records(const fs::path& path, const std::string& pid) {
    std::vector<Record> records;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        Record record;
        std::getline(fields, record.pid, '\t');
        std::getline(fields, record.what, '\t');
        std::getline(fields, record.name, '\t');
        for (std::string thread; std::getline(fields, thread, '\t');) record.threads.push_back(thread);
        if (record.pid == pid) records.push_back(std::move(record));
    }
    return records;
}

// Threads that are none of the program's own: every thread the program starts carries the name it
// is given, so one still named as the program is a library's that never named itself (WebKit's
// memory scavenger, started as its library loads); GLib's own carry these names. None of them
// starts a process.
bool not_the_programs(const std::string& thread) {
    return thread == "Kestrelyn" || thread == "gmain" || thread == "gdbus" || thread == "dconf worker" ||
           thread.starts_with("pool-");
}

struct Row {
    const char* name;
    std::vector<std::string> args;
};

TEST(StartOrder, NothingChangesTheEnvironmentOnceTheProgramRunsAThreadOfItsOwn) {
    const Row rows[] = {{"the classic window", {"--classic"}}, {"the new interface", {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        const fs::path writes = dir / "writes";
        const VirtualDisplay display;
        ChildProcess program(Launch{KY_KESTRELYN,
                                    row.args,
                                    {{"HOME", (dir / "home").string()},
                                     {"XDG_STATE_HOME", (dir / "state").string()},
                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                     {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                     {"DISPLAY", display.name()},
                                     // No phone: the device watch starts its workers all the same.
                                     {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir / "no-usbmuxd").string()},
                                     {"LD_PRELOAD", KY_ENVIRONMENT_WRITES},
                                     {"KY_ENVIRONMENT_WRITES", writes.string()}}});
        const std::string pid = std::to_string(program.pid());
        const auto has = [](const std::vector<Record>& records, const std::string& what,
                            const std::string& name) {
            return std::any_of(records.begin(), records.end(), [&](const Record& record) {
                return record.what == what && record.name == name;
            });
        };
        // Started: libvips is, and the first device worker.
        const bool started = ky::testing::eventually(
            [&] {
                const std::vector<Record> records = read_records(writes, pid);
                return has(records, "write", "VIPSHOME") && has(records, "spawn", DEVICE_WORKER);
            },
            ky::testing::HANG_GUARD, std::chrono::milliseconds(50));
        program.signal(SIGTERM);
        program.wait_for(ky::testing::HANG_GUARD);

        const std::vector<Record> records = read_records(writes, pid);
        std::string told;
        for (const Record& record : records) told += "\n  " + record.text();
        std::printf("%s:%s\n", row.name, told.c_str());
        ASSERT_TRUE(started) << "libvips or a device worker never started:" << told;
        bool worker_started = false;
        for (const Record& record : records) {
            worker_started = worker_started || (record.what == "spawn" && record.name == DEVICE_WORKER);
            if (record.what != "write") continue;
            EXPECT_FALSE(worker_started) << record.text() << ", after a device worker started";
            const bool only_others =
                record.threads.empty() ||
                std::all_of(record.threads.begin() + 1, record.threads.end(), not_the_programs);
            EXPECT_TRUE(only_others) << record.text() << ", while a thread of the program's own ran";
        }
    }
}

}  // namespace
}  // namespace ky::entry
