// Scans in the new interface: when one may start, what a normal and a quiet scan tell the page,
// the ids and rows of the library, and failed and cancelled scans.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device/device_faults.h"
#include "tests/desktop/log_capture.h"
#include "tests/support/case_name.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk {
namespace {

using testing::DeskFixture;
using testing::library_of;

// Each test puts a desk into a chosen state, starts a scan on it and compares the events for the
// page, the calls made to the fakes and the fields left in the desk. The scan runs on its own
// thread, so a test calls scan and then trace_until, which collects events up to the one that
// marks the end. Tests that need a special result replace scanner_ before they start the scan.
// Fields shared with that thread are written under the desk's _lock.
const std::string U1 = "00008030-001A2B3C4D5E6F70";
// The udid sits inside "device", and a state of "ready" alone does not let a scan start: the
// refusal table has a ready phone without a udid that is turned away.
const Value READY_U1 = {{"state", "ready"},
                        {"busy", false},
                        {"device", {{"udid", U1}, {"transport", "USB"}, {"name", "Anna's iPhone"}}}};
// A normal scan that succeeds posts this event last, after "library_ready", so a trace that ends
// here holds the whole scan.
const Value LIBRARY_PHASE = Value::parse(R"(["phase", {"phase": "library"}])");

// Writes the fields directly instead of going through the desk's own methods, so no event is
// posted and the trace of a test begins with what the scan itself sends. Passing false for
// with_library adds nothing and leaves the library as it was.
void set_state(WebDesk& desk, const Value& device, const std::string& phase, bool with_library,
               bool refreshing) {
    std::lock_guard lock(desk._lock);
    desk.device = device;
    desk.phase = phase;
    desk.refreshing = refreshing;
    // One item under id 0 is enough to count as a library. The quiet scan tests rely on it, and
    // the failed ones check afterwards that the size is still 1.
    if (with_library) {
        desk.library.emplace(0, MediaItem("/DCIM/100APPLE/IMG_0001.JPG", 10));
        desk.library_device = LibraryDevice{U1, "USB", "Anna's iPhone"};
    }
}

struct RefusalRow {
    std::string name;
    Value device;
    std::string phase;
    bool refreshing;
    std::string message;
};

// GoogleTest finds this function through the type of its argument and shows the row's name in
// messages instead of its raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* out) {
    *out << row.name;
}

// The busy check comes before the phone check: the third row has both a running scan and no phone,
// and must answer "busy". The "library" phase alone does not refuse, as the "lost" row gets past
// the busy check there, but the same phase with refreshing set does.
const RefusalRow REFUSALS[] = {
    {"copying with a ready phone", READY_U1, "copying", false, "Kestrelyn is busy."},
    {"library while refreshing", READY_U1, "library", true, "Kestrelyn is busy."},
    {"busy before no phone", Value{{"state", "waiting"}}, "scanning", false, "Kestrelyn is busy."},
    {"waiting", Value{{"state", "waiting"}}, "idle", false, "Connect your iPhone first."},
    {"lost", Value{{"state", "lost"}}, "library", false, "Connect your iPhone first."},
    {"ready without udid", Value{{"state", "ready"}, {"device", {{"name", "Anna's iPhone"}}}}, "idle", false,
     "Connect your iPhone first."},
};

