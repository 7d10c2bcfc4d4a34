// How a transfer's end is shown, and Pause, Resume and the retry of failed files.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/classic/transfer_fixture.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using testing::FakeRun;
using testing::HeldClock;
using testing::TransferFixture;
using testing::TransferWindow;

// Checks what the window shows and keeps when a transfer ends, and how Pause, Resume and the retry
// reach the run behind it. The outcome table passes finished results straight to the window's end
// handler. The other tests click through whole transfers, with a fake run in the engine's place
// that is set up by a prepare hook before it starts. A held run stays in "copying" until it is
// released or stopped, so a test can look at the live window first and then wait for the end to be
// handled.
class ClassicTransferOutcomes : public TransferFixture {};

// Builds a summary from its counts; by default the run was not stopped and reports no errors.
transfer_summary counts(std::int64_t copied, std::int64_t skipped, std::int64_t failed, bool stopped = false,
                        std::vector<std::string> errors = {}) {
    transfer_summary summary;
    summary.copied = copied;
    summary.skipped = skipped;
    summary.failed = failed;
    summary.stopped = stopped;
    summary.errors = std::move(errors);
    return summary;
}

// Kept in a fixed order, because the retry test compares whole lists: the same files in another
// order would not match.
const std::vector<transfer_item> three_failed = {{"/DCIM/a.JPG", 1}, {"/DCIM/b.JPG", 2}, {"/DCIM/c.MOV", 3}};

// What the finished run names as its receipt: no path, a real file, a path where no file exists,
// or a directory. The window keeps the path just for the real file.
enum class Receipt { none, present, missing, folder };

// The fields up to the cancelled flag are the end handed to the window; those after it are what
// the window must then show.
struct OutcomeRow {
    const char* name;
    std::optional<transfer_summary> summary;
    // The coordinator's own error, separate from the errors inside the summary. When both exist
    // its row comes last.
    std::optional<std::string> error;
    std::vector<transfer_item> failed;
    Receipt receipt;
    bool cancelled;
    // What the window shows.
    std::string status, detail, percent, state;
    std::vector<std::string> issue_texts;  // the rows this end adds, each "Transfer / recovery"
    // True when the end has to bring the issues tab to the front; false when the files tab must
    // stay selected.
    bool issues_tab;
};

const std::string attention = "Your transfer needs attention.";

// An error outranks a stop: a cancelled run with an error still needs attention, while one without
// errors reads "Stopped safely." With no summary the copied counts read 0 and the failed count
// comes from the list, here 3. Two failed files add no rows at the end, because the rows of failed
// files are added while the run reports them.
const OutcomeRow outcome_rows[] = {
    {"nothing, cancelled",
     std::nullopt,
     std::nullopt,
     {},
     Receipt::none,
     true,
     "Stopped safely.",
     "0 files copied · 0 already saved. Start again with the same options to resume.",
     "Stopped",
     "idle",
     {},
     false},
    {"nothing, not cancelled",
     std::nullopt,
     std::nullopt,
     {},
     Receipt::none,
     false,
     attention,
     "0 copied · 0 verified from earlier transfers · 0 failed. Review the details below.",
     "Needs attention",
     "idle",
     {"The transfer ended without a completion report. Review the activity and try again."},
     true},
    {"success",
     counts(1200, 35, 0),
     std::nullopt,
     {},
     Receipt::present,
     false,
     "Your memories are home.",
     "1,200 files copied · 35 verified from earlier transfers. Open your folder to enjoy them.",
     "100%",
     "complete",
     {},
     false},
    {"two failed files",
     counts(5, 0, 2),
     std::nullopt,
     {three_failed[0], three_failed[1]},
     Receipt::present,
     false,
     attention,
     "5 copied · 0 verified from earlier transfers · 2 failed. Review the details below.",
     "Needs attention",
     "idle",
     {},
     true},
    {"stopped with an error",
     counts(3, 1, 0, true, {"Your iPhone was disconnected."}),
     std::nullopt,
     {},
     Receipt::none,
     true,
     attention,
     "3 copied · 1 verified from earlier transfers · 0 failed. Review the details below.",
     "Needs attention",
     "idle",
     {"Your iPhone was disconnected."},
     true},
    {"run errors, then the coordinator's",
     counts(0, 0, 0, false, {"Checkpoint full.", "Receipt full."}),
     "Could not finish the CSV report: gone",
     {},
     Receipt::missing,
     false,
     attention,
     "0 copied · 0 verified from earlier transfers · 0 failed. Review the details below.",
     "Needs attention",
     "idle",
     {"Checkpoint full.", "Receipt full.", "Could not finish the CSV report: gone"},
     true},
    {"no summary: the failed count is the list's",
     std::nullopt,
     "Connection lost.",
     three_failed,
     Receipt::folder,
     false,
     attention,
     "0 copied · 0 verified from earlier transfers · 3 failed. Review the details below.",
     "Needs attention",
     "idle",
     {"Connection lost."},
     true},
    {"stopped cleanly",
     counts(7, 2, 0, true),
     std::nullopt,
     {},
     Receipt::present,
     false,
     "Stopped safely.",
     "7 files copied · 2 already saved. Start again with the same options to resume.",
     "Stopped",
     "idle",
     {},
     false},
};

