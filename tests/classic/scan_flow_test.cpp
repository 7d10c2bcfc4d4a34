// The scan flow: Ctrl+R and "Scan my device" run one scan on "device-scan" and the window shows
// its outcome, with real Tk on a private display and a fake scan held by a latch.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "classic/error_text.h"
#include "tests/classic/scan_fixture.h"
#include "tests/desktop/log_capture.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using testing::FakeScan;
using testing::returns;
using testing::ScanFixture;
using testing::scanned_phone;
using testing::throws;

// Each test drives a real AppWindow built on fake services: it arms the fake scan with an ending,
// presses Ctrl+R, checks the window while the scan is held, then releases it and pumps events
// until the outcome shows. The scan runs on its own thread, so the fakes guard what both threads
// touch with mutexes, and what reaches the window through its queue is waited for with pump_until.
// Arming comes before each start, because it clears the latches left set by the scan before. The
// cases cover success, failure, stopping, errors inside the window, hostile texts and the hold on
// the phone.
constexpr const char* found_hint =
    "Apple support was found. Check the cable, unlock your device, and accept Trust.";
// Expected for each support result other than "detected", and also when the check itself throws.
constexpr const char* unconfirmed_hint =
    "Apple support could not be confirmed. If usbmuxd is installed, check that it can see your device.";

// The fixed leap day reappears as 2024-02-29 in the details line that later tests compare, so
// changing it here changes those expected texts.
MediaItem item(const std::string& path, std::int64_t size) {
    return MediaItem(path, size, photo_catalog::CalendarDate{std::chrono::year(2024) / 2 / 29}, "Filename");
}

