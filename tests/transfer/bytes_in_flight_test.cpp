// The bytes in flight: what the files being copied have read so far, which the live figures add to
// the saved bytes. An attempt that ends without saving its file gives its share back, or a video
// dropped at 1.5 GB and copied again counts its first 1.5 GB twice. A pause keeps the share, since
// the copy goes on from where it was held.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/read_pace.h"

namespace ky::pull_engine {
namespace {

using testing::Bench;
using testing::dropped;
using testing::random_bytes;
using testing::ResumeAfterHeldSteps;

constexpr std::int64_t MIB = 1048576;
const std::string A = "/DCIM/100APPLE/IMG_0001.JPG";
const std::string VIDEO = "/DCIM/100APPLE/IMG_0002.MOV";  // several reads
const std::string B = "/DCIM/100APPLE/IMG_0003.JPG";

// How the first attempt on the video ends without saving it.
enum class Ending {
    dropped_inside,           // the connection drops at its second read
    dropped_after_last_byte,  // the connection drops at the check that follows its last read
    failed,                   // every attempt's second read fails: the file fails
    stopped,                  // the person stops the copy before its second read
};

struct UnsavedCase {
    std::string name;
    Ending ending;
};

// What the phone does to the video, and the bytes in flight seen from the phone's side once the
// attempt has ended: at each later reconnect and file opening, when no file is being read.
struct Script {
    std::mutex mutex;
    bool video_open = false;
    int video_reads = 0;  // of the open handle
    int video_stats = 0;
    bool ended = false;
    std::vector<std::int64_t> seen_after_end;
};

class UnsavedAttempt : public ::testing::TestWithParam<UnsavedCase> {};

TEST_P(UnsavedAttempt, GivesItsBytesInFlightBack) {
    const Ending ending = GetParam().ending;
    Bench bench;
    bench.add(A, "aaaa");
    bench.add(VIDEO, random_bytes(3 * MIB, 3));
    bench.add(B, "bbbb");
    auto script = std::make_shared<Script>();
    bench.phone->set_hook(
        [&bench, script, ending](const std::string& operation, const std::string& argument) {
            std::unique_lock lock(script->mutex);
            if ((operation == "connect" || operation == "fopen") && script->ended) {
                lock.unlock();
                const std::int64_t in_flight = bench.running->figures_now().bytes_in_flight;
                lock.lock();
                script->seen_after_end.push_back(in_flight);
            }
            if (operation == "fopen") {
                script->video_open = argument == VIDEO;
                script->video_reads = 0;
            } else if (operation == "fclose") {
                script->video_open = false;
            } else if (operation == "stat" && argument == VIDEO) {
                // The engine's look before the copy, the copy's own, then the check after its last read.
                if (++script->video_stats == 3 && ending == Ending::dropped_after_last_byte) {
                    script->ended = true;
                    throw dropped();
                }
            } else if (operation == "fread" && script->video_open && ++script->video_reads == 2) {
                if (ending == Ending::failed) {
                    script->ended = true;
                    throw std::runtime_error("The iPhone answered a read with an error.");
                }
                if (script->ended) return;
                if (ending == Ending::dropped_inside) {
                    script->ended = true;
                    throw dropped();
                }
                if (ending == Ending::stopped) {
                    script->ended = true;
                    lock.unlock();
                    bench.running->stop();
                }
            }
        });

    const transfer_summary summary = bench.run({{A, 4}, {VIDEO, 3 * MIB}, {B, 4}}, {.num_workers = 1});

    std::int64_t saved = 0;
    for (const saved_file_result& result : bench.recorder.saved) saved += result.bytes;
    switch (ending) {
        case Ending::dropped_inside:
        case Ending::dropped_after_last_byte:
            EXPECT_EQ(summary.copied, 3);
            EXPECT_EQ(saved, 3 * MIB + 8);
            break;
        case Ending::failed:
            EXPECT_EQ(summary.copied, 2);
            EXPECT_EQ(summary.failed, 1);
            EXPECT_EQ(saved, 8);
            break;
        case Ending::stopped:
            EXPECT_TRUE(summary.stopped);
            EXPECT_EQ(saved, 4);
            break;
    }
    // The run ends with what it saved and nothing more.
    EXPECT_EQ(bench.figures.bytes_in_flight, 0);
    EXPECT_EQ(bench.figures.bytes_done, saved);
    EXPECT_EQ(bench.figures.bytes_done + bench.figures.bytes_in_flight, saved);
    // Once the video's attempt has ended (it is requeued, failed or stopped), no file counts as
    // being read until the next one starts.
    std::lock_guard lock(script->mutex);
    EXPECT_TRUE(script->ended);
    if (ending != Ending::stopped) {
        EXPECT_FALSE(script->seen_after_end.empty());
    }
    for (const std::int64_t in_flight : script->seen_after_end) EXPECT_EQ(in_flight, 0);
}

INSTANTIATE_TEST_SUITE_P(
    TransferWorkers, UnsavedAttempt,
    ::testing::Values(UnsavedCase{"DroppedInsideTheFile", Ending::dropped_inside},
                      UnsavedCase{"DroppedAfterItsLastByte", Ending::dropped_after_last_byte},
                      UnsavedCase{"Failed", Ending::failed}, UnsavedCase{"Stopped", Ending::stopped}),
    ky::testing::CaseName());

// A pause takes effect inside the file being read, and Resume goes on reading it from there: the
// file is opened once and read once, whole.
TEST(TransferWorkers, APauseHoldsInsideTheFileAndResumeGoesOnFromThere) {
    Bench bench;
    const std::string video = bench.add(VIDEO, random_bytes(3 * MIB, 5));
    auto reads = std::make_shared<int>(0);
    auto asked = std::make_shared<std::int64_t>(0);  // bytes the reads asked for
    bench.phone->set_hook([&bench, reads, asked](const std::string& operation, const std::string& argument) {
        // Only the worker reads, one file at a time.
        if (operation != "fread") return;
        *asked += std::stoll(argument);
        if (++*reads == 1) bench.running->pause();
    });
    std::int64_t in_flight_while_held = -1;  // written by the held worker
    auto clock = std::make_shared<ResumeAfterHeldSteps>(bench, 3, [&](TransferController& controller) {
        in_flight_while_held = controller.figures_now().bytes_in_flight;
    });
    const transfer_summary summary = bench.run({{VIDEO, 3 * MIB}}, {.num_workers = 1, .clock = clock});
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(clock->held(), 3);
    EXPECT_EQ(in_flight_while_held, ReadPace::FIRST) << "the first read's bytes";
    EXPECT_EQ(bench.phone->request_count("fopen"), 1);
    EXPECT_EQ(*asked, 3 * MIB);
    EXPECT_EQ(ky::testing::read_file(bench.dest / "DCIM/100APPLE/IMG_0002.MOV"), video);
}

}  // namespace
}  // namespace ky::pull_engine
