// A destination slower than the phone, in whole runs against the in-memory phone: the PC's writing
// is where the copy's time goes, and the speed and time left shown are the copy's all the same.
// Every thread goes by one shared clock, as in the program: the workers, the destination's
// writing and the windows' tick of the figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/shared_scaled_clock.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/slow_destination.h"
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
using testing::SlowDestination;
using testing::TickedRun;

// A second of the program lasts a quarter of a real one. Faster, the hold-ups of a busy machine
// would be most of the time the copy takes after it settles, and no speed could be its pace.
constexpr double FACTOR = 0.25;

// The figures from the first that shows a byte to the first that shows every byte.
std::pair<std::vector<FiguresTick>::const_iterator, std::vector<FiguresTick>::const_iterator> copying(
    const std::vector<FiguresTick>& ticks) {
    const auto first = std::find_if(ticks.begin(), ticks.end(),
                                    [](const FiguresTick& tick) { return tick.shown.bytes > 0; });
    const auto last = std::find_if(
        first, ticks.end(), [](const FiguresTick& tick) { return tick.shown.bytes >= tick.shown.bytes_total; });
    return {first, last};
}

// Copies files of `sizes`, in that order, by `workers` into `dest`, on its clock, with the figures
// told every quarter second as the windows tick; `worker_callback` hears the workers.
TickedRun copy_into(const SlowDestination& dest, const std::shared_ptr<SharedScaledClock>& clock,
                    const std::vector<std::int64_t>& sizes, int workers,
                    WorkerCallback worker_callback = {}) {
    Bench bench;
    std::vector<transfer_item> items;
    for (int number = 1; const std::int64_t size : sizes) {
        const std::string remote = "/DCIM/100APPLE/IMG_" + std::to_string(1000 + number) + ".MOV";
        bench.add(remote, random_bytes(static_cast<std::size_t>(size), number++));
        items.emplace_back(remote, size);
    }
    TransferController run(dest.apply({.items = items,
                                       .dest_root = bench.dest.string(),
                                       .num_workers = workers,
                                       .worker_callback = std::move(worker_callback),
                                       .device_id = testing::SERIAL}));
    TickedRun ticked = run_ticking(run, clock);
    // Each file saved once, whole, and no temporary copy left behind.
    std::vector<std::string> saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bench.dest)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && (entry.path().extension() == ".MOV" || name.starts_with(".ky-")))
            saved.push_back(name + " " + std::to_string(entry.file_size()));
    }
    std::sort(saved.begin(), saved.end());
    std::vector<std::string> expected;
    for (const auto& [remote, size] : items)
        expected.push_back(std::filesystem::path(remote).filename().string() + " " + std::to_string(size));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(saved, expected);
    return ticked;
}

