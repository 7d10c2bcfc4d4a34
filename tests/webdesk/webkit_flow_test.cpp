// The whole stack in the real window: WebKitGTK started by `run` over the program's own device
// watch, scan, thumbnail service and transfer engine, against the simulated phone, with the page
// driven through the window's script runner the way a person uses it. Only the tray, the update
// client and the opener are the window fixture's fakes.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "tests/simphone/simphone.h"
#include "tests/webdesk/web_view_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;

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

class WebdeskWebKitFlow : public WebViewFixture {
  protected:
    WebdeskWebKitFlow() {
        ::signal(SIGPIPE, SIG_IGN);
        phone_ = simphone::SimPhone::start(
            {.scenario = simphone::Scenario::load(fs::path(KY_SIMPHONE_SCENARIOS) / "photos.json"),
             .socket_path = phone_dir_ / "usbmuxd.sock",
             .control_path = std::nullopt,
             .identity = nullptr});
        mux_.emplace("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
        // Scanned when the page asks, and no update check: nothing leaves the machine.
        write_settings({{"autoscan", false}, {"update_check", false}, {"dest", dest_.path().string()}});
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

    ky::testing::TempDir phone_dir_;
    ky::testing::TempDir dest_;
    ky::testing::ScopedEnv bridge_{"KESTRELYN_PHONE_BRIDGE", "libimobiledevice"};
    std::unique_ptr<simphone::SimPhone> phone_;
    std::optional<ky::testing::ScopedEnv> mux_;
};

TEST_F(WebdeskWebKitFlow, ThePageScansThePhoneShowsItsLibraryAndStartsACopy) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(page_holds("return document.getElementById('device-title')?.textContent === 'Photo iPhone';"));

        // Scan, pressed as a person presses it.
        ASSERT_TRUE(page_holds(
            "const scan = [...document.querySelectorAll('#device-view button')].find("
            "(button) => button.textContent.trim() === 'Scan'); if (scan) scan.click(); return Boolean(scan);"));

        // The library renders: its rows and cells in the page's DOM, the photos with the
        // thumbnails the program made.
        ASSERT_TRUE(page_holds("return document.querySelectorAll('#grid .cell').length === 5;"));
        EXPECT_GE(page("return document.querySelectorAll('#grid [role=row]').length;").get<int>(), 2);
        EXPECT_TRUE(page_holds(
            "return [...document.querySelectorAll('#grid .cell.is-ready img')].some("
            "(image) => image.complete && image.naturalWidth > 0);"));
        const Value names = page(
            "return [...document.querySelectorAll('#grid .cell')].map((cell) => cell.getAttribute('aria-label')"
            ".split(',')[0]).sort();");
        EXPECT_EQ(names, Value::parse(R"(["IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0003.PNG", "IMG_0004.MOV",
                                          "IMG_0005.RAW"])"));

        // One more call: the JPEG and the HEIC started as a transfer, answered through the handler.
        const Value ids = page(
            "return [...document.querySelectorAll('#grid .cell')].filter((cell) => /^IMG_000[12]\\./.test("
            "cell.getAttribute('aria-label'))).map((cell) => Number(cell.dataset.id));");
        ASSERT_EQ(ids.size(), 2u) << ids.dump();
        EXPECT_EQ(page(call_from_page("start_transfer", "[" + ids.dump() + "]")),
                  Value::parse(R"({"answer": {"ok": true}})"));
        ASSERT_TRUE(page_holds("return document.getElementById('done-title')?.textContent.length > 0;"));
        EXPECT_EQ(page("return document.getElementById('done-title').textContent;"),
                  "All 2 photos and videos are on this PC.");
        std::vector<std::string> saved;
        for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("IMG_"))
                saved.push_back(entry.path().filename().string());
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(saved, (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.HEIC"}));
        screenshot("webkit-flow");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