TEST_F(ClassicTransferOutcomes, EachEndShowsItsOutcome) {
    TransferWindow window(transfer_services());
    std::filesystem::create_directories(dest());
    const std::filesystem::path receipt = dest() / "transfer_20260615_090507_0badcafe.csv";
    // The stream is a temporary, so the file is closed and on disk before the first row asks
    // whether it exists.
    std::ofstream(receipt) << "header\r\n";
    const std::vector<std::string> earlier_row = {"IMG_0001.JPG", "Read failed."};

    for (const OutcomeRow& row : outcome_rows) {
        SCOPED_TRACE(row.name);
        window._state = "copying";
        // Asking for the children of the root item "" gives the top-level rows, which are then
        // deleted together.
        window.interp().call(
            {window.issues_tv, "delete", window.interp().call({window.issues_tv, "children", ""})});
        // A row from before the end is planted to show that the end adds to the list and does not
        // replace it.
        window.interp().call({window.issues_tv, "insert", "", "end", "-values",
                              tk::Obj::list({earlier_row[0], earlier_row[1]})});
        // The files tab is selected and the bar set to 40 beforehand, so that a change made by the
        // end can be told from what was there. A success moves the bar to 100 and the other ends
        // leave it at 40.
        window.interp().call({window.tabs, "select", window.files_tab});
        window.interp().call({window.progress, "configure", "-value", 40});
        // Events still queued are handled before the log is emptied; otherwise their lines could
        // land in it afterwards and be counted for this row.
        ASSERT_TRUE(drain(window));
        // Tk ignores a delete on a text widget that is disabled, so the log has to be made
        // editable first.
        window.interp().call({window.log, "configure", "-state", "normal"});
        window.interp().call({window.log, "delete", "1.0", "end"});
        // A controller is put in place so that the check after the end can see it being let go.
        window._xfer_controller.store(std::make_shared<testing::FakeController>(
            std::make_shared<FakeRun>(pull_engine::TransferOptions{})));
        std::optional<std::string> manifest;
        // With Receipt::none the path stays unset. The other three cases give one, and the window
        // has to tell a file from a directory and from nothing at all.
        if (row.receipt == Receipt::present) manifest = receipt.string();
        if (row.receipt == Receipt::missing) manifest = (dest() / "transfer_gone.csv").string();
        if (row.receipt == Receipt::folder) manifest = dest().string();

        window._transfer_finished({row.summary, row.error, row.failed, manifest, row.cancelled});
        ASSERT_TRUE(drain(window));

        EXPECT_FALSE(window._xfer_controller.load());
        EXPECT_EQ(window._failed_items, row.failed);
        // The three other receipts must leave no path, including one kept by an earlier row of the
        // table.
        EXPECT_EQ(window._manifest_path.has_value(), row.receipt == Receipt::present);
        if (row.receipt == Receipt::present) {
            EXPECT_EQ(window._manifest_path, receipt);
        }
        EXPECT_EQ(text(window, window.status_label), row.status);
        EXPECT_EQ(window.detail_var->text(), row.detail);
        EXPECT_EQ(text(window, window.percent_label), row.percent);
        EXPECT_EQ(window._state, row.state);
        // The planted row comes first, followed by this end's rows in order. The same sentences
        // must appear as error lines in the log, in that order and with nothing added.
        std::vector<std::vector<std::string>> expected_rows{earlier_row};
        for (const std::string& issue : row.issue_texts)
            expected_rows.push_back({"Transfer / recovery", issue});
        EXPECT_EQ(issue_rows(window), expected_rows);
        EXPECT_EQ(log_lines(window, "err"), row.issue_texts);
        EXPECT_EQ(window.interp().call({window.tabs, "select"}).text(),
                  row.issues_tab ? window.issues_tab : window.files_tab);
        const bool success = row.state == "complete";
        EXPECT_EQ(window.interp().call({window.progress, "cget", "-value"}).to_double(),
                  success ? 100.0 : 40.0);
        EXPECT_EQ(log_lines(window, "good"), success
                                                 ? std::vector<std::string>{"Transfer finished successfully."}
                                                 : std::vector<std::string>{});
        if (success) {
            EXPECT_EQ(text(window, window.issues_caption), "All selected files were saved successfully.");
        }
        if (row.issues_tab) {
            EXPECT_EQ(text(window, window.issues_caption),
                      "Fix the issue, then retry. Completed copies are kept.");
        }
        // The controls follow the new state: the retry is offered exactly when files failed.
        EXPECT_EQ(option(window, window.retry_btn, "-state"), row.failed.empty() ? "disabled" : "normal");
    }
}

