// A returning person's copy while the phone changes under it, end to end: the real engine, receipt
// and device back end against the simulated phone, the page's result and activity as the
// coordinator tells them. Photos deleted or replaced on the phone after the scan (HEIC photos saved
// without their JPEGs among them), a HEIC photo whose JPEG alone was saved copied with conversion
// off and then on again, a connection that drops while the earlier copies are checked, a
// phone that stops answering but stays plugged in (its lockdown service, or its file service
// alone), reads it never answers, a device service that never answers while it stays plugged in,
// one really unplugged, noticed first by the engine or by the watch, and a destination that stops
// taking writes while the phone answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/dcim_scan.h"
#include "tests/support/csv_records.h"
#include "tests/support/heic_fixture.h"
#include "tests/simphone/simphone.h"
#include "tests/simphone/sparse_phone.h"
#include "tests/transfer/stalled_destination.h"
#include "tests/transfer/unanswered_reads.h"
#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using testing::Item;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::string DISCONNECTED = "Your iPhone was disconnected";
const std::string GONE = "This file is no longer on your iPhone. Scan again to refresh the library.";
constexpr std::int64_t PHOTO = 64 << 10;

class WebdeskPhoneChanges : public testing::TransferFixture {
  protected:
    // One usbmux socket path for the whole program: the device layer's listing worker keeps the
    // address it was started with.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        socket_dir_ = new ky::testing::TempDir();
        ::setenv("USBMUXD_SOCKET_ADDRESS",
                 ("UNIX:" + (socket_dir_->path() / "usbmuxd.sock").string()).c_str(), 1);
    }

    // A case that failed half way may leave its copy running on this fixture's phone and fakes: the
    // copy is stopped and its coordinator waited for before the fixture goes.
    void TearDown() override {
        if (!desk_) return;
        desk_->stop();
        phone_->set_faults(UDID, {});
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (desk_.use_count() > 1 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (desk_.use_count() > 1) {
            std::fprintf(stderr, "A copy did not end within 60 s of its stop; the test cannot go on.\n");
            std::abort();
        }
    }

    // A phone with `count` photos IMG_0001.JPG … of PHOTO bytes each, and the desk over the
    // program's own transfer, receipt and keep-awake, showing the library of a real scan of it
    // (ids from 1 in the order of the names). With `heic`, the phone also holds a real HEIC photo
    // of that name, its id the last; `pictures` (file name to bytes) lie beside them. A case may
    // start again, with a new phone and folders under `place`.
    void start(int count, const std::string& heic = "", const std::string& place = "",
               const std::map<std::string, std::string>& pictures = {}) {
        if (desk_) wait_coordinator_gone(desk_);
        desk_.reset();
        phone_.reset();
        items_.clear();
        place_ = place;
        std::map<std::string, std::int64_t> files;
        for (int i = 1; i <= count; ++i) files[name(i)] = PHOTO;
        phone_.reset();  // before its successor takes its socket path
        std::filesystem::remove(socket_dir_->path() / "usbmuxd.sock");
        simphone::Scenario scenario = simphone::sparse_phone(UDID, media(), files);
        if (!heic.empty()) ky::testing::make_heic(on_phone(heic).parent_path(), {.name = heic});
        for (const auto& [file, bytes] : pictures) ky::testing::write_file(on_phone(file), bytes);
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = socket_dir_->path() / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = nullptr});
        Neighbours neighbours = fakes();
        // The program's own transfer, stopped as a person's Stop would the moment a worker takes up
        // the file `stop_at` names: a copy stopped while that file is read.
        neighbours.make_transfer = make_transfer ? make_transfer : [this](pull_engine::TransferOptions options) {
            options.worker_callback = [this, report = options.worker_callback](
                                          int worker, const pull_engine::worker_status& status) {
                report(worker, status);
                if (!stop_at.empty() && status.status == "copying" && status.last_file == stop_at) desk_->stop();
            };
            return real_transfer(std::move(options));
        };
        desk_ = std::make_shared<WebDesk>(false, false, std::move(neighbours));
        desk_->window = host_;
        dcim_scan::ScanOptions options;
        options.include_metadata = true;
        options.cancel_event = std::make_shared<Event>();
        options.device = DeviceTarget{UDID, "USB"};
        const dcim_scan::scan_result scanned = dcim_scan::scan_media_afc(options);
        for (const MediaItem& item : std::get<std::vector<MediaItem>>(scanned.items))
            items_.push_back({0, item.path(), item.size()});
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
        for (std::size_t i = 0; i < items_.size(); ++i) items_[i].id = static_cast<std::int64_t>(i) + 1;
        ASSERT_EQ(items_.size(), static_cast<std::size_t>(count) + (heic.empty() ? 0 : 1) + pictures.size());
        show_library(*desk_, items_, dest().string(), "Test iPhone");
    }

    static std::string name(int number) {
        char text[32];
        std::snprintf(text, sizeof text, "IMG_%04d.JPG", number);
        return text;
    }
    std::filesystem::path media() const { return data_.path() / place_ / "phone"; }
    std::filesystem::path dest() const { return data_.path() / place_ / "Backup"; }
    std::filesystem::path on_phone(const std::string& file) const {
        return media() / "DCIM" / "100APPLE" / file;
    }
    std::filesystem::path on_phone(int number) const { return on_phone(name(number)); }
    std::filesystem::path on_pc(int number) const { return dest() / name(number); }
    // Changes a setting of the desk, as the page's settings do.
    void set(const std::string& key, const Value& value) {
        std::lock_guard lock(desk_->_lock);
        desk_->settings.set(key, value);
    }
    // The status column of the receipt's row of `file`, or nothing when it has none.
    static std::string receipt_status(const Value& result, const std::string& file) {
        if (!result["report"].is_string()) return "";
        std::ifstream receipt(result["report"].get<std::string>());
        for (std::string line; std::getline(receipt, line);) {
            if (line.find("/" + file + ",") == std::string::npos) continue;
            for (const char* status : {",complete,", ",failed,"})
                if (line.find(status) != std::string::npos)
                    return std::string(status + 1, std::strlen(status) - 2);
        }
        return "";
    }

    // Copies the items `from` to `to` (numbers from 1) and answers the result; the activity lines and
    // other events of the run are what the fixture's event helpers hold afterwards.
    Value copy(int from, int to) {
        forget_events();
        Value ids = Value::array();
        for (int id = from; id <= to; ++id) ids.push_back(id);
        EXPECT_EQ(desk_->start_transfer(ids).dump(), R"({"ok":true})");
        const Value result = wait_phase(*desk_, "done", 170)["result"];
        wait_coordinator_gone(desk_);
        desk_->back_to_library();
        return result;
    }
    // The activity lines of the run, without their times.
    std::vector<std::string> activity() {
        std::vector<std::string> lines;
        for (const Value& line : appended(*desk_, "log")) lines.push_back(line.get<std::string>().substr(10));
        return lines;
    }
    // The engine's closing line: the last activity line that sums the run up.
    std::string closing_line() {
        std::string found;
        for (const std::string& line : activity())
            if (line.starts_with("Transfer ")) found = line;
        return found;
    }
    bool tells_a_disconnection(const Value& result) {
        const std::string all = result.dump() + Value(activity()).dump();
        return result["disconnected"] == true || all.find(DISCONNECTED) != std::string::npos;
    }

    static ky::testing::TempDir* socket_dir_;
    // The file whose taking up stops a copy; empty: none. Set between runs.
    std::string stop_at;
    // The engine of the desks start() makes, when not the program's own.
    std::function<std::shared_ptr<Transfer>(pull_engine::TransferOptions)> make_transfer;
    std::string place_;
    std::unique_ptr<simphone::SimPhone> phone_;
    std::shared_ptr<WebDesk> desk_;
    std::vector<Item> items_;
};

