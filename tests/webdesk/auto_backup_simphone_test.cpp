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

// "Back up now" with the window hidden and the simulated phone plugged in all along, for a phone set
// up for automatic backup and for one that is not.
class WebdeskBackupNowEndToEnd : public WebdeskAutoBackupEndToEnd,
                                 public ::testing::WithParamInterface<bool> {
  protected:
    static constexpr const char* ALREADY = "Already backed up | Every photo on your iPhone is already on this PC.";

    // The phone of one-usb's four photos, served from a folder of the case's own, and the desk with
    // the program's device watch, the tray recording its notices. The phone is in `auto_backup`.
    std::shared_ptr<WebDesk> hidden_desk() {
        fs::copy(fs::path(KY_SIMPHONE_SCENARIOS) / "media" / "one-usb", media_.path(), fs::copy_options::recursive);
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media_.path(), {{"DeviceName", "Test iPhone"}}));
        start_phone(std::move(scenario));
        auto desk = real_desk(/*hidden=*/true, /*with_watch=*/true);
        {
            std::lock_guard lock(desk->_lock);
            desk->tray = tray_;
        }
        desk->settings.set("dest", dest_.string());
        desk->settings.set("auto_backup", Value{{UDID, "Test iPhone"}});
        return desk;
    }
    // The same, found and backed up by itself once started (the run's own check marks all four
    // saved); then taken out of `auto_backup` unless the case is for a phone set up.
    std::shared_ptr<WebDesk> backed_up_desk() {
        auto desk = hidden_desk();
        desk->monitor->start();
        wait_for(*desk, [](const Value& pair) { return pair[0] == "saved" && pair[1]["ids"].size() == 4; });
        if (!GetParam()) {
            EXPECT_EQ(desk->set_auto_backup(false)["ok"], true);
        }
        mark(*desk);
        return desk;
    }
    // A photo taken on the phone.
    void take_photo(const char* name) {
        ky::testing::write_file(media_.path() / "DCIM" / "100APPLE" / name, std::string(3000, name[7]));
    }
    int copies() const {
        int found = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dest_))
            found += entry.path().filename().string().starts_with("IMG_") ? 1 : 0;
        return found;
    }
    long told(const std::string& notice) const {
        const std::vector<std::string> all = tray_->calls.calls();
        return std::count(all.begin(), all.end(), notice);
    }
    // Waits until the desk is back in its library after a run's "done".
    void wait_run_over(WebDesk& desk) {
        bool after_done = false;
        wait_for(desk, [&after_done](const Value& pair) {
            if (pair[0] != "phase") return false;
            if (pair[1]["phase"] == "done") after_done = true;
            return after_done && pair[1]["phase"] == "library";
        });
    }
    // The "auto" events so far, or since the mark.
    std::vector<Value> autos(WebDesk& desk, bool since_mark = false) {
        const Value events = take_events(desk);
        std::vector<Value> found;
        for (std::size_t at = since_mark ? mark_ : 0; at < events.size(); ++at)
            if (events[at][0] == "auto") found.push_back(events[at][1]);
        return found;
    }

    ky::testing::TempDir media_;
    const fs::path dest_ = data_.path() / "Backup";
    std::shared_ptr<testing::RecordingTray> tray_ = std::make_shared<testing::RecordingTray>();
};

// Three photos taken since the library was read: "Back up now" looks at the phone, backs the three
// up, and says "Already backed up" only once the phone holds nothing that is not on the PC.
TEST_P(WebdeskBackupNowEndToEnd, FindsThePhotosTakenSinceTheLastScanBeforeItSaysAllIsSaved) {
    auto desk = backed_up_desk();
    ASSERT_EQ(copies(), 4);

    for (const char* name : {"IMG_0004.JPG", "IMG_0005.JPG", "IMG_0006.JPG"}) take_photo(name);
    desk->backup_now();
    ASSERT_EQ(told(ALREADY), 0) << "said at once, while the phone holds three photos not on the PC";
    const Value countdown = wait_for(*desk, [](const Value& pair) { return pair[0] == "auto"; });
    ASSERT_FALSE(countdown.is_null());
    EXPECT_EQ(countdown[1]["state"], "countdown");
    EXPECT_EQ(countdown[1]["count"], 3);
    wait_run_over(*desk);
    EXPECT_EQ(copies(), 7);
    EXPECT_EQ(told(ALREADY), 0);
    wait_for(*desk, [](const Value& pair) { return pair[0] == "saved" && pair[1]["ids"].size() == 7; });

    // Now the phone holds nothing new: after its look, said once.
    desk->backup_now();
    EXPECT_TRUE(ky::testing::eventually([&] { return told(ALREADY) > 0; }, ky::testing::HANG_GUARD));
    EXPECT_EQ(tray_->calls.calls(),
              (std::vector<std::string>{"Backup complete | Saved 4 new photos and videos from Test iPhone.",
                                        "Backup complete | Saved 3 new photos and videos from Test iPhone.",
                                        ALREADY}));
    EXPECT_EQ(autos(*desk).size(), 2u) << "the first backup's, then the three's";
    desk->monitor->stop();
    wait_coordinator_gone(desk);
}

