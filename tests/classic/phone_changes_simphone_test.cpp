// A copy from the classic window when the phone changes under it: photos deleted or replaced on
// the phone after the scan (HEIC photos saved without their JPEGs among them), a connection
// dropped while the run checks the earlier copies, a phone that stops answering while it stays
// attached (its lockdown service, or its file service alone), reads it never answers, a phone
// unplugged, whichever part notices first, and a destination that stops taking writes while the
// phone answers. The program's
// scan, engine and receipt against the simulated phone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "device/device_faults.h"
#include "tests/classic/transfer_simphone_fixture.h"
#include "tests/support/csv_records.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/stalled_destination.h"
#include "tests/transfer/unanswered_reads.h"
#include "transfer/transfer_controller.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using testing::TransferWindow;

constexpr const char* GONE = "This file is no longer on your iPhone. Scan again to refresh the library.";
constexpr std::int64_t PHOTO = 4096;

std::string photo_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", number);
    return name;
}

class ClassicPhoneChanges : public testing::EndToEndTransferFixture {
  protected:
    // Serves a phone with `count` photos, IMG_0001.JPG on, and copies the first `saved` of them
    // into dest() with the engine, as an earlier copy from the window would have.
    void serve_photos(int count, int saved) {
        std::map<std::string, std::int64_t> files;
        std::vector<transfer_item> first;
        for (int number = 1; number <= count; ++number) {
            files[photo_name(number)] = PHOTO;
            if (number <= saved) first.emplace_back("/DCIM/100APPLE/" + photo_name(number), PHOTO);
        }
        serve_sparse_files(files);
        if (first.empty()) return;
        // The window saves every file in one folder unless told otherwise.
        pull_engine::TransferController earlier(
            {.items = first, .dest_root = dest().string(), .flatten = true, .device_id = udid});
        ASSERT_EQ(earlier.run().copied, saved);
    }

    std::filesystem::path on_phone(const std::string& name) const {
        return socket_dir_.path() / "media" / "DCIM" / "100APPLE" / name;
    }

    // Clicks "Start transfer" once more, without a rescan; true once run `runs` has ended and its
    // events are handled.
    bool start_again(TransferWindow& window, int runs) {
        ky::testing::click(window.interp(), window.transfer_btn, 10, 10);
        return pump_until(
                   window.interp(), [&] { return window.transfers_done == runs; },
                   std::chrono::seconds(120)) &&
               drain(window);
    }

    // Each connection of the copy is held once it has asked for a few photos; true once a photo is
    // saved and a request is held, the copy then halfway.
    void hold_the_copy_halfway() {
        phone_->set_fault(udid, {{"stall", {{"service", "afc"}, {"after_requests", 15}}}});
    }
    bool wait_held_halfway(TransferWindow& window) {
        return pump_until(
                   window.interp(), [&] { return !window._saved_previews.empty(); },
                   std::chrono::seconds(60)) &&
               phone_->wait_until_stalled(udid, 1, std::chrono::seconds(60));
    }

    // The window still holds the scanned phone and its `items`, and offers another copy of them.
    void expect_phone_and_library_kept(TransferWindow& window, std::size_t items) {
        EXPECT_TRUE(window.last_device_info);
        EXPECT_EQ(window.last_scan_items.size(), items);
        EXPECT_FALSE(window._device_unavailable);
        EXPECT_EQ(text(window, window.device_label), "●  Test iPhone · USB · Connected");
        EXPECT_NE(text(window, window.preview_caption),
                  "Device disconnected · Scan again after reconnecting.");
        EXPECT_EQ(option(window, window.transfer_btn, "-state"), "normal");
    }

    // Whether the folder holds a copy of the phone's `name` at the size it was scanned at.
    bool in_folder(const std::string& name) const {
        std::error_code missing;
        return std::filesystem::file_size(dest() / name, missing) == static_cast<std::uintmax_t>(PHOTO) &&
               !missing;
    }

    // The photos among the first `count` that the folder has no copy of.
    std::vector<std::string> missing_from_folder(int count) const {
        std::vector<std::string> missing;
        for (int number = 1; number <= count; ++number)
            if (!in_folder(photo_name(number))) missing.push_back(photo_name(number));
        return missing;
    }
};

