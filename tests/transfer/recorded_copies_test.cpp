// Every copy a run leaves in the destination is recorded, in the checkpoint and in the receipt:
// also when the run is stopped the moment a copy is published, when a HEIC photo cannot be
// converted, and when the JPEG is made from a HEIC saved earlier, on the phone or gone from it, or
// taken up from an earlier run that kept it alone. Otherwise the next run copies the file again
// beside itself, as "IMG_0153 (1).JPG", or makes a second JPEG of the same photo.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/data_paths.h"
#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/support/case_name.h"
#include "tests/support/csv_records.h"
#include "tests/support/heic_fixture.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/heic_to_jpeg.h"
#include "transfer/saved_copies.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using testing::Bench;
using testing::SERIAL;
using ky::testing::files_below;

const std::string PLAIN = "layout=0;jpeg=0;keep=1";
const std::string CONVERTED = "layout=0;jpeg=1;keep=1";

// What reaches the engine the moment the first copy has its final name.
enum class Interruption { stop, pause_then_stop, phone_lost };

struct InterruptedCase {
    std::string name;
    Interruption interruption;
    bool heic;  // a HEIC photo with conversion on: its original is published before the conversion
};

class StopAfterPublish : public ::testing::TestWithParam<InterruptedCase> {};

TEST_P(StopAfterPublish, TheCopyIsRecordedAndTheNextRunSavesNoSecondOne) {
    const InterruptedCase& c = GetParam();
    Bench bench;
    const std::string first = c.heic ? "IMG_0153.HEIC" : "IMG_0153.JPG";
    const std::string data = c.heic ? ky::testing::make_heic(bench.dir.path()) : std::string(5000, 'j');
    bench.add("/DCIM/100APPLE/" + first, data);
    bench.add("/DCIM/100APPLE/IMG_0154.JPG", "next");
    const auto size = static_cast<std::int64_t>(data.size());
    const std::vector<transfer_item> items = {{"/DCIM/100APPLE/" + first, size},
                                              {"/DCIM/100APPLE/IMG_0154.JPG", 4}};
    TransferOptions options{.num_workers = 1, .convert_heic = c.heic};

    TransferOptions interrupted = options;
    interrupted.published = [&](const std::string&) {
        switch (c.interruption) {
            case Interruption::stop: bench.running->stop(); break;
            case Interruption::pause_then_stop:
                bench.running->pause();
                bench.running->stop();
                break;
            case Interruption::phone_lost:
                // What the interfaces do when the phone goes: the transfer stops.
                bench.phone->unplug(SERIAL);
                bench.running->stop();
                break;
        }
    };
    const transfer_summary stopped = bench.run(items, interrupted);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.copied, 1);
    EXPECT_EQ(files_below(bench.dest / "DCIM"), std::vector<std::string>{"100APPLE/" + first});
    // A stopped conversion keeps the original as a copy made without it.
    EXPECT_EQ(bench.recorded("/DCIM/100APPLE/" + first, size, PLAIN),
              std::vector<std::string>{"DCIM/100APPLE/" + first});
    const std::string local = (bench.dest / "DCIM/100APPLE" / first).string();
    EXPECT_NE(bench.receipt_text().find("/DCIM/100APPLE/" + first + "," + local + "," + std::to_string(size) +
                                        ",complete,"),
              std::string::npos)
        << bench.receipt_text();

    if (c.interruption == Interruption::phone_lost)
        bench.phone->add_device({.serial = SERIAL, .connection_type = "USB"});
    const transfer_summary again = bench.run(items, options);
    EXPECT_FALSE(again.stopped);
    EXPECT_EQ(again.skipped, 1);
    EXPECT_EQ(again.copied, 1);
    EXPECT_EQ(bench.recorder.count("Verified existing copy: " + first), 1u);
    std::vector<std::string> expected = {"100APPLE/" + first, "100APPLE/IMG_0154.JPG"};
    if (c.heic) expected.insert(expected.begin() + 1, "100APPLE/IMG_0153.jpg");
    EXPECT_EQ(files_below(bench.dest / "DCIM"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    TransferWorkers, StopAfterPublish,
    ::testing::Values(InterruptedCase{"Stop", Interruption::stop, false},
                      InterruptedCase{"PauseThenStop", Interruption::pause_then_stop, false},
                      InterruptedCase{"PhoneLost", Interruption::phone_lost, false},
                      InterruptedCase{"StopBeforeConversion", Interruption::stop, true},
                      InterruptedCase{"PauseThenStopBeforeConversion", Interruption::pause_then_stop, true},
                      InterruptedCase{"PhoneLostBeforeConversion", Interruption::phone_lost, true}),
    ky::testing::CaseName());

// A pause that comes the moment a copy has its final name holds the worker only once the copy is
// recorded and reported, also when a HEIC photo is still to be converted: a program ended while it
// is paused (a crash, a power cut) leaves no copy that the next run does not know of.
TEST(TransferWorkers, APauseAfterPublishHoldsOnlyOnceTheCopyIsRecorded) {
    for (const bool heic : {false, true}) {
        SCOPED_TRACE(heic ? "HEIC converted" : "JPEG");
        Bench bench;
        const std::string first = heic ? "IMG_0153.HEIC" : "IMG_0153.JPG";
        const std::string data = heic ? ky::testing::make_heic(bench.dir.path()) : std::string(5000, 'j');
        bench.add("/DCIM/100APPLE/" + first, data);
        bench.add("/DCIM/100APPLE/IMG_0154.JPG", "next");
        std::vector<std::string> saved_while_held;  // written by the held worker
        auto clock = std::make_shared<testing::ResumeAfterHeldSteps>(bench, 1, [&](TransferController&) {
            std::lock_guard lock(bench.recorder.mutex);
            for (const saved_file_result& saved : bench.recorder.saved)
                saved_while_held.push_back(saved.remote_path);
        });
        bool paused = false;
        TransferOptions options{.num_workers = 1, .convert_heic = heic, .clock = clock};
        options.published = [&](const std::string&) {
            if (!std::exchange(paused, true)) bench.running->pause();
        };
        const transfer_summary summary =
            bench.run({{"/DCIM/100APPLE/" + first, static_cast<std::int64_t>(data.size())},
                       {"/DCIM/100APPLE/IMG_0154.JPG", 4}},
                      options);
        EXPECT_EQ(summary.copied, 2);
        EXPECT_EQ(clock->held(), 1);
        EXPECT_EQ(saved_while_held, std::vector<std::string>{"/DCIM/100APPLE/" + first});
        std::vector<std::string> expected = {"100APPLE/" + first, "100APPLE/IMG_0154.JPG"};
        if (heic) expected.insert(expected.begin() + 1, "100APPLE/IMG_0153.jpg");
        EXPECT_EQ(files_below(bench.dest / "DCIM"), expected);
    }
}

// A phone file named .HEIC that libheif cannot read: the verified original is kept and recorded,
// each run says it was saved without its JPEG and why, and no run copies it a second time; a run
// without conversion takes the recorded original as it is.
TEST(TransferWorkers, HeicThatCannotBeConvertedIsSavedOnceWithoutItsJpeg) {
    Bench bench;
    const std::string remote = "/DCIM/100APPLE/IMG_0065.HEIC";
    bench.add(remote, "these bytes are no HEIC photo");
    const std::vector<transfer_item> items = {{remote, 29}};
    const std::string reason =
        "This photo was saved as HEIC; it could not be converted to JPEG: the file is not a HEIC photo the "
        "converter can read. Detail: ";
    const std::string local = (bench.dest / "DCIM/100APPLE/IMG_0065.HEIC").string();

    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const transfer_summary summary = bench.run(items, {.convert_heic = true});
        EXPECT_EQ(summary.failed, 0);
        EXPECT_EQ(summary.copied, run == 0 ? 1 : 0);
        EXPECT_EQ(summary.skipped, run == 0 ? 0 : 1);
        EXPECT_TRUE(bench.recorder.failed.empty());
        ASSERT_EQ(bench.recorder.saved.size(), static_cast<std::size_t>(run + 1));
        const saved_file_result& saved = bench.recorder.saved.back();
        EXPECT_EQ(saved.local_path, local);
        ASSERT_TRUE(saved.warning.has_value());
        EXPECT_EQ(saved.warning->substr(0, reason.size()), reason);
        EXPECT_NE(saved.warning->find("ftyp"), std::string::npos) << *saved.warning;
        const std::string receipt = bench.receipt_text();
        EXPECT_NE(receipt.find(remote + "," + local + ",29,complete,1," + reason), std::string::npos)
            << receipt;
        EXPECT_EQ(files_below(bench.dest / "DCIM"), std::vector<std::string>{"100APPLE/IMG_0065.HEIC"});
    }
    EXPECT_EQ(bench.recorded(remote, 29, PLAIN), std::vector<std::string>{"DCIM/100APPLE/IMG_0065.HEIC"});
    EXPECT_TRUE(bench.recorded(remote, 29, CONVERTED).empty());

    const transfer_summary plain = bench.run(items);
    EXPECT_EQ(plain.skipped, 1);
    EXPECT_FALSE(bench.recorder.saved.back().warning);
    EXPECT_EQ(files_below(bench.dest / "DCIM"), std::vector<std::string>{"100APPLE/IMG_0065.HEIC"});
}