class WebdeskScanRefused : public DeskFixture, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(WebdeskScanRefused, AnswersWhyAndStartsNothing) {
    const RefusalRow& row = GetParam();
    auto desk = make_desk();
    // The desk has a library in every row, so a refusal cannot come from a missing one.
    set_state(*desk, row.device, row.phase, true, row.refreshing);
    EXPECT_EQ(desk->scan(), (Value{{"ok", false}, {"message", row.message}}));
    EXPECT_EQ(desk->phase, row.phase);
    // No call at all means that the refusal came before the phone was held, so there is nothing to
    // release.
    EXPECT_TRUE(calls_->calls().empty());
    EXPECT_TRUE(desk->_take_batch().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskScanRefused, ::testing::ValuesIn(REFUSALS), ky::testing::CaseName());

class WebdeskScan : public DeskFixture {};

// A quiet scan refreshes a library that is already shown. Without one the request is still
// accepted, but the page gets the full sequence of a normal scan and "quiet" is false in its
// result.
TEST_F(WebdeskScan, AQuietRequestWithoutALibraryRunsAsANormalScan) {
    auto desk = make_desk();
    set_state(*desk, READY_U1, "idle", false, false);
    EXPECT_EQ(desk->scan(/*quiet=*/true), (Value{{"ok", true}}));
    const Trace trace = trace_until(*desk, LIBRARY_PHASE);
    // The order matters to the page: the old library goes before the phase becomes "scanning", and
    // the new one is announced before the phase becomes "library".
    EXPECT_EQ(trace.events, Value::parse(R"([["library_cleared", null],
        ["phase", {"phase": "scanning", "device": {"udid": "00008030-001A2B3C4D5E6F70", "transport": "USB",
                                                    "name": "Anna's iPhone"}}],
        ["library_ready", {"count": 1, "photos": 1, "videos": 0, "storage": {}, "quiet": false}],
        ["phase", {"phase": "library"}]])"));
    // The phone is held before the thumbnails are cleared, and a successful scan makes no
    // "release" call, unlike a failed or cancelled normal one.
    EXPECT_EQ(calls_->calls(),
              (std::vector<std::string>{"hold " + U1 + " USB", "clear", "set_library " + U1 + " USB 1"}));
    // The thumbnail service reports each item with the generation the page reads the ids in.
    EXPECT_EQ(thumbs_->library.load(), desk->library_payload()["generation"].get<std::uint64_t>());
}

TEST_F(WebdeskScan, AQuietScanInDoneKeepsDoneAndReplacesTheLibrary) {
    auto desk = make_desk();
    set_state(*desk, READY_U1, "done", true, false);
    scanner_ = [](const dcim_scan::ScanOptions& options) {
        // A quiet scan shows no progress on the page, so it must pass neither callback. These
        // checks run on the scan's thread.
        EXPECT_FALSE(options.stats_callback);
        EXPECT_FALSE(options.status_callback);
        return library_of(
            {{"/DCIM/100APPLE/IMG_0007.MOV", 70, "2024-06-01"}, {"/DCIM/100APPLE/IMG_0001.JPG", 10, ""}});
    };
    EXPECT_EQ(desk->scan(/*quiet=*/true), (Value{{"ok", true}}));
    const Trace trace = trace_until(*desk, Value::parse(R"(["refreshing", false])"));
    // No "phase" and no "library_cleared" event may appear: the page keeps the old library until
    // the new one replaces it.
    EXPECT_EQ(trace.events, Value::parse(R"([["refreshing", true],
        ["library_ready", {"count": 2, "photos": 1, "videos": 1, "storage": {}, "quiet": true}],
        ["refreshing", false]])"));
    EXPECT_EQ(trace.logs, std::vector<std::string>{"14:03:07  Library refreshed: 2 photos and videos."});
    EXPECT_EQ(desk->phase, "done");
    // Column 1 of a row is the file name. The video has a date and the photo has none, so the
    // video comes first and the item stored before the scan is gone.
    EXPECT_EQ(desk->library_payload()["items"][0][1], "IMG_0007.MOV");
}

// Another phone was scanned while the former library's phone was away: the mark ends with the
// scan, and the page hears it, or it would show the old phone's banner over the new library.
TEST_F(WebdeskScan, ASuccessfulScanEndsTheOfflineMarkAndTellsThePage) {
    auto desk = make_desk();
    set_state(*desk, READY_U1, "idle", false, false);
    {
        std::lock_guard lock(desk->_lock);
        // This udid differs from the one that is scanned, so the mark belongs to another phone.
        desk->offline = "00008030-0000000000000001";
        desk->offline_since = 5.0;
    }
    desk->scan();
    const Trace trace = trace_until(*desk, LIBRARY_PHASE);
    // Events 0 and 1 are "library_cleared" and the "scanning" phase. The mark has to end before
    // "library_ready" at index 3.
    EXPECT_EQ(trace.events[2], Value::parse(R"(["offline", false])")) << trace.events.dump();
    EXPECT_EQ(trace.events[3][0], "library_ready");
    EXPECT_EQ(desk->snapshot()["offline"], false);
}

TEST_F(WebdeskScan, IdsRowsAndThePayload) {
    auto desk = make_desk();
    // Before the first scan the payload has its full shape, with empty lists, generation 0 and a
    // null device.
    EXPECT_EQ(desk->library_payload(),
              Value::parse(R"({"items": [], "saved": [], "savedVersion": 0, "generation": 0, "device": null})"));
    set_state(*desk, READY_U1, "idle", false, false);
    scanner_ = [](const dcim_scan::ScanOptions& options) {
        EXPECT_TRUE(options.include_metadata);
        EXPECT_EQ(options.device, (DeviceTarget{U1, "USB"}));
        EXPECT_TRUE(options.stats_callback);
        EXPECT_TRUE(options.cancel_event);
        // The files are given out of order on purpose: ids are handed out after sorting, so the
        // first file here ends up with id 3.
        auto result = library_of({{"/DCIM/IMG_0003.JPG", 3, ""},
                                  {"/DCIM/100APPLE/IMG_0001.HEIC", 1, "2024-01-02"},
                                  {"/DCIM/100APPLE/Edits/IMG_0002.MOV", 2, "2024-03-04"},
                                  {"/DCIM/101APPLE/IMG_0009.JPG", 9, "2024-01-02"}});
        result.device_info.storage = dcim_scan::StorageRecord{.total = 1000, .avail = 400, .used = 600};
        return result;
    };
    desk->scan();
    const Trace trace = trace_until(*desk, LIBRARY_PHASE);
    // Storage figures from the phone reach the page unchanged. A scan without them sends an empty
    // object, as the quiet request test shows.
    EXPECT_EQ(trace.events[2][1]["storage"], Value::parse(R"({"total": 1000, "avail": 400, "used": 600})"));
    // A later day, then the same earlier day in descending path order, then no date. The saved
    // check that follows the scan runs on its own thread: its version may have moved on already.
    Value payload = desk->library_payload();
    EXPECT_LE(payload["savedVersion"].get<int>(), 1);
    payload.erase("savedVersion");
    // The third column is the folder below DCIM, so a nested file gives "100APPLE/Edits", while a
    // file directly in DCIM gives "DCIM" itself. The last column is 1 for a video and 0 for a
    // photo. One scan takes the generation from 0 to 2.
    EXPECT_EQ(payload, Value::parse(R"({"items": [
        [0, "IMG_0002.MOV", "100APPLE/Edits", 2, "2024-03-04", 1],
        [1, "IMG_0009.JPG", "101APPLE", 9, "2024-01-02", 0],
        [2, "IMG_0001.HEIC", "100APPLE", 1, "2024-01-02", 0],
        [3, "IMG_0003.JPG", "DCIM", 3, "", 0]],
        "saved": [],
        "generation": 2,
        "device": {"udid": "00008030-001A2B3C4D5E6F70", "transport": "USB", "name": "Anna's iPhone"}})"));
    // The map from path to id must agree with the rows above.
    EXPECT_EQ(desk->_path_ids.at("/DCIM/IMG_0003.JPG"), 3);
}