// A photo saved by an earlier copy and a new photo, both deleted on the phone after the scan, then
// everything copied: every other new photo is copied, the saved one stays saved (neither failed
// nor removed), and the new one fails alone, saying it is gone from the phone; Start again right
// after, without a rescan, does the same.
TEST_F(ClassicPhoneChanges, PhotosDeletedAfterTheScanConcernThemselvesAlone) {
    ASSERT_NO_FATAL_FAILURE(serve_photos(24, 6));
    const std::string saved_gone = photo_name(3), new_gone = photo_name(20);
    before_start = [&] {
        std::filesystem::remove(on_phone(saved_gone));
        std::filesystem::remove(on_phone(new_gone));
    };
    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_transfer_everything(window, 24));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run == 2) {
            ASSERT_TRUE(start_again(window, 2));
        }
        EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
        EXPECT_EQ(
            window.detail_var->text(),
            run == 1 ? "17 copied · 6 verified from earlier transfers · 1 failed. Review the details below."
                     : "0 copied · 23 verified from earlier transfers · 1 failed. Review the details below.");
        EXPECT_EQ(issue_rows(window), (std::vector<std::vector<std::string>>{{new_gone, GONE}}));
        EXPECT_EQ(window._failed_items, (std::vector<transfer_item>{{"/DCIM/100APPLE/" + new_gone, PHOTO}}));
        EXPECT_EQ(missing_from_folder(24), std::vector<std::string>{new_gone});
        expect_phone_and_library_kept(window, 24);
    }
}

// A saved photo whose file on the phone became another, larger one after the scan: the copy in the
// folder is of the phone's earlier photo, so the item stays failed with its reason, counted and
// offered for a retry, and the run never says that all is home; the same on Start again.
TEST_F(ClassicPhoneChanges, ASavedPhotoReplacedOnThePhoneAfterTheScanStaysFailed) {
    ASSERT_NO_FATAL_FAILURE(serve_photos(20, 8));
    const std::string replaced = photo_name(4);
    before_start = [&] { ky::testing::write_file(on_phone(replaced), std::string(3 * PHOTO, 'n')); };
    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_transfer_everything(window, 20));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run == 2) {
            ASSERT_TRUE(start_again(window, 2));
        }
        EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
        EXPECT_EQ(
            window.detail_var->text(),
            run == 1 ? "12 copied · 7 verified from earlier transfers · 1 failed. Review the details below."
                     : "0 copied · 19 verified from earlier transfers · 1 failed. Review the details below.");
        const std::vector<std::vector<std::string>> rows = issue_rows(window);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], replaced);
        EXPECT_NE(rows[0][1].find("changed since the scan"), std::string::npos) << rows[0][1];
        EXPECT_EQ(window._failed_items, (std::vector<transfer_item>{{"/DCIM/100APPLE/" + replaced, PHOTO}}));
        EXPECT_EQ(text(window, window.issues_caption),
                  "Fix the issue, then retry. Completed copies are kept.");
        EXPECT_EQ(option(window, window.retry_btn, "-state"), "normal");
        expect_phone_and_library_kept(window, 20);
    }
}

