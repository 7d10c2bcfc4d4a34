// How WebDesk follows the phone: sequences of device-watch records and what they do to the
// library, the transfer, the hold, the settings and the page.
#include <gtest/gtest.h>

#include "tests/desktop/log_capture.h"
#include "tests/support/case_name.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk {
namespace {

using testing::DeskFixture;
using testing::StoppableTransfer;

const std::string U1 = "00008030-001A2B3C4D5E6F70";
const std::string U2 = "00008101-000B11112222333E";
// The time is the fixture's fixed local time, 14:03:07, which starts every expected activity line
// in this file.
const std::string DISCONNECTED =
    "14:03:07  Your iPhone was disconnected, so the transfer stopped safely. Saved files are kept.";

// Builds the record the watch publishes for a usable phone. With no name given the key is left out
// altogether, which is how a row describes a phone whose name is not known.
Value ready(const std::string& udid, const std::string& name, const std::string& transport,
            bool busy = false) {
    Value device = {{"udid", udid}, {"transport", transport}};
    if (!name.empty()) device["name"] = name;
    return Value{{"state", "ready"}, {"busy", busy}, {"device", device}};
}
const Value LOST_RECORD = {{"state", "lost"}};
const Value SEARCHING = {{"state", "searching"}};

// A library of two photos of the phone U1 over USB, shown in `phase`.
void hold_library(WebDesk& desk, const std::string& phase) {
    // The lock ends with this function, so COPYING_WITH_TRANSFER can take it again after calling
    // it. Two items are stored while the default scan finds one, so a count of 1 in an expected
    // event can only come from a new scan.
    std::lock_guard lock(desk._lock);
    desk.library.emplace(0, MediaItem("/DCIM/100APPLE/IMG_0002.JPG", 20));
    desk.library.emplace(1, MediaItem("/DCIM/100APPLE/IMG_0001.JPG", 10));
    desk.library_device = LibraryDevice{U1, "USB", "Anna's iPhone"};
    desk.phase = phase;
}

struct Step {
    double advance;  // seconds of the monotonic clock before the record
    Value record;
};

// One scenario: a starting state, the records fed to the desk, and everything expected to come out
// of it.
struct Row {
    std::string name;
    // Runs before the first record. Calls it causes on the watch or thumbs are cleared and need
    // not be listed.
    std::function<void(WebDesk&, std::shared_ptr<StoppableTransfer>)> setup;
    std::vector<Step> steps;
    Value until;  // the last pair the row waits for; null: nothing runs after the records
    // Holds only the pairs the fixture's trace keeps. Kinds such as "device" and "scan" are
    // filtered out there, so they must not be listed here.
    Value events;
    std::vector<std::string> logs;
    std::vector<std::string> calls;  // of the watch and the thumbs, in order
    std::function<void(WebDesk&, StoppableTransfer&)> check;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

const auto NOTHING = [](WebDesk&, std::shared_ptr<StoppableTransfer>) {};
const auto NO_CHECK = [](WebDesk&, StoppableTransfer&) {};
// Returns a setup function for the given phase. The phase is captured by value, because the
// returned function outlives this call and a reference would dangle.
const auto COPYING_WITH_TRANSFER = [](const std::string& phase) {
    return [phase](WebDesk& desk, std::shared_ptr<StoppableTransfer> transfer) {
        hold_library(desk, phase);
        std::lock_guard lock(desk._lock);
        // The desk and the test share ownership, so the row's check can still read the stopped
        // flag if the desk lets go of its controller.
        desk.controller = transfer;
    };
};
const auto LIBRARY_SHOWN = [](WebDesk& desk, std::shared_ptr<StoppableTransfer>) {
    hold_library(desk, "library");
};

Value pairs(const char* text) {
    return Value::parse(text);
}

// The last pair of a quiet refresh. Waiting for it, rather than for library_ready, collects the
// complete sequence.
const Value REFRESHED = pairs(R"(["refreshing", false])");
// Ends a visible scan in the same way; the earlier phase pairs of such a scan are idle or
// scanning, so they do not match.
const Value LIBRARY_PHASE = pairs(R"(["phase", {"phase": "library"}])");

// The return rows fix when a known phone is scanned again: not after 30 s or exactly 120 s, but
// after 121 s, and after only 5 s if it comes back over another transport. Such a refresh is
// quiet, keeps the library phase and holds the phone twice, once on its return and once for the
// scan. Another phone instead clears the old library first and then scans visibly, which is why
// library_cleared and "clear" appear twice there.
const Row ROWS[] = {
    {"unplug while copying",
     COPYING_WITH_TRANSFER("copying"),
     {{0, LOST_RECORD}},
     nullptr,
     pairs(R"([["offline", true]])"),
     {DISCONNECTED},
     {"release"},
     [](WebDesk& desk, StoppableTransfer& transfer) {
         // The run is marked as disconnected and the transfer is told to stop. The clock was not
         // advanced, so offline_since is the fake clock's starting value, 1000.
         EXPECT_TRUE(desk.disconnected);
         EXPECT_TRUE(transfer.stopped);
         EXPECT_EQ(desk.offline, U1);
         EXPECT_EQ(desk.offline_since, 1000.0);
     }},
    {"unplug while stopping",
     COPYING_WITH_TRANSFER("stopping"),
     {{0, LOST_RECORD}},
     nullptr,
     pairs(R"([["offline", true]])"),
     {},
     {"release"},
     [](WebDesk& desk, StoppableTransfer& transfer) {
         // A stop is already under way, so the unplug must not mark the run as disconnected or
         // stop the transfer a second time.
         EXPECT_FALSE(desk.disconnected);
         EXPECT_FALSE(transfer.stopped);
     }},
    // The coordinator finds the mark when it publishes its controller, and stops it before it copies.
    {"unplug while preparing before the controller exists marks the run",
     [](WebDesk& desk, std::shared_ptr<StoppableTransfer>) { hold_library(desk, "preparing"); },
     {{0, LOST_RECORD}},
     nullptr,
     pairs(R"([["offline", true]])"),
     {DISCONNECTED},
     {"release"},
     [](WebDesk& desk, StoppableTransfer&) { EXPECT_TRUE(desk.disconnected); }},
    {"unplug in idle without a library",
     NOTHING,
     {{0, LOST_RECORD}},
     nullptr,
     Value::array(),
     {},
     {"release"},
     [](WebDesk& desk, StoppableTransfer&) { EXPECT_FALSE(desk.offline); }},
    {"a library of zero items is no library",
     [](WebDesk& desk, std::shared_ptr<StoppableTransfer>) {
         // Sets the device and phase but leaves the item map empty. The phone's name is stored in
         // advance, so its return changes no setting and the expected event list can be empty. The
         // desk notes the phone as offline, yet the page hears nothing of it.
         std::lock_guard lock(desk._lock);
         desk.library_device = LibraryDevice{U1, "USB", "Anna's iPhone"};
         desk.phase = "library";
         desk.settings.set("last_phone", "Anna's iPhone");
     },
     {{0, LOST_RECORD}, {30, ready(U1, "Anna's iPhone", "USB")}},
     nullptr,
     Value::array(),
     {},
     {"release"},
     [](WebDesk& desk, StoppableTransfer&) { EXPECT_EQ(desk.offline, U1); }},
    {"back after 30 s",
     LIBRARY_SHOWN,
     {{0, LOST_RECORD}, {30, ready(U1, "Anna's iPhone", "USB")}},
     nullptr,
     pairs(R"([["offline", true], ["settings", {"last_phone": "Anna's iPhone", "last_wifi": false}],
               ["offline", false]])"),
     {"14:03:07  Anna's iPhone is back over USB."},
     {"release", "hold " + U1 + " USB"},
     [](WebDesk& desk, StoppableTransfer&) {
         // Both fields must be cleared together, or a later absence would be measured from an old
         // time.
         EXPECT_FALSE(desk.offline);
         EXPECT_FALSE(desk.offline_since);
     }},
    {"back after exactly 120 s",
     LIBRARY_SHOWN,
     {{0, LOST_RECORD}, {120, ready(U1, "Anna's iPhone", "USB")}},
     nullptr,
     pairs(R"([["offline", true], ["settings", {"last_phone": "Anna's iPhone", "last_wifi": false}],
               ["offline", false]])"),
     {"14:03:07  Anna's iPhone is back over USB."},
     {"release", "hold " + U1 + " USB"},
     NO_CHECK},
    {"back after 121 s is rescanned quietly",
     LIBRARY_SHOWN,
     {{0, LOST_RECORD}, {121, ready(U1, "Anna's iPhone", "USB")}},
     REFRESHED,
     pairs(R"([["offline", true], ["settings", {"last_phone": "Anna's iPhone", "last_wifi": false}],
               ["offline", false], ["refreshing", true],
               ["library_ready", {"count": 1, "photos": 1, "videos": 0, "storage": {}, "quiet": true}],
               ["refreshing", false]])"),
     {"14:03:07  Anna's iPhone is back over USB.", "14:03:07  Library refreshed: 1 photos and videos."},
     {"release", "hold " + U1 + " USB", "hold " + U1 + " USB", "set_library " + U1 + " USB 1"},
     [](WebDesk& desk, StoppableTransfer&) { EXPECT_EQ(desk.phase, "library"); }},
    {"back over Wi-Fi after USB",
     LIBRARY_SHOWN,
     {{0, LOST_RECORD}, {5, ready(U1, "Anna's iPhone", "Network")}},
     REFRESHED,
     pairs(R"([["offline", true], ["settings", {"last_phone": "Anna's iPhone", "last_wifi": true}],
               ["offline", false], ["refreshing", true],
               ["library_ready", {"count": 1, "photos": 1, "videos": 0, "storage": {}, "quiet": true}],
               ["refreshing", false]])"),
     {"14:03:07  Anna's iPhone is back over Wi-Fi.", "14:03:07  Library refreshed: 1 photos and videos."},
     {"release", "hold " + U1 + " Network", "hold " + U1 + " Network", "set_library " + U1 + " Network 1"},
     [](WebDesk& desk, StoppableTransfer&) {
         // The library was held over USB, so this shows that the refresh moved it to the new
         // transport.
         EXPECT_EQ(desk.library_device->transport, "Network");
         EXPECT_EQ(desk.settings["last_wifi"], true);
     }},
    {"another phone while the library is shown",
     LIBRARY_SHOWN,
     {{0, ready(U2, "Ben's iPhone", "USB")}},
     LIBRARY_PHASE,
     pairs(R"([["settings", {"last_phone": "Ben's iPhone", "last_wifi": false}], ["library_cleared", null],
               ["phase", {"phase": "idle"}], ["library_cleared", null],
               ["phase", {"phase": "scanning",
                          "device": {"udid": "00008101-000B11112222333E", "transport": "USB", "name": "Ben's iPhone"}}],
               ["library_ready", {"count": 1, "photos": 1, "videos": 0, "storage": {}, "quiet": false}],
               ["phase", {"phase": "library"}]])"),
     {"14:03:07  Library ready: 1 photos and videos."},
     {"clear", "hold " + U2 + " USB", "clear", "set_library " + U2 + " USB 1"},
     [](WebDesk& desk, StoppableTransfer&) { EXPECT_EQ(desk.library_device->udid, U2); }},
    {"a ready phone without a name writes no settings",
     NOTHING,
     {{0, ready(U1, "", "USB")}},
     LIBRARY_PHASE,
     pairs(R"([["library_cleared", null],
               ["phase", {"phase": "scanning", "device": {"udid": "00008030-001A2B3C4D5E6F70", "transport": "USB"}}],
               ["library_ready", {"count": 1, "photos": 1, "videos": 0, "storage": {}, "quiet": false}],
               ["phase", {"phase": "library"}]])"),
     {"14:03:07  Library ready: 1 photos and videos."},
     {"hold " + U1 + " USB", "clear", "set_library " + U1 + " USB 1"},
     [](WebDesk& desk, StoppableTransfer&) {
         // No name came from the watch, so none is stored. The library's name comes from the scan
         // result, where the fixture sets it.
         EXPECT_EQ(desk.settings["last_phone"], "");
         EXPECT_EQ(desk.library_device->name, "Anna's iPhone");
     }},
    {"a busy ready phone only updates the settings",
     LIBRARY_SHOWN,
     {{0, ready(U2, "Ben's iPhone", "USB", true)}},
     nullptr,
     pairs(R"([["settings", {"last_phone": "Ben's iPhone", "last_wifi": false}]])"),
     {},
     {},
     NO_CHECK},
};