// Tests that take the window through the transfer's click, its coordinator thread and a fake run.
class ClassicTransferControls : public TransferFixture {};

// Pause is clicked in four states: preparing, copying, paused and complete. The fake's list of
// calls shows which clicks reached the controller.
TEST_F(ClassicTransferControls, PauseAndResumeReachTheRunningControllerOnly) {
    // The two holds stop different things: the thread hold keeps the window in "preparing", and
    // the run hold then keeps it in "copying" until the release.
    controllers.prepare = [](FakeRun& run) { run.hold = true; };
    threads.hold = true;
    TransferWindow window(transfer_services());
    scanned(window);
    window._on_transfer();
    window._on_pause();  // preparing: no controller yet
    EXPECT_EQ(window._state, "preparing");
    EXPECT_EQ(text(window, window.status_label), "Preparing a safe transfer…");

    // The coordinator starts here, and the window follows once its event loop has been pumped.
    threads.start_held();
    ASSERT_TRUE(pump_until(window.interp(), [&] { return window._state == "copying"; }));
    EXPECT_EQ(text(window, window.status_label), "Saving your memories…");
    window._on_pause();
    EXPECT_EQ(window._state, "paused");
    EXPECT_EQ(text(window, window.status_label), "Paused. Take your time.");
    EXPECT_EQ(text(window, window.pause_btn), "Resume");
    window._on_pause();
    EXPECT_EQ(window._state, "copying");
    EXPECT_EQ(text(window, window.status_label), "Saving your memories…");
    EXPECT_EQ(text(window, window.pause_btn), "Pause");
    ASSERT_EQ(controllers.made().size(), 1u);
    // One pause and one resume follow the run, so the click made while preparing was dropped and
    // not saved up for later.
    EXPECT_EQ(controllers.made()[0]->calls(), (std::vector<std::string>{"run", "pause", "resume"}));

    controllers.release_all();
    ASSERT_TRUE(wait_done(window));
    EXPECT_EQ(window._state, "complete");
    window._on_pause();  // over: nothing to pause
    EXPECT_EQ(controllers.made()[0]->calls(), (std::vector<std::string>{"run", "pause", "resume"}));
}

