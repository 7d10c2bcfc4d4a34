#pragma once
// Helpers shared by the controller's tests: a clock that only moves when told, and recorders
// for the callbacks.

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/transfer/engine_test_support.h"
#include "transfer/engine_clock.h"
#include "transfer/transfer_controller.h"

namespace ky::testing {

// The virtual clock of single-threaded tests.
using pull_engine::testing::ManualClock;

// A clock that runs `factor` times real time, for whole runs with threads: the session's polls
// and deadline, the staggered starts and the reconnect waits all shrink alike. Its time is the
// scaled clock's per-thread virtual time, so no deadline passes merely because the machine is busy.
class FastClock final : public pull_engine::EngineClock {
public:
    explicit FastClock(double factor = 0.05) : inner_(factor) {}
    double monotonic() const override { return inner_.monotonic(); }
    void sleep(double seconds) const override { inner_.sleep(seconds); }
    bool wait(const Event& event, double seconds) const override { return inner_.wait(event, seconds); }

private:
    pull_engine::testing::ScaledClock inner_;
};

// Everything the controller reported through its callbacks, in order.
struct Recorder {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> failed;
    std::vector<std::pair<int, pull_engine::worker_status>> workers;
    std::vector<double> progress;
    std::vector<pull_engine::transfer_stats> stats;
    std::vector<pull_engine::saved_file_result> saved;
    struct Row {
        std::string remote, local;
        std::int64_t size;
        bool ok;
        int worker;
        std::optional<std::string> error;
    };
    std::vector<Row> rows;

    // Fills every callback of the options with one that records here.
    void attach(pull_engine::TransferOptions& options) {
        options.log_callback = [this](const std::string& line) {
            // KY_TEST_ECHO=1 shows the controller's lines while a test runs.
            if (std::getenv("KY_TEST_ECHO")) std::fprintf(stderr, "log: %s\n", line.c_str());
            add(lines, line);
        };
        options.failed_callback = [this](const std::string& remote, const std::string& reason) {
            add(failed, std::pair{remote, reason});
        };
        options.worker_callback = [this](int wid, const pull_engine::worker_status& info) {
            add(workers, std::pair{wid, info});
        };
        options.progress_callback = [this](double percent) { add(progress, percent); };
        options.stats_callback = [this](std::int64_t completed, std::int64_t total, double fps, std::int64_t done,
                                        std::int64_t all, double bps) {
            add(stats, pull_engine::transfer_stats{completed, total, fps, done, all, bps});
        };
        options.success_callback = [this](const pull_engine::saved_file_result& result) { add(saved, result); };
        options.manifest_writer = [this](const std::string& remote, const std::string& local, std::int64_t size,
                                         bool ok, int worker, const std::optional<std::string>& error) {
            add(rows, Row{remote, local, size, ok, worker, error});
        };
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

private:
    template <class T, class V>
    void add(std::vector<T>& list, V value) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(value));
    }
};

// Every photo file below a destination, relative and sorted: hidden entries (the state folder,
// temporary files) and the CSV receipts are left out.
inline std::vector<std::string> files_below(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() != ".csv") {
            names.push_back(fs::relative(it->path(), root).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ky::testing
