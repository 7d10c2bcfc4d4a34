// A phone that takes seconds of its own to answer every request, through the real device layer:
// the simulated phone holds each reply of its file service, on a clock that runs the program ten
// times as fast as real time. The device layer makes each read two requests (the read and a check
// of the file's position), so a read takes twice as long as the file's information or opening.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/simphone/simphone.h"
#include "tests/support/shared_scaled_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/ticked_run.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ky::testing::ScopedEnv;
using ky::testing::SharedScaledClock;
using ky::testing::TempDir;
using testing::FiguresTick;
using testing::run_ticking;
using testing::TickedRun;

constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";
// A second of the program lasts a tenth of a real one; the phone's 8 s are 0.8 real seconds.
constexpr double FACTOR = 0.1;
// Each request of the file service is answered after 8 s, each read after 16 s: beyond the 5 s of
// silence after which a phone that answers at once is said to wait, and a read beyond the 15 s
// after which the silence of any one answer is.
constexpr double ANSWER_AFTER = 8.0;

// A video and three photos copied by three workers from a phone that answers every request of its
// file service after 8 s. The workers' requests overlap, so its answers come in bunches with the
// phone's whole wait of silence between them. Before its first answers nothing tells a slow phone
// from a silent one, nor before its first reads how long a read takes, so the figures may say the
// copy waits for its phone before the first byte is read; from then on, told every quarter second
// as the windows tell them, they never do.
TEST(SlowPhoneSimPhone, APhoneThatAnswersEveryRequestAfterSecondsIsNotShownWaitingWhileItDelivers) {
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const fs::path media = dir / "media";
    fs::create_directories(media / "DCIM/100APPLE");
    struct File {
        std::string remote;
        std::string data;
    };
    const std::vector<File> files = {
        {"/DCIM/100APPLE/IMG_0001.MOV", testing::random_bytes(1048576, 1)},
        {"/DCIM/100APPLE/IMG_0002.JPG", testing::random_bytes(60'000, 2)},
        {"/DCIM/100APPLE/IMG_0003.JPG", testing::random_bytes(50'000, 3)},
        {"/DCIM/100APPLE/IMG_0004.JPG", testing::random_bytes(40'000, 4)},
    };
    std::vector<transfer_item> items;
    for (const File& file : files) {
        std::ofstream(media / file.remote.substr(1), std::ios::binary) << file.data;
        items.emplace_back(file.remote, static_cast<std::int64_t>(file.data.size()));
    }
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(UDID, media));
    scenario.phones.back().faults.delay_ms[simphone::Service::afc] =
        static_cast<std::uint32_t>(ANSWER_AFTER * FACTOR * 1000);
    const auto phone = simphone::SimPhone::start({.scenario = scenario,
                                                  .socket_path = dir / "usbmuxd.sock",
                                                  .control_path = std::nullopt,
                                                  .identity = nullptr});
    const ScopedEnv env("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str());

    const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
    TransferController run({.items = items,
                            .dest_root = (dir / "dest").string(),
                            .num_workers = 3,
                            .device_id = UDID,
                            .clock = clock});
    const TickedRun ticked = run_ticking(run, clock);
    const transfer_summary& summary = ticked.summary;
    const std::vector<FiguresTick>& ticks = ticked.ticks;

    EXPECT_EQ(summary.copied, 4) << ::testing::PrintToString(summary.errors);
    for (const File& file : files)
        EXPECT_TRUE(ky::testing::read_file(dir / "dest" / file.remote.substr(1)) == file.data) << file.remote;
    ASSERT_FALSE(ticks.empty());
    const auto reading = std::find_if(ticks.begin(), ticks.end(),
                                      [](const FiguresTick& tick) { return tick.shown.bytes > 0; });
    ASSERT_NE(reading, ticks.end()) << "no figure told a byte read";

    // The stretches of figures that say the copy waits, from their first tick to their last.
    struct Stretch {
        double from, to;
    };
    std::vector<Stretch> stretches;
    bool was_waiting = false;
    for (const FiguresTick& tick : ticks) {
        const bool waiting = tick.waiting || tick.shown.reconnecting;
        if (waiting && !was_waiting) stretches.push_back({tick.at, tick.at});
        if (waiting) stretches.back().to = tick.at;
        was_waiting = waiting;
    }
    const double start = ticks.front().at;
    std::printf("the copy took %.1f s; the first byte shown %.1f s into it; %zu stretches of waiting\n",
                ticks.back().at - start, reading->at - start, stretches.size());
    for (const Stretch& stretch : stretches) {
        if (stretch.to < reading->at) continue;
        ADD_FAILURE() << "the copy says it waits for its phone from " << stretch.from - start << " s to "
                      << stretch.to - start << " s";
    }
    EXPECT_TRUE(phone->wait_until_no_connections(UDID, 5s)) << "a connection was left open";
}

}  // namespace
}  // namespace ky::pull_engine