ky::testing::TempDir* WebdeskPhoneChanges::socket_dir_ = nullptr;

// 24 photos, 6 saved; after the scan one saved and one new photo are deleted on the phone. Copy of
// everything, and Copy again right after: every other photo is copied or kept, the saved one is
// kept (neither failed nor removed from the PC), and the new one fails alone, saying it is gone.
TEST_F(WebdeskPhoneChanges, PhotosDeletedAfterTheScanConcernOnlyThemselves) {
    start(24);
    ASSERT_EQ(copy(1, 6)["copied"], 6);
    ASSERT_TRUE(std::filesystem::remove(on_phone(3)));
    ASSERT_TRUE(std::filesystem::remove(on_phone(15)));

    for (const char* run : {"first copy", "copy again"}) {
        SCOPED_TRACE(run);
        const bool again = std::string(run) == "copy again";
        const Value result = copy(1, 24);
        EXPECT_EQ(result["copied"], again ? 0 : 17) << result.dump();
        EXPECT_EQ(result["skipped"], again ? 23 : 6) << result.dump();
        EXPECT_EQ(result["failed"], 1) << result.dump();
        EXPECT_EQ(result["failures"].dump(), Value::array({Value::array({15, name(15), GONE})}).dump());
        EXPECT_EQ(result["onPc"], 23) << result.dump();
        EXPECT_EQ(result["errors"].dump(), "[]");
        EXPECT_EQ(result["stopped"], false);
        EXPECT_FALSE(tells_a_disconnection(result));
        EXPECT_TRUE(std::filesystem::exists(on_pc(3))) << "the saved copy of the deleted photo is kept";
        for (int number = 1; number <= 24; ++number) {
            if (number != 15) {
                EXPECT_TRUE(std::filesystem::exists(on_pc(number))) << name(number);
            }
        }
    }
}