// A saved photo gone from the phone counts as saved only when the engine kept an intact copy of
// it. A copy damaged at its size, its photo deleted after the scan, and a copy of an earlier
// version of a photo deleted while its new version is read: the item is failed, listed under
// "Needs attention" and offered for a retry, and the run never says that all is home. A HEIC saved
// earlier as its JPEG alone, deleted on the phone, copied again with conversion off: kept from that
// JPEG and counted as verified.
TEST_F(ClassicPhoneChanges, AGonePhotoIsSavedOnlyWhenTheEngineKeptAnIntactCopy) {
    enum class Way { damaged_copy, new_version_deleted_while_read, jpeg_alone };
    const std::string heic = "IMG_9000.HEIC";
    const struct Row {
        const char* name;
        Way way;
        int photos;
        int saved;  // of the photos, by an earlier copy
        const char* status;
        const char* detail;
    } rows[] = {
        {"a copy damaged at its size, the photo deleted after the scan", Way::damaged_copy, 10, 10,
         "Your transfer needs attention.",
         "0 copied · 9 verified from earlier transfers · 1 failed. Review the details below."},
        {"a copy of an earlier version, the photo deleted while read", Way::new_version_deleted_while_read,
         20, 1, "Your transfer needs attention.",
         "19 copied · 0 verified from earlier transfers · 1 failed. Review the details below."},
        {"a HEIC saved as its JPEG alone, deleted, conversion off", Way::jpeg_alone, 23, 0,
         "Your memories are home.",
         "23 files copied · 1 verified from earlier transfers. Open your folder to enjoy them."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dest());
        std::filesystem::remove_all(on_phone(heic).parent_path());
        ASSERT_NO_FATAL_FAILURE(serve_photos(row.photos, row.saved));
        const bool kept = row.way == Way::jpeg_alone;
        const std::string file = kept ? heic : photo_name(row.way == Way::damaged_copy ? 4 : 1);
        const std::string remote = "/DCIM/100APPLE/" + file;
        if (kept) {
            ky::testing::make_heic(on_phone(heic).parent_path(), {.name = heic});
            pull_engine::TransferController earlier(
                {.items = {{remote, static_cast<std::int64_t>(std::filesystem::file_size(on_phone(heic)))}},
                 .dest_root = dest().string(),
                 .flatten = true,
                 .convert_heic = true,
                 .delete_heic_after_convert = true,
                 .device_id = udid});
            ASSERT_EQ(earlier.run().copied, 1);
            ASSERT_TRUE(std::filesystem::exists(dest() / "IMG_9000.jpg"));
            ASSERT_FALSE(std::filesystem::exists(dest() / heic));
        } else if (row.way == Way::damaged_copy) {
            std::fstream copy(dest() / file, std::ios::in | std::ios::out | std::ios::binary);
            copy.seekp(PHOTO / 2);
            copy.put('\x01');
        }
        std::jthread deleter;
        TransferWindow window(end_to_end_services());
        before_start = [&] {
            if (row.way != Way::new_version_deleted_while_read) {
                std::filesystem::remove(on_phone(file));
                return;
            }
            // The phone's file as another version (a new date); one worker, the photo its first,
            // whose first read is held until the photo is gone.
            std::filesystem::last_write_time(
                on_phone(file), std::filesystem::last_write_time(on_phone(file)) + std::chrono::minutes(5));
            window.workers_var->set("1");
            phone_->set_fault(udid, {{"stall", {{"service", "afc"}, {"after_requests", 3}}}});
            deleter = std::jthread([this, file] {
                ASSERT_TRUE(phone_->wait_until_stalled(udid, 1, std::chrono::seconds(60)));
                std::filesystem::remove(on_phone(file));
                phone_->set_fault(udid, {{"stall", nullptr}});
            });
        };
        ASSERT_TRUE(
            scan_and_transfer_everything(window, static_cast<std::size_t>(row.photos) + (kept ? 1 : 0)));
        if (deleter.joinable()) deleter.join();
        EXPECT_EQ(text(window, window.status_label), row.status);
        EXPECT_EQ(window.detail_var->text(), row.detail);
        if (kept) {
            EXPECT_TRUE(issue_rows(window).empty());
            EXPECT_TRUE(window._failed_items.empty());
            EXPECT_EQ(option(window, window.retry_btn, "-state"), "disabled");
        } else {
            EXPECT_EQ(issue_rows(window), (std::vector<std::vector<std::string>>{{file, GONE}}));
            EXPECT_EQ(window._failed_items, (std::vector<transfer_item>{{remote, PHOTO}}));
            EXPECT_EQ(option(window, window.retry_btn, "-state"), "normal");
        }
        window.destroy();
    }
}

