// A classic transfer end to end: Ctrl+R scans the simulated phone through the real device back
// end, then "Start transfer" is clicked in the shown window, with the real engine and receipt;
// the presence watcher, the support check and the thumbnail and preview loaders are fakes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/classic/transfer_fixture.h"
#include "tests/simphone/simphone.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using testing::TransferFixture;
using testing::TransferWindow;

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

class ClassicTransferEndToEnd : public TransferFixture {
  protected:
    ClassicTransferEndToEnd() {
        ::signal(SIGPIPE, SIG_IGN);
        phone_ = simphone::SimPhone::start(
            {.scenario = simphone::Scenario::load(KY_SIMPHONE_SCENARIOS "/one-usb.json"),
             .socket_path = socket_dir_.path() / "usbmuxd.sock",
             .control_path = std::nullopt,
             .identity = nullptr});
    }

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

TEST_F(ClassicTransferEndToEnd, AScannedPhoneIsSavedIntoTheFolderWithOneReceipt) {
    TransferWindow window(end_to_end_services());
    window.update();
    ASSERT_TRUE(ky::testing::pump_until_viewable(window.interp(), window.transfer_btn));

    // Ctrl+R scans the phone; a new library has every file chosen.
    ky::testing::key(window.interp(), ".", "<Control-r>");
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window._state == "idle" && !window._job_thread->alive(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(text(window, window.status_label), "Your memories are ready to move.");
    ASSERT_EQ(window.last_scan_items.size(), 4u);
    window.dest_var->set(dest().string());
    window._refresh_controls();

    ky::testing::click(window.interp(), window.transfer_btn, 10, 10);
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(120)));
    ASSERT_TRUE(drain(window));
    ky::testing::screenshot(window.interp(), "classic-transfer-done");

    EXPECT_EQ(text(window, window.status_label), "Your memories are home.");
    EXPECT_EQ(window.detail_var->text(),
              "4 files copied · 0 verified from earlier transfers. Open your folder to enjoy them.");
    EXPECT_EQ(text(window, window.percent_label), "100%");
    EXPECT_EQ(window._state, "complete");
    const std::vector<std::string> good = log_lines(window, "good");
    EXPECT_NE(std::find(good.begin(), good.end(), "Transfer finished successfully."), good.end());
    EXPECT_TRUE(issue_rows(window).empty());

    // Every file is in the folder at its phone size; each was reported as saved.
    std::map<std::string, std::string> saved;
    for (const auto& [remote, size] : window.last_scan_items) {
        const std::filesystem::path local = dest() / std::filesystem::path(remote).filename();
        ASSERT_TRUE(std::filesystem::is_regular_file(local)) << local;
        EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(local)), size) << local;
        saved[remote] = local.string();
    }
    EXPECT_EQ(window._saved_previews, saved);
    std::vector<std::string> requested = requests_->paths();
    std::sort(requested.begin(), requested.end());
    std::vector<std::string> locals;
    for (const auto& [remote, local] : saved) locals.push_back(local);
    std::sort(locals.begin(), locals.end());
    EXPECT_EQ(requested, locals);

    // One receipt, with its header and one row per file, offered by the report button.
    const std::vector<std::filesystem::path> found = receipts();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(std::regex_match(found[0].filename().string(),
                                 std::regex(R"(transfer_20260615_090507_[0-9a-f]{8}\.csv)")));
    std::ifstream receipt(found[0]);
    std::vector<std::string> rows;
    for (std::string line; std::getline(receipt, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& [remote, local] : saved) {
        const auto row = std::find_if(rows.begin() + 1, rows.end(), [&](const std::string& r) {
            return r.starts_with(remote + "," + local + ",");
        });
        ASSERT_NE(row, rows.end()) << remote;
        EXPECT_NE(row->find(",complete,"), std::string::npos) << *row;
    }
    EXPECT_EQ(window._manifest_path, found[0]);
    EXPECT_EQ(option(window, window.report_btn, "-state"), "normal");
    EXPECT_TRUE(phone_->wait_until_no_connections(udid, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ky::classic