// An error that names its failure kind, like the device layer's.
class LockedPhone : public std::runtime_error, public device_faults::CarriesKind {
  public:
    // This text differs from that of the ScanError wrapped around it below, so the test can tell
    // which of the two reaches the page.
    LockedPhone() : std::runtime_error("The phone is locked.") {}
    std::string_view kind() const noexcept override { return "locked"; }
};

TEST_F(WebdeskScan, FailedAndCancelledNormalScans) {
    auto& log = ky::testing::LogCapture::attached();
    auto desk = make_desk();
    set_state(*desk, READY_U1, "idle", false, false);
    // A made-up value that shows whether a cancelled scan touches the field: it must neither set
    // nor clear it.
    desk->scan_failed_for = "another";
    // Cancelled: the scan waits for its cancel event.
    scanner_ = [](const dcim_scan::ScanOptions& options) -> dcim_scan::scan_result {
        // The scan is held here until cancel_scan sets the event. The time limit keeps a lost
        // cancel from blocking the test for good.
        options.cancel_event->wait(10.0);
        throw dcim_scan::ScanCancelled();
    };
    log.clear();
    desk->scan();
    desk->cancel_scan();
    Trace trace = trace_until(*desk, Value::parse(R"(["phase", {"phase": "idle"}])"));
    // A cancelled scan goes back to "idle" with no "error" or "kind", so the page has nothing to
    // report.
    EXPECT_EQ(trace.events.back(), Value::parse(R"(["phase", {"phase": "idle"}])"));
    EXPECT_EQ(desk->scan_failed_for, "another");
    EXPECT_EQ(calls_->calls().back(), "release");
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("Device scan failed"), std::string::npos) << line;

    // Failed: the error's text and its kind.
    scanner_ = [](const dcim_scan::ScanOptions&) -> dcim_scan::scan_result {
        // The inner error has to be thrown and caught for std::current_exception to hold it. The
        // page then gets its text from the ScanError and its kind from this cause.
        try {
            throw LockedPhone();
        } catch (...) {
            throw dcim_scan::ScanError("Unlock your iPhone.", std::current_exception());
        }
    };
    desk->scan();
    trace = trace_until(
        *desk,
        Value::parse(R"(["phase", {"error": "Unlock your iPhone.", "kind": "locked", "phase": "idle"}])"));
    EXPECT_EQ(desk->scan_failed_for, U1);
    EXPECT_EQ(calls_->calls().back(), "release");
    // The log was last cleared before the cancelled scan, so a first line about this failure also
    // shows that the cancelled one logged nothing ahead of it.
    EXPECT_TRUE(log.lines().front().starts_with("ERROR webdesk: Device scan failed")) << log.lines().front();
}

