#pragma once
// A classic window whose scan, engine and receipt are the program's own, against the simulated
// phone: Ctrl+R scans it through the real device back end and "Start transfer" is clicked in the
// shown window; the presence watcher, the support check and the thumbnail loader are fakes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/classic/transfer_fixture.h"
#include "tests/simphone/simphone.h"
#include "tests/simphone/sparse_phone.h"

namespace ky::classic::testing {

class SilentPresence final : public PresenceWatcher {
  public:
    long watch(const std::string&, const std::string&) override { return ++generation_; }
    long clear() override { return ++generation_; }
    void stop() override {}

  private:
    long generation_ = 0;
};

// The local paths asked of the latest-photo loader, from the engine's threads.
struct Requests {
    std::vector<std::string> paths() const {
        const std::lock_guard<std::mutex> guard(mutex);
        return requested;
    }
    mutable std::mutex mutex;
    std::vector<std::string> requested;
};

class RecordingThumbnails final : public ThumbnailLoading {
  public:
    explicit RecordingThumbnails(std::shared_ptr<Requests> requests) : requests_(std::move(requests)) {}
    void request(const std::string& path) override {
        const std::lock_guard<std::mutex> guard(requests_->mutex);
        requests_->requested.push_back(path);
    }
    void stop() override {}

  private:
    std::shared_ptr<Requests> requests_;
};

class EndToEndTransferFixture : public TransferFixture {
  protected:
    EndToEndTransferFixture() {
        ::signal(SIGPIPE, SIG_IGN);
        start_phone(simphone::Scenario::load(KY_SIMPHONE_SCENARIOS "/one-usb.json"));
    }

    // Serves `scenario` in place of the phone served until now.
    void start_phone(simphone::Scenario scenario) {
        phone_.reset();
        std::filesystem::remove(socket_dir_.path() / "usbmuxd.sock");
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = socket_dir_.path() / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = nullptr});
    }

    // Serves a phone whose /DCIM/100APPLE holds `files` (name to size), sparse files read as zeros.
    void serve_sparse_files(const std::map<std::string, std::int64_t>& files) {
        start_phone(simphone::sparse_phone(udid, socket_dir_.path() / "media", files));
    }

    // Ctrl+R scans the phone, a new library has every file chosen, and "Start transfer" is
    // clicked to copy them all into dest(); true once the scan ended and the click was made.
    bool scan_and_start_everything(TransferWindow& window, std::size_t files) {
        window.update();
        if (!ky::testing::pump_until_viewable(window.interp(), window.transfer_btn)) return false;
        ky::testing::key(window.interp(), ".", "<Control-r>");
        if (!ky::testing::pump_until(
                window.interp(), [&] { return window._state == "idle" && !window._job_thread->alive(); },
                std::chrono::seconds(60)))
            return false;
        EXPECT_EQ(text(window, window.status_label), "Your memories are ready to move.");
        EXPECT_EQ(window.last_scan_items.size(), files);
        window.dest_var->set(dest().string());
        window._refresh_controls();
        if (before_start) before_start();
        ky::testing::click(window.interp(), window.transfer_btn, 10, 10);
        return true;
    }

    // As above, and true once the run has ended and its events are handled.
    bool scan_and_transfer_everything(TransferWindow& window, std::size_t files) {
        return scan_and_start_everything(window, files) &&
               ky::testing::pump_until(
                   window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(120)) &&
               drain(window);
    }

    // Runs between the scan and the click on "Start transfer".
    std::function<void()> before_start;

    // The program's scan, engine and receipt; fakes for the rest.
    ClassicServices end_to_end_services() {
        ClassicServices made = services();
        made.make_presence_watcher = [](PresenceCallback) -> std::unique_ptr<PresenceWatcher> {
            return std::make_unique<SilentPresence>();
        };
        made.make_thumbnail_loader = [requests =
                                          requests_](ThumbnailCallback) -> std::unique_ptr<ThumbnailLoading> {
            return std::make_unique<RecordingThumbnails>(requests);
        };
        made.sanity_check_with_details = [] { return DriverCheckResult{}; };
        made.start_thread = threads.starter();
        return made;
    }

    ky::testing::TempDir socket_dir_;
    ky::testing::ScopedEnv mux_{"USBMUXD_SOCKET_ADDRESS",
                                ("UNIX:" + (socket_dir_.path() / "usbmuxd.sock").string()).c_str()};
    std::unique_ptr<simphone::SimPhone> phone_;
    std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

}  // namespace ky::classic::testing
