// The coordinator of a classic transfer: what it makes on the disk, when it stops, how its own
// failures end, and that every run ends in exactly one "transfer_done".

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/thread.h"
#include "tests/classic/transfer_fixture.h"
#include "tests/support/fake_phone.h"
#include "tests/support/threads.h"
#include "tests/transfer/files_failing_together.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_journal.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using ky::testing::read_file;
using testing::FakeRun;
using testing::TransferFixture;
using testing::TransferWindow;

// Runs whole transfers through a window with replaceable services and checks what is left on disk,
// what the final event says and what the window shows. Most cases use fake controllers that record
// their calls; others put the production controller back, to have it refuse a connection or to
// copy from an in-memory phone. A case fills the window with scanned(), starts the job by
// _on_transfer() or a click, and pumps events with wait_done() before it reads last_done. Where a
// stop must land at one exact moment, a held thread, an event or a phone hook keeps the work
// waiting there.
class ClassicTransferCoordinator : public TransferFixture {};

TEST_F(ClassicTransferCoordinator, StopBeforeItBeginsLeavesNoTrace) {
    // The coordinator's thread is asked for but not run until start_held(), so the stop below
    // certainly comes before its first step.
    threads.hold = true;
    TransferWindow window(transfer_services());
    scanned(window);
    window._on_transfer();
    // With the thread still held, these texts can only come from the click's own handling, not
    // from the coordinator.
    EXPECT_EQ(text(window, window.status_label), "Preparing a safe transfer…");
    EXPECT_EQ(window.detail_var->text(), "Checking the destination and recovery records.");
    EXPECT_EQ(text(window, window.percent_label), "0%");
    EXPECT_EQ(window.interp().call({window.tabs, "select"}).text(), window.files_tab);
    EXPECT_EQ(window._job_kind, "transfer");
    ASSERT_EQ(threads.names(), std::vector<std::string>{"transfer-coordinator"});

    window._on_stop();
    EXPECT_EQ(window._state, "stopping");
    threads.start_held();
    ASSERT_TRUE(wait_done(window));

    // Even the parent of the destination must not exist: the coordinator has to look for a stop
    // before it creates any folder.
    EXPECT_FALSE(std::filesystem::exists(dest().parent_path()));
    EXPECT_TRUE(controllers.made().empty());
    // A stop is not a failure: the event says cancelled, with no error, and has no summary because
    // no controller ever ran.
    const window_events::TransferDone& done = *window.last_done;
    EXPECT_FALSE(done.summary);
    EXPECT_FALSE(done.error);
    EXPECT_TRUE(done.failed.empty());
    EXPECT_FALSE(done.manifest_path);
    EXPECT_TRUE(done.cancelled);
    EXPECT_EQ(text(window, window.status_label), "Stopped safely.");
    EXPECT_EQ(window.detail_var->text(),
              "0 files copied · 0 already saved. Start again with the same options to resume.");
    EXPECT_EQ(window._state, "idle");
    // The final event is sent from the coordinator's thread, so its arrival doesn't prove that the
    // thread has ended; that is awaited separately.
    EXPECT_TRUE(window._job_thread->finished.wait(10));
    EXPECT_EQ(window.transfers_done, 1);
}