TEST_F(WebdeskScan, FailedAndCancelledQuietScansOnlyEndTheRefresh) {
    auto desk = make_desk();
    set_state(*desk, READY_U1, "library", true, false);
    // Both rounds use the same desk, which works because a quiet scan that ends early leaves the
    // phase and library as they were.
    for (const bool cancelled : {true, false}) {
        scanner_ = [cancelled](const dcim_scan::ScanOptions&) -> dcim_scan::scan_result {
            if (cancelled) throw dcim_scan::ScanCancelled();
            throw dcim_scan::ScanError("Could not read your iPhone.");
        };
        calls_->clear();
        desk->scan(/*quiet=*/true);
        const Trace trace = trace_until(*desk, Value::parse(R"(["refreshing", false])"));
        EXPECT_EQ(trace.events, Value::parse(R"([["refreshing", true], ["refreshing", false]])"));
        // There is a "hold" but no "release", and no "clear": the old library and its thumbnails
        // stay in use.
        EXPECT_EQ(calls_->calls(), std::vector<std::string>{"hold " + U1 + " USB"});
        EXPECT_EQ(desk->phase, "library");
        EXPECT_EQ(desk->library.size(), 1u);
        // A failed quiet scan is not remembered against the phone, whereas a failed normal scan
        // stores its udid here.
        EXPECT_FALSE(desk->scan_failed_for);
    }
}

TEST_F(WebdeskScan, AThumbnailFailureAfterTheStoreStillTellsThePage) {
    auto& log = ky::testing::LogCapture::attached();
    log.clear();
    auto desk = make_desk();
    set_state(*desk, READY_U1, "idle", false, false);
    // The thumbnails fail after the desk has stored the new library. The failure is logged, yet
    // the page must still get "library_ready" and the "library" phase, or it would stay on
    // "scanning".
    thumbs_->fail_set_library = true;
    desk->scan();
    const Trace trace = trace_until(*desk, LIBRARY_PHASE);
    EXPECT_EQ(trace.events[2][0], "library_ready");
    bool logged = false;
    for (const std::string& line : log.lines())
        logged |= line.starts_with("ERROR webdesk: Device scan failed");
    EXPECT_TRUE(logged);
}

// Another phone arrives while the scan hands its library to the thumbnails: after the store, before
// the page has heard of the library. The library is cleared and the phase goes back to "idle"; the
// scan's "library", set before that, must not reach the page after it.
TEST_F(WebdeskScan, AnotherPhoneBeforeTheLibrarysPhaseIsPostedLeavesThePageOnIdle) {
    auto desk = make_desk();
    // With autoscan on, the arrival of the second phone could start a scan of its own and add
    // phases to the trace.
    desk->settings.set("autoscan", false);
    set_state(*desk, READY_U1, "idle", false, false);
    const Value other = {
        {"state", "ready"},
        {"busy", false},
        {"device", {{"udid", "00008030-001A2B3C4D5E6F71"}, {"transport", "USB"}, {"name", "Ben's iPhone"}}}};
    // The hook runs inside the scan's call to set_library, which fixes the moment of the phone's
    // arrival without any waiting.
    thumbs_->during_set_library = [&desk, &other] { desk->_device_changed(other); };
    ASSERT_EQ(desk->scan(), (Value{{"ok", true}}));
    Trace trace = trace_until(*desk, [](const Value& pair) { return pair[0] == "library_ready"; });
    // The scan's thread and the saved-state check it starts let go of the desk when they end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stopping at "library_ready" is too early to show that no late "library" phase follows. When
    // the test holds the last reference, the threads have ended and can post nothing more.
    while (desk.use_count() > 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(desk.use_count(), 1) << "the scan is still running";
    // Events posted after "library_ready" are added, so the check below covers the whole run.
    for (const Value& pair : trace_until(*desk).events) trace.events.push_back(pair);

    std::vector<std::string> page_phases;
    for (const Value& pair : trace.events)
        if (pair[0] == "phase") page_phases.push_back(pair[1]["phase"]);
    std::lock_guard lock(desk->_lock);
    EXPECT_EQ(desk->phase, "idle");
    EXPECT_TRUE(desk->library.empty());
    // A "library" entry anywhere in this list would mean that the page was shown a library which
    // the desk has already dropped.
    EXPECT_EQ(page_phases, (std::vector<std::string>{"scanning", "idle"})) << trace.events.dump();
}

}  // namespace
}  // namespace ky::webdesk
