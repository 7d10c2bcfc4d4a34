// The figures of copies whose pace the phone or the disk holds back: reads that stop bringing
// bytes, a disk slower than the phone, and a pace back from a long wait. The figures are sampled
// every quarter second as the windows tick, from an engine played on a manual clock.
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

constexpr std::int64_t KIB = std::int64_t{1} << 10;
constexpr std::int64_t MIB = std::int64_t{1} << 20;
constexpr double TICK = 0.25;

// One read of a worker: asked `at` seconds into the run, answered `took` seconds later with
// `bytes`, which are written `writing` seconds after the answer (the engine tells the worker
// writing meanwhile). A read whose connection drops
// before its answer brings nothing (`bytes` 0) and ends the bytes in flight of its file.
struct Read {
    double at;
    double took;
    std::int64_t bytes;
    double writing = 0.0;
    bool drops = false;
    double reconnect = 0.0;  // seconds the worker then waits for a new connection
};

// A worker's reads, one after another.
using Reads = std::vector<Read>;

// Reads of `size` bytes one after the other from `from`, each taking `took`, until `until`.
Reads steady(double from, double until, std::int64_t size, double took, double writing = 0.0) {
    Reads reads;
    for (double at = from; at + took + writing <= until; at += took + writing)
        reads.push_back({.at = at, .took = took, .bytes = size, .writing = writing});
    return reads;
}