// 2,500 files as the scan lists them, the first listed twice: the count is the scan's, the size
// counts each phone path once.
std::vector<MediaItem> library_of_2500() {
    // The one large file makes double counting visible: 1,000,000,000 + 2,498 × 1,000 =
    // 1,002,498,000 bytes, which is 956.1 MB at 1,048,576 bytes each. Counting the repeated path
    // twice would give about double.
    std::vector<MediaItem> items{item("/DCIM/100APPLE/IMG_0000.MOV", 1'000'000'000)};
    // Runs from 1 to 2498, so 2,498 photos; with the video listed before and again after them the
    // list holds 2,500 entries.
    for (int i = 1; i < 2499; ++i)
        items.push_back(item("/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", 1000));
    items.push_back(item("/DCIM/100APPLE/IMG_0000.MOV", 1'000'000'000));
    return items;
}

// Adds the key press to the fixture. The helper returns a bool rather than asserting, so that each
// test can end itself with ASSERT_TRUE.
class ClassicScan : public ScanFixture {
  protected:
    // Ctrl+R, as a person presses it on the shown window, and the scan on its way.
    bool start_scan(AppWindow& window) {
        // The key press is meant for a window on the screen, so the window is pumped until it is
        // viewable first.
        if (!ky::testing::pump_until_viewable(window.interp(), ".")) return false;
        ky::testing::key(window.interp(), ".", "<Control-r>");
        // Returns once the fake has recorded its call and is about to wait for the release, so
        // what a test checks next is the window during a scan. False means that no scan began
        // within the limit.
        return scan->started.wait(testing::latch_limit_seconds);
    }
};

// Both cases run in one window, the full library first, so the empty result also has to replace
// what an earlier scan left on screen.
TEST_F(ClassicScan, ScansShowTheLibraryAndWatchThePhone) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    struct Case {
        const char* name;
        std::vector<MediaItem> items;
        const char* status;
        const char* detail;
        const char* activity;
    };
    // The second case has an empty library, which is still a finished scan: it expects the "good"
    // tag, a watched phone and a connected device line like the first, and only the texts differ.
    const std::vector<Case> cases{
        {"2,500 files", library_of_2500(), "Your memories are ready to move.",
         "Scan complete · 2,500 files available on this device. Photos may show additional cloud-only items.",
         "Scan complete: 2,500 files, 956.1 MB."},
        {"nothing",
         {},
         "No matching files found.",
         "Try All media with no date filters. Files must be stored on your device to appear.",
         "Scan complete: 0 files, 0 B."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous scan's failure hint and tab go when the next scan starts.
        interp.call({window.tabs, "select", window.issues_tab});
        // Plants leftovers of a transfer (a failed file, its retry settings, a saved preview and a
        // selection text), so that the checks below see the scan's start clear them rather than
        // find them empty anyway.
        window._failed_items = {{"/DCIM/100APPLE/IMG_9.JPG", 9}};
        window._retry_settings = TransferSettings{};
        window._saved_previews["/DCIM/100APPLE/IMG_9.JPG"] = "/home/tester/Pictures/IMG_9.JPG";
        interp.call({window.selection_label, "configure", "-text", "1 selected · 9 B"});
        scan->arm(returns(scanned_phone(), c.items));
        // The presence record is shared by both cases, so each compares against the counts taken
        // just before its own scan.
        const std::size_t watches_before = presence->watched.size();
        const int clears_before = presence->clears;
        ASSERT_TRUE(start_scan(window));

        // The scan is held from here until finish_scan, so these states cannot move on while they
        // are checked.
        EXPECT_EQ(window._state, "scanning");
        EXPECT_EQ(window._job_kind, "scan");
        EXPECT_EQ(text(window, window.status_label), "Discovering your library…");
        EXPECT_EQ(window.detail_var->text(),
                  "Keep your device unlocked. Large libraries can take a little longer.");
        EXPECT_EQ(text(window, window.percent_label), "Scanning");
        EXPECT_EQ(option(window, window.progress, "-mode"), "indeterminate");
        EXPECT_EQ(text(window, window.device_label), "●  Connecting…");
        EXPECT_EQ(option(window, window.device_label, "-foreground"), "#3698ff");
        EXPECT_EQ(window.storage_var->text(), "Storage available after scan");
        // The device, library and list are emptied at the start, not when the result arrives, so
        // nothing of the old phone stands beside the new scan.
        EXPECT_FALSE(window.last_device_info);
        EXPECT_TRUE(window._library.items().empty());
        EXPECT_TRUE(window._failed_items.empty());
        EXPECT_FALSE(window._retry_settings);
        EXPECT_TRUE(window._saved_previews.empty());
        EXPECT_TRUE(window.last_scan_items.empty());
        EXPECT_EQ(text(window, window.selection_label), "");
        EXPECT_EQ(interp.call({window.files_tv, "children", ""}).text(), "");
        for (const std::string& metric : window.metric_values) EXPECT_EQ(text(window, metric), "—");
        // Watching the previous phone ends exactly once, as the scan starts; the new watch is
        // expected only after it succeeds.
        EXPECT_EQ(presence->clears, clears_before + 1);
        EXPECT_EQ(option(window, window.scan_btn, "-state"), "disabled");
        EXPECT_EQ(option(window, window.stop_btn, "-state"), "normal");

        // While it runs: the running counts, and the scan's own lines in the Activity log.
        {
            // Guards `calls`, which the scan thread appends to. The block must end before
            // finish_scan: the released fake takes the same mutex to read `finish`, and would wait
            // for it forever.
            const std::lock_guard lock(scan->mutex);
            const dcim_scan::ScanOptions& options = scan->calls.back();
            // The test calls the callbacks itself while the fake waits. The total of 1,203 splits
            // into 1,200 photos and 3 videos, the two numbers the detail line must show.
            options.stats_callback(dcim_scan::ScanCounts{1203, 1200, 3}, 5'000'000);
            options.log_callback("Scanning /DCIM…");
        }
        // The counts reach the labels only as the window handles its events, so the text is waited
        // for instead of read at once.
        ASSERT_TRUE(pump_until(interp, [&] {
            return window.detail_var->text() == "Still scanning… 1,200 photos and 3 videos found so far.";
        }));
        EXPECT_EQ(text(window, window.metric_values[0]), "1,200");

        ASSERT_TRUE(finish_scan(window, *scan));
        EXPECT_EQ(text(window, window.status_label), c.status);
        EXPECT_EQ(window.detail_var->text(), c.detail);
        // finish_scan waits for the idle state and the thread's end, not for the log, so the
        // summary line may still be on its way.
        ASSERT_TRUE(pump_until(interp, [&] { return activity(window).back().first == c.activity; }));
        EXPECT_EQ(activity(window).back().second, "good");
        EXPECT_EQ(interp.call({window.tabs, "select"}).text(), window.files_tab);
        // One scan adds exactly one watch, with the serial and transport taken from the scanned
        // phone's UDID and ConnectionType.
        ASSERT_EQ(presence->watched.size(), watches_before + 1);
        EXPECT_EQ(presence->watched.back(),
                  std::make_pair(std::string("00008030-001A2B3C4D5E6F70"), std::string("USB")));
        // The fake raises its counter on clear and on watch alike, so equality means that the
        // window kept the number from the latest call.
        EXPECT_EQ(window._presence_generation, presence->generation);
        EXPECT_EQ(text(window, window.device_label), "●  Test iPhone · USB · Connected");
        EXPECT_EQ(option(window, window.device_label, "-foreground"), "#4ade80");
        // Storage is in decimal units, 128'000'000'000 bytes giving 128.0 GB, while the library
        // size in the Activity log divides by 1,048,576 for a megabyte.
        EXPECT_EQ(window.storage_var->text(), "50.0 of 128.0 GB used\n78.0 GB free");
        EXPECT_EQ(window.last_device_info, scanned_phone());
        EXPECT_EQ(option(window, window.progress, "-mode"), "determinate");
        EXPECT_EQ(interp.call({window.progress, "cget", "-value"}).to_double(), 0.0);
        EXPECT_EQ(text(window, window.percent_label), "");
        EXPECT_EQ(option(window, window.scan_btn, "-state"), "normal");
        EXPECT_EQ(option(window, window.stop_btn, "-state"), "disabled");
        // A scan that succeeds does not ask for the connection support check; that belongs to
        // failures.
        EXPECT_EQ(check->count(), 0u);
    }
    EXPECT_EQ(activity(window).at(1), std::make_pair(std::string("Scanning /DCIM…"), std::string("info")));

    // What each scan was asked: the window's log and counts, this scan's cancel event, metadata,
    // and no phone, progress or wait reports; on the thread "device-scan".
    const std::lock_guard lock(scan->mutex);
    ASSERT_EQ(scan->calls.size(), 2u);
    for (const dcim_scan::ScanOptions& options : scan->calls) {
        EXPECT_TRUE(options.log_callback);
        EXPECT_TRUE(options.stats_callback);
        EXPECT_FALSE(options.progress_callback);
        EXPECT_FALSE(options.status_callback);
        EXPECT_FALSE(options.device);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(options.filter_pred));
        EXPECT_TRUE(options.include_metadata);
    }
    // Each scan gets its own cancel event, so a stop meant for one scan cannot end the next. The
    // window holds on to the latest one.
    EXPECT_NE(scan->calls[0].cancel_event, scan->calls[1].cancel_event);
    EXPECT_EQ(scan->calls[1].cancel_event, window._cancel_event);
    EXPECT_EQ(scan->threads, (std::vector<std::string>{"device-scan", "device-scan"}));
    EXPECT_EQ(window._job_thread->name, "device-scan");
    window.destroy();
}

// The cases vary two things at once: the kind of error, which decides the text of the issue row,
// and the support result, which decides the hint. They share one window, so a row or hint left by
// the failure before would show up in the next case.
TEST_F(ClassicScan, FailuresShowOneIssueRowAndTheConnectionHint) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(ky::testing::pump_until_viewable(interp, "."));
    // The capture outlives a single case, so it is cleared before each scan to make the counts of
    // records below belong to that scan alone.
    ky::testing::LogCapture& records = ky::testing::LogCapture::attached();
    struct Case {
        const char* name;
        FakeScan::Finish failure;
        std::optional<std::string> support;  // none: the check throws
        const char* shown;
        const char* hint;
    };
    // An empty message falls back to the error's type name, "ScanError", and a thrown int, which
    // is no std::exception, becomes "unknown error". The row therefore has a text in each case.
    const std::vector<Case> cases{
        {"support found", throws(dcim_scan::ScanError("Your iPhone is locked. Unlock it and scan again.")),
         "detected", "Your iPhone is locked. Unlock it and scan again.", found_hint},
        {"inconclusive", throws(std::runtime_error("lost the phone")), "inconclusive", "lost the phone",
         unconfirmed_hint},
        {"not found", throws(dcim_scan::ScanError("")), "not_found", "ScanError", unconfirmed_hint},
        {"check fails", throws(42), std::nullopt, "unknown error", unconfirmed_hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        interp.call({window.tabs, "select", window.files_tab});
        scan->arm(c.failure);
        {
            const std::lock_guard lock(check->mutex);
            // Set before the scan starts, and under the mutex, because the check reads it on the
            // scan's thread.
            check->status = c.support;
        }
        records.clear();
        ASSERT_TRUE(start_scan(window));
        // The hint of the previous failure is already hidden while the next scan runs.
        EXPECT_EQ(interp.call({"winfo", "ismapped", window.connection_help}).text(), "0");
        ASSERT_TRUE(finish_scan(window, *scan));

        EXPECT_EQ(text(window, window.status_label), "We couldn’t finish the scan.");
        EXPECT_EQ(
            window.detail_var->text(),
            "Check the cable, unlock your device and tap Trust, then scan again. See Needs attention for "
            "details.");
        EXPECT_EQ(text(window, window.device_label), "●  Connection needs attention");
        EXPECT_EQ(option(window, window.device_label, "-foreground"), "#a1b4c9");
        // One row, also after a failure before it.
        EXPECT_EQ(issue_rows(window), (std::vector<std::vector<std::string>>{{"Device scan", c.shown}}));
        EXPECT_EQ(text(window, window.issues_caption),
                  "The scan could not finish. Your files are unchanged.");
        EXPECT_EQ(interp.call({window.tabs, "select"}).text(), window.issues_tab);
        ASSERT_TRUE(pump_until(interp, [&] { return activity(window).back().first == c.shown; }));
        EXPECT_EQ(activity(window).back().second, "err");
        EXPECT_TRUE(window._library.items().empty());
        EXPECT_EQ(option(window, window.scan_btn, "-state"), "normal");

        // The hint stands above the list.
        EXPECT_EQ(text(window, window.connection_help_label), c.hint);
        // Tk maps a packed widget while it handles events, so the hint may have its text before it
        // is on the screen.
        ASSERT_TRUE(pump_until(interp, [&] {
            return interp.call({"winfo", "ismapped", window.connection_help}).to_bool();
        }));
        // The tab packs the frame around the list, not the list itself, so the list's parent is
        // what to look for among the packed widgets.
        const std::string list_frame = interp.call({"winfo", "parent", window.issues_tv}).text();
        const std::vector<tk::Obj> packed = interp.call({"pack", "slaves", window.issues_tab}).elements();
        // Gives a widget's position in packing order. The hint must come directly before the
        // list's frame, so the two positions differ by one.
        const auto at = [&](const std::string& widget) {
            return std::find_if(packed.begin(), packed.end(),
                                [&](const tk::Obj& o) { return o.text() == widget; }) -
                   packed.begin();
        };
        EXPECT_EQ(at(window.connection_help) + 1, at(list_frame));

        // The check ran on the scan's own thread; the diagnostic log has the failure.
        EXPECT_EQ(check->threads.back(), "device-scan");
        const std::vector<std::string> lines = records.lines();
        const auto records_of = [&](const std::string& start) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with(start); });
        };
        // The prefix ends with a newline, so it matches the whole first line of the record and
        // leaves the error details after it uncompared.
        EXPECT_EQ(records_of("ERROR gui: Device scan failed\n"), 1);
        // Only the case without a support result makes the check throw, so only there is a second
        // record expected.
        EXPECT_EQ(records_of("ERROR gui: Apple support inventory failed\n"), c.support ? 0 : 1);
        EXPECT_TRUE(presence->watched.empty());
    }
    // Each failed scan ran the check once, four in all.
    EXPECT_EQ(check->count(), cases.size());
    // The picture is optional: its path is printed when one was taken, and the test does not
    // depend on it.
    if (auto shot = ky::testing::screenshot(interp, "classic-scan-failed"))
        std::printf("screenshot %s\n", shot->c_str());
    window.destroy();
}