// Two HEIC photos saved by an earlier copy without their JPEGs; JPEG conversion turned on, and one
// of them deleted on the phone after the scan. Both get their JPEGs from the copies in the folder,
// each named by a receipt row, and the run says all is home; a gone one the converter cannot read
// is listed as saved without its JPEG, with the reason, as one still on the phone would be.
TEST_F(ClassicPhoneChanges, AHeicSavedWithoutItsJpegGetsItAlsoWhenGoneFromThePhone) {
    const std::string reason =
        "This photo was saved as HEIC; it could not be converted to JPEG: the file is not a HEIC photo the "
        "converter can read. Detail: ";
    const std::string kept = "IMG_0001.HEIC", gone = "IMG_0002.HEIC";
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "a photo the converter reads" : "bytes the converter cannot read");
        std::filesystem::remove_all(dest());
        const std::filesystem::path media = socket_dir_.path() / "media";
        std::filesystem::remove_all(media);
        std::filesystem::create_directories(on_phone(kept).parent_path());
        ky::testing::make_heic(on_phone(kept).parent_path(), {.name = kept});
        if (readable)
            ky::testing::make_heic(on_phone(gone).parent_path(), {.name = gone});
        else
            ky::testing::write_file(on_phone(gone), "these bytes are no HEIC photo");
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(udid, media, {{"DeviceName", "Test iPhone"}}));
        start_phone(std::move(scenario));
        {
            pull_engine::TransferController earlier(
                {.items = {{"/DCIM/100APPLE/" + kept, static_cast<std::int64_t>(std::filesystem::file_size(on_phone(kept)))},
                           {"/DCIM/100APPLE/" + gone, static_cast<std::int64_t>(std::filesystem::file_size(on_phone(gone)))}},
                 .dest_root = dest().string(),
                 .flatten = true,
                 .device_id = udid});
            ASSERT_EQ(earlier.run().copied, 2);
        }
        before_start = [&] { std::filesystem::remove(on_phone(gone)); };
        TransferWindow window(end_to_end_services());
        window.heic_var->set(true);
        ASSERT_TRUE(scan_and_transfer_everything(window, 2));

        EXPECT_EQ(text(window, window.status_label), "Your memories are home.");
        EXPECT_TRUE(window._failed_items.empty());
        std::vector<std::string> on_disk;
        for (const auto& entry : std::filesystem::directory_iterator(dest()))
            if (entry.is_regular_file() && entry.path().extension() != ".csv")
                on_disk.push_back(entry.path().filename().string());
        std::sort(on_disk.begin(), on_disk.end());
        std::vector<std::vector<std::string>> jpeg_rows;  // the receipt's rows that name a JPEG
        const std::vector<std::filesystem::path> receipt = receipts();
        ASSERT_EQ(receipt.size(), 1u);
        for (const auto& record : ky::testing::receipt_records(ky::testing::read_file(receipt[0])))
            if (record.size() == 7 && record[1].ends_with(".jpg"))
                jpeg_rows.push_back({record[0], record[1], record[3]});
        const auto jpeg_row = [&](const std::string& heic) {
            const std::string jpeg = heic.substr(0, heic.size() - 5) + ".jpg";
            return std::vector<std::string>{"/DCIM/100APPLE/" + heic, (dest() / jpeg).string(), "complete"};
        };
        if (readable) {
            EXPECT_EQ(window.detail_var->text(),
                      "0 files copied · 2 verified from earlier transfers. Open your folder to enjoy them.");
            EXPECT_TRUE(issue_rows(window).empty());
            EXPECT_EQ(on_disk, (std::vector<std::string>{"IMG_0001.HEIC", "IMG_0001.jpg", "IMG_0002.HEIC",
                                                         "IMG_0002.jpg"}));
            std::sort(jpeg_rows.begin(), jpeg_rows.end());
            EXPECT_EQ(jpeg_rows, (std::vector<std::vector<std::string>>{jpeg_row(kept), jpeg_row(gone)}));
        } else {
            EXPECT_EQ(window.detail_var->text(),
                      "0 files copied · 2 verified from earlier transfers · 1 saved without JPEG (see Needs "
                      "attention). Open your folder to enjoy them.");
            const std::vector<std::vector<std::string>> rows = issue_rows(window);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0][0], gone);
            EXPECT_EQ(rows[0][1].substr(0, reason.size()), reason);
            EXPECT_EQ(on_disk, (std::vector<std::string>{"IMG_0001.HEIC", "IMG_0001.jpg", "IMG_0002.HEIC"}));
            EXPECT_EQ(jpeg_rows, std::vector<std::vector<std::string>>{jpeg_row(kept)});
        }
        window.destroy();
    }
}

