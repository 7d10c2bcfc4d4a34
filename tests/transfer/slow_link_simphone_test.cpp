// A slow link in front of the simulated phone, through the real device layer, in real time.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/transfer/ticked_run.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;
using testing::FiguresTick;
using testing::run_ticking;
using testing::TickedRun;

constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";

// A video of 1.6 MB over a link of 150,000 bytes a second (a megabyte's read takes 7 s there): the
// figures, told every quarter second as the windows tick, never say the copy waits for its phone,
// and from a window into the reading on, nine in ten tell a speed within a third of the link's.
TEST(SlowLinkSimPhone, AVideoOverASlowLinkIsShownCopyingAtTheLinksPace) {
    constexpr std::uint64_t RATE = 150'000;
    constexpr std::size_t SIZE = 1'600'000;
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const fs::path media = dir / "media";
    fs::create_directories(media / "DCIM/100APPLE");
    const std::string video = testing::random_bytes(SIZE, 5);
    std::ofstream(media / "DCIM/100APPLE/IMG_0001.MOV", std::ios::binary) << video;
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(UDID, media));
    scenario.phones.back().faults.byte_rate = RATE;
    const auto phone = simphone::SimPhone::start(
        {.scenario = scenario, .socket_path = dir / "usbmuxd.sock", .control_path = std::nullopt, .identity = nullptr});
    const ScopedEnv env("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str());

    const auto clock = real_clock();
    TransferController run({.items = {{"/DCIM/100APPLE/IMG_0001.MOV", static_cast<std::int64_t>(SIZE)}},
                            .dest_root = (dir / "dest").string(),
                            .num_workers = 1,
                            .device_id = UDID});
    const TickedRun ticked = run_ticking(run, clock);
    const transfer_summary& summary = ticked.summary;
    const std::vector<FiguresTick>& ticks = ticked.ticks;

    EXPECT_EQ(summary.copied, 1) << ::testing::PrintToString(summary.errors);
    EXPECT_TRUE(ky::testing::read_file(dir / "dest/DCIM/100APPLE/IMG_0001.MOV") == video);
    const auto reading =
        std::find_if(ticks.begin(), ticks.end(), [](const FiguresTick& tick) { return tick.shown.bytes > 0; });
    ASSERT_NE(reading, ticks.end()) << "no figure told a byte read";
    int waiting = 0, judged = 0, true_enough = 0;
    for (const FiguresTick& tick : ticks) {
        if ((tick.waiting || tick.shown.reconnecting) && ++waiting <= 3) {
            ADD_FAILURE() << "at " << tick.at - ticks.front().at << " s of the copy it waits for its phone";
        }
        if (tick.at < reading->at + RunFigures::SPEED_WINDOW) continue;
        ++judged;
        if (tick.shown.speed >= RATE * 2.0 / 3 && tick.shown.speed <= RATE * 4.0 / 3) ++true_enough;
        else if (judged - true_enough <= 3)
            std::printf("  at %.2f s of reading: %.0f bytes/s\n", tick.at - reading->at, tick.shown.speed);
    }
    std::printf("%d of %d figures true enough; the first byte shown %.1f s into the copy, the last figure %.1f s\n",
                true_enough, judged, reading->at - ticks.front().at, ticks.back().at - ticks.front().at);
    EXPECT_GE(judged, 10);
    EXPECT_GE(true_enough, 0.9 * judged) << true_enough << " of " << judged << " figures true enough";
    EXPECT_TRUE(phone->wait_until_no_connections(UDID, 5s)) << "a connection was left open";
}

}  // namespace
}  // namespace ky::pull_engine