// When the phone lets go of a HEIC photo that an earlier run saved without its JPEG.
enum class Gone { never, at_the_check, while_queued, changed_then_while_read };

struct SavedOriginalCase {
    std::string name;
    Gone gone;
    bool readable;  // a HEIC photo the converter reads, or bytes it cannot
};

class SavedOriginal : public ::testing::TestWithParam<SavedOriginalCase> {};

// A HEIC photo saved without its JPEG, then copied with conversion (and removal of HEIC copies)
// on: its JPEG is made from the copy on the PC, whether the phone still has the photo or lost it
// before the check, while it was queued or while it was read after a change; the JPEG is recorded
// and has its receipt row, and the original stays. One the converter cannot read is saved with
// the reason it has no JPEG. The next run makes no second JPEG.
TEST_P(SavedOriginal, GetsItsJpegWithItsReceiptRowOrTheReasonItHasNone) {
    const SavedOriginalCase& c = GetParam();
    Bench bench;
    const std::string remote = "/DCIM/100APPLE/IMG_0153.HEIC", next = "/DCIM/100APPLE/IMG_0154.JPG";
    const std::string data =
        c.readable ? ky::testing::make_heic(bench.dir.path()) : std::string("these bytes are no HEIC photo");
    const auto size = static_cast<std::int64_t>(data.size());
    bench.add(remote, data);
    ASSERT_EQ(bench.run({{remote, size}}).copied, 1);
    bench.add(next, "next");

    // A gone photo is one the phone has no file of; a changed one still answers for its new
    // version until it is opened.
    std::atomic<bool> gone{c.gone == Gone::at_the_check};
    std::atomic<bool> stat_answers{c.gone == Gone::changed_then_while_read};
    bench.phone->set_hook([&](const std::string& operation, const std::string& path) {
        if (gone && path == remote && (operation == "fopen" || (operation == "stat" && !stat_answers)))
            device_link::_check(device_link::AFC_OBJECT_NOT_FOUND, "Reading files", device_faults::AFC_KINDS);
    });
    TransferOptions options{.num_workers = 1, .convert_heic = true, .delete_heic_after_convert = true};
    // The other photo is copied first: once it has its final name, the check is over.
    options.published = [&](const std::string&) {
        if (c.gone == Gone::changed_then_while_read)
            bench.phone->add_file(SERIAL, remote, data, 1'800'000'000'000'000'000);
        if (c.gone != Gone::never) gone = true;
    };
    const std::string heic = (bench.dest / "DCIM/100APPLE/IMG_0153.HEIC").string();
    const std::string jpeg = (bench.dest / "DCIM/100APPLE/IMG_0153.jpg").string();
    const std::string reason =
        "This photo was saved as HEIC; it could not be converted to JPEG: the file is not a HEIC photo the "
        "converter can read. Detail: ";
    const std::vector<std::string> folder =
        c.readable ? std::vector<std::string>{"100APPLE/IMG_0153.HEIC", "100APPLE/IMG_0153.jpg", "100APPLE/IMG_0154.JPG"}
                   : std::vector<std::string>{"100APPLE/IMG_0153.HEIC", "100APPLE/IMG_0154.JPG"};
    // The photo's receipt rows: local path, size, status and the error column cut to the reason.
    const auto rows_of_the_photo = [&] {
        std::vector<std::vector<std::string>> rows;
        for (const auto& record : ky::testing::receipt_records(bench.receipt_text()))
            if (record.size() == 7 && record[0] == remote)
                rows.push_back({record[1], record[2], record[3], record[5].substr(0, reason.size())});
        return rows;
    };
    const std::vector<std::string> original_row = {heic, std::to_string(size), "complete",
                                                   c.readable ? "" : reason};

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run == 1 ? "the run that converts" : "the next run");
        const transfer_summary summary = bench.run({{next, 4}, {remote, size}}, options);
        EXPECT_EQ(summary.failed, 0) << ::testing::PrintToString(bench.recorder.failed);
        EXPECT_EQ(summary.skipped, run == 1 ? 1 : 2);
        const saved_file_result& saved = bench.recorder.saved.back();
        EXPECT_EQ(saved.remote_path, remote);
        EXPECT_TRUE(saved.reused);
        EXPECT_EQ(saved.local_path, heic);
        ASSERT_EQ(saved.warning.has_value(), !c.readable);
        if (saved.warning) {
            EXPECT_EQ(saved.warning->substr(0, reason.size()), reason);
        }
        EXPECT_EQ(files_below(bench.dest / "DCIM"), folder);
        if (c.readable && run == 1) {
            EXPECT_EQ(rows_of_the_photo(),
                      (std::vector<std::vector<std::string>>{original_row, {jpeg, std::to_string(size), "complete", ""}}));
        } else {
            EXPECT_EQ(rows_of_the_photo(), std::vector<std::vector<std::string>>{original_row});
        }
        const std::vector<std::string> recorded =
            c.readable ? std::vector<std::string>{"DCIM/100APPLE/IMG_0153.HEIC", "DCIM/100APPLE/IMG_0153.jpg"}
                       : std::vector<std::string>{};
        EXPECT_EQ(bench.recorded(remote, size, "layout=0;jpeg=1;keep=0"), recorded);
        // The next run: a gone photo is gone for good.
        options.published = {};
        stat_answers = false;
    }
}

