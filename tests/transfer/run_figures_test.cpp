// The figures both windows show of a running copy: the pause-aware clock, the bytes in flight
// that never make the bytes shown run backwards but by a failed file's, the speed and time left
// that follow the phone's recent pace through a dropped connection and a change of pace, and no
// estimate while the phone is reconnecting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

    // A second pause is left out as well as the first, and the speed taken over the last seconds
    // of copying reaches across it.
    for (std::int64_t second = 7; second <= 10; ++second) {
        clock->advance(1.0);
        shown = figures.figures(reading(0, 0, second * 5 * MIB));
    }
    figures.pause();
    clock->advance(50.0);
    shown = figures.figures(reading(0, 0, 50 * MIB));  // statistics that come while paused
    figures.resume();
    clock->advance(2.0);
    shown = figures.figures(reading(0, 0, 60 * MIB));
    EXPECT_DOUBLE_EQ(shown.elapsed, 12.0) << "both pauses left out";
    EXPECT_DOUBLE_EQ(figures.elapsed(), 12.0);
    EXPECT_DOUBLE_EQ(shown.speed, 5.0 * MIB) << "the phone's speed on both sides of the pause";
    ASSERT_TRUE(shown.eta);
    EXPECT_DOUBLE_EQ(*shown.eta, 242.0 * MIB / (5.0 * MIB));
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
// and are read again once a worker has reconnected. The bytes shown hold until the new reads pass
// them, while the re-read counts as reading for the speed and as still to be read for the time
// left, and the wait for the phone is left out of the speed's clock; while no worker copies and
// one reconnects, there is no speed and no time left.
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

    // Both wait for the phone, for 20 s of figures told every second.
    EXPECT_TRUE(figures.worker(2, "reconnecting"));
    EXPECT_TRUE(figures.reconnecting());
    for (int second = 0; second < 20; ++second) {
        clock->advance(1.0);
        shown = figures.figures(reading(2, 2 * MIB, 0));
    }
    EXPECT_TRUE(shown.reconnecting);
    EXPECT_EQ(shown.bytes, 132 * MIB);
    EXPECT_EQ(shown.completed, 2);
    EXPECT_DOUBLE_EQ(shown.speed, 0.0);
    EXPECT_FALSE(shown.eta);

    // Back: the video is read again from its start, 10 MiB in the 2 s since the phone came back.
    // The 20 s of waiting for it are no pace of the phone's: 142 MiB were read in 12 s of reading.
    EXPECT_TRUE(figures.worker(1, "copying"));
    clock->advance(2.0);
    shown = figures.figures(reading(2, 2 * MIB, 10 * MIB));
    EXPECT_FALSE(shown.reconnecting);
    EXPECT_EQ(shown.bytes, 132 * MIB);
    EXPECT_DOUBLE_EQ(shown.elapsed, 32.0);
    EXPECT_DOUBLE_EQ(shown.speed, 142.0 * MIB / 12.0);
    ASSERT_TRUE(shown.eta);
    EXPECT_DOUBLE_EQ(*shown.eta, 290.0 * MIB / shown.speed) << "the video's 300 MiB less the 10 read again";
    shown = figures.figures(reading(2, 2 * MIB, 140 * MIB));
    EXPECT_EQ(shown.bytes, 142 * MIB) << "past the bytes shown, the figures move again";

    // The video saved while the other worker still waits for the phone: nothing moves.
    EXPECT_TRUE(figures.worker(1, "ok"));
    EXPECT_TRUE(figures.worker(2, "copying"));
    EXPECT_FALSE(figures.reconnecting());
}

// One file of a simulated run, read at `pace` bytes per second of copying. With `drop_at`, its
// connection drops once that much of it is read, the worker waits `wait` seconds to reconnect,
// and the file is read again from its start.
// A file `saved` by an earlier copy is only verified, in a tenth of a second, and nothing of it is
// read.
struct SimulatedFile {
    std::int64_t size;
    double pace;
    std::int64_t drop_at = 0;
    double wait = 0.0;
    bool saved = false;

    double seconds() const {
        if (saved) return 0.1;
        return (drop_at > 0 ? static_cast<double>(drop_at) / pace + wait : 0.0) +
               static_cast<double>(size) / pace;
    }
};

SimulatedFile saved_copy(std::int64_t size) {
    return {.size = size, .pace = 0.0, .saved = true};
}

struct EngineMoment {
    live_progress progress;
    bool reconnecting = false;
    double pace = 0.0;  // of the file being read
};

