// A phone whose reads do not answer alike, through the real device layer: the simulated phone
// holds the reads that bring data, some longer than others, or from the middle of a copy answers
// each with a single byte after a long wait. The program runs on a clock ten times as fast as
// real time, so the phone's real waits are a tenth of the program's seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/simphone/simphone.h"
#include "tests/support/shared_scaled_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/uneven_reads.h"
#include "transfer/engine_constants.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ky::testing::ScopedEnv;
using ky::testing::SharedScaledClock;
using ky::testing::TempDir;
using testing::FOR_GOOD;
using testing::Trickle;
using testing::TRICKLED;
using testing::TRICKLES;

constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";
constexpr double FACTOR = 0.1;  // real seconds in one of the program's

// Phone seconds as the simulated phone's real milliseconds.
std::uint32_t phone_ms(double seconds) { return static_cast<std::uint32_t>(seconds * FACTOR * 1000); }

// A simulated phone serving the files written under its media folder, and the program's
// connections pointed at it. The device layer's helper processes outlive a run and keep the
// device service's address they started with, so every phone of a case listens on one socket.
class Phone {
public:
    explicit Phone(const TempDir& dir) : media_(dir / "media") {
        std::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(media_ / "DCIM/100APPLE");
    }

    transfer_item add(const std::string& remote, const std::string& data) {
        std::ofstream(media_ / remote.substr(1), std::ios::binary) << data;
        return {remote, static_cast<std::int64_t>(data.size())};
    }

    void start(const fs::path& socket, const simphone::Faults& faults) {
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media_));
        scenario.phones.back().faults = faults;
        phone_ = simphone::SimPhone::start(
            {.scenario = scenario, .socket_path = socket, .control_path = std::nullopt, .identity = nullptr});
        env_.emplace("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
    }

    simphone::SimPhone& sim() { return *phone_; }

private:
    fs::path media_;
    std::unique_ptr<simphone::SimPhone> phone_;
    std::optional<ScopedEnv> env_;
};

// Stops a run that has not ended by itself after `limit` of real time, so that a fault shows as a
// failed case, not a hung one.
class RunGuard {
public:
    RunGuard(TransferController& run, std::chrono::seconds limit)
        : thread_([this, &run, limit] {
              std::unique_lock lock(mutex_);
              if (!ended_changed_.wait_for(lock, limit, [this] { return ended_; })) {
                  fired_ = true;
                  run.stop();
              }
          }) {}
    ~RunGuard() { end(); }
    // Ends the guard; true when it had to stop the run.
    bool end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        ended_changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// Reads that wait 1 s, every third 2 s: each late answer only adds time, so over a fast link the
// reads stay about a megabyte and the copy goes about as fast as whole-megabyte reads would, and
// over a slow one they stay as large as the link's pace allows.
TEST(UnevenPhoneSimPhone, APhoneWhoseDelayVariesFromReadToReadIsReadAtTheLinksPace) {
    const TempDir mux;
    for (const testing::VaryingDelay& row : testing::VARYING_DELAYS) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Phone phone(dir);
        const std::string data = testing::random_bytes(static_cast<std::size_t>(row.size), 7);
        const transfer_item item = phone.add("/DCIM/100APPLE/IMG_0001.MOV", data);
        simphone::Faults faults;
        faults.held_reads = simphone::HeldReads{
            .ms = phone_ms(row.wait), .every = 3, .every_ms = phone_ms(row.later), .most_bytes = {}, .for_ms = {}};
        if (row.rate > 0) faults.byte_rate = static_cast<std::uint64_t>(row.rate / FACTOR);
        phone.start(mux / "usbmuxd.sock", faults);

        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
        TransferController run(
            {.items = {item}, .dest_root = (dir / "dest").string(), .num_workers = 1, .device_id = UDID, .clock = clock});
        const double began = clock->monotonic();
        const transfer_summary summary = run.run();
        const double took = clock->monotonic() - began;

        EXPECT_EQ(summary.copied, 1) << ::testing::PrintToString(summary.errors);
        EXPECT_TRUE(ky::testing::read_file(dir / "dest" / item.first.substr(1)) == data);
        if (row.rate == 0) {
            std::printf("%s: copied in %.1f s (whole chunks: %.1f s, %.2fx)\n", row.name, took, row.whole_chunks(),
                        took / row.whole_chunks());
            EXPECT_LE(took, 2 * row.whole_chunks());
        } else {
            const double pace = static_cast<double>(row.size) / took;
            std::printf("%s: %.0f bytes a second (sized as the link is: %.0f)\n", row.name, pace,
                        row.link_sized_pace());
            EXPECT_GE(pace, row.link_sized_pace() / 2);
        }
    }
}