INSTANTIATE_TEST_SUITE_P(
    TransferWorkers, SavedOriginal,
    ::testing::Values(SavedOriginalCase{"StillOnThePhone", Gone::never, true},
                      SavedOriginalCase{"GoneAtTheCheck", Gone::at_the_check, true},
                      SavedOriginalCase{"GoneWhileQueued", Gone::while_queued, true},
                      SavedOriginalCase{"ChangedThenGoneWhileRead", Gone::changed_then_while_read, true},
                      SavedOriginalCase{"UnreadableGoneAtTheCheck", Gone::at_the_check, false},
                      SavedOriginalCase{"UnreadableGoneWhileQueued", Gone::while_queued, false}),
    ky::testing::CaseName());

// How a HEIC photo whose JPEG alone an earlier run kept ("Keep only the JPEG") reaches a run that
// converts and keeps the original: its original saved by a run with conversion off, the same and
// then gone from the phone, or back on the phone after a run that kept the JPEG while it was gone
// (so the run copies the original anew).
enum class Original { saved, saved_then_gone, came_back };
// What became of that JPEG: nothing, one byte changed at its size, or the phone's photo changed
// since it was made (the same size, a new revision), before the run; or the photo turned the other
// way on the phone (the same size, a new revision and picture) once the run has checked the
// earlier copies, before a worker takes it up: the JPEG the check found is then the old picture's.
enum class KeptJpeg { intact, damaged, of_another_revision, edited_after_the_check };