TEST_F(ClassicTransferCoordinator, StopBetweenTheReceiptAndTheControllerStopsItBeforeItRuns) {
    ClassicServices made = transfer_services();
    // The first event tells the test that the coordinator has its receipt, the second lets it go
    // on. Both are captured by reference, so they are declared before the window and outlive it.
    Event receipt_made, go_on;
    // The fixture's own receipt maker still does the work. The wrapper only delays its return,
    // which holds the coordinator after the receipt exists and before a controller is made.
    made.make_receipt = [real = made.make_receipt, &receipt_made, &go_on](const std::filesystem::path& path) {
        std::shared_ptr<TransferReceipt> receipt = real(path);
        receipt_made.set();
        // The wait has a limit, so a test that fails before go_on.set() doesn't hold the
        // coordinator for good.
        go_on.wait(30);
        return receipt;
    };
    TransferWindow window(std::move(made));
    scanned(window);
    window._on_transfer();
    ASSERT_TRUE(receipt_made.wait(30));
    // The order matters: the stop is registered while the coordinator waits, and only then is the
    // coordinator released.
    window._on_stop();
    go_on.set();
    ASSERT_TRUE(wait_done(window));

    ASSERT_EQ(controllers.made().size(), 1u);
    // No controller existed when Stop was clicked, so the new one is told to stop first. It is
    // still run, which lets it end the transfer in the usual way.
    EXPECT_EQ(controllers.made()[0]->calls(), (std::vector<std::string>{"stop", "run"}));
    const std::vector<std::filesystem::path> found = receipts();
    ASSERT_EQ(found.size(), 1u);
    // The receipt of this stopped run stays on disk with its header alone: a UTF-8 byte order
    // mark, the column names and a CRLF line end.
    EXPECT_EQ(read_file(found[0]),
              "\xEF\xBB\xBFremote_path,local_path,source_size_bytes,status,worker_id,error,"
              "recorded_at_utc\r\n");
    // The event carries the receipt's path as text and the window keeps it as a path; both must
    // name the one file found on disk.
    EXPECT_EQ(window.last_done->manifest_path, found[0].string());
    EXPECT_EQ(window._manifest_path, found[0]);
    EXPECT_EQ(text(window, window.status_label), "Stopped safely.");
    EXPECT_EQ(text(window, window.percent_label), "Stopped");
    EXPECT_EQ(option(window, window.report_btn, "-state"), "normal");
    EXPECT_EQ(window.transfers_done, 1);
}

TEST_F(ClassicTransferCoordinator, ReceiptsFollowTheReportOptionAndNeverShareAName) {
    TransferWindow window(transfer_services());
    scanned(window);
    // With the report switched off the destination folder is still made, but neither the event nor
    // the window may name a receipt.
    window.manifest_var->set(false);
    window._on_transfer();
    ASSERT_TRUE(wait_done(window, 1));
    EXPECT_TRUE(std::filesystem::is_directory(dest()));
    EXPECT_TRUE(receipts().empty());
    EXPECT_FALSE(window.last_done->manifest_path);
    EXPECT_FALSE(window._manifest_path);
    EXPECT_EQ(text(window, window.status_label), "Your memories are home.");

    // Two runs in the same second of the fixed clock, each saving a file: their receipts have a row.
    controllers.prepare = [](FakeRun& run) {
        // The fake controller saves nothing by itself, so this calls the writer it was given, as a
        // copy of one 10 byte file would.
        run.during_run = [](FakeRun& r) {
            r.options.manifest_writer("/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", 10, true, 1,
                                      std::nullopt);
        };
    };
    window.manifest_var->set(true);
    window._on_transfer();
    // The second argument counts finished runs since the window was made, so this waits for the
    // second outcome and isn't satisfied by the first.
    ASSERT_TRUE(wait_done(window, 2));
    window._on_transfer();
    ASSERT_TRUE(wait_done(window, 3));
    const std::vector<std::filesystem::path> found = receipts();
    ASSERT_EQ(found.size(), 2u);
    // The clock gives both runs the stamp 20260615_090507, so only the eight hexadecimal digits
    // keep the names apart. Without them the second run would meet the first one's file.
    for (const std::filesystem::path& receipt : found)
        EXPECT_TRUE(std::regex_match(receipt.filename().string(),
                                     std::regex(R"(transfer_20260615_090507_[0-9a-f]{8}\.csv)")))
            << receipt;
    // After several runs the window offers the receipt of the latest one.
    EXPECT_EQ(window._manifest_path, std::filesystem::path(*window.last_done->manifest_path));
    EXPECT_EQ(window.transfers_done, 3);
}

