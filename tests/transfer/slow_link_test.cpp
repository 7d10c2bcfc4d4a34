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
#include "tests/transfer/ticked_run.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using ky::testing::SharedScaledClock;
using testing::Bench;
using testing::FiguresTick;
using testing::random_bytes;
using testing::run_ticking;
using testing::TickedRun;

// A second of the program lasts half a real one where reads take about a second, so that a busy
// machine's delays between them stay small beside them; a fifth where each read takes eight.
constexpr double BRISK_READS = 0.5;
constexpr double SLOW_READS = 0.2;
constexpr double REQUEST_LIMIT = 20.0;

// One file over a slow link, or from a phone slow to answer any request, the figures told every
// quarter second as the windows tick. The copy is saved, no read outlasts the request limit, no
// figure once the reading began says the copy waits for its phone (before the phone's first
// answer nothing tells a slow phone from a silent one), and from a window into the reading until
// seconds before its end, nine figures in ten tell a speed and a time left within a third of the
// truth: the file's bytes over the time its reads took. A phone slow to answer is judged once its reads have
// told its delay from the link's pace: its first reads are small, and so is their true pace.
TEST(SlowLink, IsShownCopyingAtItsTruePaceAndEveryReadAnswersInTime) {
    const struct {
        const char* name;
        std::int64_t size;
        double rate;    // bytes a second
        double delay;   // the phone's own seconds before it answers any request, a session's too
        double settle;  // seconds of reading before the figures are judged, beyond the speed's window
        double tail;    // seconds before the reading's end no longer judged
        double factor;  // of the clock
    } links[] = {
        {"a video over 100,000 bytes a second", 2 * 1048576, 100'000, 0, 0, 3, BRISK_READS},
        {"a photo over 15,000 bytes a second", 320'000, 15'000, 0, 0, 3, BRISK_READS},
        // Its time left falls once a read, every 8.5 s: the last two reads' are not judged. Its reads
        // double from the third on, each 8 s long, and ask the whole chunk from the seventh (at
        // about 50 s): the speed is judged from there.
        {"a video from a phone that answers every request after 8 s", 8 * 1048576, 2'000'000, 8, 50, 17,
         SLOW_READS},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        Bench bench;
        const std::string remote = "/DCIM/100APPLE/IMG_0001.MOV";
        const std::string data = bench.add(remote, random_bytes(static_cast<std::size_t>(link.size), 11));
        const auto clock = std::make_shared<SharedScaledClock>(link.factor);
        const Event never;
        std::mutex mutex;
        struct read {
            double began, answered;
            std::int64_t asked;
        };
        std::vector<read> reads;
        bench.phone->set_hook([&](const std::string& operation, const std::string& argument) {
            const double began = clock->monotonic();
            const bool reading = operation == "fread";
            const std::int64_t asked = reading ? std::stoll(argument) : 0;
            const double seconds = link.delay + static_cast<double>(asked) / link.rate;
            clock->wait(never, std::min(seconds, REQUEST_LIMIT));
            if (reading) {
                std::lock_guard lock(mutex);
                reads.push_back({began, clock->monotonic(), asked});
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
        EXPECT_TRUE(ky::testing::read_file(bench.dest / remote.substr(1)) == data)
            << "the copy is not the file";
        ASSERT_FALSE(reads.empty());
        double longest = 0;
        for (const read& each : reads) longest = std::max(longest, each.answered - each.began);
        EXPECT_LT(longest, REQUEST_LIMIT) << "a read outlasted the request limit";

        // The truth: the bytes of the reads begun once settled, over the time from the first of them.
        const double first = reads.front().began, last = reads.back().answered;
        const auto settled = std::find_if(
            reads.begin(), reads.end(), [&](const read& each) { return each.began >= first + link.settle; });
        ASSERT_NE(settled, reads.end());
        std::int64_t before = 0;
        for (auto each = reads.begin(); each != settled; ++each) before += each->asked;
        const double pace = static_cast<double>(link.size - before) / (last - settled->began);
        int waiting = 0, judged = 0, true_enough = 0;
        for (const FiguresTick& tick : ticked.ticks) {
            // The first read is asked once the file's information and opening were answered.
            if ((tick.waiting || tick.shown.reconnecting) && tick.at > first && ++waiting <= 3) {
                ADD_FAILURE() << "at " << tick.at - first << " s of reading the copy waits for its phone";
            }
            const double left = last - tick.at;
            const double from = settled->began + (link.settle > 0 ? 0.0 : RunFigures::MIN_READING);
            if (tick.at < from + RunFigures::SPEED_WINDOW || left < link.tail) continue;
            ++judged;
            if (tick.shown.speed >= pace * 2 / 3 && tick.shown.speed <= pace * 4 / 3 && tick.shown.eta &&
                *tick.shown.eta >= left * 2 / 3 && *tick.shown.eta <= left * 4 / 3)
                ++true_enough;
            else if (judged - true_enough <= 3)
                std::printf("  at %.2f s of reading: %.0f bytes/s for %.0f, %.1f s left shown for %.1f\n",
                            tick.at - first, tick.shown.speed, pace, tick.shown.eta ? *tick.shown.eta : -1.0,
                            left);
        }
        std::printf("%s: %zu reads, the longest %.1f s; %d of %d figures true enough\n", link.name,
                    reads.size(), longest, true_enough, judged);
        EXPECT_GE(judged, 20);
        EXPECT_GE(true_enough, 0.9 * judged) << true_enough << " of " << judged << " figures true enough";
    }
}

}  // namespace
}  // namespace ky::pull_engine
