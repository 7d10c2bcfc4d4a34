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

}  // namespace
}  // namespace ky::pull_engine