// A Stop while the run re-checks the earlier copies: the run ends stopped safely, and the photos
// in the folder from an earlier copy count as already saved, by the same answer as the failed
// items' at a run's end.
TEST_F(ClassicPhoneChanges, AStopWhileEarlierCopiesAreCheckedCountsThoseOnThePcAsSaved) {
    ASSERT_NO_FATAL_FAILURE(serve_photos(40, 20));
    // The check asks one file's information at a time on one connection; its sixth is held.
    before_start = [this] {
        phone_->set_fault(udid, {{"stall", {{"service", "afc"}, {"after_requests", 5}}}});
    };
    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_start_everything(window, 40));
    ASSERT_TRUE(phone_->wait_until_stalled(udid, 1, std::chrono::seconds(60)));
    window._on_stop();
    phone_->set_fault(udid, {{"stall", nullptr}});
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(120)));
    ASSERT_TRUE(drain(window));
    ASSERT_TRUE(window.last_done->summary);
    EXPECT_EQ(window.last_done->summary->skipped, 0) << "the run verified nothing itself";
    EXPECT_EQ(text(window, window.status_label), "Stopped safely.");
    EXPECT_EQ(window.detail_var->text(),
              "0 files copied · 20 already saved. Start again with the same options to resume.");
    EXPECT_TRUE(issue_rows(window).empty());
    EXPECT_EQ(missing_from_folder(20), std::vector<std::string>{});
}

// One AFC connection dropped while the run checks the earlier copies, the phone attached all along:
// the run rides it out and copies every chosen item, and the window keeps its phone and library,
// ready for another copy without a rescan.
TEST_F(ClassicPhoneChanges, ADropWhileEarlierCopiesAreCheckedIsRiddenOut) {
    ASSERT_NO_FATAL_FAILURE(serve_photos(23, 5));
    before_start = [this] {
        phone_->set_fault(udid, {{"drop", {{"service", "afc"}, {"after_requests", 2}, {"times", 1}}}});
    };
    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_transfer_everything(window, 23));
    EXPECT_EQ(text(window, window.status_label), "Your memories are home.");
    EXPECT_EQ(window.detail_var->text(),
              "18 files copied · 5 verified from earlier transfers. Open your folder to enjoy them.");
    EXPECT_TRUE(issue_rows(window).empty());
    EXPECT_EQ(missing_from_folder(23), std::vector<std::string>{});
    expect_phone_and_library_kept(window, 23);
}

// The phone stops answering in the middle of a copy but stays attached (its lockdown service stalls
// and its AFC connections drop): the run ends with the engine's reason as its problem, not as a
// stop or the phone's loss; the window keeps its phone and library; what could not be copied is
// listed with that reason, and nothing copied is blamed.
TEST_F(ClassicPhoneChanges, APhoneThatStopsAnsweringEndsTheRunWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(serve_photos(40, 0));
    before_start = [this] { hold_the_copy_halfway(); };
    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_start_everything(window, 40));
    ASSERT_TRUE(wait_held_halfway(window));
    phone_->set_fault(udid, {{"stall", {{"service", "lockdown"}, {"after_requests", 0}}},
                             {"drop", {{"service", "afc"}, {"after_requests", 0}}}});
    // Each reconnect waits out the engine's deadline for a session that never opens.
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(240)));
    ASSERT_TRUE(drain(window));
    phone_->set_fault(udid, {{"stall", nullptr}, {"drop", nullptr}});

    ASSERT_TRUE(window.last_done->summary);
    const transfer_summary& summary = *window.last_done->summary;
    EXPECT_FALSE(summary.connection_lost) << *summary.connection_lost;
    ASSERT_EQ(summary.errors.size(), 1u);
    const std::string reason = summary.errors[0];
    std::printf("the run ended with: %s\n", reason.c_str());
    EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
    ASSERT_FALSE(window._failed_items.empty());
    std::vector<std::vector<std::string>> expected;
    for (const auto& [remote, size] : window._failed_items) {
        const std::string name = std::filesystem::path(remote).filename().string();
        EXPECT_FALSE(in_folder(name)) << name << " is on this PC";
        expected.push_back({name, reason});
    }
    std::vector<std::vector<std::string>> rows = issue_rows(window);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"Transfer / recovery", reason}));
    rows.pop_back();
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(summary.copied + static_cast<std::int64_t>(window._failed_items.size()), 40);
    expect_phone_and_library_kept(window, 40);
}