Reads operator+(Reads first, const Reads& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

struct Moment {
    live_progress progress;
    bool reconnecting = false;  // every worker waits for a new connection
    double last_byte = 0.0;     // when a byte was last read or written, by any worker
};

// The engine's figures `at` seconds into a run of one large video per worker.
Moment engine_at(const std::vector<Reads>& workers, std::int64_t video, double at) {
    Moment moment;
    moment.progress.total = static_cast<std::int64_t>(workers.size());
    moment.progress.bytes_total = video * moment.progress.total;
    moment.progress.bytes_to_read = moment.progress.bytes_total;
    bool all_waiting = true;
    for (std::size_t index = 0; index < workers.size(); ++index) {
        const int wid = static_cast<int>(index) + 1;
        std::int64_t read = 0, written = 0, in_flight = 0;
        double took = 0.0;
        bool waiting = false;
        for (const Read& one : workers[index]) {
            if (one.at > at) break;
            const double answered = one.at + one.took;
            if (one.drops) {
                if (answered <= at) {
                    in_flight = 0;
                    waiting = at < answered + one.reconnect;
                }
                continue;
            }
            if (answered > at) break;
            read += one.bytes;
            in_flight += one.bytes;
            took = one.took;
            moment.last_byte = std::max(moment.last_byte, answered);
            if (answered + one.writing <= at) {
                written += one.bytes;
                moment.last_byte = std::max(moment.last_byte, answered + one.writing);
            } else {
                moment.progress.writing.insert(wid);
            }
        }
        all_waiting = all_waiting && waiting;
        moment.progress.reads[wid] = {.bytes = read, .took = took};
        moment.progress.written[wid] = written;
        moment.progress.bytes_in_flight += in_flight;
    }
    moment.reconnecting = all_waiting;
    return moment;
}

// Reads held by the phone, each cut by the device layer's limit of 20 s and its connection opened
// again in 2 s, from `from` to `until`.
Reads held(double from, double until) {
    Reads reads;
    for (double at = from; at < until; at += 22.0)
        reads.push_back({.at = at, .took = 20.0, .bytes = 0, .drops = true, .reconnect = 2.0});
    return reads;
}

// The copy's reads stop bringing bytes while its connections stay open or reopen: held and cut by
// the limit again and again, or answered only after 50 s each, or a connection that drops right
// after the last byte and reads held on the new one (the drop takes the file's bytes out of the
// engine's count and no byte puts them back, so the wait for a new connection never ends for the
// speed's clock: only the run's clock times the stillness). From 30 s after the last byte read or
// written on, no figure tells a speed or a time left; until the stop, every figure from 5 s on
// tells a speed.
TEST(RunFigures, ReadsThatStopBringingBytesShowNoSpeedAndNoTimeLeft) {
    const struct {
        const char* name;
        std::vector<Reads> workers;
    } rows[] = {
        {"one worker whose reads are held and cut by the limit after 20 s of copying",
         {steady(0.0, 20.0, MIB, 0.5) + held(20.0, 200.0)}},
        {"one worker whose reads are answered after 50 s each",
         {steady(0.0, 20.0, MIB, 0.5) + steady(20.0, 200.0, 64 * KIB, 50.0)}},
        {"three workers, two done after 20 s and one whose read is held",
         {steady(0.0, 20.0, 256 * KIB, 0.5) + held(20.0, 200.0), steady(0.3, 20.0, 256 * KIB, 0.5),
          steady(0.6, 20.0, 256 * KIB, 0.5)}},
        {"one worker whose connection drops right after its last byte, then whose reads are held",
         {steady(0.0, 20.0, MIB, 0.5) +
          Reads{{.at = 20.0, .took = 0.1, .bytes = 0, .drops = true, .reconnect = 2.0}} + held(22.1, 200.0)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto clock = std::make_shared<ManualClock>();
        RunFigures figures(clock);
        int wrong = 0, still = 0;
        for (double at = TICK; at < 200.0; at += TICK) {
            clock->advance(TICK);
            const Moment engine = engine_at(row.workers, 300 * MIB, at);
            for (std::size_t wid = 1; wid <= row.workers.size(); ++wid)
                figures.worker(static_cast<int>(wid), engine.reconnecting ? "reconnecting" : "copying");
            const copy_figures shown = figures.figures(engine.progress);
            const double quiet = at - engine.last_byte;
            if (quiet > 30.0) {
                ++still;
                if ((shown.speed > 0 || shown.eta) && ++wrong <= 3)
                    ADD_FAILURE() << "at " << at << " s, " << quiet << " s after the last byte: speed "
                                  << shown.speed << ", " << (shown.eta ? *shown.eta : -1.0) << " s left";
            } else if (at >= 5.0 && at < 20.0 && shown.speed <= 0 && ++wrong <= 3) {
                ADD_FAILURE() << "at " << at << " s, while bytes flow: no speed";
            }
        }
        EXPECT_GE(still, 100);
        EXPECT_EQ(wrong, 0);
    }
}

// Workers whose chunks wait for the disk, not the phone: three sharing a disk that writes 150,000
// bytes a second, each chunk of a megabyte taking 21 s after a first small one went into the disk's
// cache at once; or one whose disk takes no write for 130 s after 20 s of copying. A worker whose
// chunk is being written moves until 30 s after its newest chunk written: from the first byte on,
// every figure whose newest byte, read or written, came less than 29.5 s before tells a speed,
// and none more than 30 s after it tells a speed or a time left.
TEST(RunFigures, AWorkerWaitingForItsDiskMovesUntilTheDiskTakesNoWrite) {
    const Reads first = {{.at = 0.0, .took = 0.05, .bytes = 64 * KIB, .writing = 0.1}};
    const struct {
        const char* name;
        std::vector<Reads> workers;
    } rows[] = {
        {"three workers sharing a disk, a chunk of a megabyte written in 21 s",
         {first + steady(0.15, 200.0, MIB, 0.05, 21.0), first + steady(0.15, 200.0, MIB, 0.05, 21.0),
          first + steady(0.15, 200.0, MIB, 0.05, 21.0)}},
        {"one worker whose disk takes no write for 130 s",
         {steady(0.0, 20.0, MIB, 0.05, 0.05) +
          Reads{{.at = 20.0, .took = 0.05, .bytes = MIB, .writing = 130.0}} +
          steady(150.05, 200.0, MIB, 0.05, 0.05)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto clock = std::make_shared<ManualClock>();
        RunFigures figures(clock);
        int wrong = 0, told = 0, still = 0;
        for (double at = TICK; at < 200.0; at += TICK) {
            clock->advance(TICK);
            const Moment engine = engine_at(row.workers, 300 * MIB, at);
            for (std::size_t wid = 1; wid <= row.workers.size(); ++wid)
                figures.worker(static_cast<int>(wid), "copying");
            const copy_figures shown = figures.figures(engine.progress);
            const double quiet = at - engine.last_byte;
            if (engine.last_byte == 0.0) continue;
            if (quiet > 30.0) {
                ++still;
                if ((shown.speed > 0 || shown.eta) && ++wrong <= 3)
                    ADD_FAILURE() << "at " << at << " s, " << quiet << " s after the newest byte: speed "
                                  << shown.speed << ", " << (shown.eta ? *shown.eta : -1.0) << " s left";
            } else if (quiet < 29.5) {
                ++told;
                if (shown.speed <= 0 && ++wrong <= 3)
                    ADD_FAILURE() << "at " << at << " s, " << quiet << " s after the newest byte: no speed";
            }
        }
        std::printf("%s: %d figures told a speed, %d stood still\n", row.name, told, still);
        EXPECT_EQ(wrong, 0);
    }
}

// A disk that writes 150,000 bytes a second behind a phone that answers at once: the speed is of
// the bytes written, chunk to chunk, so no figure ever tells more than twice the disk's pace, not
// even while the first chunk is written.
TEST(RunFigures, TheSpeedBehindASlowDiskIsOfTheBytesWritten) {
    constexpr double RATE = 150'000;
    const std::vector<Reads> workers{steady(0.0, 60.0, MIB, 0.1, static_cast<double>(MIB) / RATE)};
    auto clock = std::make_shared<ManualClock>();
    RunFigures figures(clock);
    int told = 0, too_fast = 0;
    for (double at = TICK; at < 60.0; at += TICK) {
        clock->advance(TICK);
        figures.worker(1, "copying");
        const copy_figures shown = figures.figures(engine_at(workers, 300 * MIB, at).progress);
        if (shown.speed > 0) ++told;
        if (shown.speed > 2 * RATE && ++too_fast <= 3)
            ADD_FAILURE() << "at " << at << " s: " << shown.speed << " bytes/s shown";
    }
    EXPECT_GE(told, 150) << "the speed was not told";
    EXPECT_EQ(too_fast, 0);
}

// Whole chunks from a phone that answers each read in 1.5 s, after a long wait: a first read held
// for 20 s, or reads held for a minute in the middle of the copy. Every time left told is within
// half to twice the time really left, and from 10 s after the wait on, nine in ten figures tell
// one.
TEST(RunFigures, ATimeLeftIsToldOnlyOnceThePaceCanBeTrusted) {
    constexpr double CHUNK_TIME = 1.5;
    const struct {
        const char* name;
        Reads reads;
        double waited;  // when the long wait ended
    } rows[] = {
        {"a first read answered after 20 s",
         Reads{{.at = 0.0, .took = 20.0, .bytes = 64 * KIB}} + steady(20.0, 400.0, MIB, CHUNK_TIME), 20.0},
        {"reads held for a minute mid-copy",
         steady(0.0, 30.0, MIB, CHUNK_TIME) + Reads{{.at = 30.0, .took = 60.0, .bytes = MIB}} +
             steady(90.0, 400.0, MIB, CHUNK_TIME),
         90.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::int64_t video = 0;
        for (const Read& one : row.reads) video += one.bytes;
        video -= 30 * MIB;  // the video ends well before the reads listed do
        double ends = 0.0;
        for (std::int64_t sum = 0; const Read& one : row.reads) {
            sum += one.bytes;
            if (sum >= video) {
                ends = one.at + one.took;
                break;
            }
        }
        auto clock = std::make_shared<ManualClock>();
        RunFigures figures(clock);
        int untrue = 0, judged = 0, told = 0;
        for (double at = TICK; at < ends - 5.0; at += TICK) {
            clock->advance(TICK);
            figures.worker(1, "copying");
            const copy_figures shown = figures.figures(engine_at({row.reads}, video, at).progress);
            const double left = ends - at;
            if (shown.eta && (*shown.eta < 0.5 * left || *shown.eta > 2 * left) && ++untrue <= 3)
                ADD_FAILURE() << "at " << at << " s: " << *shown.eta << " s left told, " << left
                              << " s really left";
            if (at < row.waited + 10.0) continue;
            ++judged;
            if (shown.eta) ++told;
        }
        std::printf("%s: %d of %d figures from 10 s after the wait on told a time left\n", row.name, told, judged);
        EXPECT_EQ(untrue, 0);
        EXPECT_GE(told, 0.9 * judged);
    }
}

}  // namespace
}  // namespace ky::pull_engine