// 20 photos, 8 saved; after the scan the phone's file of a saved one becomes another, larger photo.
// The run fails it with its reason, and neither the chosen items nor the library count it as on
// the PC (so the page does not say all are there), on Copy again too.
TEST_F(WebdeskPhoneChanges, APhotoReplacedAfterTheScanStaysAFailureAndIsNotOnThePc) {
    start(20);
    ASSERT_EQ(copy(1, 8)["copied"], 8);
    std::filesystem::resize_file(on_phone(4), PHOTO + 5000);

    for (const char* run : {"first copy", "copy again"}) {
        SCOPED_TRACE(run);
        const Value result = copy(1, 20);
        EXPECT_EQ(result["failed"], 1) << result.dump();
        EXPECT_EQ(
            result["failures"].dump(),
            Value::array({Value::array({4, name(4), "The source size changed since the scan. Scan again."})})
                .dump());
        EXPECT_EQ(result["onPc"], 19) << result.dump();
        EXPECT_EQ(result["libraryOnPc"], 19) << result.dump();
        EXPECT_FALSE(tells_a_disconnection(result));
    }
}

// A saved photo gone from the phone counts on the PC only when the engine kept an intact copy of
// it. A copy damaged at its size, its photo deleted after the scan; a copy of an earlier version
// of a photo deleted while its new version is read: the run fails it, and neither the chosen items
// nor the library count it on the PC, so the page does not say that all are there. A HEIC saved
// earlier as its JPEG alone, deleted on the phone, copied again with conversion off: the engine
// keeps that JPEG and the page counts it. The receipt and the activity say the same as the result.
TEST_F(WebdeskPhoneChanges, AGonePhotoIsOnThePcOnlyWhenTheEngineKeptAnIntactCopy) {
    enum class Way { damaged_copy, new_version_deleted_while_read, jpeg_alone };
    const std::string heic = "IMG_9000.HEIC";
    const struct Row {
        const char* name;
        Way way;
        int photos;
        bool kept;
    } rows[] = {
        {"a copy damaged at its size, the photo deleted after the scan", Way::damaged_copy, 10, false},
        {"a copy of an earlier version, the photo deleted while read", Way::new_version_deleted_while_read,
         19, false},
        {"a HEIC saved as its JPEG alone, deleted, conversion now off", Way::jpeg_alone, 23, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool with_heic = row.way == Way::jpeg_alone;
        ASSERT_NO_FATAL_FAILURE(
            start(row.photos, with_heic ? heic : "", "row-" + std::to_string(&row - rows)));
        const int total = static_cast<int>(items_.size());
        // The photo that goes: the HEIC, the 4th photo of a folder all saved, or the 1st, the only one saved.
        const int id = with_heic ? total : row.way == Way::damaged_copy ? 4 : 1;
        const std::string file = with_heic ? heic : name(id);
        std::jthread deleter;
        if (row.way == Way::damaged_copy) {
            ASSERT_EQ(copy(1, total)["copied"], total);
            std::fstream copy_on_pc(on_pc(id), std::ios::in | std::ios::out | std::ios::binary);
            copy_on_pc.seekp(PHOTO / 2);
            copy_on_pc.put('\x01');
            copy_on_pc.close();
            ASSERT_TRUE(std::filesystem::remove(on_phone(id)));
        } else if (row.way == Way::new_version_deleted_while_read) {
            ASSERT_EQ(copy(1, 1)["copied"], 1);
            std::filesystem::last_write_time(
                on_phone(id), std::filesystem::last_write_time(on_phone(id)) + std::chrono::minutes(5));
            // One worker, the photo its first: its first read is held until the photo is gone.
            set("workers", 1);
            phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 3}}}});
            deleter = std::jthread([this, id] {
                ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
                std::filesystem::remove(on_phone(id));
                phone_->set_fault(UDID, {{"stall", nullptr}});
            });
        } else {
            set("heic", true);
            set("delete_heic", true);
            ASSERT_EQ(copy(id, id)["copied"], 1);
            ASSERT_TRUE(std::filesystem::exists(dest() / "IMG_9000.jpg"));
            ASSERT_FALSE(std::filesystem::exists(dest() / heic));
            set("heic", false);
            ASSERT_TRUE(std::filesystem::remove(on_phone(heic)));
        }

        const Value result = copy(1, total);
        if (deleter.joinable()) deleter.join();
        const std::vector<std::string> lines = activity();
        const bool verified =
            std::find(lines.begin(), lines.end(), "Verified existing copy: " + file) != lines.end();
        if (row.kept) {
            EXPECT_EQ(result["failed"], 0) << result.dump();
            EXPECT_EQ(result["failures"].dump(), "[]");
            EXPECT_TRUE(verified) << Value(lines).dump();
            EXPECT_EQ(receipt_status(result, file), "complete");
        } else {
            EXPECT_EQ(result["failed"], 1) << result.dump();
            EXPECT_EQ(result["failures"].dump(), Value::array({Value::array({id, file, GONE})}).dump());
            EXPECT_FALSE(verified) << Value(lines).dump();
            EXPECT_EQ(receipt_status(result, file), "failed");
        }
        EXPECT_EQ(result["onPc"], total - (row.kept ? 0 : 1)) << result.dump();
        EXPECT_EQ(result["libraryOnPc"], total - (row.kept ? 0 : 1)) << result.dump();
        EXPECT_EQ(result["errors"].dump(), "[]");
        EXPECT_FALSE(tells_a_disconnection(result));
    }
}