// From the middle of a copy every read brings one byte after a long wait. However little a read
// brings, the next asks for something, so no file fails for a read size of the program's own
// making: a trickle that lasts ends the run with the phone's own reason after two minutes of next
// to nothing, and one that ends leaves the reads to grow back so that every file is copied.
TEST(UnevenPhoneSimPhone, ReadsThatBringAByteAfterALongWaitNeverFailAFileOfTheirOwnAccord) {
    const TempDir mux;
    for (const Trickle& row : TRICKLES) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Phone phone(dir);
        std::vector<transfer_item> earlier, items;
        for (int i = 1; i <= row.saved_earlier + row.fresh; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04d.JPG", i);
            items.push_back(phone.add(path, testing::random_bytes(static_cast<std::size_t>(row.size), i)));
            if (i <= row.saved_earlier) earlier.push_back(items.back());
        }
        phone.start(mux / "usbmuxd.sock", {});
        const std::string dest = (dir / "dest").string();
        if (!earlier.empty()) {
            TransferController first({.items = earlier, .dest_root = dest, .num_workers = row.workers, .device_id = UDID});
            ASSERT_EQ(first.run().copied, row.saved_earlier);
        }

        // The phone counts the reads from the fault's setting on: this run's.
        nlohmann::json held = {{"after_reads", row.whole}, {"ms", phone_ms(row.wait)}, {"most_bytes", 1}};
        if (row.lasting != FOR_GOOD) held["for_ms"] = phone_ms(row.lasting);
        phone.sim().set_fault(UDID, {{"held_reads", held}});
        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
        std::mutex mutex;
        std::set<std::string> reasons;
        TransferOptions options{.items = items,
                                .dest_root = dest,
                                .num_workers = row.workers,
                                .device_id = UDID,
                                .clock = clock};
        options.failed_callback = [&](const std::string&, const std::string& reason) {
            std::lock_guard lock(mutex);
            reasons.insert(reason);
        };
        TransferController run(std::move(options));
        RunGuard guard(run, 90s);
        const double began = clock->monotonic();
        const transfer_summary summary = run.run();
        const double took = clock->monotonic() - began;
        const bool stopped = guard.end();

        std::printf("%s: the run took %.0f s: %lld copied, %lld skipped, %lld failed, %s\n", row.name, took,
                    static_cast<long long>(summary.copied), static_cast<long long>(summary.skipped),
                    static_cast<long long>(summary.failed),
                    summary.errors.empty() ? "no error" : summary.errors.front().c_str());
        EXPECT_FALSE(stopped) << "the run did not end by itself";
        EXPECT_EQ(summary.skipped, row.saved_earlier);
        if (row.lasting == FOR_GOOD) {
            EXPECT_EQ(summary.errors, std::vector<std::string>{TRICKLED});
            EXPECT_EQ(reasons, std::set<std::string>{TRICKLED});
            EXPECT_EQ(summary.copied + summary.failed, row.fresh);
            EXPECT_GE(took, _NO_HEADWAY_LIMIT - 5);
        } else {
            EXPECT_EQ(summary.errors, std::vector<std::string>{});
            EXPECT_EQ(reasons, std::set<std::string>{});
            EXPECT_EQ(summary.copied, row.fresh);
        }
        EXPECT_TRUE(phone.sim().wait_until_no_connections(UDID, 5s)) << "a connection was left open";
    }
}

}  // namespace
}  // namespace ky::pull_engine