// The fake run makes its reports from its own thread while the test pumps the window. The test
// opens the gate once the window is copying, and the run stays held afterwards so its end cannot
// overwrite the progress being checked.
TEST_F(ClassicTransferControls, TheEnginesReportsReachTheWindowFromItsThreads) {
    // The window shows progress only while copying, so the reports wait until it is.
    auto copying = std::make_shared<Event>();
    // The figures' ticks never come: the line shows what the engine's reports post, and nothing
    // later covers it.
    auto clock = std::make_shared<HeldClock>();
    // The event and the clock are captured by value as shared pointers, since the hooks run on
    // another thread and must keep both alive.
    controllers.prepare = [copying, clock](FakeRun& run) {
        run.during_run = [copying, clock](FakeRun& self) {
            copying->wait(30);
            // Five seconds of copying read the first file's 10 bytes, saved before its statistics
            // come, as the engine reports them.
            clock->advance(5.0);
            self.options.progress_callback(50.0);
            self.options.log_callback("Copying from the phone.");
            self.options.success_callback({1, "/DCIM/100APPLE/IMG_0001.JPG", "/out/IMG_0001.JPG", 10});
            // With 10 of 30 bytes done after 5 seconds, the speed is 10 / 5 = 2 B/s and the
            // remaining 20 bytes take 20 / 2 = 10 seconds. The last argument, 2048, is far from 2
            // on purpose of the check: a line built from it would read differently.
            self.options.stats_callback.full()(1, 2, 1.0, 10, 30, 2048.0);
            self.options.failed_callback("/DCIM/100APPLE/IMG_0002.HEIC", "Read failed.");
        };
        run.hold = true;
        run.summary.copied = 1;
        run.summary.failed = 1;
        // The summary's count and this list agree with the failure reported above, so the end has
        // one consistent story to show.
        run.failed = {{"/DCIM/100APPLE/IMG_0002.HEIC", 20}};
    };
    ClassicServices made = transfer_services();
    made.clock = clock;
    auto requested = std::make_shared<std::vector<std::string>>();
    auto requested_lock = std::make_shared<std::mutex>();
    // Notes the paths it is asked for and loads nothing. The list is shared with the test, because
    // the window owns the loader and the test has no other way to look inside it.
    class RecordingThumbnails final : public ThumbnailLoading {
      public:
        RecordingThumbnails(std::shared_ptr<std::vector<std::string>> paths, std::shared_ptr<std::mutex> lock)
            : paths_(std::move(paths)), lock_(std::move(lock)) {}
        void request(const std::string& path) override {
            // Requests can come from a thread other than the test's, so writing here and reading
            // in the test take the same lock.
            const std::lock_guard<std::mutex> guard(*lock_);
            paths_->push_back(path);
        }
        void stop() override {}

      private:
        std::shared_ptr<std::vector<std::string>> paths_;
        std::shared_ptr<std::mutex> lock_;
    };
    made.make_thumbnail_loader = [requested,
                                  requested_lock](ThumbnailCallback) -> std::unique_ptr<ThumbnailLoading> {
        return std::make_unique<RecordingThumbnails>(requested, requested_lock);
    };
    TransferWindow window(std::move(made));
    scanned(window);
    window._on_transfer();
    ASSERT_TRUE(pump_until(window.interp(), [&] { return window._state == "copying"; }));
    // Opened after "copying" is seen: reports made earlier would find a window that does not show
    // progress yet.
    copying->set();
    ASSERT_TRUE(pump_until(window.interp(), [&] { return text(window, window.percent_label) == "50%"; }));
    ASSERT_TRUE(drain(window));
    // The run's own figures: the 10 bytes read over the 5 s of the run's clock, not the engine's
    // rate; the 20 bytes left at that speed.
    EXPECT_TRUE(pump_until(window.interp(), [&] {
        return window.detail_var->text() == "1 of 2 files saved  ·  2 B/s  ·  About 0m 10s left";
    })) << window.detail_var->text();
    // The row carries the file's name alone, though the run reported its full path on the phone.
    EXPECT_EQ(issue_rows(window), (std::vector<std::vector<std::string>>{{"IMG_0002.HEIC", "Read failed."}}));
    const std::vector<std::string> lines = log_lines(window, "info");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Copying from the phone."), lines.end());
    // The preview map leads from the path on the phone to the saved copy, and the loader is asked
    // for the saved copy.
    EXPECT_EQ(window._saved_previews,
              (std::map<std::string, std::string>{{"/DCIM/100APPLE/IMG_0001.JPG", "/out/IMG_0001.JPG"}}));
    {
        const std::lock_guard<std::mutex> guard(*requested_lock);
        EXPECT_EQ(*requested, std::vector<std::string>{"/out/IMG_0001.JPG"});
    }
    // The run's options came from the window's: items, folder, identity and the callbacks only post.
    const pull_engine::TransferOptions& options = controllers.made()[0]->options;
    EXPECT_EQ(options.items, window.last_scan_items);
    EXPECT_EQ(options.dest_root, dest().string());
    EXPECT_EQ(options.device_id, std::optional<std::string>(udid));
    EXPECT_EQ(options.connection_type, "USB");
    // The window leaves this callback unset, while the receipt's writer has to be there.
    EXPECT_FALSE(options.worker_callback);
    EXPECT_TRUE(options.manifest_writer);

    controllers.release_all();
    ASSERT_TRUE(wait_done(window));
    // The live line with speed and time left gives way to the final counts of the run's summary.
    EXPECT_EQ(window.detail_var->text(),
              "1 copied · 0 verified from earlier transfers · 1 failed. Review the details below.");
}