// The phone's file service holds every reply in the middle of a copy, while the phone stays attached
// and still lets sessions open: the line says the copy waits for the phone instead of telling a
// pace, and within about two minutes of the silence the run ends with the phone's reason, not as the
// phone's loss; what could not be copied is listed with that reason.
TEST_F(ClassicPhoneChanges, AFileServiceThatHoldsEveryReplyEndsTheRunWithinAboutTwoMinutes) {
    ASSERT_NO_FATAL_FAILURE(serve_photos(32, 0));
    before_start = [this] { hold_the_copy_halfway(); };
    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_start_everything(window, 32));
    ASSERT_TRUE(wait_held_halfway(window));
    // From now on no request of the file service is answered, on any connection, old or new.
    phone_->set_fault(udid, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
    const auto silent = std::chrono::steady_clock::now();
    const bool said_waiting = pump_until(
        window.interp(), [&] { return window.detail_var->text().ends_with("files saved  ·  Waiting for your iPhone…"); },
        std::chrono::seconds(120));
    const std::string waiting_line = window.detail_var->text();
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(240)));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - silent).count();
    ASSERT_TRUE(drain(window));
    phone_->set_fault(udid, {{"stall", nullptr}});

    ASSERT_TRUE(window.last_done->summary);
    const transfer_summary& summary = *window.last_done->summary;
    std::printf("the run ended %.1f s after the phone fell silent; meanwhile: %s\n", took, waiting_line.c_str());
    EXPECT_TRUE(said_waiting) << window.detail_var->text();
    EXPECT_LE(took, 120.0) << "not within about two minutes";
    EXPECT_FALSE(summary.connection_lost) << *summary.connection_lost;
    ASSERT_EQ(summary.errors.size(), 1u);
    const std::string reason = summary.errors[0];
    EXPECT_EQ(reason, "Couldn't keep a connection to your iPhone. " +
                          device_faults::failure(device_faults::TIMEOUT) +
                          " Details: Your iPhone stopped responding. The request timed out.");
    EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
    ASSERT_FALSE(window._failed_items.empty());
    for (const std::vector<std::string>& row : issue_rows(window)) EXPECT_EQ(row.back(), reason) << row.front();
    EXPECT_EQ(summary.copied + static_cast<std::int64_t>(window._failed_items.size()), 32);
    expect_phone_and_library_kept(window, 32);
}