// 10 photos saved, then the copy of one damaged at its size. Copy of all, in which the engine finds
// that copy damaged but does not save the photo: deleted on the phone, or (the last in the queue,
// one worker) the copy stopped as that photo is taken up. The
// library's saved marks that follow the run leave the photo out, as the run's result does, and
// turning automatic backup on offers it again; that backup saves it, and it is marked saved.
TEST_F(WebdeskPhoneChanges, ACopyTheEngineFoundDamagedIsNotMarkedSavedAndIsBackedUpAgain) {
    enum class Way { deleted_on_phone, stopped_as_taken_up };
    const struct Row {
        const char* name;
        Way way;
        int id;
    } rows[] = {
        {"the photo deleted on the phone", Way::deleted_on_phone, 4},
        {"the copy stopped as the photo is taken up", Way::stopped_as_taken_up, 10},
    };
    const auto marked_saved = [this] {
        std::lock_guard lock(desk_->_lock);
        return desk_->saved;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(start(10, "", "damaged-" + std::to_string(&row - rows)));
        ASSERT_EQ(copy(1, 10)["copied"], 10);
        std::set<std::int64_t> all;
        for (std::int64_t id = 1; id <= 10; ++id) all.insert(id);
        ASSERT_EQ(marked_saved(), all);
        std::fstream copy_on_pc(on_pc(row.id), std::ios::in | std::ios::out | std::ios::binary);
        copy_on_pc.seekp(PHOTO / 2);
        copy_on_pc.put('\x01');
        copy_on_pc.close();
        const std::string photo = ky::testing::read_file(on_phone(row.id));
        const auto taken = std::filesystem::last_write_time(on_phone(row.id));
        if (row.way == Way::deleted_on_phone) {
            ASSERT_TRUE(std::filesystem::remove(on_phone(row.id)));
        } else {
            set("workers", 1);
            stop_at = name(row.id);
        }

        const Value result = copy(1, 10);
        stop_at.clear();
        EXPECT_EQ(result["onPc"], 9) << result.dump();
        EXPECT_EQ(result["stopped"], row.way == Way::stopped_as_taken_up) << result.dump();
        std::set<std::int64_t> others = all;
        others.erase(row.id);
        EXPECT_EQ(marked_saved(), others);

        // The phone has the photo (back, as it was); automatic backup turned on offers it alone.
        if (row.way == Way::deleted_on_phone) {
            ky::testing::write_file(on_phone(row.id), photo);
            std::filesystem::last_write_time(on_phone(row.id), taken);
        }
        forget_events();
        EXPECT_EQ(desk_->set_auto_backup(true)["ok"], true);
        const std::vector<Value> offers = payloads(*desk_, "auto");
        const bool offered = !offers.empty() && offers.front()["state"] == "countdown";
        EXPECT_TRUE(offered) << Value(offers).dump();
        if (offered) {
            EXPECT_EQ(offers.front()["count"], 1) << offers.front().dump();
            const Value backup = wait_phase(*desk_, "done", 170)["result"];
            wait_coordinator_gone(desk_);
            desk_->back_to_library();
            EXPECT_EQ(backup["copied"], 1) << backup.dump();
            EXPECT_EQ(marked_saved(), all);
        }
        desk_->set_auto_backup(false);
    }
}