// A run whose phone's connection went away ends as the phone's loss whichever part notices first:
// the presence watcher while the run copies, or the engine, whose run ends on the lost connection
// while the watcher has not reported yet (its report, after the run's end, changes nothing more).
// Both end stopped with nothing blamed and the scanned phone let go, once.
TEST_F(ClassicTransferControls, ARunEndedOnTheLostConnectionEndsAsThePhonesLoss) {
    const std::string dropped = "Couldn't keep a connection to your iPhone. No iPhone found. Details: gone";
    const std::string let_go =
        "The scanned device connection was lost. Reconnect and scan again; saved files are kept.";
    // The same facts are gathered for both orders of events, so the two ends can be compared as
    // whole lists.
    std::vector<std::vector<std::string>> ends;
    for (const bool engine_first : {false, true}) {
        SCOPED_TRACE(engine_first ? "the engine notices first" : "the presence watcher notices first");
        controllers.prepare = [engine_first, dropped](FakeRun& run) {
            run.summary.copied = 1;
            run.summary.skipped = 2;
            // The engine's version ends by itself, with the same sentence as an error and as the
            // lost connection. That error would normally call for attention, so the calm end shows
            // that the lost connection is treated apart.
            if (engine_first) {
                run.summary.errors = {dropped};
                run.summary.connection_lost = dropped;
            } else {
                // This run is held and the test does not release it. It can end just because the
                // window reacts to the watcher's report.
                run.hold = true;
            }
        };
        TransferWindow window(transfer_services());
        scanned(window);
        // Taken before the transfer starts, so the early and the late report both carry the
        // generation of the scanned phone.
        const long generation = window._presence_generation;
        window._on_transfer();
        if (!engine_first) {
            ASSERT_TRUE(pump_until(window.interp(), [&] { return window._state == "copying"; }));
            window._presence_probe_changed(generation, false);
        }
        ASSERT_TRUE(wait_done(window));
        // For the engine's case this is the watcher's late report, and for the other case a
        // repeat. Neither may write the let-go line a second time.
        window._presence_probe_changed(generation, false);
        ASSERT_TRUE(drain(window));

        const std::vector<std::string> info = log_lines(window, "info");
        // Six fixed facts come first, the last being how often the let-go line was logged. Issue
        // rows and error lines are appended after them, so a list of exactly six entries proves
        // that there were none.
        std::vector<std::string> end = {
            text(window, window.status_label),  window.detail_var->text(),
            text(window, window.percent_label), window._state,
            text(window, window.device_label),  std::to_string(std::count(info.begin(), info.end(), let_go))};
        for (const auto& row : issue_rows(window)) end.insert(end.end(), row.begin(), row.end());
        for (const std::string& line : log_lines(window, "err")) end.push_back("error: " + line);
        EXPECT_FALSE(window.last_device_info);
        EXPECT_TRUE(window._failed_items.empty());
        ends.push_back(end);
    }
    EXPECT_EQ(ends[0],
              (std::vector<std::string>{"Stopped safely.",
                                        "1 files copied · 2 already saved. Start again with the same "
                                        "options to resume.",
                                        "Stopped", "idle", "●  Device disconnected", "1"}));
    // The first end is checked against the written values and the second against the first, which
    // makes the order of discovery invisible to the user.
    EXPECT_EQ(ends[1], ends[0]);
}