// A photo taken while a look at the phone is under way, after that look has read the folders, and
// "Back up now" pressed then: the look under way cannot answer; the one after it finds the photo.
TEST_P(WebdeskBackupNowEndToEnd, APressDuringALookThatHasReadTheFoldersIsAnsweredByALookBegunAfterIt) {
    auto desk = backed_up_desk();
    ASSERT_EQ(copies(), 4);

    // The next look is held at its ninth request to the file service: by then it has read both
    // folders (/DCIM, then each of its two folders) and is asking about their last file.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 8}}}});
    desk->backup_now();
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, ky::testing::HANG_GUARD));
    take_photo("IMG_0004.JPG");
    desk->backup_now();
    phone_->set_fault(UDID, {{"stall", nullptr}});

    // One answer: the photo's backup, never "Already backed up" while the photo is not on the PC.
    const auto countdowns = [&] { return autos(*desk, /*since_mark=*/true); };
    ASSERT_TRUE(ky::testing::eventually([&] { return told(ALREADY) > 0 || !countdowns().empty(); },
                                        ky::testing::HANG_GUARD));
    ASSERT_EQ(told(ALREADY), 0) << "said while IMG_0004.JPG is on the phone only";
    EXPECT_EQ(countdowns()[0]["count"], 1);
    wait_run_over(*desk);
    EXPECT_EQ(copies(), 5);
    std::vector<std::int64_t> read;
    const Value events = take_events(*desk);
    for (std::size_t at = mark_; at < events.size(); ++at)
        if (events[at][0] == "library_ready") read.push_back(events[at][1]["count"]);
    EXPECT_EQ(read, (std::vector<std::int64_t>{4, 5})) << "the look under way read the folders before the photo";
    wait_for(*desk, [](const Value& pair) { return pair[0] == "saved" && pair[1]["ids"].size() == 5; });
    EXPECT_EQ(tray_->calls.calls(),
              (std::vector<std::string>{"Backup complete | Saved 4 new photos and videos from Test iPhone.",
                                        "Backup complete | Saved 1 new photos and videos from Test iPhone."}));
    desk->monitor->stop();
    wait_coordinator_gone(desk);
}

// At start-up the phone is plugged in but locked: "Back up now" waits for the phone's first look,
// which begins once it is unlocked, and answers from it.
TEST_P(WebdeskBackupNowEndToEnd, APressWhileThePhoneConnectsWaitsForItsFirstLook) {
    auto desk = hidden_desk();
    if (!GetParam()) desk->settings.set("auto_backup", Value::object());
    phone_->set_fault(UDID, {{"locked", true}});
    desk->monitor->start();
    wait_for(*desk, [](const Value& pair) { return pair[0] == "device" && pair[1].value("state", "") == "waiting"; });

    desk->backup_now();
    ASSERT_TRUE(tray_->calls.calls().empty()) << "answered before the phone was read";
    phone_->set_fault(UDID, {{"locked", nullptr}});
    wait_run_over(*desk);
    EXPECT_EQ(copies(), 4);
    EXPECT_EQ(autos(*desk).size(), 1u);
    desk->monitor->stop();
    wait_coordinator_gone(desk);
    EXPECT_EQ(tray_->calls.calls(),
              std::vector<std::string>{"Backup complete | Saved 4 new photos and videos from Test iPhone."});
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