// Whether the scan obeys the stop, returns a full result or fails with an error, the window must
// show the same stopped outcome, with no library, issue row or support check.
TEST_F(ClassicScan, StopEndsTheScanQuietlyWhateverTheScanDoesNext) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    struct Case {
        const char* name;
        FakeScan::Finish after_stop;
    };
    // Waits for the welcome line before any lines are counted; arriving later, it would look like
    // output of the stopped scan.
    ASSERT_TRUE(pump_until(interp, [&] { return !activity(window).empty(); }));  // the welcome line
    const std::vector<Case> cases{
        {"cancelled",
         [](const dcim_scan::ScanOptions& options) -> dcim_scan::scan_result {
             // Throws once the stop has set the event. If the event were not set, the logic_error
             // after it would end the scan in place of the cancellation.
             dcim_scan::_check_cancel(options.cancel_event);
             throw std::logic_error("the scan was not cancelled");
         }},
        {"returns normally", returns(scanned_phone(), {item("/DCIM/100APPLE/IMG_0001.JPG", 10)})},
        {"fails", throws(dcim_scan::ScanError("The connection was interrupted."))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scan->arm(c.after_stop);
        const std::size_t lines_before = activity(window).size();
        ASSERT_TRUE(start_scan(window));
        // Busy: a second Ctrl+R and the scan button start nothing.
        ky::testing::key(interp, ".", "<Control-r>");
        // Calls the scan handler directly, so the refusal is checked in the handler as well as
        // through the key. The scan count at the end proves that neither started a scan.
        window._on_scan();
        interp.call({window.stop_btn, "invoke"});
        // The fake is still held, so the window stays in "stopping" until finish_scan releases it;
        // the stop itself only sets the cancel event.
        EXPECT_EQ(window._state, "stopping");
        EXPECT_EQ(text(window, window.status_label), "Stopping safely…");
        EXPECT_TRUE(window._cancel_event->is_set());

        ASSERT_TRUE(finish_scan(window, *scan));
        EXPECT_EQ(text(window, window.status_label), "Scan stopped.");
        EXPECT_EQ(window.detail_var->text(), "You can scan again whenever you’re ready.");
        EXPECT_EQ(text(window, window.device_label), "●  Ready to connect");
        EXPECT_EQ(option(window, window.device_label, "-foreground"), "#3698ff");
        EXPECT_EQ(window.storage_var->text(), "Storage available after scan");
        EXPECT_TRUE(window._library.items().empty());
        EXPECT_FALSE(window.last_device_info);
        EXPECT_TRUE(issue_rows(window).empty());
        EXPECT_EQ(option(window, window.scan_btn, "-state"), "normal");
        // The scan's thread has ended: once nothing it or the handlers posted waits in the queue,
        // a line the stopped scan still sent would be in the log.
        ASSERT_TRUE(pump_until(interp, [&] { return window._events->queued() == 0; }));
        EXPECT_EQ(activity(window).size(), lines_before);
    }
    // One call per case, although each case asked for a scan three times.
    EXPECT_EQ(scan->count(), cases.size());
    EXPECT_TRUE(presence->watched.empty());
    EXPECT_EQ(check->count(), 0u);
    window.destroy();
}