// Two HEIC photos saved without their JPEGs; JPEG conversion turned on, and one of them deleted on
// the phone after the scan. Copy of both: both get their JPEGs from the copies on the PC, each
// named by a receipt row, with nothing to warn of; a gone one the converter cannot read is told as
// saved without its JPEG, with the reason. Copied and Size copied count what was read from the
// phone: nothing.
TEST_F(WebdeskPhoneChanges, AHeicSavedWithoutItsJpegGetsItAlsoWhenGoneFromThePhone) {
    const std::string reason =
        "This photo was saved as HEIC; it could not be converted to JPEG: the file is not a HEIC photo the "
        "converter can read. Detail: ";
    const std::string kept = "IMG_0101.HEIC", gone = "IMG_0102.HEIC";
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "a photo the converter reads" : "bytes the converter cannot read");
        std::filesystem::remove_all(media());
        std::filesystem::remove_all(dest());
        items_.clear();
        const std::string picture = ky::testing::make_heic(data_.path());
        start(0, "", "", {{kept, picture}, {gone, readable ? picture : "these bytes are no HEIC photo"}});
        desk_->settings.set("heic", false);  // the settings outlive the desk
        ASSERT_EQ(copy(1, 2)["copied"], 2);
        desk_->settings.set("heic", true);
        ASSERT_TRUE(std::filesystem::remove(on_phone(gone)));

        const Value result = copy(1, 2);
        EXPECT_EQ(result["failed"], 0) << result.dump();
        EXPECT_EQ(result["failures"].dump(), "[]");
        EXPECT_EQ(result["errors"].dump(), "[]");
        EXPECT_EQ(result["onPc"], 2) << result.dump();
        EXPECT_EQ(result["copied"], 0) << result.dump();
        EXPECT_EQ(result["skipped"], 2) << result.dump();
        EXPECT_EQ(result["copiedBytes"], 0) << result.dump();
        if (readable) {
            EXPECT_EQ(result["warnings"].dump(), "[]");
        } else {
            ASSERT_EQ(result["warnings"].size(), 1u) << result.dump();
            EXPECT_EQ(result["warnings"][0][0], 2);
            EXPECT_EQ(result["warnings"][0][1], gone);
            EXPECT_EQ(result["warnings"][0][2].get<std::string>().substr(0, reason.size()), reason);
        }
        const std::vector<std::string> jpegs =
            readable ? std::vector<std::string>{"IMG_0101.jpg", "IMG_0102.jpg"} : std::vector<std::string>{"IMG_0101.jpg"};
        std::vector<std::string> in_folder, named_by_receipt;
        for (const auto& entry : std::filesystem::directory_iterator(dest()))
            if (entry.path().extension() == ".jpg") in_folder.push_back(entry.path().filename().string());
        ASSERT_TRUE(result["report"].is_string()) << result.dump();
        for (const auto& record :
             ky::testing::receipt_records(ky::testing::read_file(result["report"].get<std::string>())))
            if (record.size() == 7 && record[1].ends_with(".jpg") && record[3] == "complete")
                named_by_receipt.push_back(std::filesystem::path(record[1]).filename().string());
        std::sort(in_folder.begin(), in_folder.end());
        std::sort(named_by_receipt.begin(), named_by_receipt.end());
        EXPECT_EQ(in_folder, jpegs);
        EXPECT_EQ(named_by_receipt, jpegs);
        EXPECT_TRUE(std::filesystem::exists(dest() / gone)) << "the saved original is kept";
    }
}

// A HEIC photo saved as its JPEG alone ("Keep only the JPEG"), then copied with conversion off: its
// original saved beside that JPEG, or, deleted on the phone meanwhile, kept from the JPEG and later
// back on the phone as it was. Copied with conversion on and the original kept: the JPEG on the PC
// is the photo's, so no second one is made, the receipt names the original and that JPEG, and
// Copy again copies nothing.
TEST_F(WebdeskPhoneChanges, ConversionTurnedOnAgainMakesNoSecondJpeg) {
    const std::string heic = "IMG_0012.HEIC";
    for (const bool came_back : {false, true}) {
        SCOPED_TRACE(came_back ? "back on the phone" : "saved with conversion off");
        ASSERT_NO_FATAL_FAILURE(start(0, heic, came_back ? "back" : "saved"));
        set("heic", true);
        set("delete_heic", true);
        ASSERT_EQ(copy(1, 1)["copied"], 1);
        set("heic", false);
        const std::filesystem::path aside = media() / heic;
        if (came_back) std::filesystem::rename(on_phone(heic), aside);
        ASSERT_EQ(copy(1, 1)["copied"], came_back ? 0 : 1);
        if (came_back) std::filesystem::rename(aside, on_phone(heic));
        set("heic", true);
        set("delete_heic", false);

        const std::vector<std::string> on_the_pc = {"IMG_0012.HEIC", "IMG_0012.jpg"};
        for (const bool again : {false, true}) {
            SCOPED_TRACE(again ? "Copy again" : "the copy with conversion on");
            const Value result = copy(1, 1);
            EXPECT_EQ(result["failed"], 0) << result.dump();
            EXPECT_EQ(result["copied"], !again && came_back ? 1 : 0) << result.dump();
            EXPECT_EQ(result["onPc"], 1) << result.dump();
            std::vector<std::string> in_folder, named_by_receipt;
            for (const auto& entry : std::filesystem::directory_iterator(dest()))
                if (entry.is_regular_file() && !entry.path().filename().string().starts_with("transfer_"))
                    in_folder.push_back(entry.path().filename().string());
            ASSERT_TRUE(result["report"].is_string()) << result.dump();
            for (const auto& record :
                 ky::testing::receipt_records(ky::testing::read_file(result["report"].get<std::string>())))
                if (record.size() == 7 && record[3] == "complete")
                    named_by_receipt.push_back(std::filesystem::path(record[1]).filename().string());
            std::sort(in_folder.begin(), in_folder.end());
            EXPECT_EQ(in_folder, on_the_pc);
            EXPECT_EQ(named_by_receipt, again ? std::vector<std::string>{heic} : on_the_pc);
        }
    }
}