// Reads the phone never answers while it stays attached, each waiting out the device layer's limit
// for a request, which closes its connection; one worker. A video whose read is held on its third
// connection (the first two dropped there) is listed as failed with the phone's silence; a copy
// whose every read is held ends, once nothing has moved for two minutes of the engine's clock, with
// the phone's silence as its reason, and what it could not copy is listed with it. Nothing tells of
// a closed connection, nor, the worker being alone, of others that carry on.
TEST_F(ClassicPhoneChanges, ReadsThePhoneNeverAnswersAreToldAsItsSilence) {
    using pull_engine::testing::SILENT_PHONE_REASON;
    using pull_engine::testing::TIMED_OUT;
    const std::string closed = "The connection to your iPhone closed.";
    const struct Row {
        const char* name;
        std::map<std::string, std::int64_t> files;
        nlohmann::json faults;
    } rows[] = {
        {"a video whose read is held on its third connection",
         {{"IMG_5000.MOV", 4 << 20}},
         pull_engine::testing::video_read_held()},
        {"every read held",
         {{photo_name(1), PHOTO}, {photo_name(2), PHOTO}, {photo_name(3), PHOTO}, {photo_name(4), PHOTO}},
         pull_engine::testing::every_first_read_held()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dest());
        std::filesystem::remove_all(socket_dir_.path() / "media");
        serve_sparse_files(row.files);
        ClassicServices services = end_to_end_services();
        services.make_controller =
            [inner = services.make_controller,
             clock = pull_engine::testing::unanswered_reads_clock()](pull_engine::TransferOptions options) {
                options.clock = clock;
                return inner(std::move(options));
            };
        std::optional<phone_bridge::ScopedBackend> quick;
        TransferWindow window(std::move(services));
        before_start = [&] {
            window.workers_var->set("1");
            quick.emplace(pull_engine::testing::short_request_limit());
            phone_->set_fault(udid, row.faults);
        };
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(scan_and_transfer_everything(window, row.files.size()));
        phone_->set_fault(udid, pull_engine::testing::reads_answered());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

        ASSERT_TRUE(window.last_done->summary);
        const transfer_summary& summary = *window.last_done->summary;
        EXPECT_FALSE(summary.connection_lost) << *summary.connection_lost;
        EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
        std::vector<std::vector<std::string>> rows_shown = issue_rows(window);
        std::printf("%s: the scan and the copy took %.1f s; listed: %s\n", row.name, took,
                    ::testing::PrintToString(rows_shown).c_str());
        if (row.files.size() == 1) {
            EXPECT_EQ(summary.errors, std::vector<std::string>{});
            EXPECT_EQ(rows_shown, (std::vector<std::vector<std::string>>{{"IMG_5000.MOV", TIMED_OUT}}));
        } else {
            EXPECT_EQ(summary.errors, std::vector<std::string>{SILENT_PHONE_REASON});
            EXPECT_EQ(summary.copied, 0);
            ASSERT_EQ(rows_shown.size(), row.files.size() + 1);
            EXPECT_EQ(rows_shown.back(),
                      (std::vector<std::string>{"Transfer / recovery", SILENT_PHONE_REASON}));
            for (const std::vector<std::string>& shown : rows_shown)
                EXPECT_EQ(shown.back(), SILENT_PHONE_REASON);
        }
        EXPECT_EQ(window._failed_items.size(), row.files.size());
        for (const char* tag : {"info", "good", "warn", "err"}) {
            for (const std::string& line : log_lines(window, tag)) {
                EXPECT_EQ(line.find(closed), std::string::npos) << line;
                EXPECT_EQ(line.find("the others carry on"), std::string::npos) << line;
            }
        }
        expect_phone_and_library_kept(window, row.files.size());
        window.destroy();
    }
}

