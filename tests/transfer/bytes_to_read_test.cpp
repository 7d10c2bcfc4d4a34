// The bytes a run reads from the phone, which the windows' time left is sized by: only the files
// no earlier copy holds. A returning person's copy of everything mostly verifies and keeps.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/worker_bench.h"

namespace ky::pull_engine {
namespace {

using testing::Bench;
using testing::dropped;
using testing::random_bytes;

constexpr std::int64_t MIB = 1048576;
const std::string A = "/DCIM/100APPLE/IMG_0001.JPG";
const std::string VIDEO = "/DCIM/100APPLE/IMG_0002.MOV";
const std::string B = "/DCIM/100APPLE/IMG_0003.JPG";

// A first run saves a photo and a video; a second copies them again with a new photo. The video's
// copy is verified and kept. The photo changed on the phone after the preparation had found its
// copy intact, so it is copied after all: its bytes join those to read once, also when its read
// drops and starts again, and what is read never passes what is to read.
TEST(TransferWorkers, OnlyTheFilesNoEarlierCopyHoldsAreBytesToRead) {
    Bench bench;
    bench.add(A, "aaaa");
    bench.add(VIDEO, random_bytes(3 * MIB, 7));
    ASSERT_EQ(bench.run({{A, 4}, {VIDEO, 3 * MIB}}, {.num_workers = 1}).copied, 2);
    EXPECT_EQ(bench.figures.bytes_to_read, 4 + 3 * MIB);
    bench.add(B, "bbbbbbbb");

    struct Seen {
        std::mutex mutex;
        int a_stats = 0;
        bool a_open = false;
        int a_reads = 0;
        std::vector<live_progress> figures;  // at each request to the phone
        std::optional<std::int64_t> at_first_read_of_a;
    };
    auto seen = std::make_shared<Seen>();
    bench.phone->set_hook([&bench, seen](const std::string& operation, const std::string& argument) {
        const live_progress now = bench.running->figures_now();
        std::unique_lock lock(seen->mutex);
        seen->figures.push_back(now);
        // The preparation's look, then the worker's: the photo is edited in between.
        if (operation == "stat" && argument == A && ++seen->a_stats == 2) {
            lock.unlock();
            bench.phone->add_file(testing::SERIAL, A, "AAAA", 1'800'000'000'000'000'000);
            return;
        }
        if (operation == "fopen") seen->a_open = argument == A;
        if (operation == "fread" && seen->a_open && seen->a_stats >= 2 && ++seen->a_reads == 1) {
            seen->at_first_read_of_a = now.bytes_to_read;
            throw dropped();
        }
    });
    const transfer_summary summary = bench.run({{A, 4}, {VIDEO, 3 * MIB}, {B, 8}}, {.num_workers = 1});

    EXPECT_EQ(summary.copied, 2);
    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(bench.recorder.count(testing::DROPPED), 1u);
    std::lock_guard lock(seen->mutex);
    ASSERT_FALSE(seen->figures.empty());
    EXPECT_EQ(seen->figures.front().bytes_to_read, std::nullopt) << "known only once the preparation looked";
    EXPECT_EQ(seen->at_first_read_of_a, 8 + 4) << "the new photo and the edited one";
    for (const live_progress& now : seen->figures) {
        if (now.bytes_to_read) {
            EXPECT_LE(now.bytes_copied + now.bytes_in_flight, *now.bytes_to_read);
        }
    }
    EXPECT_EQ(bench.figures.bytes_to_read, 8 + 4) << "the photo read again after its drop counts once";
    EXPECT_EQ(bench.figures.bytes_copied, 8 + 4);
    EXPECT_EQ(bench.figures.bytes_done, 8 + 4 + 3 * MIB);
}

// What is left to read at a moment of the run: the bytes to read less those read.
std::int64_t left_to_read(const live_progress& now) {
    return now.bytes_to_read.value_or(-1) - now.bytes_copied - now.bytes_in_flight;
}

// A second run of a saved photo among new files. Three fail: the saved photo grows on the phone
// once the preparation has found its copy intact, a new photo has grown since the scan (both fail
// before a byte is read), and a video's reads break after its first megabyte, on every attempt.
// A failed file is read no more: its bytes leave those to read, once, whatever it read, and a
// saved one was never among them. Retried, the files are read after all, and their bytes are
// back among those to read. The bytes of the failed files, all three, are told until the retry.
TEST(TransferWorkers, AFailedFileLeavesTheBytesToReadUntilItIsRetried) {
    const std::string saved = "/DCIM/100APPLE/IMG_0000.JPG";
    const std::string grown = A;
    const std::string last = B;
    Bench bench;
    bench.add(saved, "ssss");
    ASSERT_EQ(bench.run({{saved, 4}}, {.num_workers = 1}).copied, 1);
    bench.add(grown, "aaaaaa");
    bench.add(VIDEO, random_bytes(3 * MIB, 7));
    bench.add(last, "bbbbbbbb");

    struct Seen {
        std::mutex mutex;
        int saved_stats = 0;
        std::string open;
        int video_reads = 0;
        bool retried = false;
        std::vector<live_progress> figures;        // at each request to the phone
        std::optional<live_progress> at_last;      // as the last file is looked at, the failures over
        std::optional<live_progress> after_retry;  // once the failed files are back on the queue
    };
    auto seen = std::make_shared<Seen>();
    bench.phone->set_hook(
        [&bench, seen, saved, grown, last](const std::string& operation, const std::string& argument) {
            const live_progress now = bench.running->figures_now();
            std::unique_lock lock(seen->mutex);
            seen->figures.push_back(now);
            if (operation == "stat" && argument == saved && ++seen->saved_stats == 2) {
                lock.unlock();
                bench.phone->add_file(testing::SERIAL, saved, "sssss");
                return;
            }
            if (operation == "stat" && argument == last && !seen->at_last) seen->at_last = now;
            if (operation == "fopen") seen->open = argument;
            if (operation == "fread" && seen->open == VIDEO && !seen->retried && ++seen->video_reads % 2 == 0)
                throw std::runtime_error("The file could not be read.");
            if (operation == "fopen" && argument == last && !seen->retried) {
                seen->retried = true;
                lock.unlock();
                bench.phone->add_file(testing::SERIAL, saved, "ssss");
                bench.phone->add_file(testing::SERIAL, grown, "aaaa");
                EXPECT_EQ(bench.running->retry_failed(), 3);
                const live_progress after = bench.running->figures_now();
                lock.lock();
                seen->after_retry = after;
            }
        });
    const transfer_summary summary =
        bench.run({{saved, 4}, {grown, 4}, {VIDEO, 3 * MIB}, {last, 8}}, {.num_workers = 1});

    EXPECT_EQ(summary.copied, 3);
    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(bench.recorder.failed.size(), 3u);
    std::lock_guard lock(seen->mutex);
    ASSERT_TRUE(seen->at_last && seen->after_retry) << "the last file was never opened";
    EXPECT_EQ(left_to_read(*seen->at_last), 8) << "the last file alone";
    EXPECT_EQ(left_to_read(*seen->after_retry), 8 + 4 + 3 * MIB)
        << "the last file and the two retried new ones";
    EXPECT_EQ(seen->at_last->bytes_failed, 4 + 4 + 3 * MIB) << "the three failed files, the saved one too";
    EXPECT_EQ(seen->after_retry->bytes_failed, 0) << "retried, none has failed";
    for (const live_progress& now : seen->figures) {
        if (now.bytes_to_read) {
            EXPECT_GE(left_to_read(now), 0);
        }
    }
    EXPECT_EQ(bench.figures.bytes_to_read, 8 + 4 + 3 * MIB);
    EXPECT_EQ(bench.figures.bytes_copied, 8 + 4 + 3 * MIB);
}

}  // namespace
}  // namespace ky::pull_engine
