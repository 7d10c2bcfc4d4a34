// Automatic backup and the saved-file preview end to end against the simulated phone: the real
// device watch, scan, engine and preview maker.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/previews/picture_fixtures.h"
#include "tests/simphone/simphone.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/threads.h"
#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using testing::TransferFixture;

const std::string UDID = "00008030-001A2B3C4D5E6F70";

// Width and height of a JPEG's frame.
std::pair<int, int> jpeg_size(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes.at(i)); };
    if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return {0, 0};
    for (std::size_t at = 2; at + 9 < bytes.size();) {
        const int marker = byte(at + 1);
        if (marker == 0xC0 || marker == 0xC2) return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
        at += 2 + (byte(at + 2) << 8 | byte(at + 3));
    }
    return {0, 0};
}

class SimPhoneFixture : public TransferFixture {
  protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        // One usbmux socket path for the whole program: the device layer's listing worker keeps the
        // address it was started with.
        socket_dir_ = new ky::testing::TempDir();
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (socket_dir_->path() / "usbmuxd.sock").string()).c_str(), 1);
    }
    void start_phone(simphone::Scenario scenario) {
        fs::remove(socket_dir_->path() / "usbmuxd.sock");
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = socket_dir_->path() / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = nullptr});
    }
    // The desk over the program's own scan, transfer, receipt, keep-awake and preview maker.
    std::shared_ptr<WebDesk> real_desk(bool hidden, bool with_watch) {
        Neighbours neighbours = fakes();
        neighbours.scan_media = [this](const dcim_scan::ScanOptions& options) {
            ++scans_started_;
            return dcim_scan::scan_media_afc(options);
        };
        if (with_watch)
            // The program's device watch, looking every 50 ms instead of every 1.5 s.
            neighbours.make_watch = [](WatchCallback callback) { return real_watch(std::move(callback), 0.05); };
        auto desk = std::make_shared<WebDesk>(false, hidden, std::move(neighbours));
        desk->window = host_;
        return desk;
    }

    static inline ky::testing::TempDir* socket_dir_ = nullptr;
    std::unique_ptr<simphone::SimPhone> phone_;
};

class WebdeskAutoBackupEndToEnd : public SimPhoneFixture {
  protected:
    // Takes events until one after the mark for which `done` holds (at most 120 s); answers it.
    Value wait_for(WebDesk& desk, const std::function<bool(const Value&)>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::size_t seen = mark_;
        while (std::chrono::steady_clock::now() < limit) {
            const Value events = take_events(desk);
            for (; seen < events.size(); ++seen)
                if (done(events[seen])) return events[seen];
            desk._wake.wait(0.01);
            desk._wake.clear();
        }
        ADD_FAILURE() << "never came; got " << take_events(desk).dump();
        return nullptr;
    }
    // Later waits look only at the events from now on.
    void mark(WebDesk& desk) { mark_ = take_events(desk).size(); }
    // The events so far in their order: each "phase" with its phase, each "auto" with its state, and
    // "library_ready".
    std::vector<std::string> story(WebDesk& desk) {
        std::vector<std::string> told;
        for (const Value& pair : take_events(desk)) {
            const std::string kind = pair[0];
            if (kind == "phase") told.push_back("phase " + pair[1]["phase"].get<std::string>());
            else if (kind == "auto") told.push_back("auto " + pair[1]["state"].get<std::string>());
            else if (kind == "library_ready") told.push_back(kind);
        }
        return told;
    }
    std::size_t mark_ = 0;
};