// A receipt whose close fails with the receipt's own sentence.
class UnclosableReceipt final : public TransferReceipt {
  public:
    explicit UnclosableReceipt(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const override { return path_; }
    // The writer is empty because no run given this receipt saves a file, so there is nothing to
    // write.
    pull_engine::ManifestWriter writer() override { return {}; }
    // The message includes the path, as the expected error text does. No file is ever created for
    // this receipt, so none can be left behind.
    void close() override {
        throw Error("Cannot finish the transfer receipt at " + path_.string() + ": disk gone");
    }
    std::int64_t rows() const override { return 0; }

  private:
    std::filesystem::path path_;
};

// One way for a run to fail outside the copying itself. The fields say how to bring the failure
// about and what the window must report for it.
struct FailureRow {
    const char* name;
    std::string connection;  // "Bluetooth" reaches the real controller, which refuses it
    bool receipt_close_fails;
    // Applied after the other replacements, so it can override them; an empty function leaves the
    // services as they are.
    std::function<void(ClassicServices&)> change;
    std::string error;  // the run's error text; "<receipt>" stands for the receipt's path
    // Tells whether the controller got as far as returning a summary. A run can have both a
    // summary and an error, as when only closing the receipt fails.
    bool has_summary;
};

TEST_F(ClassicTransferCoordinator, FailuresOfItsOwnEndInNeedsAttentionWithOneDone) {
    // The coordinator puts its own words in front of the receipt's sentence. The path has a random
    // part, so a marker holds its place until the run has named it.
    const std::string close_failure =
        "Could not finish the CSV report: Cannot finish the transfer receipt at "
        "<receipt>: disk gone";
    // When both the run and the close fail, the two texts are joined by "; " with the run's error
    // first, so the later failure doesn't hide the cause.
    const FailureRow rows[] = {
        {"connection type", "Bluetooth", false, {}, "Connection type must be USB or Network.", false},
        {"connection type, then the receipt's close",
         "Bluetooth",
         true,
         {},
         "Connection type must be USB or Network.; " + close_failure,
         false},
        {"only the receipt's close", "USB", true, {}, close_failure, true},
        {"an error without a message", "USB", false,
         [](ClassicServices& s) {
             s.make_controller = [](pull_engine::TransferOptions) -> std::unique_ptr<TransferControl> {
                 // An empty message would leave the user with a blank issue, so the expected text
                 // is the exception's type name without its namespace.
                 throw std::runtime_error("");
             };
         },
         "runtime_error", false},
        {"something thrown that is no exception", "USB", false,
         [](ClassicServices& s) {
             s.make_controller = [](pull_engine::TransferOptions) -> std::unique_ptr<TransferControl> {
                 // An int has no what() and isn't caught as std::exception, so the coordinator
                 // needs a catch for everything else to still send its final event.
                 throw 7;
             };
         },
         "unknown error", false},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        ClassicServices made = transfer_services();
        // The refusal has to come from the production controller, as the fixture's fake accepts
        // this connection type.
        if (row.connection == "Bluetooth") made.make_controller = production_services().make_controller;
        if (row.receipt_close_fails)
            made.make_receipt = [](const std::filesystem::path& path) -> std::shared_ptr<TransferReceipt> {
                return std::make_shared<UnclosableReceipt>(path);
            };
        if (row.change) row.change(made);
        TransferWindow window(std::move(made));
        scanned(window);
        // The transfer takes its connection type from the last scanned device, so it is changed
        // after scanned() has filled that in and before the start.
        window.last_device_info->ConnectionType = row.connection;
        window._on_transfer();
        ASSERT_TRUE(wait_done(window));
        ASSERT_TRUE(drain(window));

        const window_events::TransferDone& done = *window.last_done;
        std::string error = row.error;
        // Puts the run's real path in place of the nine characters of the marker. A run without a
        // receipt gets a text that makes the mismatch readable.
        if (const std::size_t at = error.find("<receipt>"); at != std::string::npos)
            error.replace(at, 9, done.manifest_path.value_or("(no receipt)"));
        EXPECT_EQ(done.error, error);
        EXPECT_EQ(done.summary.has_value(), row.has_summary);
        EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
        EXPECT_EQ(issue_rows(window),
                  (std::vector<std::vector<std::string>>{{"Transfer / recovery", error}}));
        const std::vector<std::string> errors = log_lines(window, "err");
        // The same error goes to the status, the issues list and the log, and the log must show it
        // exactly once, not once for each place that handled it.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), error), 1);
        EXPECT_EQ(window._state, "idle");
        EXPECT_EQ(window.transfers_done, 1);
        // No row was written: no receipt is offered, and none is left.
        EXPECT_FALSE(window._manifest_path);
        EXPECT_EQ(receipts(), std::vector<std::filesystem::path>{});
        window.destroy();
    }
}

TEST_F(ClassicTransferCoordinator, ADestinationThatIsAFileEndsTheRunBeforeAnyController) {
    TransferWindow window(transfer_services());
    scanned(window);
    // Only the parent is made as a folder, so the destination's own name is free to be taken by a
    // file.
    std::filesystem::create_directories(dest().parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the transfer starts.
    std::ofstream(dest()) << "not a folder";
    window._on_transfer();
    ASSERT_TRUE(wait_done(window));
    EXPECT_TRUE(controllers.made().empty());
    ASSERT_TRUE(window.last_done->error);
    // The wording of the system's error may differ, so only the path is looked for in it.
    EXPECT_NE(window.last_done->error->find(dest().string()), std::string::npos) << *window.last_done->error;
    // The file in the way must be left as it was, neither emptied nor replaced by a folder.
    EXPECT_EQ(read_file(dest()), "not a folder");
    EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
}

// The engine fails every item still queued once its run has an error, those saved long before
// too; a failed item whose copy is in the folder is no failure of the run. Which copy is whose
// goes by the whole phone path, and a copy counts only while the phone's file is the one it was
// made of: one replaced on the phone since the scan stays failed, listed and retried.
TEST_F(ClassicTransferCoordinator, AFailedItemIsOnThePcOnlyByItsPathAndWhileThePhoneKeepsItsFile) {
    // Each row lists what the engine reports as failed and which of those items already have a
    // recorded copy, then what the window should make of it.
    struct Failure {
        // A pair of the whole phone path and the size seen by the scan.
        transfer_item item;
        std::string reason;
        bool copy_in_folder;  // a verified copy of the item as scanned, recorded by an earlier run
    };
    struct Row {
        const char* name;
        std::vector<Failure> failures;
        std::vector<std::string> changed_on_phone;
        std::string status, detail;
        std::vector<std::vector<std::string>> issues;
        std::vector<transfer_item> retried;
    };
    const transfer_item first{"/DCIM/100APPLE/IMG_0001.JPG", 4096};
    // Shares its file name with the first photo but not its folder, so matching by name alone
    // would take it for saved.
    const transfer_item same_name{"/DCIM/101APPLE/IMG_0001.JPG", 8192};
    const std::string run_ended = "The destination needs 1.0 GB more free space.";
    const std::string changed = "The source size changed since the scan. Scan again.";
    const std::string unread = "Reading files failed. Check the cable.";
    // Serves both rows that need attention. In the last one the engine reports two failures and
    // one has its copy in the folder, so 2 - 1 = 1 remains.
    const std::string attention_detail =
        "0 copied · 0 verified from earlier transfers · 1 failed. Review the details below.";
    const Row rows[] = {
        {"a saved photo failed with the rest of the queue",
         {{first, run_ended, true}},
         {},
         "Your memories are home.",
         "0 files copied · 0 verified from earlier transfers. Open your folder to enjoy them.",
         {},
         {}},
        {"a saved photo the phone replaced since the scan",
         {{first, changed, true}},
         {first.first},
         "Your transfer needs attention.",
         attention_detail,
         {{"IMG_0001.JPG", changed}},
         {first}},
        {"a photo of the same name as a saved one, in another folder",
         {{first, run_ended, true}, {same_name, unread, false}},
         {},
         "Your transfer needs attention.",
         attention_detail,
         {{"IMG_0001.JPG", unread}},
         {same_name}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Copies and records of the row before would otherwise count as earlier transfers in this
        // one.
        std::filesystem::remove_all(dest());
        controllers.prepare = [&row](FakeRun& run) {
            // This is the engine's own count, including items that were saved long ago. The window
            // must not show it as it stands.
            run.summary.failed = static_cast<std::int64_t>(row.failures.size());
            // Names the photos whose file on the phone is no longer the scanned one. For these a
            // recorded copy proves nothing, so the failure stays.
            run.summary.changed_on_phone = row.changed_on_phone;
            for (const Failure& failure : row.failures) run.failed.push_back(failure.item);
            run.during_run = [&row](FakeRun& self) {
                // The records are written from inside the run, with the run's own destination and
                // device id, so that the window looks them up under the same keys.
                copy_records::TransferJournal journal(self.options.dest_root, *self.options.device_id);
                journal.open();
                int copies = 0;
                for (const Failure& failure : row.failures) {
                    if (!failure.copy_in_folder) continue;
                    // The copies are called copy1, copy2 and so on, unlike the photos, so only the
                    // record can link a copy to its phone path.
                    const std::filesystem::path copy =
                        std::filesystem::path(self.options.dest_root) / ("copy" + std::to_string(++copies));
                    // The copy gets exactly the scanned size, 4096 bytes for the first photo, so
                    // that it agrees with its record. The stream is closed before the record is
                    // made.
                    std::ofstream(copy) << std::string(static_cast<std::size_t>(failure.item.second), 'x');
                    journal.record_success(failure.item.first, failure.item.second, "layout=0;jpeg=0;keep=0",
                                           {copy});
                }
                // The journal is closed before any failure is reported, so the records are
                // complete when they are looked up.
                journal.close();
                // Saved and unsaved items are reported alike, as the engine does; telling them
                // apart is left to what follows the run.
                for (const Failure& failure : row.failures)
                    self.options.failed_callback(failure.item.first, failure.reason);
            };
        };
        TransferWindow window(transfer_services());
        scanned(window);
        window.last_scan_items.clear();
        // The queue is taken from the last scan, so the row's own items replace those that
        // scanned() put there.
        for (const Failure& failure : row.failures) window.last_scan_items.push_back(failure.item);
        window._on_transfer();
        ASSERT_TRUE(wait_done(window));
        ASSERT_TRUE(drain(window));

        EXPECT_EQ(text(window, window.status_label), row.status);
        EXPECT_EQ(window.detail_var->text(), row.detail);
        EXPECT_EQ(issue_rows(window), row.issues);
        // Only failures without a valid copy are kept for a retry, otherwise a retry would copy
        // saved photos again.
        EXPECT_EQ(window._failed_items, row.retried);
        // If every reported failure turns out to be saved, the window ends as after a clean copy;
        // otherwise it is ready for the retry.
        EXPECT_EQ(window._state, row.retried.empty() ? "complete" : "idle");
        if (!row.retried.empty()) {
            EXPECT_EQ(text(window, window.issues_caption),
                      "Fix the issue, then retry. Completed copies are kept.");
        }
        window.destroy();
    }
}

// A copy of 40 photos stopped halfway counts each photo it copied once, as copied: its copies are
// on the PC at the end as an earlier copy's would be, yet none of them is counted again as
// already saved. The window's own engine over the in-memory phone, with every photo past the
// twentieth held at its opening until Stop has been clicked.
TEST_F(ClassicTransferCoordinator, AStoppedCopyCountsEachOfItsOwnCopiesOnce) {
    constexpr int PHOTOS = 40, HALF = 20;
    const auto phone = std::make_shared<ky::testing::FakePhone>();
    phone->add_device({.serial = udid});
    // Makes the in-memory phone the backend for this scope, so the production engine below opens
    // its connections there.
    const phone_bridge::ScopedBackend use(phone);
    std::vector<transfer_item> photos;
    for (int number = 1; number <= PHOTOS; ++number) {
        char remote[64];
        std::snprintf(remote, sizeof remote, "/DCIM/100APPLE/IMG_%04d.JPG", number);
        photos.emplace_back(remote, 4096);
        // The content has the 4096 bytes promised in the queue. The fill letter changes with the
        // number, from b for photo 1 to a for photo 26, and then repeats.
        phone->add_file(udid, remote, std::string(4096, static_cast<char>('a' + number % 26)));
    }
    const auto stopped = std::make_shared<Event>();
    const auto opened = std::make_shared<std::atomic<int>>(0);
    // The counter is atomic because several workers open files at once. Openings 1 to 20 pass; the
    // 21st and later ones wait for the event, so exactly half can be saved before the stop.
    phone->set_hook([stopped, opened](const std::string& operation, const std::string&) {
        if (operation == "fopen" && ++*opened > HALF) stopped->wait(ky::testing::HANG_GUARD.count());
    });
    // However the case ends, no worker is held past it.
    struct Release {
        std::shared_ptr<Event> event;
        ~Release() { event->set(); }
    } const release{stopped};

    ClassicServices made = transfer_services();
    made.make_controller = production_services().make_controller;
    TransferWindow window(std::move(made));
    scanned(window);
    window.last_scan_items = photos;
    // The queue was replaced behind the window's back, so the buttons are brought up to date
    // before one of them is clicked.
    window._refresh_controls();
    window.update();
    ASSERT_TRUE(ky::testing::pump_until_viewable(window.interp(), window.transfer_btn));
    ky::testing::click(window.interp(), window.transfer_btn, 10, 10);
    // Waiting for 20 saved photos, not for 20 openings, makes sure that no copy is still under way
    // when Stop is clicked.
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window._saved_previews.size() == static_cast<std::size_t>(HALF); },
        ky::testing::HANG_GUARD))
        << window._saved_previews.size() << " photos saved";
    ky::testing::click(window.interp(), window.stop_btn, 10, 10);
    ASSERT_EQ(window._state, "stopping");
    // Released only once the window is stopping, so the workers held at an opening find the stop
    // already requested and save nothing more.
    stopped->set();
    ASSERT_TRUE(wait_done(window));
    ASSERT_TRUE(drain(window));