// 5 of 23 photos saved; one AFC connection drops while the run checks the earlier copies. The run
// rides it out: every chosen photo is copied or kept, and nothing says the phone went away.
TEST_F(WebdeskPhoneChanges, ADropWhileEarlierCopiesAreCheckedIsRiddenOut) {
    start(23);
    ASSERT_EQ(copy(1, 5)["copied"], 5);
    phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 2}, {"times", 1}}}});

    const Value result = copy(1, 23);
    EXPECT_EQ(result["copied"], 18) << result.dump();
    EXPECT_EQ(result["skipped"], 5);
    EXPECT_EQ(result["failed"], 0);
    EXPECT_EQ(result["onPc"], 23);
    EXPECT_EQ(result["errors"].dump(), "[]");
    EXPECT_EQ(result["stopped"], false);
    EXPECT_FALSE(tells_a_disconnection(result)) << Value(activity()).dump();
}

// The phone stops answering in the middle of a copy but stays plugged in: its AFC connections drop
// and its lockdown service answers nothing more, so no new one opens. The run ends with the
// engine's reason as its problem, and nothing calls it a disconnection.
TEST_F(WebdeskPhoneChanges, APhoneThatStopsAnsweringButStaysPluggedInIsNoDisconnection) {
    start(6);
    ASSERT_EQ(copy(1, 2)["copied"], 2);
    // A request of the copy is held, so the phone stops answering in its middle.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 8}}}});
    std::jthread unanswering([this] {
        ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
        phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 0}}},
                                 {"stall", {{"service", "lockdown"}, {"after_requests", 0}}}});
    });
    const Value result = copy(1, 6);
    unanswering.join();
    std::printf("the run's problem: %s\n", result["errors"].dump().c_str());
    EXPECT_FALSE(result["errors"].empty()) << result.dump();
    EXPECT_EQ(result["disconnected"], false) << result.dump();
    EXPECT_EQ(result["stopped"], false) << result.dump();
    // What could not be copied is said with the run's reason; the items on the PC are not blamed.
    EXPECT_EQ(result["onPc"].get<int>() + result["failures"].size(), 6u) << result.dump();
    for (const Value& failure : result["failures"]) EXPECT_FALSE(failure[2].get<std::string>().empty());
    EXPECT_FALSE(tells_a_disconnection(result)) << result.dump() << Value(activity()).dump();
    EXPECT_LT(result["copied"].get<int>(), 4) << result.dump();
}

// The phone's file service holds every reply in the middle of a copy of 32 photos, while its
// lockdown service answers and it stays plugged in: each reconnect opens a session at once, and
// every request of it waits out the device layer's limit. Meanwhile the copy screen says the copy
// waits for its phone; within about two minutes of the phone's silence the run ends with the
// phone's reason, and nothing calls it a disconnection.
TEST_F(WebdeskPhoneChanges, AFileServiceThatHoldsEveryReplyEndsTheRunWithinAboutTwoMinutes) {
    start(32);
    // Each connection is held once it has made a few requests, so the phone falls silent mid-copy.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 8}}}});
    forget_events();
    Value ids = Value::array();
    for (int id = 1; id <= 32; ++id) ids.push_back(id);
    EXPECT_EQ(desk_->start_transfer(ids).dump(), R"({"ok":true})");
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
    // From now on no request of the file service is answered, on any connection, old or new.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
    const auto silent = std::chrono::steady_clock::now();
    const bool said_waiting = !progress_when(
                                   *desk_, [](const Value& progress) { return progress.value("reconnecting", false); },
                                   120)
                                   .is_null();
    const Value result = wait_phase(*desk_, "done", 170)["result"];
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - silent).count();
    wait_coordinator_gone(desk_);
    desk_->back_to_library();
    phone_->set_fault(UDID, {{"stall", nullptr}});

    std::printf("the run ended %.1f s after the phone fell silent: %s\n", took, result["errors"].dump().c_str());
    EXPECT_TRUE(said_waiting) << "the copy screen never said it waits for the phone";
    EXPECT_LE(took, 120.0) << "not within about two minutes";
    EXPECT_EQ(result["errors"].dump(),
              Value::array({"Couldn't keep a connection to your iPhone. Your iPhone stopped responding. Unplug it, "
                            "plug it back in, and try again. Details: Your iPhone stopped responding. The request "
                            "timed out."})
                  .dump());
    EXPECT_EQ(result["disconnected"], false) << result.dump();
    EXPECT_EQ(result["stopped"], false) << result.dump();
    EXPECT_FALSE(tells_a_disconnection(result)) << result.dump() << Value(activity()).dump();
    EXPECT_EQ(result["onPc"].get<int>() + result["failures"].size(), 32u) << result.dump();
}

