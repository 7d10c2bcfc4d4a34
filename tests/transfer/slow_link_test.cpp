// A slow link that keeps delivering, in whole runs against the in-memory phone: each read takes its
// bytes' time at the link's pace, and one that would take longer than the device layer's limit for
// a request fails there. Every thread goes by one shared clock, as in the program: the worker, the
// run's watch and the windows' tick of the figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/native_device_error.h"
#include "tests/support/shared_scaled_clock.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/worker_bench.h"
#include "tests/transfer/ticked_run.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using testing::Bench;
using testing::FiguresTick;
using testing::random_bytes;
using testing::run_ticking;
using ky::testing::SharedScaledClock;
using testing::TickedRun;

// A second of the program lasts a fifth of a real one.
constexpr double FACTOR = 0.2;
constexpr double REQUEST_LIMIT = 20.0;

// One file over a slow link, the figures told every quarter second as the windows tick. The copy
// is saved, no read outlasts the request limit, no figure says the copy waits for its phone, and
// from a window into the reading until 3 s before its end, nine figures in ten tell a speed and a
// time left within a third of the truth: the file's bytes over the time its reads took.
TEST(SlowLink, IsShownCopyingAtItsTruePaceAndEveryReadAnswersInTime) {
    const struct {
        const char* name;
        std::int64_t size;
        double rate;  // bytes a second
    } links[] = {
        {"a video over 100,000 bytes a second", 2 * 1048576, 100'000},
        {"a photo over 15,000 bytes a second", 320'000, 15'000},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        Bench bench;
        const std::string remote = "/DCIM/100APPLE/IMG_0001.MOV";
        const std::string data = bench.add(remote, random_bytes(static_cast<std::size_t>(link.size), 11));
        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
        const Event never;
        std::mutex mutex;
        std::vector<std::pair<double, double>> reads;  // when each read began and was answered
        bench.phone->set_hook([&](const std::string& operation, const std::string& argument) {
            if (operation != "fread") return;
            const double began = clock->monotonic();
            const double seconds = static_cast<double>(std::stoll(argument)) / link.rate;
            clock->wait(never, std::min(seconds, REQUEST_LIMIT));
            {
                std::lock_guard lock(mutex);
                reads.emplace_back(began, clock->monotonic());
            }
            if (seconds > REQUEST_LIMIT)
                throw device_link::NativeDeviceError("Your iPhone stopped responding. The request timed out.",
                                                     std::nullopt, "timeout", "Reading photo");
        });
        TransferController run({.items = {{remote, link.size}},
                                .dest_root = bench.dest.string(),
                                .num_workers = 1,
                                .device_id = testing::SERIAL,
                                .clock = clock});
        const TickedRun ticked = run_ticking(run, clock);
        const transfer_summary& summary = ticked.summary;
        bench.phone->set_hook({});

        EXPECT_EQ(summary.copied, 1);
        EXPECT_EQ(summary.errors, std::vector<std::string>{});
        EXPECT_TRUE(ky::testing::read_file(bench.dest / remote.substr(1)) == data) << "the copy is not the file";
        ASSERT_FALSE(reads.empty());
        double longest = 0;
        for (const auto& [began, answered] : reads) longest = std::max(longest, answered - began);
        EXPECT_LT(longest, REQUEST_LIMIT) << "a read outlasted the request limit";

        const double first = reads.front().first, last = reads.back().second;
        const double pace = static_cast<double>(link.size) / (last - first);
        int waiting = 0, judged = 0, true_enough = 0;
        for (const FiguresTick& tick : ticked.ticks) {
            if ((tick.waiting || tick.shown.reconnecting) && ++waiting <= 3) {
                ADD_FAILURE() << "at " << tick.at - first << " s of reading the copy waits for its phone";
            }
            const double left = last - tick.at;
            if (tick.at < first + RunFigures::MIN_READING + RunFigures::SPEED_WINDOW || left < 3.0) continue;
            ++judged;
            if (tick.shown.speed >= pace * 2 / 3 && tick.shown.speed <= pace * 4 / 3 && tick.shown.eta &&
                *tick.shown.eta >= left * 2 / 3 && *tick.shown.eta <= left * 4 / 3)
                ++true_enough;
            else if (judged - true_enough <= 3)
                std::printf("  at %.2f s of reading: %.0f bytes/s for %.0f, %.1f s left shown for %.1f\n",
                            tick.at - first, tick.shown.speed, pace, tick.shown.eta ? *tick.shown.eta : -1.0, left);
        }
        std::printf("%s: %zu reads, the longest %.1f s; %d of %d figures true enough\n", link.name, reads.size(),
                    longest, true_enough, judged);
        EXPECT_GE(judged, 20);
        EXPECT_GE(true_enough, 0.9 * judged) << true_enough << " of " << judged << " figures true enough";
    }
}

}  // namespace
}  // namespace ky::pull_engine
