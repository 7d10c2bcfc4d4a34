// A phone whose file service stops answering while it still lets sessions open, and the troubles a
// run must ride out instead: drops that reconnect, slow answers, a slow disk, a pause. Whole runs
// against the in-memory phone. Only time tells a phone that holds its replies from a slow one, so
// every thread here goes by one shared clock, as in the program: the workers' waits, the phone's
// request limit, the person's pause and the run's watch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/engine_constants.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using testing::Bench;
using testing::SharedScaledClock;

// A minute of the program lasts three real seconds.
constexpr double FACTOR = 0.05;
// The device layer's limit for one request, and its text when a request reaches it.
constexpr double REQUEST_LIMIT = 20.0;
const std::string TIMED_OUT = "Your iPhone stopped responding. The request timed out.";
const std::string REASON = "Couldn't keep a connection to your iPhone. " +
                           device_faults::failure(device_faults::TIMEOUT) + " Details: " + TIMED_OUT;
const std::set<std::string> FILE_SERVICE = {"listdir", "stat", "fopen", "fread", "fclose"};
constexpr int ITEMS = 48;
constexpr double FOR_GOOD = std::numeric_limits<double>::infinity();

enum class Trouble {
    holds_replies,  // every request of the file service waits out the request limit; sessions open
    drops,          // every connection of the file service drops at its first request
    slow_replies,   // every request of the file service is answered after 15 s
    slow_disk,      // writing a copy out takes 90 s
};

// 48 photos; the trouble begins once two are saved, and lasts `lasting` seconds. With a pause, the
// run is paused for that long as the trouble begins. Nothing moves for a minute only while the file
// service holds its replies: then the run ends with the phone's reason, a minute after the last
// thing moved, pauses left out, and says meanwhile that it waits for the phone. The others go on
// to copy everything.
TEST(SilentPhone, NothingMovingForAMinuteEndsTheRunWithThePhonesReasonWhileWhatMovesGoesOn) {
    struct Row {
        const char* name;
        Trouble trouble;
        double lasting;
        double pause;
        bool ends;
    };
    const Row rows[] = {
        {"the file service holds every reply", Trouble::holds_replies, FOR_GOOD, 0, true},
        {"it holds every reply, the run paused for two minutes", Trouble::holds_replies, FOR_GOOD, 120, true},
        {"every connection drops for 10 s", Trouble::drops, 10, 0, false},
        {"every reply takes 15 s for two minutes", Trouble::slow_replies, 120, 0, false},
        {"writing a copy out takes 90 s", Trouble::slow_disk, 60, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        std::vector<transfer_item> items;
        for (int i = 1; i <= ITEMS; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04d.JPG", i);
            items.emplace_back(path, static_cast<std::int64_t>(bench.add(path, std::string(3000 + i, 'a' + i % 26)).size()));
        }
        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);

        std::mutex mutex;
        double began = -1;               // when the trouble began
        double quiet_from = -1;          // the last moment a minute of nothing can count from
        std::vector<double> drops;       // when the file service dropped a connection
        std::int64_t saved_during = -1;  // files saved while the trouble lasted
        std::atomic<bool> looked{false};
        std::atomic<bool> seen_waiting{false};
        auto saved = [&bench] {
            std::lock_guard lock(bench.recorder.mutex);
            return static_cast<std::int64_t>(bench.recorder.saved.size());
        };
        // Whether the trouble is on now; the worker that finds it beginning pauses the run.
        auto trouble_now = [&] {
            TransferController& run = *bench.running;
            bool pause_now = false;
            double now = clock->monotonic();
            {
                std::lock_guard lock(mutex);
                if (began < 0) {
                    if (saved() < 2) return false;
                    began = quiet_from = now;
                    pause_now = row.pause > 0;
                }
            }
            if (pause_now) {
                run.pause();
                clock->wait(run._stop_event, row.pause);
                run.resume();
                std::lock_guard lock(mutex);
                quiet_from = clock->monotonic();
            }
            now = clock->monotonic();
            std::lock_guard lock(mutex);
            if (now - began < row.lasting) return true;
            if (saved_during < 0) saved_during = saved() - 2;
            return false;
        };
        bench.phone->set_hook([&](const std::string& operation, const std::string&) {
            if (!FILE_SERVICE.contains(operation) || !trouble_now()) return;
            TransferController& run = *bench.running;
            switch (row.trouble) {
                case Trouble::holds_replies:
                    // The reply never comes; a stop's interrupt ends the request at once. The first
                    // request to reach its limit looks at what the copy screen is told by then.
                    if (!clock->wait(run._stop_event, REQUEST_LIMIT) && !looked.exchange(true)) {
                        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                        while (!run.figures_now().waiting_for_phone && !run._stop_event.is_set() &&
                               std::chrono::steady_clock::now() < limit)
                            run._stop_event.wait(0.001);
                        if (run.figures_now().waiting_for_phone) seen_waiting = true;
                    }
                    throw device_link::NativeDeviceError(TIMED_OUT, std::nullopt, "timeout", "Reading files");
                case Trouble::drops:
                    {
                        std::lock_guard lock(mutex);
                        drops.push_back(clock->monotonic());
                    }
                    throw device_link::NativeDeviceError(
                        "The connection to your iPhone dropped. (Reading files, code 30)", 30, "lost", "Reading files");
                case Trouble::slow_replies:
                    clock->wait(run._stop_event, 15);
                    return;
                case Trouble::slow_disk:
                    return;
            }
        });
        TransferOptions options{.clock = clock};
        options.published = [&](const std::string&) {
            if (row.trouble == Trouble::slow_disk && trouble_now()) clock->wait(bench.running->_stop_event, 90);
        };
        const transfer_summary summary = bench.run(items, std::move(options));
        const double ended = clock->monotonic();
        bench.phone->set_hook({});

        ASSERT_GE(began, 0) << "the trouble never began";
        EXPECT_FALSE(summary.connection_lost) << "the phone is still listed";
        if (row.ends) {
            EXPECT_EQ(summary.errors, std::vector<std::string>{REASON});
            std::printf("%s: the run ended %.1f s after the last that moved, %.1f s after its phone stopped\n",
                        row.name, ended - quiet_from, ended - began);
            EXPECT_GE(ended - quiet_from, _STALL_LIMIT - 5);
            EXPECT_LE(ended - quiet_from, 120.0) << "not within about two minutes";
            EXPECT_TRUE(seen_waiting.load()) << "the run never said it waits for the phone";
            EXPECT_GE(summary.copied, 2);
            EXPECT_EQ(summary.copied + summary.failed, ITEMS);
            for (const auto& [remote, reason] : bench.recorder.failed) EXPECT_EQ(reason, REASON) << remote;
        } else {
            EXPECT_EQ(summary.errors, std::vector<std::string>{});
            EXPECT_EQ(summary.copied, ITEMS);
            EXPECT_EQ(summary.failed, 0);
        }
        if (row.trouble == Trouble::drops) {
            ASSERT_FALSE(drops.empty());
            EXPECT_GE(drops.back() - drops.front(), row.lasting - 1) << drops.size() << " drops";
        }
        if (row.trouble == Trouble::slow_replies) {
            EXPECT_GT(saved_during, 0) << "nothing was saved while it was slow";
        }
    }
}

}  // namespace
}  // namespace ky::pull_engine