// The destination stops taking writes for over two minutes in the middle of a video, while the
// phone answers as ever and stays attached: the copy waits for the disk, the line never says it
// waits for the phone, and the run ends normally with every file saved. The engine runs five times
// as fast as real time here, so the stall outlasts both limits of its watch of the phone, as it
// measures them.
TEST_F(ClassicPhoneChanges, ADestinationThatStopsTakingWritesMidVideoHoldsTheCopyAndItEndsNormally) {
    std::map<std::string, std::int64_t> files;
    for (int number = 1; number <= 8; ++number) files[photo_name(number)] = PHOTO;
    constexpr std::int64_t VIDEO = 6 << 20;
    files["IMG_0100.MOV"] = VIDEO;
    serve_sparse_files(files);
    const pull_engine::testing::StalledDestination disk(dest(), 2 << 20, 130, 0.2);
    ClassicServices services = end_to_end_services();
    services.make_controller = [inner = services.make_controller, disk](pull_engine::TransferOptions options) {
        return inner(disk.apply(std::move(options)));
    };
    TransferWindow window(std::move(services));
    ASSERT_TRUE(scan_and_start_everything(window, 9));
    bool said_waiting = false;
    ASSERT_TRUE(pump_until(
        window.interp(),
        [&] {
            if (window.detail_var->text().find("Waiting for your iPhone") != std::string::npos) said_waiting = true;
            return window.transfers_done == 1;
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(drain(window));

    std::printf("the destination held the video for %.1f s of the engine's clock\n", disk.held_for());
    EXPECT_TRUE(disk.stalled()) << "the destination never stalled";
    ASSERT_TRUE(window.last_done->summary);
    const transfer_summary& summary = *window.last_done->summary;
    EXPECT_EQ(summary.copied, 9);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(summary.errors, std::vector<std::string>{});
    EXPECT_FALSE(summary.connection_lost) << *summary.connection_lost;
    EXPECT_FALSE(said_waiting) << "the disk was blamed on the phone";
    EXPECT_EQ(text(window, window.status_label), "Your memories are home.");
    EXPECT_EQ(missing_from_folder(8), std::vector<std::string>{});
    std::error_code missing;
    EXPECT_EQ(std::filesystem::file_size(dest() / "IMG_0100.MOV", missing), static_cast<std::uintmax_t>(VIDEO))
        << missing.message();
    expect_phone_and_library_kept(window, 9);
}

// The phone unplugged while it copies, noticed first by the engine or first by the presence watch,
// or while the run checks the earlier copies: one loss, one end, stopped safely with the phone let
// go, nothing failed, no receipt without a row, and one closing line of the Activity that sends no
// one to failed files.
TEST_F(ClassicPhoneChanges, ALossEndsWithOneClosingLineWhicheverPartNoticesFirst) {
    const std::vector<std::string> closings = {
        "Transfer stopped. Start again to resume verified copies.",
        "Transfer finished with issues. Review the failed files and retry.",
        "Transfer complete. All selected files are saved and verified.",
    };
    struct Row {
        const char* name;
        int saved;  // of the 40 photos, by an earlier copy
        bool engine_first;
    };
    const Row rows[] = {
        {"while it copies, the engine first", 0, true},
        {"while it copies, the presence watch first", 0, false},
        {"while the earlier copies are checked, the engine first", 20, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dest());
        ASSERT_NO_FATAL_FAILURE(serve_photos(40, row.saved));
        // The check of earlier copies asks one file's information at a time on one connection.
        before_start = [&] {
            if (row.saved == 0)
                hold_the_copy_halfway();
            else
                phone_->set_fault(udid, {{"stall", {{"service", "afc"}, {"after_requests", 5}}}});
        };
        TransferWindow window(end_to_end_services());
        ASSERT_TRUE(scan_and_start_everything(window, 40));
        if (row.saved == 0) {
            ASSERT_TRUE(wait_held_halfway(window));
        } else {
            ASSERT_TRUE(phone_->wait_until_stalled(udid, 1, std::chrono::seconds(60)));
        }
        const long generation = window._presence_generation;
        if (!row.engine_first) window._presence_probe_changed(generation, false);
        phone_->unplug(udid);
        ASSERT_TRUE(pump_until(
            window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(120)));
        // The watch's report after the run's end (its first, or a repeat) changes nothing more.
        window._presence_probe_changed(generation, false);
        ASSERT_TRUE(drain(window));

        std::vector<std::string> closed;
        for (const char* tag : {"info", "good", "warn", "err"})
            for (const std::string& line : log_lines(window, tag))
                if (std::find(closings.begin(), closings.end(), line) != closings.end())
                    closed.push_back(line);
        EXPECT_EQ(closed, std::vector<std::string>{closings[0]});
        EXPECT_EQ(text(window, window.status_label), "Stopped safely.");
        EXPECT_EQ(text(window, window.device_label), "●  Device disconnected");
        EXPECT_TRUE(window._failed_items.empty());
        EXPECT_TRUE(issue_rows(window).empty());
        EXPECT_TRUE(log_lines(window, "err").empty());
        if (row.saved != 0) {
            EXPECT_EQ(window.last_done->summary->copied, 0);
            EXPECT_EQ(receipts(), std::vector<std::filesystem::path>{}) << "a receipt without a row";
            EXPECT_FALSE(window._manifest_path);
        }
        window.destroy();
    }
}

}  // namespace
}  // namespace ky::classic