// Fails once, in the middle of showing a scan's library.
class FailingLibraryWindow : public AppWindow {
  public:
    using AppWindow::AppWindow;
    // Stands in for a drawing error after the scan itself has succeeded. While the base
    // constructor runs, C++ calls AppWindow's own version, so building the window cannot reach
    // this throw.
    void _fill_preview(const std::vector<MediaItem>&, std::optional<LibraryFilters>) override {
        throw std::runtime_error("the library could not be drawn");
    }
    // Keeps the errors that the window's handlers let out, so that a test can count them and read
    // their texts afterwards.
    void report_callback_exception(const std::exception_ptr& error) override { errors.push_back(error); }
    std::vector<std::exception_ptr> errors;
};

// The result is good and only showing it fails. The window must still go back to idle with its
// buttons reset, and the error must reach the callback reporter instead of vanishing.
TEST_F(ClassicScan, AFailureWhileShowingTheOutcomeLeavesTheWindowReadyToScanAgain) {
    FailingLibraryWindow window(services_with_fakes());
    scan->arm(returns(scanned_phone(), {item("/DCIM/100APPLE/IMG_0001.JPG", 10)}));
    ASSERT_TRUE(start_scan(window));
    ASSERT_TRUE(finish_scan(window, *scan));
    // The idle state can come before the report, so the error is waited for separately.
    ASSERT_TRUE(pump_until(window.interp(), [&] { return !window.errors.empty(); }));
    EXPECT_EQ(error_text(window.errors.front()), "the library could not be drawn");
    EXPECT_EQ(window._state, "idle");
    EXPECT_EQ(option(window, window.scan_btn, "-state"), "normal");
    EXPECT_EQ(option(window, window.stop_btn, "-state"), "disabled");
    window.destroy();
}

