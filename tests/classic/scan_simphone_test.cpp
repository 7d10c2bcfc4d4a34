// The scan flow end to end: the real scan through the real libimobiledevice against the simulated
// phone, in a real window on a private display, with the presence watcher and the support check
// faked; and the device line over the real presence watcher and device watch, from the start and
// through an unplug and a replug.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/classic/scan_fixture.h"
#include "tests/simphone/simphone.h"
#include "tests/support/threads.h"

namespace ky::classic {
namespace {

using ky::testing::HANG_GUARD;
using ky::testing::pump_until;
using ky::testing::ScopedEnv;
using testing::ScanFixture;

class ClassicScanSimPhone : public ScanFixture {
  protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        phone_ =
            simphone::SimPhone::start({.scenario = simphone::Scenario::load(
                                           std::filesystem::path(KY_SIMPHONE_SCENARIOS) / "one-usb.json"),
                                       .socket_path = sockets_ / "usbmuxd.sock",
                                       .control_path = std::nullopt,
                                       .identity = simphone::Identity::generate()});
        mux_ =
            std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
    }

    ky::testing::TempDir sockets_;
    ScopedEnv bridge_{"KESTRELYN_PHONE_BRIDGE", "libimobiledevice"};
    std::unique_ptr<simphone::SimPhone> phone_;
    std::unique_ptr<ScopedEnv> mux_;
};

TEST_F(ClassicScanSimPhone, CtrlRScansThePhoneIntoTheWindow) {
    ClassicServices made = services_with_fakes();
    made.scan_media_afc = [](const dcim_scan::ScanOptions& options) {
        return dcim_scan::scan_media_afc(options);
    };
    AppWindow window(std::move(made));
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(ky::testing::pump_until_viewable(interp, "."));

    ky::testing::key(interp, ".", "<Control-r>");
    EXPECT_EQ(window._state, "scanning");
    ASSERT_TRUE(pump_until(
        interp, [&] { return window._state == "idle" && window._job_thread && !window._job_thread->alive(); },
        HANG_GUARD));

    EXPECT_EQ(text(window, window.status_label), "Your memories are ready to move.");
    EXPECT_EQ(
        window.detail_var->text(),
        "Scan complete · 4 files available on this device. Photos may show additional cloud-only items.");
    EXPECT_EQ(text(window, window.device_label), "●  Test iPhone · USB · Connected");
    EXPECT_EQ(window.storage_var->text(), "76.0 of 128.0 GB used\n52.0 GB free");
    EXPECT_EQ(window.device_detail_var->text(), "iOS 17.5.1  ·  76% battery");
    EXPECT_EQ(presence->watched,
              (std::vector<std::pair<std::string, std::string>>{{"00008030-001A2B3C4D5E6F70", "USB"}}));
    EXPECT_EQ(window._library.items().size(), 4u);
    // The library by month: every row at the top is a month of the phone's files, the first open
    // with its files, and the months hold the four files between them.
    std::size_t in_months = 0;
    for (const tk::Obj& month : interp.call({window.files_tv, "children", ""}).elements()) {
        const std::string title = interp.call({window.files_tv, "item", month, "-text"}).text();
        EXPECT_TRUE(month.text().starts_with("month-")) << month.text();
        EXPECT_TRUE(title.ends_with(" files")) << title;
        in_months += window._group_items.at(month.text()).size();
    }
    EXPECT_EQ(in_months, 4u);
    EXPECT_TRUE(interp.call({window.files_tv, "item", "month-0", "-open"}).to_bool());
    EXPECT_TRUE(interp.call({window.files_tv, "exists", "month-0-file-0"}).to_bool());
    EXPECT_TRUE(issue_rows(window).empty());
    if (auto shot = ky::testing::screenshot(interp, "classic-scan-simphone"))
        std::printf("screenshot %s\n", shot->c_str());
    window.destroy();
    EXPECT_TRUE(phone_->wait_until_no_connections("00008030-001A2B3C4D5E6F70", HANG_GUARD));
}

constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";
constexpr const char* CONNECTED = "●  Test iPhone · USB · Connected";

// The window with the program's own scan, presence watcher and device watch; the scans counted.
ClassicServices watched_services(ClassicServices made, std::shared_ptr<std::atomic<int>> scans) {
    const ClassicServices real = production_services();
    made.scan_media_afc = [scans](const dcim_scan::ScanOptions& options) {
        ++*scans;
        return dcim_scan::scan_media_afc(options);
    };
    made.make_presence_watcher = real.make_presence_watcher;
    made.make_device_watch = real.make_device_watch;
    return made;
}

// Started with the phone plugged in, the window names it as connected, and at no moment before
// says there is nothing to connect.
TEST_F(ClassicScanSimPhone, AWindowStartedWithThePhonePresentShowsItConnected) {
    auto scans = std::make_shared<std::atomic<int>>(0);
    AppWindow window(watched_services(services(), scans));
    tk::Interpreter& interp = window.interp();
    std::vector<std::string> shown;
    const auto line = [&] {
        const std::string now = text(window, window.device_label);
        if (shown.empty() || shown.back() != now) shown.push_back(now);
        return now;
    };
    ASSERT_TRUE(pump_until(
        interp, [&] { return line() == CONNECTED; }, HANG_GUARD))
        << ::testing::PrintToString(shown);
    for (const std::string& text : shown)
        EXPECT_NE(text, "●  Ready to connect") << ::testing::PrintToString(shown);
    EXPECT_EQ(option(window, window.device_label, "-foreground"), "#4ade80");
    EXPECT_EQ(*scans, 0);
    window.destroy();
}

// Unplugged after a scan, the phone is reported lost; plugged back, the window names it as
// connected again, without a scan, and the storage box no longer speaks of a lost phone.
TEST_F(ClassicScanSimPhone, AReplugShowsThePhoneConnectedWithoutAScan) {
    auto scans = std::make_shared<std::atomic<int>>(0);
    AppWindow window(watched_services(services(), scans));
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(ky::testing::pump_until_viewable(interp, "."));
    window._on_scan();
    ASSERT_TRUE(pump_until(
        interp, [&] { return window._state == "idle" && window._job_thread && !window._job_thread->alive(); },
        HANG_GUARD));
    ASSERT_EQ(text(window, window.device_label), CONNECTED);
    ASSERT_EQ(window._library.items().size(), 4u);

    phone_->unplug(UDID);
    ASSERT_TRUE(pump_until(
        interp, [&] { return text(window, window.device_label) == "●  Device disconnected"; }, HANG_GUARD));
    EXPECT_TRUE(window._library.items().empty());
    EXPECT_EQ(window.device_detail_var->text(), "Device disconnected");

    phone_->plug(UDID);
    EXPECT_TRUE(pump_until(
        interp, [&] { return text(window, window.device_label) == CONNECTED; }, HANG_GUARD))
        << text(window, window.device_label);
    EXPECT_EQ(window.storage_var->text(), "Storage available after scan");
    EXPECT_EQ(window.device_detail_var->text(), "");
    EXPECT_EQ(*scans, 1);
    EXPECT_EQ(option(window, window.scan_btn, "-state"), "normal");
    if (auto shot = ky::testing::screenshot(interp, "classic-replugged"))
        std::printf("screenshot %s\n", shot->c_str());
    window.destroy();
}

}  // namespace
}  // namespace ky::classic