// Files copied into a destination that writes 150,000 or 200,000 bytes a second (a megabyte's chunk
// takes it 5-7 s), alone or shared by three workers, from a phone that answers at once, the figures
// told every quarter second as the windows tick. From the first byte shown until the last, every
// figure tells a speed; once the destination holds the copy at its pace, every figure tells a time
// left (before, the first chunks' burst into the disk's cache is no pace to promise a time by), and
// nine in ten a speed within a third of what the destination truly wrote from there until the
// figures show every byte. What it wrote is its own count, not the bytes shown: those move a whole
// chunk, or three workers' chunks, at a time, and how many such steps a stretch of seconds holds
// says nothing of the program.
TEST(SlowDestination, TheSpeedIsTheCopysPaceAndStaysShownWhileBytesFlow) {
    const struct {
        const char* name;
        int files;
        std::int64_t size;
        int workers;
        double rate;  // the destination's bytes a second
        // From this many bytes shown on, the destination has held every worker at its pace for
        // longer than a window.
        std::int64_t settled;
    } rows[] = {
        {"a video of 4 MiB, one worker", 1, 4 << 20, 1, 150'000, 2 << 20},
        {"sixteen photos of 300,000 bytes, three workers", 16, 300'000, 3, 150'000, 3'300'000},
        {"three videos of 3 MiB, three workers", 3, 3 << 20, 3, 200'000, 4 << 20},
        {"six photos of 2 MB, three workers", 6, 2'000'000, 3, 200'000, 4'000'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
        const SlowDestination dest(row.rate, clock);
        const TickedRun ticked =
            copy_into(dest, clock, std::vector<std::int64_t>(row.files, row.size), row.workers);
        const double ended = clock->monotonic();
        EXPECT_EQ(ticked.summary.copied, row.files);
        EXPECT_EQ(ticked.summary.errors, std::vector<std::string>{});
        EXPECT_GT(dest.held(), 0) << "the destination never held a chunk";

        // The bytes flow from the first figure that shows one until the last byte is written, which
        // the run's end follows at once.
        const std::vector<FiguresTick>& ticks = ticked.ticks;
        const auto [first, last] = copying(ticks);
        const auto settled = std::find_if(
            first, last, [&row](const FiguresTick& tick) { return tick.shown.bytes >= row.settled; });
        ASSERT_NE(settled, last) << "no figure showed the copy settled";
        // The bytes shown count what was written: they show every byte once the last chunk is in
        // the destination's cache, a moment before the run's end.
        const double all_shown = last != ticks.end() ? last->at : ended;
        const double pace = dest.pace(settled->at, all_shown);
        int blank = 0, judged = 0, true_enough = 0;
        for (auto tick = first; tick != last; ++tick) {
            const bool no_speed = tick->shown.speed <= 0;
            const bool no_time = !tick->shown.eta && tick >= settled;
            if ((no_speed || no_time) && ++blank <= 3)
                ADD_FAILURE() << "at " << tick->at - first->at << " s of copying, " << tick->shown.bytes
                              << " bytes shown: " << (no_speed ? "no speed" : "no time left");
            if (tick < settled) continue;
            ++judged;
            if (tick->shown.speed >= pace * 2 / 3 && tick->shown.speed <= pace * 4 / 3)
                ++true_enough;
            else if (judged - true_enough <= 3)
                std::printf("  at %.2f s of copying: %.0f bytes/s for %.0f\n", tick->at - first->at,
                            tick->shown.speed, pace);
        }
        std::printf("%s: %.0f bytes/s moved; %d of %d speeds true enough, %d chunks held\n", row.name, pace,
                    true_enough, judged, dest.held());
        EXPECT_GE(judged, 20);
        EXPECT_GE(true_enough, 0.9 * judged) << true_enough << " of " << judged << " speeds true enough";
    }
}

// A disk that writes 150,000 or 200,000 bytes a second, shared by three workers as the system's
// write-back shares a slow disk among its writers: it writes every chunk it holds at once, each at
// an equal share of its pace. The workers' first small chunks go into its cache at once; then each
// worker's chunk of a megabyte takes 21 s (or 16 s), the three done together, and no byte is shown
// moving in between: the workers wait for the disk, not for the phone. From the first byte shown
// until the last, every figure tells a speed; once the disk holds the copy at its pace, every
// figure tells a time left; and while every worker still has a file, nine in ten a speed within a
// third of what the disk truly wrote.
TEST(SlowDestination, ADiskSharedByTheWorkersIsNeverShownWithoutASpeedWhileItWrites) {
    constexpr std::int64_t PHOTO = 2'000'000;
    const struct {
        const char* name;
        std::vector<std::int64_t> sizes;  // of the files, in the order they are copied
        double rate;                      // the disk's bytes a second
        // From this many bytes shown on, the disk has held every worker at its pace for longer
        // than a window.
        std::int64_t settled;
    } rows[] = {
        {"eight photos of 2 MB, 150,000 bytes a second", std::vector<std::int64_t>(8, PHOTO), 150'000,
         4'000'000},
        {"videos of 8 and 4 MiB and two photos of 2 MB, 200,000 bytes a second",
         {8 << 20, 4 << 20, PHOTO, PHOTO},
         200'000,
         4'000'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
        const SlowDestination dest(row.rate, clock, SlowDestination::Sharing::at_once);
        // When the first worker found no file left: its file saved after the last one was taken.
        std::mutex heard;
        int taken = 0;
        std::optional<double> one_idle;
        const TickedRun ticked = copy_into(dest, clock, row.sizes, 3, [&](int, const worker_status& info) {
            const std::lock_guard lock(heard);
            if (info.status == "copying") ++taken;
            if (info.status == "ok" && taken == static_cast<int>(row.sizes.size()) && !one_idle)
                one_idle = clock->monotonic();
        });
        const double ended = clock->monotonic();
        EXPECT_EQ(ticked.summary.copied, static_cast<std::int64_t>(row.sizes.size()));
        EXPECT_EQ(ticked.summary.errors, std::vector<std::string>{});
        EXPECT_GT(dest.held(), 0) << "the disk never held a chunk";
        ASSERT_TRUE(one_idle) << "no worker was left without a file";

        const std::vector<FiguresTick>& ticks = ticked.ticks;
        const auto [first, last] = copying(ticks);
        const auto settled = std::find_if(
            first, last, [&row](const FiguresTick& tick) { return tick.shown.bytes >= row.settled; });
        ASSERT_NE(settled, last) << "no figure showed the copy settled";
        const auto busy_until =
            std::find_if(settled, last, [&](const FiguresTick& tick) { return tick.at >= *one_idle; });
        const double pace = dest.pace(settled->at, busy_until != ticks.end() ? busy_until->at : ended);
        int blank = 0, judged = 0, true_enough = 0;
        for (auto tick = first; tick != last; ++tick) {
            const bool no_speed = tick->shown.speed <= 0;
            const bool no_time = !tick->shown.eta && tick >= settled;
            if ((no_speed || no_time) && ++blank <= 3)
                ADD_FAILURE() << "at " << tick->at - first->at << " s of copying, " << tick->shown.bytes
                              << " bytes shown: " << (no_speed ? "no speed" : "no time left");
            if (tick < settled || tick >= busy_until) continue;
            ++judged;
            if (tick->shown.speed >= pace * 2 / 3 && tick->shown.speed <= pace * 4 / 3)
                ++true_enough;
            else if (judged - true_enough <= 3)
                std::printf("  at %.2f s of copying: %.0f bytes/s for %.0f\n", tick->at - first->at,
                            tick->shown.speed, pace);
        }
        std::printf("%s: %.0f bytes/s moved; %d of %d speeds true enough while every worker had a file\n",
                    row.name, pace, true_enough, judged);
        EXPECT_GE(judged, 20);
        EXPECT_GE(true_enough, 0.9 * judged) << true_enough << " of " << judged << " speeds true enough";
    }
}

// A slow disk behind the system's cache, as most are: it takes every chunk at once and writes what
// it holds at an equal share of its pace, so each copy's time goes to its sync, 15 to 20 s here,
// during which no byte is shown moving: the workers wait for the disk, not for the phone. From the
// first byte shown until the last, every figure tells a speed.
TEST(SlowDestination, ADiskBehindTheCacheIsNeverShownWithoutASpeedWhileItSyncs) {
    constexpr std::int64_t PHOTO = 2'000'000;
    const struct {
        const char* name;
        int files;
        int workers;
        double rate;  // the disk's bytes a second
    } rows[] = {
        {"eight photos of 2 MB, three workers, 400,000 bytes a second", 8, 3, 400'000},
        {"four photos of 2 MB, one worker, 100,000 bytes a second", 4, 1, 100'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
        const SlowDestination dest(row.rate, clock, SlowDestination::Sharing::at_sync);
        const TickedRun ticked = copy_into(dest, clock, std::vector<std::int64_t>(row.files, PHOTO), row.workers);
        EXPECT_EQ(ticked.summary.copied, row.files);
        EXPECT_EQ(ticked.summary.errors, std::vector<std::string>{});
        EXPECT_GT(dest.held(), 0) << "the disk never held a sync";

        const std::vector<FiguresTick>& ticks = ticked.ticks;
        const auto [first, last] = copying(ticks);
        int blank = 0;
        for (auto tick = first; tick != last; ++tick) {
            if (tick->shown.speed > 0) continue;
            if (++blank <= 3)
                ADD_FAILURE() << "at " << tick->at - first->at << " s of copying, " << tick->shown.bytes
                              << " bytes shown: no speed";
        }
        std::printf("%s: %d of %td figures without a speed, %d syncs held\n", row.name, blank, last - first,
                    dest.held());
    }
}

}  // namespace
}  // namespace ky::pull_engine