TEST_F(ClassicScan, AScanThreadThatCannotStartIsAFailedScan) {
    ClassicServices made = services_with_fakes();
    // Fails the way the standard library reports that the system has no thread to give, before any
    // scan code has run.
    made.start_thread = [](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    };
    // Used here for its record of errors; no scan delivers a library in this test.
    FailingLibraryWindow window(std::move(made));
    ASSERT_TRUE(ky::testing::pump_until_viewable(window.interp(), "."));
    // Pressed directly instead of through start_scan, which would wait the full latch limit for a
    // scan that never begins.
    ky::testing::key(window.interp(), ".", "<Control-r>");
    // Checked without further pumping: the failed start is handled within the key press, and the
    // window does not stay busy waiting for a thread that does not exist.
    EXPECT_EQ(window._state, "idle");
    ASSERT_EQ(issue_rows(window).size(), 1u);
    EXPECT_EQ(issue_rows(window)[0][0], "Device scan");
    EXPECT_EQ(option(window, window.scan_btn, "-state"), "normal");
    EXPECT_EQ(window.errors.size(), 1u);
    EXPECT_EQ(scan->count(), 0u);
    window.destroy();
}

// Tcl's special characters in what the phone and the scan report: none of them may run, and each
// is shown exactly as given.
TEST_F(ClassicScan, HostileTextsShowAsGivenAndRunNothing) {
    const ky::testing::TempDir working;
    // The hostile command names a relative path, so a file it created would land in this temporary
    // folder, where the check looks for it.
    const ky::testing::ScopedCurrentPath inside(working.path());
    // Checked however the test ends, also when an assertion below ends it early.
    struct NothingRan {
        // The order of declarations matters. The window, declared later, is destroyed first, so
        // its teardown is covered too; the folder, declared earlier, still exists when this
        // destructor looks into it.
        const std::filesystem::path pwned;
        ~NothingRan() { EXPECT_FALSE(std::filesystem::exists(pwned)) << "a hostile text ran as a command"; }
    } nothing_ran{working / "pwned"};

    // Combines a command substitution that would create a file, one that would set a variable, a
    // variable reference, an unbalanced brace and a format code. It has no slash, so it stays one
    // part of a phone path.
    const std::string hostile = "[exec touch pwned] [set ::ky_pwned 1] $x { %d";
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    scan->arm(returns(scanned_phone(hostile), {item("/DCIM/" + hostile + "/" + hostile + ".JPG", 10)}));
    ASSERT_TRUE(start_scan(window));
    ASSERT_TRUE(finish_scan(window, *scan));
    // The device line keeps the first 18 characters of the name, here exactly "[exec touch
    // pwned]", so the shortened text is still a complete command substitution.
    EXPECT_EQ(text(window, window.device_label), "●  " + hostile.substr(0, 18) + " · USB · Connected");
    ASSERT_TRUE(pump_until(interp, [&] { return activity(window).back().second == "good"; }));
    // The file's row: its name, and its three values as three words.
    const std::string row = "month-0-file-0";
    ASSERT_TRUE(interp.call({window.files_tv, "exists", row}).to_bool());
    EXPECT_EQ(interp.call({window.files_tv, "item", row, "-text"}).text(), hostile + ".JPG");
    const tk::Obj values = interp.call({window.files_tv, "item", row, "-values"});
    // The text contains spaces and an open brace. Joined into a plain string, it would split into
    // more words or fail to parse as a list; three words show that each value stayed whole.
    EXPECT_EQ(interp.call({"llength", values}).to_int(), 3);
    EXPECT_EQ(values.elements().at(1).text(), hostile);
    // What a click on the row does: the focus and the selection move to it.
    interp.call({window.files_tv, "focus", row});
    interp.call({window.files_tv, "selection", "set", row});
    const std::string details = "/DCIM/" + hostile + "/" + hostile +
                                ".JPG · 2024-02-29 · Filename. Capture date may differ. Double-click to preview.";
    // The details follow from the selection change as the window handles its events, so they are
    // waited for; the actual text is printed on a mismatch.
    EXPECT_TRUE(pump_until(interp, [&] { return text(window, window.file_details) == details; }))
        << text(window, window.file_details);

    // The same text now arrives as an error message, which takes another way through the window:
    // the issue row and an "err" line in the log.
    scan->arm(throws(dcim_scan::ScanError(hostile)));
    ASSERT_TRUE(start_scan(window));
    ASSERT_TRUE(finish_scan(window, *scan));
    EXPECT_EQ(issue_rows(window), (std::vector<std::vector<std::string>>{{"Device scan", hostile}}));
    ASSERT_TRUE(pump_until(interp, [&] { return activity(window).back().second == "err"; }));
    EXPECT_EQ(activity(window).back().first, hostile);

    // Checks the second substitution, which would leave a global Tcl variable instead of a file.
    EXPECT_EQ(interp.call({"info", "exists", "::ky_pwned"}).text(), "0");
    window.destroy();
}