// DeskFixture is already a GoogleTest test class, so only the parameter interface is added;
// TestWithParam would bring in a second test base.
class WebdeskDeviceChanges : public DeskFixture, public ::testing::WithParamInterface<Row> {};

// Feeds the row's records to the desk in order, then compares page events, activity lines and
// neighbour calls separately, because only the order within each list is fixed.
TEST_P(WebdeskDeviceChanges, RecordSequence) {
    const Row& row = GetParam();
    auto desk = make_desk();
    auto transfer = std::make_shared<StoppableTransfer>();
    row.setup(*desk, transfer);
    // Drops whatever building the desk and the setup logged, leaving only the calls caused by the
    // records.
    calls_->clear();
    for (const Step& step : row.steps) {
        clock_->advance(step.advance);
        watch_->publish(step.record);
    }
    // With a null `until` this takes a single batch and does not wait, so those rows rely on
    // publish having finished its work by the time it returns.
    const Trace trace = trace_until(*desk, row.until);
    EXPECT_EQ(trace.events, row.events) << trace.events.dump();
    EXPECT_EQ(trace.logs, row.logs);
    EXPECT_EQ(calls_->calls(), row.calls);
    {
        // The desk's other threads share this field, so it is read under the lock. The desk keeps
        // the last record whole, whether or not it acted on it.
        std::lock_guard lock(desk->_lock);
        EXPECT_EQ(desk->device, row.steps.back().record);
    }
    row.check(*desk, *transfer);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskDeviceChanges, ::testing::ValuesIn(ROWS), ky::testing::CaseName());