TEST_F(WebdeskAutoBackupEndToEnd, APhonePluggedInWhileHiddenIsBackedUpOnItsOwn) {
    start_phone(simphone::Scenario::load(fs::path(KY_SIMPHONE_SCENARIOS) / "one-usb.json"));
    phone_->unplug(UDID);
    auto desk = real_desk(/*hidden=*/true, /*with_watch=*/true);
    const fs::path dest = data_.path() / "Backup";
    desk->settings.set("dest", dest.string());
    desk->settings.set("auto_backup", Value{{UDID, "Test iPhone"}});
    desk->monitor->start();

    phone_->plug(UDID);
    bool after_done = false;
    const Value done = wait_for(*desk, [&after_done](const Value& pair) {
        if (pair[0] != "phase") return false;
        if (pair[1]["phase"] == "done") after_done = true;
        return after_done && pair[1]["phase"] == "library";
    });
    ASSERT_FALSE(done.is_null());
    // Back in the library after the run; what came before, in order.
    // "saved" is newest-wins: it goes out after the events of its batch, so only its presence counts.
    EXPECT_EQ(story(*desk), (std::vector<std::string>{"phase scanning", "library_ready", "phase library",
                                                      "auto countdown", "phase preparing", "phase copying",
                                                      "phase done", "phase library"}));
    bool scans_check = false;
    for (const Value& pair : take_events(*desk)) scans_check |= pair[0] == "saved" && pair[1]["ids"].empty();
    EXPECT_TRUE(scans_check) << "the scan's check";
    Value countdown;
    Value preparing;
    for (const Value& pair : take_events(*desk)) {
        if (pair[0] == "auto") countdown = pair[1];
        if (pair[0] == "phase" && pair[1]["phase"] == "preparing") preparing = pair[1];
    }
    EXPECT_EQ(countdown["delay"], 0) << countdown.dump();
    EXPECT_EQ(countdown["count"], 4);
    EXPECT_EQ(preparing["auto"], true);
    int copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dest))
        copies += entry.path().filename().string().starts_with("IMG_") ? 1 : 0;
    EXPECT_EQ(copies, 4);
    const int scans = scans_started_;

    // The run's own saved-state check marks everything saved; then the phone goes and comes back.
    wait_for(*desk, [](const Value& pair) { return pair[0] == "saved" && pair[1]["ids"].size() == 4; });
    mark(*desk);
    phone_->unplug(UDID);
    wait_for(*desk, [](const Value& pair) { return pair == Value::array({"offline", true}); });
    mark(*desk);
    phone_->plug(UDID);
    wait_for(*desk, [](const Value& pair) { return pair == Value::array({"offline", false}); });
    // The watch publishes the phone held again only after the return was handled on its thread.
    wait_for(*desk, [](const Value& pair) {
        return pair[0] == "device" && pair[1].value("state", "") == "ready" && pair[1].value("busy", false);
    });
    EXPECT_EQ(scans_started_, scans) << "back within 120 s: no rescan";
    int countdowns = 0;
    for (const Value& pair : take_events(*desk)) countdowns += pair[0] == "auto" ? 1 : 0;
    EXPECT_EQ(countdowns, 1) << "and no second countdown";
    desk->monitor->stop();
    wait_coordinator_gone(desk);
}

// "Back up now" with the window hidden, the library backed up, and three photos taken on the phone
// since it was read (the phone plugged in all along): it looks at the phone, backs the three up, and
// says "Already backed up" only once the phone holds nothing that is not on the PC. The same for a
// phone not set up for automatic backup.
class WebdeskBackupNowEndToEnd : public WebdeskAutoBackupEndToEnd,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(WebdeskBackupNowEndToEnd, FindsThePhotosTakenSinceTheLastScanBeforeItSaysAllIsSaved) {
    const bool set_up = GetParam();
    ky::testing::TempDir media;
    fs::copy(fs::path(KY_SIMPHONE_SCENARIOS) / "media" / "one-usb", media.path(),
             fs::copy_options::recursive);
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(UDID, media.path(), {{"DeviceName", "Test iPhone"}}));
    start_phone(std::move(scenario));
    auto desk = real_desk(/*hidden=*/true, /*with_watch=*/true);
    auto tray = std::make_shared<testing::RecordingTray>();
    {
        std::lock_guard lock(desk->_lock);
        desk->tray = tray;
    }
    const fs::path dest = data_.path() / "Backup";
    desk->settings.set("dest", dest.string());
    desk->settings.set("auto_backup", Value{{UDID, "Test iPhone"}});
    desk->monitor->start();
    // Scanned as it is found and backed up by itself; the run's own check marks all four saved.
    wait_for(*desk, [](const Value& pair) { return pair[0] == "saved" && pair[1]["ids"].size() == 4; });
    if (!set_up) {
        EXPECT_EQ(desk->set_auto_backup(false)["ok"], true);
    }
    mark(*desk);
    const auto copies = [&dest] {
        int found = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dest))
            found += entry.path().filename().string().starts_with("IMG_") ? 1 : 0;
        return found;
    };
    ASSERT_EQ(copies(), 4);

    for (const char* name : {"IMG_0004.JPG", "IMG_0005.JPG", "IMG_0006.JPG"}) {
        ky::testing::write_file(media.path() / "DCIM" / "100APPLE" / name, std::string(3000, name[7]));
    }
    const std::string already = "Already backed up | Every photo on your iPhone is already on this PC.";
    const auto told_already = [&] {
        const std::vector<std::string> told = tray->calls.calls();
        return std::count(told.begin(), told.end(), already);
    };
    desk->backup_now();
    ASSERT_EQ(told_already(), 0) << "said at once, while the phone holds three photos not on the PC";
    const Value countdown = wait_for(*desk, [](const Value& pair) { return pair[0] == "auto"; });
    ASSERT_FALSE(countdown.is_null());
    EXPECT_EQ(countdown[1]["state"], "countdown");
    EXPECT_EQ(countdown[1]["count"], 3);
    bool after_done = false;
    wait_for(*desk, [&after_done](const Value& pair) {
        if (pair[0] != "phase") return false;
        if (pair[1]["phase"] == "done") after_done = true;
        return after_done && pair[1]["phase"] == "library";
    });
    EXPECT_EQ(copies(), 7);
    EXPECT_EQ(told_already(), 0);
    wait_for(*desk, [](const Value& pair) { return pair[0] == "saved" && pair[1]["ids"].size() == 7; });

    // Now the phone holds nothing new: after its look, said once.
    desk->backup_now();
    EXPECT_TRUE(ky::testing::eventually([&] { return told_already() > 0; }, ky::testing::HANG_GUARD));
    EXPECT_EQ(tray->calls.calls(),
              (std::vector<std::string>{"Backup complete | Saved 4 new photos and videos from Test iPhone.",
                                        "Backup complete | Saved 3 new photos and videos from Test iPhone.",
                                        already}));
    int countdowns = 0;
    for (const Value& pair : take_events(*desk)) countdowns += pair[0] == "auto" ? 1 : 0;
    EXPECT_EQ(countdowns, 2) << "the first backup's, then the three's";
    desk->monitor->stop();
    wait_coordinator_gone(desk);
}