// The device watch leaves alone the phone the window scans: held from a scan's start (the phone
// it sees ready) and after a scan that found it, released after a failed or stopped scan. While
// the scan runs, what the watch sees does not touch the device line; after a stopped scan a
// phone still plugged in is shown connected, not as one to connect.
// The details line under the library describes the file last clicked until the library it belongs
// to goes: when the next scan starts and when the scanned phone is unplugged.
TEST_F(ClassicScan, ALibraryDroppedTakesTheDetailsOfItsFileWithIt) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    // Taken before any scan, this is the text that the line must return to each time a library
    // goes.
    const std::string no_library = text(window, window.file_details);
    // Returns a bool because GoogleTest's ASSERT macros return nothing and so cannot stand in a
    // lambda that gives a value. The focus moves before the selection, as with a click.
    const auto scan_and_click = [&] {
        scan->arm(returns(scanned_phone(), {item("/DCIM/100APPLE/IMG_0026.MOV", 10)}));
        if (!start_scan(window) || !finish_scan(window, *scan)) return false;
        interp.call({window.files_tv, "focus", "month-0-file-0"});
        interp.call({window.files_tv, "selection", "set", "month-0-file-0"});
        return pump_until(interp, [&] {
            return text(window, window.file_details) ==
                   "/DCIM/100APPLE/IMG_0026.MOV · 2024-02-29 · Filename. Capture date may differ. "
                   "Double-click to preview.";
        });
    };
    ASSERT_TRUE(scan_and_click());

    // An empty library follows, so the old details cannot be replaced by those of a new file; only
    // dropping them brings back the first text.
    scan->arm(returns(scanned_phone(), {}));
    ASSERT_TRUE(start_scan(window));
    EXPECT_EQ(text(window, window.file_details), no_library) << "while the next scan runs";
    // The held scan has to end before the fake is armed again, since arming clears the release and
    // swaps the ending.
    ASSERT_TRUE(finish_scan(window, *scan));

    ASSERT_TRUE(scan_and_click());
    // Posts a report that the phone is gone, under the window's current generation, as the fake
    // watcher sends none itself.
    window._post(window_events::PresenceProbe{window._presence_generation, false});
    ASSERT_TRUE(pump_until(interp, [&] { return !window.last_device_info; }));
    EXPECT_EQ(interp.call({window.files_tv, "children", ""}).text(), "");
    EXPECT_EQ(text(window, window.file_details), no_library) << "after an unplug";
    window.destroy();
}

