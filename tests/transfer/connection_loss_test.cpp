// How a run meets a connection that goes away: the re-check of earlier copies counts its
// reconnects in a row, a phone unplugged mid-copy is the phone's loss whatever else the device
// service still lists, and only a device list that answers without the phone makes a loss.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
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
// listed, and for a Wi-Fi run whose phone the service still lists, but only on its cable. (A device
// service that goes with the last phone lists nothing, as "alone" does: the device layer reads
// its missing socket as an empty list.)
TEST(PhoneLoss, APhoneUnpluggedMidCopyIsItsLossWhateverElseTheDeviceServiceSays) {
    struct Row {
        const char* name;
        const char* type;                     // of the run, and of the phone's first entry
        std::vector<FakePhone::Device> also;  // listed from the start, and still once it is unplugged
    };
    const Row rows[] = {
        {"alone", "USB", {}},
        {"beside another phone", "USB", {{.serial = "00008101-000B11D21E38001E"}}},
        {"over Wi-Fi, still on its cable", "Network", {{.serial = SERIAL, .connection_type = "USB"}}},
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

// A device list that answers without the phone is the only proof that it has gone. One that fails
// or never answers within its limit (a device service that accepts and stays silent, or a machine
// too busy for the listing) tells nothing of the phone: a phone that stops answering while it
// stays plugged in ends the run with its own reason, and the files it never sent fail with it.
// Unplugged while the list still answers, it is the phone's loss with nothing failed.
TEST(PhoneLoss, OnlyADeviceListThatAnswersWithoutThePhoneMakesALoss) {
    const std::string silent = "Your iPhone stopped responding. (Reading photo)";
    struct Row {
        const char* name;
        bool unplugged;                       // the phone goes from the list as it falls silent
        std::optional<std::string> listing;   // the kind every listing then fails with; none: it answers
        bool lost;
    };
    const Row rows[] = {
        {"plugged in, the list never answers", false, std::string(device_faults::TIMEOUT), false},
        {"plugged in, the device service refuses the listing", false,
         std::string(device_faults::SERVICE_STOPPED), false},
        {"unplugged, the device service refuses the listing", true, std::string(device_faults::SERVICE_STOPPED),
         false},
        {"unplugged, the list answers without it", true, std::nullopt, true},
    };
    const std::string a = "/DCIM/100APPLE/A.JPG", b = "/DCIM/100APPLE/B.JPG", c = "/DCIM/100APPLE/C.JPG";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        bench.add(a, "aaaa");
        bench.add(b, "bbbb");
        bench.add(c, "cccc");
        FakePhone* phone = bench.phone.get();
        auto quiet = std::make_shared<std::atomic<bool>>(false);
        bench.phone->set_hook([phone, &row, b, quiet, silent](const std::string& operation,
                                                              const std::string& argument) {
            if (operation == "list_devices") {
                // What the device layer reports of a listing past its limit.
                if (*quiet && row.listing == device_faults::TIMEOUT)
                    throw device_link::NativeDeviceError("Your iPhone stopped responding. The request timed out.",
                                                         std::nullopt, std::string(device_faults::TIMEOUT));
                return;
            }
            if (!*quiet && operation == "fopen" && argument == b) {
                *quiet = true;
                if (row.unplugged) phone->unplug(SERIAL);
                if (row.listing == device_faults::SERVICE_STOPPED) phone->fail_listing(row.listing);
            }
            if (*quiet)
                throw device_link::NativeDeviceError(silent, std::nullopt, std::string(device_faults::TIMEOUT),
                                                     "Reading photo");
        });
        const transfer_summary summary = bench.run({{a, 4}, {b, 4}, {c, 4}}, {.num_workers = 1});

        EXPECT_EQ(summary.copied, 1);
        ASSERT_EQ(summary.errors.size(), 1u) << ::testing::PrintToString(bench.recorder.log());
        EXPECT_EQ(summary.errors[0], "Couldn't keep a connection to your iPhone. " +
                                         device_faults::failure(device_faults::TIMEOUT) + " Details: " + silent);
        EXPECT_EQ(summary.connection_lost.has_value(), row.lost);
        if (row.lost) {
            EXPECT_EQ(summary.failed, 0);
            EXPECT_TRUE(bench.recorder.failed.empty());
            EXPECT_EQ(bench.recorder.log().back(), STOPPED);
        } else {
            // The phone's reason is the run's problem: what it never sent failed with it.
            EXPECT_EQ(summary.failed, 2);
            EXPECT_EQ(bench.recorder.failed.size(), 2u);
            for (const auto& [remote, reason] : bench.recorder.failed) EXPECT_EQ(reason, summary.errors[0]) << remote;
            EXPECT_EQ(bench.recorder.log().back(), ISSUES);
        }
    }
}

}  // namespace
}  // namespace ky::pull_engine