struct JpegAloneCase {
    std::string name;
    Original original;
    KeptJpeg jpeg;
};

class JpegAloneThenOriginal : public ::testing::TestWithParam<JpegAloneCase> {};

// The original is taken up with its intact JPEG of the same revision, recorded with both, and no
// second JPEG is made; a JPEG that is damaged or of another revision is not the photo's, and the
// run makes one of the photo the phone holds beside it. Every JPEG the run takes up or makes has
// its receipt row after the item's, and the next run copies and converts nothing.
TEST_P(JpegAloneThenOriginal, TakesUpTheIntactJpegOfItsRevisionOrMakesOneWithItsReceiptRow) {
    const JpegAloneCase& c = GetParam();
    Bench bench;
    const std::string remote = "/DCIM/100APPLE/IMG_0012.HEIC";
    // A photo taken sideways, which turning it the other way on the phone leaves at its size.
    const std::string data =
        ky::testing::make_heic(bench.dir.path(), {.rotation = heif_orientation_rotate_90_cw});
    const std::string turned = ky::testing::make_heic(
        bench.dir.path(), {.rotation = heif_orientation_rotate_270_cw, .name = "turned.heic"});
    const auto size = static_cast<std::int64_t>(data.size());
    ASSERT_EQ(turned.size(), data.size());
    const std::vector<transfer_item> items = {{remote, size}};
    bench.add(remote, data);
    ASSERT_EQ(bench.run(items, {.convert_heic = true, .delete_heic_after_convert = true}).copied, 1);
    const fs::path kept_jpeg = bench.dest / "DCIM/100APPLE/IMG_0012.jpg";
    ASSERT_EQ(files_below(bench.dest / "DCIM"), std::vector<std::string>{"100APPLE/IMG_0012.jpg"});

    std::atomic<bool> gone{false};
    // The photo is turned at the first look a worker takes at it: the run's log says the check of
    // the earlier copies is over by then.
    std::atomic<bool> edit{false};
    std::size_t run_log_from = 0;
    const auto checked = [&] {
        const std::vector<std::string> lines = bench.recorder.log();
        return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(run_log_from), lines.end(),
                           [](const std::string& line) { return line.starts_with("Recovery check: "); });
    };
    bench.phone->set_hook([&](const std::string& operation, const std::string& path) {
        if (gone && path == remote && (operation == "stat" || operation == "fopen"))
            device_link::_check(device_link::AFC_OBJECT_NOT_FOUND, "Reading files", device_faults::AFC_KINDS);
        if (edit && path == remote && operation == "stat" && checked() && edit.exchange(false))
            bench.phone->add_file(SERIAL, remote, turned, 1'900'000'000'000'000'000);
    });
    if (c.jpeg == KeptJpeg::of_another_revision)
        bench.phone->add_file(SERIAL, remote, data, 1'800'000'000'000'000'000);
    if (c.original == Original::came_back) gone = true;
    const transfer_summary plain = bench.run(items);
    ASSERT_EQ(plain.failed, 0);
    ASSERT_EQ(plain.copied, c.original == Original::came_back ? 0 : 1);
    gone = c.original == Original::saved_then_gone;
    if (c.jpeg == KeptJpeg::damaged) {
        std::fstream jpeg(kept_jpeg, std::ios::in | std::ios::out | std::ios::binary);
        jpeg.seekg(static_cast<std::streamoff>(fs::file_size(kept_jpeg) / 2));
        const char was = static_cast<char>(jpeg.peek());
        jpeg.seekp(static_cast<std::streamoff>(fs::file_size(kept_jpeg) / 2));
        jpeg.put(static_cast<char>(was ^ 0x01));
    }

    const bool edited = c.jpeg == KeptJpeg::edited_after_the_check;
    // A saved original of the picture before the edit stays as it is, and the run copies the
    // turned one beside it.
    const std::string original_of_run = c.original == Original::saved && edited
                                            ? "DCIM/100APPLE/IMG_0012 (1).HEIC"
                                            : "DCIM/100APPLE/IMG_0012.HEIC";
    const std::string jpeg_of_run =
        c.jpeg == KeptJpeg::intact ? "DCIM/100APPLE/IMG_0012.jpg" : "DCIM/100APPLE/IMG_0012 (1).jpg";
    std::vector<std::string> folder = {"100APPLE/IMG_0012.HEIC", "100APPLE/IMG_0012.jpg"};
    if (c.jpeg != KeptJpeg::intact) folder.insert(folder.begin(), "100APPLE/IMG_0012 (1).jpg");
    if (original_of_run != "DCIM/100APPLE/IMG_0012.HEIC")
        folder.insert(folder.begin(), "100APPLE/IMG_0012 (1).HEIC");
    // The JPEG of the picture the phone holds, as the converter makes it.
    const std::optional<fs::path> jpeg_of_photo = _maybe_convert_heic_to_jpeg(
        bench.dir / (edited ? "turned.heic" : "fixture.heic"), {}, false, bench.dir / "photo.jpg");
    ASSERT_TRUE(jpeg_of_photo);
    const TransferOptions converting{.convert_heic = true};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run == 1 ? "the run that converts" : "the next run");
        const int opens = bench.phone->request_count("fopen");
        run_log_from = bench.recorder.log().size();
        edit = run == 1 && edited;
        const transfer_summary summary = bench.run(items, converting);
        ASSERT_FALSE(edit) << "the photo was not turned while the run copied it";
        EXPECT_EQ(summary.failed, 0) << ::testing::PrintToString(bench.recorder.failed);
        EXPECT_EQ(summary.copied, run == 1 && (c.original == Original::came_back || edited) ? 1 : 0);
        if (run == 2) {
            EXPECT_EQ(bench.phone->request_count("fopen"), opens);
        }
        EXPECT_EQ(files_below(bench.dest / "DCIM"), folder);
        const std::vector<std::string> recorded = bench.recorded(remote, size, CONVERTED);
        EXPECT_EQ(recorded, (std::vector<std::string>{original_of_run, jpeg_of_run}));
        ASSERT_EQ(recorded.size(), 2u);
        EXPECT_TRUE(ky::testing::read_file(bench.dest / recorded[0]) == (edited ? turned : data))
            << "the original recorded is not the photo the phone holds";
        EXPECT_TRUE(ky::testing::read_file(bench.dest / recorded[1]) ==
                    ky::testing::read_file(*jpeg_of_photo))
            << "the JPEG recorded beside the original is not of its picture";
        std::vector<std::vector<std::string>> rows;
        for (const auto& record : ky::testing::receipt_records(bench.receipt_text()))
            if (record.size() == 7 && record[0] == remote) rows.push_back({record[1], record[2], record[3]});
        std::vector<std::vector<std::string>> expected = {
            {(bench.dest / original_of_run).string(), std::to_string(size), "complete"}};
        if (run == 1)
            expected.push_back({(bench.dest / jpeg_of_run).string(), std::to_string(size), "complete"});
        EXPECT_EQ(rows, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TransferWorkers, JpegAloneThenOriginal,
    ::testing::Values(JpegAloneCase{"SavedWithConversionOff", Original::saved, KeptJpeg::intact},
                      JpegAloneCase{"SavedThenGoneFromThePhone", Original::saved_then_gone, KeptJpeg::intact},
                      JpegAloneCase{"BackOnThePhone", Original::came_back, KeptJpeg::intact},
                      JpegAloneCase{"BackOnThePhoneWithItsJpegDamaged", Original::came_back,
                                    KeptJpeg::damaged},
                      JpegAloneCase{"BackOnThePhoneChangedSinceItsJpeg", Original::came_back,
                                    KeptJpeg::of_another_revision},
                      JpegAloneCase{"SavedWithConversionOffThenEditedAfterTheCheck", Original::saved,
                                    KeptJpeg::edited_after_the_check},
                      JpegAloneCase{"BackOnThePhoneThenEditedAfterTheCheck", Original::came_back,
                                    KeptJpeg::edited_after_the_check}),
    ky::testing::CaseName());

