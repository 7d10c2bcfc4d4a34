// A phone that, from the middle of a copy, answers each read with a byte or two after a long wait,
// in whole runs against the in-memory phone. Each such read still answers, so the copy's reads go
// on being sized from what they bring: however little that is, the next read asks for something,
// and no file fails for a size of the program's own making. A trickle that lasts ends the run with
// the phone's own reason once two minutes brought next to nothing; one that ends leaves the reads
// to grow back, and every file is copied.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/shared_scaled_clock.h"
#include "tests/transfer/uneven_reads.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/engine_constants.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using ky::testing::SharedScaledClock;
using testing::Bench;
using testing::FOR_GOOD;
using testing::Trickle;
using testing::TRICKLED;
using testing::TRICKLES;

// The reasons the run's failed files were given, each once.
std::set<std::string> failure_reasons(Bench& bench) {
    std::lock_guard lock(bench.recorder.mutex);
    std::set<std::string> reasons;
    for (const auto& [remote, reason] : bench.recorder.failed) reasons.insert(reason);
    return reasons;
}

TEST(TricklingPhone, ReadsThatBringAByteAfterALongWaitNeverFailAFileOfTheirOwnAccord) {
    for (const Trickle& row : TRICKLES) {
        SCOPED_TRACE(row.name);
        Bench bench;
        std::vector<transfer_item> items;
        for (int i = 1; i <= row.saved_earlier + row.fresh; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04d.JPG", i);
            items.emplace_back(path, row.size);
            bench.add(path, std::string(static_cast<std::size_t>(row.size), static_cast<char>('a' + i % 26)));
        }
        if (row.saved_earlier > 0) {
            ASSERT_EQ(bench.run({items.begin(), items.begin() + row.saved_earlier}).copied, row.saved_earlier);
            std::lock_guard lock(bench.recorder.mutex);
            bench.recorder.saved.clear();
        }
        // A minute of the program lasts three real seconds.
        const auto clock = std::make_shared<SharedScaledClock>(0.05);
        std::mutex mutex;
        double began = -1;
        std::atomic<int> trickled{0};
        // The trickle begins once two of this run's photos are saved: the reads have been sized by
        // whole answers by then.
        bench.phone->set_hook([&](const std::string& operation, const std::string&) {
            if (operation != "fread") return;
            TransferController& run = *bench.running;
            {
                std::lock_guard lock(mutex);
                const double now = clock->monotonic();
                if (began < 0) {
                    std::lock_guard saved(bench.recorder.mutex);
                    const auto copied = std::count_if(bench.recorder.saved.begin(), bench.recorder.saved.end(),
                                                      [](const saved_file_result& file) { return !file.reused; });
                    if (copied < 2) return;
                    began = now;
                    bench.phone->limit_reads(1);
                }
                if (row.lasting != FOR_GOOD && now - began >= row.lasting) {
                    bench.phone->limit_reads(std::nullopt);
                    return;
                }
            }
            ++trickled;
            clock->wait(run._stop_event, row.wait);
        });
        // Should the run go on regardless, it is stopped after ten minutes.
        std::atomic<bool> stopped{false};
        TransferOptions options{.num_workers = row.workers, .clock = clock};
        options.writing = [&](DiskWrite, std::int64_t) {
            if (clock->monotonic() > 600 && bench.running && !stopped.exchange(true)) bench.running->stop();
        };
        const transfer_summary summary = bench.run(items, std::move(options));
        const double ended = clock->monotonic();
        bench.phone->set_hook({});
        bench.phone->limit_reads(std::nullopt);

        ASSERT_GE(began, 0) << "the trickle never began";
        std::printf("%s: %d reads trickled; the run ended %.0f s after the trickle began: %lld copied, %lld "
                    "skipped, %lld failed, %s\n",
                    row.name, trickled.load(), ended - began, static_cast<long long>(summary.copied),
                    static_cast<long long>(summary.skipped), static_cast<long long>(summary.failed),
                    summary.errors.empty() ? "no error" : summary.errors.front().c_str());
        EXPECT_FALSE(stopped.load()) << "the run did not end by itself";
        EXPECT_EQ(summary.skipped, row.saved_earlier);
        if (row.lasting == FOR_GOOD) {
            EXPECT_EQ(summary.errors, std::vector<std::string>{TRICKLED});
            EXPECT_EQ(failure_reasons(bench), std::set<std::string>{TRICKLED});
            EXPECT_EQ(summary.copied + summary.failed, row.fresh);
            EXPECT_GE(ended - began, _NO_HEADWAY_LIMIT - 5);
        } else {
            EXPECT_EQ(summary.errors, std::vector<std::string>{});
            EXPECT_EQ(failure_reasons(bench), std::set<std::string>{});
            EXPECT_EQ(summary.copied, row.fresh);
        }
    }
}

}  // namespace
}  // namespace ky::pull_engine