// Reads the phone never answers while it stays plugged in, each waiting out the device layer's limit
// for a request, which closes its connection. A video whose read is held on its third connection
// (the first two dropped there) fails as the phone's silence; a copy whose every read is held ends,
// once nothing has moved for two minutes of the engine's clock, with the phone's silence as its
// reason, and what it could not copy fails with it. Nothing tells of a closed connection, nor, the
// worker being alone, of others that carry on.
TEST_F(WebdeskPhoneChanges, ReadsThePhoneNeverAnswersAreToldAsItsSilence) {
    make_transfer =
        [clock = pull_engine::testing::unanswered_reads_clock()](pull_engine::TransferOptions options) {
            options.clock = clock;
            return real_transfer(std::move(options));
        };
    start(4, "", "", {{"IMG_5000.MOV", std::string(4 << 20, 'v')}});
    set("workers", 1);
    const phone_bridge::ScopedBackend quick(pull_engine::testing::short_request_limit());
    // Whether the result or the run's activity tells of a closed connection, or of other
    // connections that carry on.
    const auto tells_closed = [](const Value& result, const std::vector<std::string>& lines) {
        const std::string told = result.dump() + Value(lines).dump();
        return told.find("The connection to your iPhone closed.") != std::string::npos ||
               told.find("the others carry on") != std::string::npos;
    };

    const auto began = std::chrono::steady_clock::now();
    const auto seconds = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    phone_->set_fault(UDID, pull_engine::testing::video_read_held());
    const Value video = copy(5, 5);
    phone_->set_fault(UDID, pull_engine::testing::reads_answered());
    std::printf("the copy of the video whose read was held took %.1f s\n", seconds(began));
    const std::vector<std::string> lines = activity();
    EXPECT_EQ(video["failures"].dump(),
              Value::array({Value::array({5, "IMG_5000.MOV", pull_engine::testing::TIMED_OUT})}).dump());
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Could not finish IMG_5000.MOV: " + pull_engine::testing::TIMED_OUT),
              1)
        << Value(lines).dump();
    EXPECT_EQ(video["errors"].dump(), "[]");
    EXPECT_EQ(receipt_status(video, "IMG_5000.MOV"), "failed");
    EXPECT_FALSE(tells_closed(video, lines)) << video.dump() << Value(lines).dump();

    const auto held = std::chrono::steady_clock::now();
    phone_->set_fault(UDID, pull_engine::testing::every_first_read_held());
    const Value photos = copy(1, 4);
    phone_->set_fault(UDID, pull_engine::testing::reads_answered());
    std::printf("the copy whose every read was held took %.1f s and ended with: %s\n", seconds(held),
                photos["errors"].dump().c_str());
    EXPECT_EQ(photos["errors"].dump(), Value::array({pull_engine::testing::SILENT_PHONE_REASON}).dump());
    EXPECT_EQ(photos["copied"], 0) << photos.dump();
    ASSERT_EQ(photos["failures"].size(), 4u) << photos.dump();
    for (const Value& failure : photos["failures"])
        EXPECT_EQ(failure[2], pull_engine::testing::SILENT_PHONE_REASON) << failure.dump();
    EXPECT_EQ(photos["disconnected"], false) << photos.dump();
    EXPECT_EQ(photos["stopped"], false) << photos.dump();
    EXPECT_FALSE(tells_a_disconnection(photos)) << photos.dump();
    EXPECT_FALSE(tells_closed(photos, activity())) << photos.dump() << Value(activity()).dump();
}

// The phone's connections drop in the middle of a copy while it stays plugged in and usbmuxd accepts
// and never answers: neither its device list nor the lookup of the phone when a connection reopens
// gets a reply. Nothing proves the phone gone, so the run ends with the phone's own reason as its
// problem, and nothing calls it a disconnection or says that no iPhone is found. (Unplugged, the
// list answers without it and the run is its loss: the case after this one.)
TEST_F(WebdeskPhoneChanges, ADeviceListThatNeverAnswersIsNoDisconnection) {
    start(6);
    ASSERT_EQ(copy(1, 2)["copied"], 2);
    // A request of the copy is held, so the change comes in its middle.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 8}}}});
    std::jthread silence([this] {
        ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
        phone_->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 0}}},
                                 {"stall", {{"service", "mux"}, {"after_requests", 0}}}});
    });
    const Value result = copy(1, 6);
    silence.join();
    const std::string told = result.dump() + Value(activity()).dump();
    std::printf("the run's problem: %s\n", result["errors"].dump().c_str());
    ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
    EXPECT_TRUE(result["errors"][0].get<std::string>().starts_with("Couldn't keep a connection to your iPhone. "))
        << result.dump();
    EXPECT_EQ(result["disconnected"], false) << result.dump();
    EXPECT_EQ(result["stopped"], false) << result.dump();
    EXPECT_FALSE(tells_a_disconnection(result)) << told;
    EXPECT_EQ(told.find("No iPhone found"), std::string::npos) << told;
    // What could not be copied is said with the run's reason; the items on the PC are not blamed.
    EXPECT_EQ(result["onPc"].get<int>() + result["failures"].size(), 6u) << result.dump();
    for (const Value& failure : result["failures"]) EXPECT_FALSE(failure[2].get<std::string>().empty());
}