// How a run leaves a photo whose copy it found damaged at its size, and how an intact copy comes.
enum class Unsaved { deleted_on_phone, stopped_while_read };
enum class Whole { copied_again, put_back_by_hand };

struct DamagedCopyCase {
    std::string name;
    Unsaved unsaved;
    Whole whole;
};

class DamagedCopy : public ::testing::TestWithParam<DamagedCopyCase> {};

// Three photos saved; the copy of the last damaged at its size. A run that finds it so and does not
// save the photo (deleted on the phone, or stopped while it is read) leaves the checkpoint saying
// it: what the quick check of saved copies answers, for either window and at any later start,
// leaves it out, though its size is right. It counts again once a run saves the photo anew, or
// finds the copy intact after it was put back by hand.
TEST_P(DamagedCopy, IsNoSavedCopyUntilARunMakesOrFindsAnIntactOne) {
    const DamagedCopyCase& c = GetParam();
    Bench bench;
    std::vector<transfer_item> items;
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}) {
        const std::string remote = std::string("/DCIM/100APPLE/") + name;
        items.emplace_back(remote, static_cast<std::int64_t>(bench.add(remote, std::string(5000, name[7])).size()));
    }
    ASSERT_EQ(bench.run(items).copied, 3);
    const std::string damaged = items[2].first;
    const std::filesystem::path copy = bench.dest / damaged.substr(1);
    const std::string intact = ky::testing::read_file(copy);
    ky::testing::write_file(copy, std::string(intact.size(), '!'));

    std::atomic<bool> stopped{false};
    bench.phone->set_hook([&](const std::string& operation, const std::string& path) {
        if (path != damaged) return;
        if (c.unsaved == Unsaved::deleted_on_phone && (operation == "stat" || operation == "fopen"))
            device_link::_check(device_link::AFC_OBJECT_NOT_FOUND, "Reading files", device_faults::AFC_KINDS);
        if (c.unsaved == Unsaved::stopped_while_read && operation == "fopen" && !stopped.exchange(true))
            bench.running->stop();
    });
    const transfer_summary unsaved = bench.run(items, {.num_workers = 1});
    EXPECT_EQ(unsaved.no_intact_copy, std::vector<std::string>{damaged}) << ::testing::PrintToString(bench.recorder.log());
    const std::optional<std::filesystem::path> state = data_paths::existing_state_dir(bench.dest);
    ASSERT_TRUE(state);
    const auto still_saved = [&] { return copy_records::still_saved_pairs(*state, SERIAL, 1000); };
    EXPECT_EQ(still_saved(), (std::set<copy_records::ItemPair>{items[0], items[1]}));

    bench.phone->set_hook({});
    if (c.whole == Whole::put_back_by_hand) ky::testing::write_file(copy, intact);
    const transfer_summary whole = bench.run(items, {.num_workers = 1});
    EXPECT_EQ(whole.copied, c.whole == Whole::copied_again ? 1 : 0);
    EXPECT_EQ(whole.skipped, c.whole == Whole::copied_again ? 2 : 3);
    EXPECT_EQ(still_saved(), (std::set<copy_records::ItemPair>(items.begin(), items.end())));
}

INSTANTIATE_TEST_SUITE_P(
    TransferWorkers, DamagedCopy,
    ::testing::Values(DamagedCopyCase{"DeletedOnThePhoneThenCopiedAgain", Unsaved::deleted_on_phone, Whole::copied_again},
                      DamagedCopyCase{"StoppedWhileReadThenCopiedAgain", Unsaved::stopped_while_read, Whole::copied_again},
                      DamagedCopyCase{"StoppedWhileReadThenPutBackByHand", Unsaved::stopped_while_read,
                                      Whole::put_back_by_hand}),
    ky::testing::CaseName());

}  // namespace
}  // namespace ky::pull_engine