    EXPECT_EQ(text(window, window.status_label), "Stopped safely.");
    // The 20 copies are in the folder and in the records when the result is worked out, just like
    // those of an earlier run. Counting them again would give 20 already saved instead of 0.
    EXPECT_EQ(window.detail_var->text(),
              "20 files copied · 0 already saved. Start again with the same options to resume.");
    std::size_t copies = 0;
    // The folder may hold other files beside the photos, so only names ending in .JPG are counted.
    for (const auto& entry : std::filesystem::directory_iterator(dest()))
        copies += entry.path().extension() == ".JPG";
    EXPECT_EQ(copies, static_cast<std::size_t>(HALF));
}

// The last files of a copy by three workers fail together in the window's own engine over the
// in-memory phone, each having lost its session at a read as often as a file may, once every other
// file is saved: the first worker gives up while the others still hold their files. Every
// connection opened each time, so the Activity says of none that it couldn't open while others
// carry on, and tells each worker's end as a connection that ended with no file left to copy.
TEST_F(ClassicTransferCoordinator, LastFilesFailingTogetherAreNoConnectionThatCouldNotOpenInTheActivity) {
    using pull_engine::testing::FilesFailingTogether;
    using pull_engine::testing::LastFilesCase;
    for (const LastFilesCase& row : pull_engine::testing::LAST_FILES_CASES) {
        SCOPED_TRACE(row.name);
        // Files saved in the previous case would otherwise be found at the destination and
        // skipped.
        std::filesystem::remove_all(dest());
        const auto phone = std::make_shared<ky::testing::FakePhone>();
        phone->add_device({.serial = udid});
        const phone_bridge::ScopedBackend use(phone);
        std::vector<transfer_item> items;
        for (const std::string& remote : LastFilesCase::on_phone(row.queue)) {
            items.emplace_back(remote, 4);
            // Four bytes of content match the size of 4 given in the queue.
            phone->add_file(udid, remote, "data");
        }
        // What the engine tells the window, as it tells it, for the phone's holds to wait on.
        struct Told {
            // Guards both fields: the engine's callbacks write them while the phone's hook reads
            // them from other threads.
            std::mutex mutex;
            std::vector<std::string> lines;
            std::size_t saved = 0;
        };
        const auto told = std::make_shared<Told>();
        // Returns a copy made under the lock, so the caller can search it while more lines arrive.
        const auto lines = [told] {
            std::lock_guard lock(told->mutex);
            return told->lines;
        };
        const auto saved = [told] {
            std::lock_guard lock(told->mutex);
            return told->saved;
        };
        // The phone's holds read these two to decide when to let a worker go on, so the files fail
        // together by what the engine has reported and not by elapsed time.
        const FilesFailingTogether failing(row, {.lines = lines, .saved = saved});
        phone->set_hook(failing.hook());

        ClassicServices made = transfer_services();
        // The production controller does the copying. Its callbacks are wrapped on the way in, so
        // both the window and the test hear of each event.
        made.make_controller = [inner = production_services().make_controller,
                                told](pull_engine::TransferOptions options) {
            // The window's callback is copied into the lambda before the option is overwritten. It
            // is called first and outside the lock, so a line seen in told has already gone to the
            // window.
            options.log_callback = [told, to_window = options.log_callback](const std::string& line) {
                to_window(line);
                std::lock_guard lock(told->mutex);
                told->lines.push_back(line);
            };
            options.success_callback =
                [told, to_window = options.success_callback](const pull_engine::saved_file_result& result) {
                    // The same order as for the lines: the window is told of the saved file before
                    // the count can release a waiting worker.
                    to_window(result);
                    std::lock_guard lock(told->mutex);
                    ++told->saved;
                };
            return inner(std::move(options));
        };
        TransferWindow window(std::move(made));
        scanned(window);
        window.last_scan_items = items;
        window._refresh_controls();
        window.update();
        ASSERT_TRUE(ky::testing::pump_until_viewable(window.interp(), window.transfer_btn));
        ky::testing::click(window.interp(), window.transfer_btn, 10, 10);
        ASSERT_TRUE(wait_done(window));
        ASSERT_TRUE(drain(window));

        std::vector<std::string> activity;
        // The lines are gathered tag by tag, so they are not in order of time. The checks below
        // only search and count, so that doesn't matter.
        for (const char* tag : {"info", "good", "warn", "err"}) {
            const std::vector<std::string> lines = log_lines(window, tag);
            activity.insert(activity.end(), lines.begin(), lines.end());
        }
        std::printf("%s:\n", row.name);
        for (const std::string& line : activity) std::printf("  %s\n", line.c_str());
        for (const std::string& line : activity) {
            EXPECT_EQ(line.find("couldn't open"), std::string::npos) << line;
            EXPECT_EQ(line.find("the others carry on"), std::string::npos) << line;
        }
        // One worker ends for each lost file, and each end must be told once, with the text of the
        // dropped session behind it.
        EXPECT_EQ(pull_engine::testing::starting_with(
                      activity, pull_engine::testing::ENDED + pull_engine::testing::dropped().what()),
                  row.lost.size());
        EXPECT_EQ(window._failed_items.size(), row.lost.size());
        ASSERT_TRUE(window.last_done->summary);
        // The files that failed at the end must not reduce the count of those saved before them.
        EXPECT_EQ(window.last_done->summary->copied, static_cast<std::int64_t>(row.saved()));
        window.destroy();
    }
}