// A run that saved everything but kept some HEIC photos without their JPEG says so on its done
// card and counts them above their rows, which say why; the next run counts its own alone.
TEST_F(ClassicTransferControls, ASuccessCountsThePhotosSavedWithoutTheirJpeg) {
    // The number of photos left without a JPEG, with the card's line and the caption above the
    // rows that it must produce.
    struct Row {
        int without_jpeg;
        std::string detail, caption;
    };
    const Row rows[] = {
        {2,
         "3 files copied · 0 verified from earlier transfers · 2 saved without JPEG (see Needs attention). "
         "Open your folder to enjoy them.",
         "All selected files were saved. 2 photos were saved as HEIC without their JPEG; the list below says "
         "why."},
        {1,
         "2 files copied · 0 verified from earlier transfers · 1 saved without JPEG (see Needs attention). "
         "Open your folder to enjoy them.",
         "All selected files were saved. 1 photo was saved as HEIC without its JPEG; the list below says "
         "why."},
        {0, "1 files copied · 0 verified from earlier transfers. Open your folder to enjoy them.",
         "All selected files were saved successfully."},
    };
    const std::string why = "This photo was saved as HEIC; it could not be converted to JPEG.";
    // Counts the prepared runs and so picks the row for each one. The hook must be called once per
    // transfer, in the order of the rows.
    int run = 0;
    controllers.prepare = [&](FakeRun& fake) {
        const int without_jpeg = rows[run++].without_jpeg;
        // One plain JPEG is saved besides the unconverted photos, so two of those make 3 files
        // copied. They count as saved, not as failed.
        fake.summary = counts(without_jpeg + 1, 0, 0);
        fake.during_run = [without_jpeg, why](FakeRun& self) {
            self.options.success_callback({1, "/DCIM/100APPLE/IMG_0001.JPG", "/out/IMG_0001.JPG", 10});
            for (int i = 0; i < without_jpeg; ++i) {
                // Gives IMG_1000.HEIC, IMG_1001.HEIC and so on, so two photos of one run do not
                // share a path.
                const std::string name = "IMG_100" + std::to_string(i) + ".HEIC";
                // The two extra values mark the photo as saved without its JPEG and give the
                // reason for its row.
                self.options.success_callback({1, "/DCIM/100APPLE/" + name, "/out/" + name, 20, false, why});
            }
        };
    };
    TransferWindow window(transfer_services());
    scanned(window);
    int done = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.without_jpeg);
        window._on_transfer();
        // The number of finished transfers adds up over the window's life, so the second run has
        // to wait for 2; waiting for 1 would return at once.
        ASSERT_TRUE(wait_done(window, ++done));
        const std::string shot = "classic-done-without-jpeg-" + std::to_string(row.without_jpeg);
        ky::testing::screenshot(window.interp(), shot);
        window.interp().call({window.tabs, "select", window.issues_tab});
        ky::testing::screenshot(window.interp(), shot + "-issues");
        EXPECT_EQ(window._state, "complete");
        EXPECT_EQ(text(window, window.status_label), "Your memories are home.");
        EXPECT_EQ(window.detail_var->text(), row.detail);
        EXPECT_EQ(text(window, window.issues_caption), row.caption);
        // The window is not reset between runs, so 2, then 1, then 0 rows shows that a new run
        // drops the rows of the one before.
        EXPECT_EQ(issue_rows(window).size(), static_cast<std::size_t>(row.without_jpeg));
    }
}