// The engine's figures `at` seconds into a run that prepares for `preparing` seconds, then reads
// `files` one after another.
EngineMoment engine_at(const std::vector<SimulatedFile>& files, double at, double preparing = 0.0) {
    EngineMoment moment;
    moment.progress.total = static_cast<std::int64_t>(files.size());
    for (const SimulatedFile& file : files) moment.progress.bytes_total += file.size;
    if (at < preparing) return moment;
    at -= preparing;
    moment.progress.bytes_to_read = 0;
    for (const SimulatedFile& file : files)
        if (!file.saved) *moment.progress.bytes_to_read += file.size;
    for (const SimulatedFile& file : files) {
        if (at >= file.seconds()) {
            at -= file.seconds();
            ++moment.progress.completed;
            moment.progress.bytes_done += file.size;
            if (!file.saved) moment.progress.bytes_copied += file.size;
            continue;
        }
        if (file.saved) break;
        moment.pace = file.pace;
        const double dropped = file.drop_at > 0 ? static_cast<double>(file.drop_at) / file.pace : 0.0;
        if (at < dropped)
            moment.progress.bytes_in_flight = static_cast<std::int64_t>(at * file.pace);
        else if (at < dropped + file.wait)
            moment.reconnecting = true;
        else
            moment.progress.bytes_in_flight =
                static_cast<std::int64_t>((at - dropped - file.wait) * file.pace);
        break;
    }
    return moment;
}

std::vector<SimulatedFile> many(int count, SimulatedFile file) {
    return std::vector<SimulatedFile>(count, file);
}

