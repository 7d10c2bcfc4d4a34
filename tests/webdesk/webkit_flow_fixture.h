#pragma once
// The whole stack in the real window: WebKitGTK started by `run` over the program's own device
// watch, scan, thumbnail service and transfer engine, against a simulated phone served in this
// process. Only the tray, the update client and the opener are the window fixture's fakes.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "tests/simphone/simphone.h"
#include "tests/webdesk/web_view_fixture.h"

namespace ky::webdesk::testing {

// The real clock, except that a long sleep ends soon: the delayed update check's 20 s (with the
// check off) would keep the application alive past the fixture's wait for its threads.
class NoLongSleeps : public EventClock {
  public:
    double monotonic() const override { return real_->monotonic(); }
    void sleep(double seconds) const override { real_->sleep(std::min(seconds, 0.1)); }
    bool wait(const Event& event, double seconds) const override { return real_->wait(event, seconds); }

  private:
    std::shared_ptr<const EventClock> real_ = real_clock();
};

class WebKitFlowFixture : public WebViewFixture {
  protected:
    WebKitFlowFixture() { ::signal(SIGPIPE, SIG_IGN); }

    // Serves `scenario` and points the device layer at it; once, before the first window.
    void start_phone(simphone::Scenario scenario) {
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = phone_dir_ / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = nullptr});
        mux_.emplace("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
    }

    Neighbours neighbours() override {
        Neighbours real = window_fakes();
        real.make_thumbs = real_thumbs;
        real.make_watch = [](WatchCallback callback) { return real_watch(std::move(callback)); };
        real.scan_media = dcim_scan::scan_media_afc;
        real.make_transfer = real_transfer;
        real.make_receipt = real_receipt;
        real.clock = std::make_shared<NoLongSleeps>();
        real.local_time = real_local_time;
        // The session bus of the test has no power manager to ask.
        real.keep_awake = [] { return std::shared_ptr<void>(); };
        return real;
    }

    // Waits until the page shows the phone, then scans it as a person does, with the Scan button.
    void scan_from_the_page(const std::string& phone_name) {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(page_holds("return document.getElementById('device-title')?.textContent === '" + phone_name +
                               "';"))
            << "the page shows " << page("return document.getElementById('device-title')?.textContent;").dump();
        ASSERT_TRUE(page_holds(
            "const scan = [...document.querySelectorAll('#device-view button')].find("
            "(button) => button.textContent.trim() === 'Scan'); if (scan) scan.click(); return Boolean(scan);"));
    }

    // The page's call that starts a transfer of `ids`, naming the library they were read in as the
    // page does; answers what the page received.
    Value start_transfer_from_page(const Value& ids) {
        const Value generation = page(call_from_page("library"))["answer"]["generation"];
        return page(call_from_page("start_transfer", "[" + ids.dump() + ", " + generation.dump() + "]"));
    }

    ky::testing::TempDir phone_dir_;
    ky::testing::TempDir dest_;
    ky::testing::ScopedEnv bridge_{"KESTRELYN_PHONE_BRIDGE", "libimobiledevice"};
    std::unique_ptr<simphone::SimPhone> phone_;
    std::optional<ky::testing::ScopedEnv> mux_;
};

}  // namespace ky::webdesk::testing
