#pragma once
// Waiting on other threads in tests: a bounded poll for a condition, and the threads of this
// process by name (how a test sees that a component ended the threads it started).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ky::testing {

// How long a wait for something that must come may last before a case calls it a hang. It
// measures nothing and a passing case never reaches it: starting a window, a web view or another
// program, scanning a phone or drawing a page takes many seconds on a machine busy with other
// work. Where a case judges a time, it reads the program's own clock instead.
inline constexpr std::chrono::seconds HANG_GUARD{120};

// Waits (at most `limit` of real time) until `holds` answers true, asking again every `period`;
// false when it never did. The limit only bounds a failure; a passing test never reaches it. A
// condition that is costly to ask (another program run, a request to another process) takes a
// longer period.
template <typename Condition>
bool eventually(Condition holds, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds period = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}

// How many threads of this process carry `name` (its first 15 bytes, as the system keeps it).
inline int threads_named(const std::string& name) {
    int found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name.substr(0, 15)) ++found;
    }
    return found;
}

}  // namespace ky::testing