std::vector<SimulatedFile> operator+(std::vector<SimulatedFile> first,
                                     const std::vector<SimulatedFile>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The figures of a run read at a pace that changes, sampled every quarter second as the windows
// tick: from `settled` seconds on, until the last second, the time left is within 0.6 to 1.6
// times the time really left, and the speed at least 0.7 times the phone's pace.
TEST(RunFigures, TheSpeedAndTimeLeftFollowThePhonesRecentPace) {
    constexpr double MB = 1e6;
    const struct {
        const char* name;
        std::vector<SimulatedFile> files;
        double settled;
    } cases[] = {
        // 300 MB dropped at 200 MB (61 s), back after 1 s: 2 s after the drop the figures are true.
        {"a drop past half of a large video read at a steady pace",
         many(3, {2 * MIB, 3.3 * MB}) + many(1, {300'000'000, 3.3 * MB, 200'000'000, 1.0}),
         3 * 2 * MIB / (3.3 * MB) + 200 / 3.3 + 2.0},
        // The same with a reconnect that takes 3 s, from 2 s of reading again: the wait for the
        // phone is no pace of its own.
        {"a drop past half of a large video and a slow reconnect",
         many(1, {300'000'000, 3.3 * MB, 200'000'000, 3.0}), 200 / 3.3 + 3.0 + 2.0},
        // 400 photos at 1 MB/s (about 839 s), then two videos at 16 MB/s: 5 s into the first.
        {"many small photos read slowly, then large videos read fast",
         many(400, {2 * MIB, 1 * MB}) + many(2, {300'000'000, 16 * MB}), 400 * 2 * MIB / MB + 5.0},
    };
    for (const auto& [name, files, settled] : cases) {
        SCOPED_TRACE(name);
        double ends = 0;
        for (const SimulatedFile& file : files) ends += file.seconds();
        auto clock = std::make_shared<ManualClock>();
        RunFigures figures(clock);
        int failures = 0;
        for (double at = 0.25; at < ends && failures < 3; at += 0.25) {
            clock->advance(0.25);
            const EngineMoment engine = engine_at(files, at);
            figures.worker(1, engine.reconnecting ? "reconnecting" : "copying");
            const copy_figures shown = figures.figures(engine.progress);
            if (at < settled || ends - at < 1.0) continue;
            const double left = ends - at;
            const bool true_enough = shown.eta && *shown.eta >= 0.6 * left && *shown.eta <= 1.6 * left &&
                                     shown.speed >= 0.7 * engine.pace;
            if (!true_enough) ++failures;
            EXPECT_TRUE(true_enough) << "at " << at << " s of " << ends << ": " << left << " s really left, "
                                     << (shown.eta ? *shown.eta : -1.0) << " s shown; speed "
                                     << shown.speed / MB << " MB/s for " << engine.pace / MB << " MB/s";
        }
    }
}

// Reads that take seconds each, over a slow link or from a phone slow to answer any request: a
// read's bytes come all at once when it is answered. Or reads that answer at once, and a disk that
// takes seconds to write each chunk before the worker asks for the next. Each worker reads one
// large video, back to back with a short pause between reads (workers after the first start
// later). The figures, sampled every quarter second from two reads and a window in, tell a speed
// and a time left within a third of the truth.
TEST(RunFigures, TheSpeedOfReadsThatTakeSecondsIsThePaceOfTheirBytes) {
    const struct {
        const char* name;
        int workers;
        std::int64_t read;  // bytes a read brings
        double seconds;     // that a read takes
        double writing;     // that writing what it brought takes
        double between;     // seconds from one chunk written to the next read
    } links[] = {
        {"a megabyte per read at 100,000 bytes a second", 1, MIB, 10.49, 0.0, 0.3},
        {"two workers of a phone that answers any read after 8 s", 2, MIB, 8.0, 0.0, 0.2},
        {"three workers sharing a slow link, reads of 3 s", 3, 100'000, 3.0, 0.0, 0.05},
        {"a disk that takes 7 s to write each megabyte read at once", 1, MIB, 0.05, 7.0, 0.05},
        {"two workers sharing a disk that writes 75,000 bytes a second", 2, MIB, 0.1, 14.0, 0.1},
    };
    constexpr double RUN = 120.0;
    constexpr std::int64_t VIDEOS = 900 * MIB;
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        const double period = link.seconds + link.writing + link.between;
        const double pace = link.workers * static_cast<double>(link.read) / period;
        auto clock = std::make_shared<ManualClock>();
        RunFigures figures(clock);
        int failures = 0;
        const auto done = [&](double reading, double after) {
            return reading < after ? 0 : static_cast<std::int64_t>((reading - after) / period) + 1;
        };
        for (double at = 0.25; at < RUN && failures < 3; at += 0.25) {
            clock->advance(0.25);
            live_progress now{.total = link.workers, .bytes_total = VIDEOS, .bytes_to_read = VIDEOS};
            for (int wid = 1; wid <= link.workers; ++wid) {
                const double reading = at - (wid - 1) * period / link.workers;
                const std::int64_t answered = done(reading, link.seconds);
                const std::int64_t written = done(reading, link.seconds + link.writing);
                now.reads[wid] = {.bytes = answered * link.read, .took = answered > 0 ? link.seconds : 0.0};
                now.written[wid] = written * link.read;
                now.bytes_in_flight += written * link.read;
            }
            const copy_figures shown = figures.figures(now);
            if (at < 2 * period + RunFigures::SPEED_WINDOW) continue;
            const double left = static_cast<double>(VIDEOS - now.bytes_in_flight) / pace;
            const bool true_enough = shown.speed >= pace * 2 / 3 && shown.speed <= pace * 4 / 3 && shown.eta &&
                                     *shown.eta >= left * 2 / 3 && *shown.eta <= left * 4 / 3;
            if (!true_enough) ++failures;
            EXPECT_TRUE(true_enough) << "at " << at << " s: speed " << shown.speed << " for " << pace << " bytes/s; "
                                     << (shown.eta ? *shown.eta : -1.0) << " s left shown for " << left;
        }
    }
}

// A large video fails on its first look, before a byte of it is read, and the photos go on: its
// bytes leave the bar's total as they leave the time left, so near the end the bar is near full,
// not at a few per cent beside a time left of seconds, and full once the photos are saved. Retried,
// the video is to be read again and its bytes are back in the total.
TEST(RunFigures, AFileThatFailedLeavesTheTotalAsItLeavesTheTimeLeftUntilItIsRetried) {
    auto clock = std::make_shared<ManualClock>();
    RunFigures figures(clock);
    const auto photos = [](std::int64_t saved, std::int64_t in_flight, std::int64_t failed) {
        // Four photos of 2 MiB and the video of 64 MiB; what is to be read leaves the video out
        // while it has failed.
        return live_progress{.completed = saved / (2 * MIB),
                             .total = 5,
                             .bytes_done = saved,
                             .bytes_total = 72 * MIB,
                             .bytes_copied = saved,
                             .bytes_in_flight = in_flight,
                             .bytes_to_read = 72 * MIB - failed,
                             .bytes_failed = failed};
    };
    figures.worker(1, "copying");
    copy_figures shown;
    for (std::int64_t second = 1; second <= 7; ++second) {
        clock->advance(1.0);
        const std::int64_t read = second * MIB;  // 1 MiB a second
        shown = figures.figures(photos(read / (2 * MIB) * 2 * MIB, read % (2 * MIB), 64 * MIB));
    }
    ASSERT_TRUE(shown.eta) << "a time left near the end";
    EXPECT_DOUBLE_EQ(*shown.eta, 1.0);
    EXPECT_EQ(shown.bytes, 7 * MIB);
    EXPECT_EQ(shown.bytes_total, 8 * MIB) << "the failed video is no part of what the bar measures";

    clock->advance(1.0);
    shown = figures.figures(photos(8 * MIB, 0, 64 * MIB));
    EXPECT_EQ(shown.bytes, shown.bytes_total) << "the bar is full when the copy ends";
    EXPECT_FALSE(shown.eta);

    // Retried: the video is to be read once more.
    clock->advance(1.0);
    shown = figures.figures(photos(8 * MIB, MIB, 0));
    EXPECT_EQ(shown.bytes, 9 * MIB);
    EXPECT_EQ(shown.bytes_total, 72 * MIB);
    ASSERT_TRUE(shown.eta);
    EXPECT_NEAR(*shown.eta, 63.0, 1e-9);
}

// Six photos saved (12 MiB), then two videos of 32 MiB read one after the other, the figures told
// at each step. A dropped connection's re-read holds the bytes shown; a file that fails, read whole
// or in part, takes what was read of it out of them as it leaves the total, so the next file's
// read is never shown as a full bar. The bytes shown fall only by a failed file's bytes.
TEST(RunFigures, TheBarNeverStandsFullWhileAFileIsReadAndFallsOnlyByAFailedFile) {
    constexpr std::int64_t PHOTOS = 12, VIDEO = 32, ALL = PHOTOS + 2 * VIDEO;  // MiB
    struct Step {
        std::int64_t saved, in_flight, failed;  // the engine's figures, MiB
        bool reading;                           // a file is read and has bytes still to come
        std::int64_t shown;                     // the bytes to show, MiB
    };
    constexpr std::int64_t P = PHOTOS;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"a video read whole, then failed as its phone file changed, and the next one read",
         {{P, 16, 0, true, P + 16},
          {P, 32, 0, true, P + 32},
          {P, 0, 0, true, P + 32},  // asked again, the video has changed: its read is thrown away
          {P, 0, 32, false, P},
          {P, 8, 32, true, P + 8},
          {P, 31, 32, true, P + 31},
          {P + 32, 0, 32, false, P + 32}}},
        {"a video whose connection dropped three times, then failed",
         {{P, 20, 0, true, P + 20},
          {P, 0, 0, true, P + 20},
          {P, 10, 0, true, P + 20},
          {P, 24, 0, true, P + 24},
          {P, 0, 0, true, P + 24},
          {P, 5, 0, true, P + 24},
          {P, 0, 0, true, P + 24},
          {P, 0, 32, false, P},
          {P, 8, 32, true, P + 8},
          {P + 32, 0, 32, false, P + 32}}},
        {"a drop, then the video read again from its start",
         {{P, 20, 0, true, P + 20},
          {P, 0, 0, true, P + 20},
          {P, 10, 0, true, P + 20},
          {P, 25, 0, true, P + 25},
          {P + 32, 0, 0, false, P + 32},
          {P + 32, 16, 0, true, P + 48},
          {P + 64, 0, 0, false, ALL}}},
        {"a failed video retried, read again and failed again",
         {{P, 32, 0, true, P + 32},
          {P, 0, 32, false, P},
          {P, 16, 32, true, P + 16},
          {P + 32, 0, 32, false, P + 32},
          {P + 32, 0, 0, false, P + 32},  // retried: its bytes are back in the total
          {P + 32, 16, 0, true, P + 48},
          {P + 32, 0, 0, true, P + 48},
          {P + 32, 0, 32, false, P + 32}}},
        // Its second failure takes what it read again out as the first did, before the other is read.
        {"a video that fails again after a retry while the other is still to be read",
         {{P, 32, 0, true, P + 32},
          {P, 0, 32, true, P},
          {P, 0, 0, true, P},  // retried
          {P, 16, 0, true, P + 16},
          {P, 0, 32, true, P},
          {P, 8, 32, true, P + 8},
          {P + 32, 0, 32, false, P + 32}}},
        // Two workers: the second video's bytes are held for its re-read while the first fails, and
        // the bar falls by the failed video once, not again at the next figures.
        {"two videos read at once, one dropped and read again while the other fails",
         {{P, 16 + 20, 0, true, P + 36},
          {P, 16, 0, true, P + 36},  // the second video's connection drops
          {P, 0, 32, true, P + 4},   // the first fails
          {P, 0, 32, true, P + 4},
          {P, 8, 32, true, P + 8},
          {P + 32, 0, 32, false, P + 32}}},
    };
    for (const auto& [name, steps] : rows) {
        SCOPED_TRACE(name);
        auto clock = std::make_shared<ManualClock>();
        RunFigures figures(clock);
        figures.worker(1, "copying");
        std::int64_t before = 0, failed_before = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            clock->advance(0.25);
            const copy_figures shown = figures.figures({.completed = 0,
                                                        .total = 8,
                                                        .bytes_done = step.saved * MIB,
                                                        .bytes_total = ALL * MIB,
                                                        .bytes_copied = step.saved * MIB,
                                                        .bytes_in_flight = step.in_flight * MIB,
                                                        .bytes_to_read = (ALL - step.failed) * MIB,
                                                        .bytes_failed = step.failed * MIB});
            SCOPED_TRACE("step " + std::to_string(i + 1));
            EXPECT_EQ(shown.bytes_total, (ALL - step.failed) * MIB);
            EXPECT_EQ(shown.bytes, step.shown * MIB) << shown.bytes / MIB << " MiB shown";
            if (step.reading) {
                EXPECT_LT(shown.bytes, shown.bytes_total) << "a full bar while a file is read";
            }
            EXPECT_GE(shown.bytes, before - std::max<std::int64_t>(0, step.failed - failed_before) * MIB)
                << "fell by more than a failed file's bytes";
            before = shown.bytes;
            failed_before = step.failed;
        }
        EXPECT_EQ(before, (ALL - steps.back().failed) * MIB) << "the bar is full when the copy ends";
    }
}