// The hold and release counts add up over three scans in one window: success gives two holds and
// no release, failure one more hold and the first release, and the stop the second release.
TEST_F(ClassicScan, TheDeviceWatchHoldsThePhoneWhileTheWindowWorksWithIt) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    // Has the same serial and transport as scanned_phone, so the phone seen beforehand and the one
    // the scan finds are the same.
    const SeenDevice ready{"ready", false, "00008030-001A2B3C4D5E6F70", "Test iPhone", "USB", ""};
    // Returns once the window's last seen device equals the report. That happens during a scan
    // too; only the device line is left alone then.
    const auto report = [&](const SeenDevice& seen) {
        device_watch->report(seen);
        return pump_until(interp, [&] { return window._seen_device == seen; });
    };
    ASSERT_TRUE(report(ready));
    const std::vector<std::pair<std::string, std::string>> phone{{"00008030-001A2B3C4D5E6F70", "USB"}};

    scan->arm(returns(scanned_phone(), {item("/DCIM/100APPLE/IMG_0001.JPG", 10)}));
    ASSERT_TRUE(start_scan(window));
    // The hold is in place while the scan is still waiting, so it comes from the phone seen ready
    // and not from the scan's result.
    EXPECT_EQ(device_watch->holds, phone);
    ASSERT_TRUE(report({"searching", false, "", "", "", ""}));
    EXPECT_EQ(text(window, window.device_label), "●  Connecting…");
    ASSERT_TRUE(finish_scan(window, *scan));
    // The second hold comes from the successful result. Nothing is released, because the window
    // goes on using the phone.
    EXPECT_EQ(device_watch->holds.size(), 2u);
    EXPECT_EQ(device_watch->releases, 0);

    scan->arm(throws(dcim_scan::ScanError("The connection was interrupted.")));
    // The last report was "searching", so the phone is reported ready again to give the next scan
    // one to hold at its start.
    ASSERT_TRUE(report(ready));
    ASSERT_TRUE(start_scan(window));
    ASSERT_TRUE(finish_scan(window, *scan));
    // Only the start of the failed scan adds a hold, 2 + 1 = 3, and its end lets the phone go.
    EXPECT_EQ(device_watch->holds.size(), 3u);
    EXPECT_EQ(device_watch->releases, 1);
    EXPECT_EQ(text(window, window.device_label), "●  Connection needs attention");

    // The scan would return a phone, but it is stopped first, so the result is dropped and the
    // phone released instead of held.
    scan->arm(returns(scanned_phone(), {}));
    ASSERT_TRUE(report(ready));
    ASSERT_TRUE(start_scan(window));
    interp.call({window.stop_btn, "invoke"});
    ASSERT_TRUE(finish_scan(window, *scan));
    EXPECT_EQ(device_watch->releases, 2);
    ASSERT_TRUE(report(ready));
    EXPECT_EQ(text(window, window.device_label), "●  Test iPhone · USB · Connected");
    window.destroy();
}

}  // namespace
}  // namespace ky::classic