INSTANTIATE_TEST_SUITE_P(Phone, WebdeskBackupNowEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SetUp") : std::string("NotSetUp");
                         });

class WebdeskSavedPreviewEndToEnd : public SimPhoneFixture {};

// The preview is small (the page shows it at 150 px) and, for a HEIC with a stored thumbnail,
// decoded from that thumbnail (blue here) instead of the 12 MP picture.
TEST_F(WebdeskSavedPreviewEndToEnd, AHeicSavedByATransferGivesASmallJpegFromItsStoredThumbnailWhenItHasOne) {
    ky::testing::TempDir media;
    const fs::path folder = media.path() / "DCIM" / "100APPLE";
    fs::create_directories(folder);
    ky::testing::make_heic(folder, {.width = 2000, .height = 1500, .name = "IMG_0001.HEIC"});
    ky::testing::make_heic(folder,
                           {.width = 2000, .height = 1500, .name = "IMG_0002.HEIC", .thumbnail = 320});
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(UDID, media.path(), {{"DeviceName", "Photo iPhone"}}));
    start_phone(std::move(scenario));

    auto desk = real_desk(/*hidden=*/false, /*with_watch=*/false);
    const auto size_of = [&](const char* name) {
        return static_cast<std::int64_t>(fs::file_size(folder / name));
    };
    show_library(*desk,
                 {{1, "/DCIM/100APPLE/IMG_0001.HEIC", size_of("IMG_0001.HEIC")},
                  {2, "/DCIM/100APPLE/IMG_0002.HEIC", size_of("IMG_0002.HEIC")}},
                 (data_.path() / "Backup").string());
    ASSERT_EQ(desk->start_transfer(Value{1, 2}).dump(), R"({"ok":true})");
    EXPECT_EQ(wait_phase(*desk, "done", 120)["result"]["copied"], 2);
    wait_coordinator_gone(desk);
    fs::create_directories(data_.path() / "thumbs");  // the thumbnail service makes it
    const std::uint64_t run = desk->_run_library;

    const std::optional<fs::path> picture = desk->saved_preview(run, 1);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->parent_path(), data_.path() / "thumbs");
    EXPECT_EQ(jpeg_size(*picture), (std::pair<int, int>{360, 270}));

    const std::optional<fs::path> thumbnail = desk->saved_preview(run, 2);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(jpeg_size(*thumbnail), (std::pair<int, int>{320, 240}));
    const ky::testing::Pixel mean = ky::testing::mean_colour(ky::testing::read_file(*thumbnail));
    EXPECT_LT(mean[0], 40);
    EXPECT_GT(mean[2], 200) << "the stored thumbnail's blue";
}

}  // namespace
}  // namespace ky::webdesk