// A returning person copies everything: new photos, and a large video an earlier copy saved,
// which the engine only verifies. The figures, sampled every quarter second as the windows tick:
// no time left is ever above 3 times the time really left; and from 3 s after the first figure
// and 2.5 s after the reading began, until 2 s before the end, every figure tells one, 90 % of
// them within half to twice the time really left.
TEST(RunFigures, TheTimeLeftCountsOnlyWhatIsReadAndWaitsForAPaceThatMeansSomething) {
    constexpr double MB = 1e6;
    const struct {
        const char* name;
        std::vector<SimulatedFile> files;
        double preparing;  // seconds before the first file; the saved video is hashed in them
    } cases[] = {
        // New items first: the saved video waits at the end of the queue.
        {"new photos, then a saved video (the page's order)",
         many(40, {1'500'000, 3 * MB}) + std::vector{saved_copy(300'000'000)}, 1.5},
        {"a saved video, then new photos", std::vector{saved_copy(300'000'000)} + many(40, {1'500'000, 3 * MB}),
         1.5},
        {"small photos after a long preparation", many(50, {2'000'000, 2 * MB}), 2.0},
    };
    for (const auto& [name, files, preparing] : cases) {
        SCOPED_TRACE(name);
        double ends = preparing, reading_from = preparing;
        for (const SimulatedFile& file : files) ends += file.seconds();
        for (auto file = files.begin(); file != files.end() && file->saved; ++file) reading_from += file->seconds();
        auto clock = std::make_shared<ManualClock>();
        RunFigures figures(clock);
        int checked = 0, true_enough = 0, too_high = 0;
        for (double at = 0.25; at < ends; at += 0.25) {
            clock->advance(0.25);
            figures.worker(1, "copying");
            const copy_figures shown = figures.figures(engine_at(files, at, preparing).progress);
            const double left = ends - at;
            if (shown.eta && *shown.eta > 3 * left && ++too_high <= 3)
                ADD_FAILURE() << "at " << at << " s of " << ends << ": " << left << " s really left, " << *shown.eta
                              << " s shown";
            if (at < 3.25 || at < reading_from + 2.5 || left < 2.0) continue;
            ++checked;
            if (shown.eta && *shown.eta >= 0.5 * left && *shown.eta <= 2 * left) ++true_enough;
            else if (checked - true_enough <= 3)
                std::printf("  at %.2f s of %.2f: %.1f s really left, %s shown\n", at, ends, left,
                            shown.eta ? std::to_string(*shown.eta).c_str() : "none");
        }
        EXPECT_EQ(too_high, 0);
        EXPECT_GE(checked, 40);
        EXPECT_GE(true_enough, 0.9 * checked) << true_enough << " of " << checked << " figures true enough";
    }
}

}  // namespace
}  // namespace ky::pull_engine
