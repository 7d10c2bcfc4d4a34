// Scans of the new interface end to end: the real scan and libimobiledevice in worker processes
// against the simulated phone, with the device watch faked.
#include <gtest/gtest.h>

#include <chrono>

#include "device/device_faults.h"
#include "tests/webdesk/simphone_desk_fixture.h"

namespace ky::webdesk {
namespace {

using namespace std::chrono_literals;
using testing::SimPhoneDeskFixture;

const Value IDLE = Value::parse(R"(["phase", {"phase": "idle"}])");

class WebdeskScanSimPhone : public SimPhoneDeskFixture {
  protected:
    void SetUp() override {
        SimPhoneDeskFixture::SetUp();
        // The real scan, its retry window short enough for a locked phone to fail at once.
        scanner_ = [](const dcim_scan::ScanOptions& options) {
            dcim_scan::ScanOptions shortened = options;
            shortened.timing.retry_window = 0.2;
            shortened.timing.retry_pause = 0.05;
            return dcim_scan::scan_media_afc(shortened);
        };
    }
};

TEST_F(WebdeskScanSimPhone, AReadyPhoneIsScannedIntoTheLibrary) {
    auto desk = make_desk();
    watch_->publish(READY);
    const Trace trace = trace_until(*desk, Value::parse(R"(["phase", {"phase": "library"}])"));
    ASSERT_EQ(trace.events.size(), 5u) << trace.events.dump();
    EXPECT_EQ(trace.events[0][0], "settings");
    EXPECT_EQ(trace.events[1][0], "library_cleared");
    EXPECT_EQ(trace.events[2], Value::parse(R"(["phase", {"phase": "scanning", "device":
        {"udid": "00008030-001A2B3C4D5E6F70", "transport": "USB", "name": "Test iPhone"}}])"));
    const Value& ready = trace.events[trace.events.size() - 2];
    EXPECT_EQ(ready[0], "library_ready");
    EXPECT_EQ(ready[1]["count"], 4);
    EXPECT_EQ(ready[1]["photos"], 3);
    EXPECT_EQ(ready[1]["videos"], 1);
    EXPECT_EQ(ready[1]["quiet"], false);

    Value rows = desk->library_payload()["items"];
    for (Value& row : rows) row[4] = "";  // the dates follow the files' times on this PC
    std::multiset<std::string> seen;
    for (const Value& row : rows) seen.insert(Value::array({row[1], row[2], row[3], row[5]}).dump());
    EXPECT_EQ(seen, (std::multiset<std::string>{
                        R"(["IMG_0001.HEIC","100APPLE",70000,0])", R"(["IMG_0002.JPG","100APPLE",12345,0])",
                        R"(["IMG_0003.MOV","100APPLE",150001,1])", R"(["IMG_0101.PNG","101APPLE",2048,0])"}));
    EXPECT_EQ(desk->library_device->name, "Test iPhone");
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5000ms));
}

TEST_F(WebdeskScanSimPhone, CancellingAStalledScanEndsItAtOnce) {
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 2}}}});
    auto desk = make_desk();
    watch_->publish(READY);
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, trace_limit));
    const auto started = std::chrono::steady_clock::now();
    desk->cancel_scan();
    const Trace trace = trace_until(*desk, IDLE);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(trace.events.back(), IDLE);
    EXPECT_EQ(calls_->calls().back(), "release");
    // A held reply is only given up when the stall ends: the phone notices then that the scan's
    // connections are gone.
    phone_->set_fault(UDID, {{"stall", nullptr}});
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5000ms));
}

TEST_F(WebdeskScanSimPhone, ALockedPhoneEndsTheScanWithItsKind) {
    phone_->set_fault(UDID, {{"locked", true}});
    auto desk = make_desk();
    watch_->publish(READY);
    const Trace trace = trace_until(
        *desk, [](const Value& pair) { return pair[0] == "phase" && pair[1].value("phase", "") == "idle"; });
    ASSERT_FALSE(trace.events.empty());
    const Value& phase = trace.events.back();
    EXPECT_EQ(phase[1]["kind"], "locked");
    EXPECT_EQ(phase[1]["phase"], "idle");
    EXPECT_EQ(phase[1]["error"].get<std::string>().find(device_faults::failure("locked")), 0u);
    EXPECT_EQ(desk->scan_failed_for, UDID);
}

}  // namespace
}  // namespace ky::webdesk