class WebdeskDevice : public DeskFixture {};

// A phone whose scan failed is remembered by its udid, so that repeated ready records do not start
// the same failing scan again. Even going busy and back to ready does not lift this; only a
// searching record does.
TEST_F(WebdeskDevice, AFailedPhoneIsNotScannedAgainUntilSearching) {
    auto desk = make_desk();
    scanner_ = [](const dcim_scan::ScanOptions&) -> dcim_scan::scan_result {
        throw dcim_scan::ScanError("Could not read your iPhone.");
    };
    watch_->publish(ready(U1, "Anna's iPhone", "USB"));
    // The scan's outcome arrives later, so the test waits for the failure pair before it reads the
    // remembered udid.
    trace_until(
        *desk,
        pairs(R"(["phase", {"error": "Could not read your iPhone.", "kind": "other", "phase": "idle"}])"));
    EXPECT_EQ(desk->scan_failed_for, U1);
    watch_->publish(ready(U1, "Anna's iPhone", "USB", true));
    watch_->publish(ready(U1, "Anna's iPhone", "USB"));
    EXPECT_EQ(scans_started_, 1);

    // Replaced only after the failure pair has arrived, when the first scanner call has already
    // thrown. The new scan finds no items, which still counts as success and leads to the library
    // phase.
    scanner_ = [](const dcim_scan::ScanOptions&) { return testing::library_of({}); };
    watch_->publish(SEARCHING);
    EXPECT_FALSE(desk->scan_failed_for);
    watch_->publish(ready(U1, "Anna's iPhone", "USB"));
    trace_until(*desk, LIBRARY_PHASE);
    EXPECT_EQ(scans_started_, 2);
}

// With autoscan off a ready phone is neither scanned nor held: the single logged call is the
// refresh that was asked for explicitly.
TEST_F(WebdeskDevice, AutoscanOffLeavesANewPhoneAloneAndRefreshAsksTheWatch) {
    auto desk = make_desk();
    desk->settings.set("autoscan", false);
    calls_->clear();
    watch_->publish(ready(U1, "Anna's iPhone", "USB"));
    desk->refresh_device();
    EXPECT_EQ(scans_started_, 0);
    EXPECT_EQ(desk->phase, "idle");
    EXPECT_EQ(calls_->calls(), std::vector<std::string>{"refresh"});
}

}  // namespace
}  // namespace ky::webdesk