// The destination stops taking writes for over two minutes in the middle of a video, while the
// phone answers as ever: the copy waits for the disk and then ends normally with every file saved,
// and the copy screen never says it waits for the phone. The engine runs five times as fast as real
// time here, so the stall outlasts both limits of its watch of the phone, as it measures them.
TEST_F(WebdeskPhoneChanges, ADestinationThatStopsTakingWritesMidVideoHoldsTheCopyAndItEndsNormally) {
    const std::string video(6 << 20, 'v');
    const pull_engine::testing::StalledDestination disk(dest(), 2 << 20, 130, 0.2);
    make_transfer = [disk](pull_engine::TransferOptions options) { return real_transfer(disk.apply(std::move(options))); };
    start(8, "", "", {{"IMG_0100.MOV", video}});
    const Value result = copy(1, 9);

    std::printf("the destination held the video for %.1f s of the engine's clock\n", disk.held_for());
    EXPECT_TRUE(disk.stalled()) << "the destination never stalled";
    EXPECT_EQ(result["copied"], 9) << result.dump();
    EXPECT_EQ(result["failed"], 0) << result.dump();
    EXPECT_EQ(result["errors"].dump(), "[]");
    EXPECT_EQ(result["stopped"], false);
    EXPECT_FALSE(tells_a_disconnection(result)) << Value(activity()).dump();
    for (int number = 1; number <= 8; ++number) EXPECT_TRUE(std::filesystem::exists(on_pc(number))) << name(number);
    EXPECT_TRUE(ky::testing::read_file(dest() / "IMG_0100.MOV") == video) << "the video was not saved whole";
    const std::vector<Value> progress = payloads(*desk_, "progress");
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const Value& shown) { return shown.value("reconnecting", false); }),
              0)
        << "the disk was blamed on the phone";
}

// The phone really unplugged while the run checks the earlier copies, noticed first by the engine
// (the watch tells nothing) or by the watch: the run ends as the phone's loss either way, with
// nothing failed, no receipt without a row, and the same closing line.
TEST_F(WebdeskPhoneChanges, APhoneUnpluggedWhileEarlierCopiesAreCheckedEndsAsItsLossEitherWay) {
    start(8);
    ASSERT_EQ(copy(1, 4)["copied"], 4);
    std::map<std::string, std::string> closing;
    for (const bool watch_first : {false, true}) {
        SCOPED_TRACE(watch_first ? "the watch notices first" : "the engine notices first");
        // The third file-information request of the check is held until the phone has gone.
        phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 2}}}});
        std::jthread unplugger([this, watch_first] {
            ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
            phone_->unplug(UDID);
            if (watch_first) watch_->publish(Value{{"state", "lost"}});
            phone_->set_fault(UDID, {{"stall", nullptr}});
        });
        const Value result = copy(1, 8);
        unplugger.join();
        EXPECT_EQ(result["disconnected"], true) << result.dump();
        EXPECT_EQ(result["stopped"], true) << result.dump();
        EXPECT_EQ(result["failed"], 0) << result.dump();
        EXPECT_EQ(result["failures"].dump(), "[]");
        EXPECT_EQ(result["errors"].dump(), "[]");
        EXPECT_EQ(result["onPc"], 4) << result.dump();
        if (!result["report"].is_null()) {
            std::ifstream receipt(result["report"].get<std::string>());
            int lines = 0;
            for (std::string line; std::getline(receipt, line);) ++lines;
            EXPECT_GT(lines, 1) << "a receipt without a row is left";
        }
        closing[watch_first ? "watch" : "engine"] = closing_line();
        // Plugged back for the next way.
        phone_->plug(UDID);
        watch_->publish(Value{{"state", "ready"},
                              {"busy", false},
                              {"device", {{"udid", UDID}, {"transport", "USB"}, {"name", "Test iPhone"}}}});
    }
    EXPECT_EQ(closing["engine"], "Transfer stopped. Start again to resume verified copies.");
    EXPECT_EQ(closing["engine"], closing["watch"]);
}

}  // namespace
}  // namespace ky::webdesk