// The first run fails three files and the second succeeds, so the retry's options can be compared
// with those of the run it repeats. The finished window is then reused for the cases in which a
// retry must do nothing.
TEST_F(ClassicTransferControls, RetryRunsExactlyTheFailedFilesWithTheSameSettings) {
    int runs = 0;
    controllers.prepare = [&runs](FakeRun& run) {
        if (++runs == 1) {
            run.summary = counts(4, 0, 3);
            run.failed = three_failed;
        } else {
            run.summary = counts(3, 0, 0);
        }
    };
    TransferWindow window(transfer_services());
    scanned(window);
    // The failed files are added to the scanned ones, so the first run has more items than the
    // retry. A retry that took the whole selection again would not match.
    window.last_scan_items.insert(window.last_scan_items.end(), three_failed.begin(), three_failed.end());
    window.workers_var->set("5");
    window.heic_var->set(true);
    window._on_transfer();
    ASSERT_TRUE(wait_done(window));
    EXPECT_EQ(window._failed_items, three_failed);
    // A copy, not a reference: the window's own settings are cleared and replaced further down,
    // and this one is used to restore them.
    const TransferSettings first = *window._retry_settings;

    // Options changed since then do not reach the retry.
    window.workers_var->set("2");
    window.dest_var->set("/elsewhere");
    window._on_retry_failed();
    ASSERT_TRUE(wait_done(window, 2));

    ASSERT_EQ(controllers.made().size(), 2u);
    const pull_engine::TransferOptions& first_run = controllers.made()[0]->options;
    const pull_engine::TransferOptions& retry = controllers.made()[1]->options;
    EXPECT_EQ(retry.items, three_failed);
    EXPECT_EQ(retry.dest_root, first_run.dest_root);
    // The retry still has the 5 of the first click, although the entry says 2 by now.
    EXPECT_EQ(retry.num_workers.convert(), 5);
    EXPECT_TRUE(retry.convert_heic);
    EXPECT_EQ(retry.device_id, first_run.device_id);
    EXPECT_EQ(retry.connection_type, first_run.connection_type);
    EXPECT_EQ(window._retry_settings->dest_root, first.dest_root);
    EXPECT_EQ(window._state, "complete");
    EXPECT_TRUE(window._failed_items.empty());
    EXPECT_EQ(threads.names(), (std::vector<std::string>{"transfer-coordinator", "transfer-coordinator"}));

    // Whatever keeps the retry from its files or settings makes it do nothing at all.
    std::vector<testing::Situation> situations = testing::no_start_situations();
    // These two take away what a retry needs, while the shared situations stand in the way of
    // starting any transfer.
    situations.push_back({"no kept settings", [](AppWindow& w) { w._retry_settings.reset(); }});
    situations.push_back({"no failed files", [](AppWindow& w) { w._failed_items.clear(); }});
    for (const testing::Situation& c : situations) {
        SCOPED_TRACE(c.name);
        // Everything a retry needs is restored before the situation spoils one part. In the other
        // order, the restored files and settings would undo the two cases added above.
        testing::ready_to_start(window);
        window._failed_items = three_failed;
        window._retry_settings = first;
        c.make(window);
        const std::string state = window._state;
        window._on_retry_failed();
        EXPECT_EQ(window._state, state);
        // Still the two controllers of the finished runs, so no retry was started.
        EXPECT_EQ(controllers.made().size(), 2u);
    }

    // A new scan forgets the failed files and the settings, so the retry then does nothing.
    testing::ready_to_start(window);
    window._failed_items = three_failed;
    window._retry_settings = first;
    // The scan's thread is held, so the check concerns what the click itself forgets and not what
    // a finished scan would bring.
    threads.hold = true;
    window._on_scan();
    EXPECT_EQ(window._state, "scanning");
    threads.drop_held();
    // The state is put back to idle by hand; otherwise the unfinished scan could be what blocks
    // the retry, and the test would say nothing about the forgotten files.
    window._state = "idle";
    window._on_retry_failed();
    EXPECT_EQ(window._state, "idle");
    EXPECT_EQ(controllers.made().size(), 2u);
}

}  // namespace
}  // namespace ky::classic
