// The figures both windows show of a running copy: the pause-aware clock, the bytes in flight
// that never make the figures run backwards, and no estimate while the phone is reconnecting.
#include <gtest/gtest.h>

#include "tests/transfer/engine_test_support.h"
#include "transfer/run_figures.h"

namespace ky::pull_engine {
namespace {

using testing::ManualClock;

constexpr std::int64_t MIB = std::int64_t{1} << 20;

live_progress reading(std::int64_t completed, std::int64_t saved, std::int64_t in_flight) {
    return {.completed = completed,
            .total = 3,
            .bytes_done = saved,
            .bytes_total = 302 * MIB,
            .bytes_copied = saved,
            .bytes_in_flight = in_flight};
}

TEST(RunFigures, ThePausesAreLeftOutOfTheElapsedTimeAndTheSpeed) {
    auto clock = std::make_shared<ManualClock>();
    RunFigures figures(clock);
    clock->advance(4.0);
    copy_figures shown = figures.figures(reading(0, 0, 20 * MIB));
    EXPECT_DOUBLE_EQ(shown.elapsed, 4.0);
    EXPECT_DOUBLE_EQ(shown.speed, 5.0 * MIB);
    ASSERT_TRUE(shown.eta);
    EXPECT_DOUBLE_EQ(*shown.eta, 282.0 * MIB / (5.0 * MIB));

    figures.pause();
    figures.pause();  // a second pause changes nothing
    EXPECT_TRUE(figures.paused());
    clock->advance(30.0);
    EXPECT_DOUBLE_EQ(figures.elapsed(), 4.0) << "the clock stands still while paused";
    figures.resume();
    figures.resume();
    EXPECT_FALSE(figures.paused());
    clock->advance(2.0);
    shown = figures.figures(reading(0, 0, 30 * MIB));
    EXPECT_DOUBLE_EQ(shown.elapsed, 6.0);
    EXPECT_DOUBLE_EQ(shown.speed, 5.0 * MIB) << "the phone's speed, not one diluted by the pause";
}

// The engine's statistics come after each file and may lag its figures of the moment, or come
// alone (a controller that cannot tell its figures); the larger count wins.
TEST(RunFigures, TheStatisticsAndTheFiguresOfTheMomentEachRaiseTheOther) {
    auto clock = std::make_shared<ManualClock>();
    RunFigures figures(clock);
    clock->advance(2.0);
    figures.stats(1, 3, 2 * MIB, 302 * MIB);
    figures.add_copied(2 * MIB);
    copy_figures shown = figures.figures(live_progress{});
    EXPECT_EQ(shown.completed, 1);
    EXPECT_EQ(shown.total, 3);
    EXPECT_EQ(shown.bytes, 2 * MIB);
    EXPECT_EQ(shown.bytes_total, 302 * MIB);
    EXPECT_DOUBLE_EQ(shown.speed, 1.0 * MIB);
    EXPECT_EQ(figures.copied(), 2 * MIB);

    shown = figures.figures(reading(2, 2 * MIB + 1, 6 * MIB));
    EXPECT_EQ(shown.completed, 2);
    EXPECT_EQ(shown.bytes, 8 * MIB + 1);
}

// A connection drops while a large video is read: its bytes in flight leave the engine's count
// and are read again once a worker has reconnected. Shown bytes and speed hold until the new
// reads pass them; while no worker copies and one reconnects, there is no speed and no time left.
TEST(RunFigures, ADroppedConnectionNeverTurnsTheFiguresBackAndGivesNoEstimateWhileReconnecting) {
    auto clock = std::make_shared<ManualClock>();
    RunFigures figures(clock);
    EXPECT_FALSE(figures.worker(1, "copying"));
    EXPECT_FALSE(figures.worker(2, "copying"));
    clock->advance(10.0);
    copy_figures shown = figures.figures(reading(2, 2 * MIB, 130 * MIB));
    EXPECT_EQ(shown.bytes, 132 * MIB);
    ASSERT_TRUE(shown.eta);

    // One worker drops while the other still copies: the copy moves, the estimate holds.
    EXPECT_FALSE(figures.worker(1, "reconnecting"));
    shown = figures.figures(reading(2, 2 * MIB, 100 * MIB));
    EXPECT_FALSE(shown.reconnecting);
    EXPECT_EQ(shown.bytes, 132 * MIB) << "the bytes shown never fall";
    EXPECT_TRUE(shown.eta);

    // Both wait for the phone.
    EXPECT_TRUE(figures.worker(2, "reconnecting"));
    EXPECT_TRUE(figures.reconnecting());
    clock->advance(20.0);
    shown = figures.figures(reading(2, 2 * MIB, 0));
    EXPECT_TRUE(shown.reconnecting);
    EXPECT_EQ(shown.bytes, 132 * MIB);
    EXPECT_EQ(shown.completed, 2);
    EXPECT_DOUBLE_EQ(shown.speed, 0.0);
    EXPECT_FALSE(shown.eta);

    // Back: the video is read again from its start.
    EXPECT_TRUE(figures.worker(1, "copying"));
    shown = figures.figures(reading(2, 2 * MIB, 10 * MIB));
    EXPECT_FALSE(shown.reconnecting);
    EXPECT_EQ(shown.bytes, 132 * MIB);
    EXPECT_DOUBLE_EQ(shown.speed, 132.0 * MIB / 30.0);
    ASSERT_TRUE(shown.eta);
    EXPECT_DOUBLE_EQ(*shown.eta, 170.0 * MIB / shown.speed);
    shown = figures.figures(reading(2, 2 * MIB, 140 * MIB));
    EXPECT_EQ(shown.bytes, 142 * MIB) << "past the bytes shown, the figures move again";

    // The video saved while the other worker still waits for the phone: nothing moves.
    EXPECT_TRUE(figures.worker(1, "ok"));
    EXPECT_TRUE(figures.worker(2, "copying"));
    EXPECT_FALSE(figures.reconnecting());
}

}  // namespace
}  // namespace ky::pull_engine