// Without a coordinator thread no outcome would ever come: the failure is shown at once and the
// window is ready again instead of "preparing" for good.
TEST_F(ClassicTransferCoordinator, ARunWhoseThreadCannotStartFailsAtOnce) {
    ClassicServices made = transfer_services();
    const std::system_error no_thread(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    // Throws where a thread would be started, so the coordinator's function is dropped without
    // ever running. The error object is a local declared before the window and outlives it.
    made.start_thread = [&no_thread](std::string, std::function<void()>) { throw no_thread; };
    TransferWindow window(std::move(made));
    scanned(window);
    // The caller still gets the exception, but the checks below require that the window was put
    // back in order before it left _on_transfer().
    EXPECT_THROW(window._on_transfer(), std::system_error);
    EXPECT_EQ(window._state, "idle");
    EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
    // what() of a system_error adds the code's description to "no thread", so the expected text is
    // taken from the object itself.
    EXPECT_EQ(issue_rows(window),
              (std::vector<std::vector<std::string>>{{"Transfer / recovery", no_thread.what()}}));
    // The user must be able to scan again at once, as no final event will come to enable the
    // button.
    EXPECT_EQ(option(window, window.scan_btn, "-state"), "normal");
    EXPECT_TRUE(controllers.made().empty());
}

}  // namespace
}  // namespace ky::classic
