// How a run meets a connection that goes away: the re-check of earlier copies counts its
// reconnects in a row, and a phone unplugged mid-copy is the phone's loss whatever else the device
// service still lists.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/device_faults.h"
#include "tests/support/fake_phone.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/worker_bench.h"

namespace ky::pull_engine {
namespace {

using ky::testing::FakePhone;
using ky::testing::Recorder;
using testing::Bench;
using testing::DROPPED;
using testing::dropped;
using testing::ScaledClock;
using testing::SERIAL;

constexpr const char* COMPLETE = "Transfer complete. All selected files are saved and verified.";
constexpr const char* STOPPED = "Transfer stopped. Start again to resume verified copies.";
constexpr const char* ISSUES = "Transfer finished with issues. Review the failed files and retry.";

// Ten photos saved by an earlier run, so the next run's re-check asks the phone about each.
std::vector<transfer_item> saved_photos(Bench& bench) {
    std::vector<transfer_item> items;
    for (int i = 0; i < 10; ++i) {
        const std::string remote = "/DCIM/100APPLE/IMG_00" + std::to_string(10 + i) + ".JPG";
        items.emplace_back(remote,
                           static_cast<std::int64_t>(bench.add(remote, std::string(100 + i, 'p')).size()));
    }
    return items;
}

// The re-check goes on with the candidate it was asking about after each dropped connection, and
// a drop is counted only until the reopened connection answers: drops apart from one another are
// ridden out however many there are. Connections that open but drop at their first request end
// the run, after the limit of reconnects in a row, instead of keeping it getting ready for ever.
TEST(RecoveryCheckReconnects, AreCountedInARow) {
    struct Row {
        const char* name;
        // Candidates whose first question drops the connection; none: every question drops it.
        std::set<int> dropping;
        std::vector<double> waits;
        std::size_t drops;
        bool ends;
    };
    const Row rows[] = {
        {"four drops apart in a long check", {1, 3, 5, 7}, {0.5, 0.5, 0.5, 0.5}, 4, false},
        {"every connection drops at its first request", {}, {0.5, 1, 2}, 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        const std::vector<transfer_item> items = saved_photos(bench);
        ASSERT_EQ(bench.run(items, {.num_workers = 1}).copied, 10);

        struct Seen {
            std::set<std::string> asked;  // candidates whose question has dropped once
            std::atomic<int> drops{0};
        };
        auto seen = std::make_shared<Seen>();
        std::set<std::string> dropping;
        for (int i : row.dropping) dropping.insert(items[static_cast<std::size_t>(i)].first);
        Bench* at = &bench;
        // The re-check's question about a candidate is the first of the run, the worker's comes later.
        bench.phone->set_hook([at, seen, dropping, every = row.dropping.empty()](
                                  const std::string& operation, const std::string& argument) {
            if (operation != "stat") return;
            if (!every && (!dropping.contains(argument) || !seen->asked.insert(argument).second)) return;
            // A check that never ends is stopped, so that the case fails instead of hanging.
            if (++seen->drops > 40 && at->running) at->running->stop();
            throw dropped();
        });
        const auto clock = std::make_shared<ScaledClock>(0.005);
        Recorder& recorder = bench.recorder;
        const std::size_t dropped_before = recorder.count(DROPPED);
        const transfer_summary summary = bench.run(items, {.num_workers = 1, .clock = clock});

        EXPECT_FALSE(summary.stopped) << "the check kept reconnecting: " << seen->drops << " drops";
        EXPECT_EQ(recorder.count(DROPPED) - dropped_before, row.drops);
        EXPECT_EQ(clock->waits(0.3), row.waits);
        EXPECT_FALSE(summary.connection_lost.has_value()) << "the phone is still listed";
        if (row.ends) {
            EXPECT_EQ(summary.errors, std::vector<std::string>{dropped().what()});
            EXPECT_EQ(summary.failed, 10);
            EXPECT_EQ(summary.skipped, 0);
            EXPECT_EQ(recorder.log().back(), ISSUES);
        } else {
            EXPECT_TRUE(summary.errors.empty()) << ::testing::PrintToString(summary.errors);
            EXPECT_EQ(summary.skipped, 10);
            EXPECT_EQ(summary.failed, 0);
            EXPECT_EQ(recorder.log().back(), COMPLETE);
        }
    }
}

// The phone unplugged while a file is read ends the run as the phone's loss: the file read and the
// one never reached are left for the next run, neither failed. So also when another phone stays
// listed, when the device service cannot list at all (it went with the last phone), and for a
// Wi-Fi run whose phone the service still lists, but only on its cable.
TEST(PhoneLoss, APhoneUnpluggedMidCopyIsItsLossWhateverElseTheDeviceServiceSays) {
    struct Row {
        const char* name;
        const char* type;                     // of the run, and of the phone's first entry
        std::vector<FakePhone::Device> also;  // listed from the start, and still once it is unplugged
        bool listing_fails;                   // once it is unplugged
    };
    const Row rows[] = {
        {"alone", "USB", {}, false},
        {"beside another phone", "USB", {{.serial = "00008101-000B11D21E38001E"}}, false},
        {"taking the device service with it", "USB", {}, true},
        {"over Wi-Fi, still on its cable", "Network", {{.serial = SERIAL, .connection_type = "USB"}}, false},
    };
    const std::string a = "/DCIM/100APPLE/A.JPG", b = "/DCIM/100APPLE/B.JPG", c = "/DCIM/100APPLE/C.JPG";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(row.type);
        for (const auto& device : row.also) bench.phone->add_device(device);
        bench.add(a, "aaaa");
        bench.add(b, "bbbb");
        bench.add(c, "cccc");
        FakePhone* phone = bench.phone.get();
        bench.phone->set_hook([phone, &row, b](const std::string& operation, const std::string& argument) {
            if (operation != "fopen" || argument != b) return;
            phone->unplug(SERIAL);
            for (const auto& device : row.also) {
                if (device.serial == SERIAL) phone->add_device(device);
            }
            if (row.listing_fails) phone->fail_listing(std::string(device_faults::SERVICE_STOPPED));
            throw dropped();
        });
        const transfer_summary summary =
            bench.run({{a, 4}, {b, 4}, {c, 4}}, {.num_workers = 1, .connection_type = row.type});

        EXPECT_EQ(summary.copied, 1);
        ASSERT_EQ(summary.errors.size(), 1u);
        EXPECT_TRUE(summary.errors[0].starts_with("Couldn't keep a connection to your iPhone. "))
            << summary.errors[0];
        EXPECT_EQ(summary.connection_lost, summary.errors[0]);
        EXPECT_EQ(summary.failed, 0);
        EXPECT_TRUE(bench.recorder.failed.empty());
        EXPECT_EQ(bench.recorder.log().back(), STOPPED);
    }
}

}  // namespace
}  // namespace ky::pull_engine
