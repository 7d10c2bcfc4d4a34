// The watch's passes with fakes for listing, probing, the service check and the clock; passes are
// run with tick() and published with _publish(), as the watch thread does.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "watch/device_watch.h"

namespace ky::device_watch {
namespace {

namespace faults = device_faults;
using device_link::NativeDeviceError;

const std::string SERIAL_A = "00008030-001A2B3C4D5E6F70";
const std::string SERIAL_B = "00008110-000E1D2C3B4A5968";
const std::string DISCONNECTED = "Your iPhone was disconnected.";

NativeDeviceError failure(const std::string& kind) { return NativeDeviceError("Device request failed", -1, kind); }

class DeviceWatchTest : public ::testing::Test {
protected:
    // The fakes read the fixture's members at each call, so a test changes what the watch sees by
    // setting a member between two passes. Without a callback, the records sent are collected in
    // published.
    std::shared_ptr<DeviceWatch> make(DeviceWatch::Callback callback = {}) {
        if (!callback) callback = [this](const Record& record) { published.push_back(record); };
        return std::make_shared<DeviceWatch>(std::move(callback), DeviceWatchOptions{
            .list_fn = [this] {
                if (list_error) throw failure(*list_error);
                return listed;
            },
            .probe_fn = [this](const std::string& serial, const std::string& transport) {
                probes.push_back(serial + " " + transport);
                if (probe_error) throw failure(*probe_error);
                DeviceInfo info;
                info.Name = "Phone " + serial.substr(0, 8);
                info.ProductType = "iPhone15,2";
                info.iOS = "17.5.1";
                info.BatteryPercent = battery;
                return info;
            },
            .service_fn = [this] {
                ++service_calls;
                return service_up;
            },
            .interval = 1.5,
            .refresh = 60.0,
            .clock = [this] { return now; },
        });
    }

    // One pass of the watch thread.
    Record pass() {
        // tick() works out the record and _publish() sends it only if it differs from the last one
        // sent, so the returned record shows each pass and published only the changes.
        Record record = watch->tick();
        watch->_publish(record);
        return record;
    }

    // The expected record for a good probe: the same details the fake probe gives, put through
    // describe(). The battery is read now, so call this after changing it.
    Record ready(const std::string& serial, const std::string& transport, int others = 0) {
        DeviceInfo info;
        info.Name = "Phone " + serial.substr(0, 8);
        info.ProductType = "iPhone15,2";
        info.iOS = "17.5.1";
        info.BatteryPercent = battery;
        return Record{{"state", "ready"}, {"device", describe(&info, serial, transport)}, {"others", others}};
    }

    std::vector<ListedDevice> listed;
    std::optional<std::string> list_error;
    std::optional<std::string> probe_error;
    int battery = 76;
    bool service_up = true;
    int service_calls = 0;
    // Seconds on the fake clock; time moves only when a test adds to it.
    double now = 1000.0;
    std::vector<std::string> probes;
    std::vector<Record> published;
    // Declared last because its fakes use the members above through this: they exist before it is
    // made and, if nothing else owns it, it is destroyed before them.
    std::shared_ptr<DeviceWatch> watch = make();
};

TEST_F(DeviceWatchTest, FirstSearchingIsPublishedAndAnEqualRecordIsNot) {
    // The watch already says searching before its first pass, yet the first record is still sent:
    // being equal to the starting state does not hold it back.
    EXPECT_EQ(watch->state(), (Record{{"state", "searching"}}));
    EXPECT_EQ(pass(), (Record{{"state", "searching"}}));
    pass();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], (Record{{"state", "searching"}}));

    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    pass();
    battery = 75;  // a changed detail after the minute is a new record
    // Within the minute the cached description with battery 76 would be used again and nothing new
    // sent.
    now += 60.0;
    pass();
    pass();
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[2], ready(SERIAL_A, "USB"));
    EXPECT_EQ(watch->state(), published.back());
}

TEST_F(DeviceWatchTest, ListingFailuresGiveServiceStoppedOrWaiting) {
    const std::string stopped = faults::message("service_stopped");
    // A service_stopped failure settles the matter without asking the service check, hence 0
    // calls. The other kinds ask once: with the service up the record waits with that kind as its
    // reason, with it down the record becomes service_stopped and the kind is dropped.
    const struct {
        std::string kind;
        bool service_up;
        Record expected;
        int service_calls;
    } cases[] = {
        {"service_stopped", true, {{"state", "service_stopped"}, {"message", stopped}}, 0},
        {"timeout", true, {{"state", "waiting"}, {"reason", "timeout"}, {"message", faults::message("timeout")}}, 1},
        {"other", true, {{"state", "waiting"}, {"reason", "other"}, {"message", faults::message("other")}}, 1},
        {"timeout", false, {{"state", "service_stopped"}, {"message", stopped}}, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.kind + (row.service_up ? " with the service up" : " with the service down"));
        list_error = row.kind;
        service_up = row.service_up;
        service_calls = 0;
        EXPECT_EQ(watch->tick().dump(), row.expected.dump());
        EXPECT_EQ(service_calls, row.service_calls);
    }
    EXPECT_TRUE(probes.empty());
}

TEST_F(DeviceWatchTest, SerialsDifferingInDashesAndCaseAreOnePhoneProbedOverUsb) {
    // The entry with an empty serial is skipped. The other two share one key, so they are one
    // phone with no others; USB is chosen, but the serial shown and probed is the spelling listed
    // first.
    listed = {{.serial = "", .connection_type = "USB"},
              {.serial = SERIAL_A, .connection_type = "Network"},
              {.serial = "00008030001a2b3c4d5e6f70", .connection_type = ""}};  // no type: USB
    EXPECT_EQ(pass(), ready(SERIAL_A, "USB"));
    EXPECT_EQ(probes, std::vector<std::string>{SERIAL_A + " USB"});
}

TEST_F(DeviceWatchTest, FollowsTheFirstUsbPhoneAndKeepsFollowingIt) {
    listed = {{.serial = SERIAL_A, .connection_type = "Network"}, {.serial = SERIAL_B, .connection_type = "USB"}};
    EXPECT_EQ(pass(), ready(SERIAL_B, "USB", 1));

    // A, now also on USB and listed first, does not take over from B.
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}, {.serial = SERIAL_B, .connection_type = "USB"}};
    EXPECT_EQ(pass(), ready(SERIAL_B, "USB", 1));

    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    EXPECT_EQ(pass(), ready(SERIAL_A, "USB"));
    // Three passes needed two probes: the second pass found B still there on USB and reused its
    // description.
    EXPECT_EQ(probes, (std::vector<std::string>{SERIAL_B + " USB", SERIAL_A + " USB"}));
}

TEST_F(DeviceWatchTest, ProbesAgainAfterSixtySecondsAndAtOnceOnATransportChange) {
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    pass();
    // 59.9 seconds after the probe its description is still good; the 0.1 added below makes it 60,
    // which is already old enough.
    now += 59.9;
    pass();
    EXPECT_EQ(probes.size(), 1u);
    now += 0.1;
    pass();
    EXPECT_EQ(probes.size(), 2u);

    listed = {{.serial = SERIAL_A, .connection_type = "Network"}};
    EXPECT_EQ(pass(), ready(SERIAL_A, "Network"));
    EXPECT_EQ(probes, (std::vector<std::string>{SERIAL_A + " USB", SERIAL_A + " USB", SERIAL_A + " Network"}));
}

TEST_F(DeviceWatchTest, FailedProbesCountAttemptsWithTheLastGoodDevice) {
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    const Record good = pass()["device"];

    // The change of transport makes the watch probe at once, so the failures start without moving
    // the clock.
    listed = {{.serial = SERIAL_A, .connection_type = "Network"}};
    probe_error = "locked";
    Record device = good;
    device["transport"] = "Network";
    // A failed probe is tried again on each pass, with no time passing in between. The device
    // shown is the last good one with its transport brought up to date.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(pass().dump(), (Record{{"state", "waiting"}, {"reason", "locked"},
                                         {"message", faults::message("locked")}, {"attempt", attempt},
                                         {"device", device}}).dump());
    }

    // After refresh() the last good description is gone: only the serial, the transport and a
    // default name are left, and attempts count from 1 again.
    watch->refresh();
    probe_error = "trust_pending";
    EXPECT_EQ(pass().dump(), (Record{{"state", "waiting"}, {"reason", "trust_pending"},
                                     {"message", faults::message("trust_pending")}, {"attempt", 1},
                                     {"device", {{"udid", SERIAL_A}, {"transport", "Network"}, {"name", "iPhone"}}}})
                                 .dump());

    // Nothing listed also starts the count again; a good probe ends it.
    listed.clear();
    pass();
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    EXPECT_EQ(pass()["attempt"], 1);
    probe_error.reset();
    EXPECT_EQ(pass(), ready(SERIAL_A, "USB"));
    probe_error = "not_ready";
    // The good description must grow old first, or the pass would not probe and could not fail.
    now += 60.0;
    EXPECT_EQ(pass()["attempt"], 1);
}

TEST_F(DeviceWatchTest, AThrowingCallbackIsSwallowedAndItsRecordNotSentAgain) {
    int calls = 0;
    watch = make([&calls](const Record&) {
        ++calls;
        throw std::runtime_error("page gone");
    });
    pass();
    pass();
    // The first record counts as sent although the callback threw, so the second, equal one is not
    // offered again.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(watch->state(), (Record{{"state", "searching"}}));
}

TEST_F(DeviceWatchTest, AFailedPassIsPublishedAsWaitingWithItsText) {
    // The callback captures broken by reference, as the pointer is assigned only after make_shared
    // returns. It is first called from _run(), when the pointer is set.
    std::shared_ptr<DeviceWatch> broken = std::make_shared<DeviceWatch>(
        [&](const Record& record) {
            published.push_back(record);
            broken->stop();  // the loop ends after this pass
        },
        DeviceWatchOptions{.list_fn = [] { return std::vector<ListedDevice>{{.serial = "S"}}; },
                           .probe_fn = {},
                           .service_fn = {},
                           .interval = 1000.0,
                           .refresh = 60.0,
                           .clock = []() -> double { throw std::runtime_error("clock broke"); }});
    // _run() works on the test's own thread and returns once the callback has stopped the watch.
    // The clock throws during the pass, and the loop turns this into a waiting record whose
    // message ends in the exception's text.
    broken->_run();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].dump(), (Record{{"state", "waiting"}, {"reason", "other"},
                                           {"message", faults::message("other") + " (clock broke)"}}).dump());
}

TEST_F(DeviceWatchTest, StartTwiceStartsOneThreadAndStartAfterStopNone) {
    Event passed;
    watch = make([&passed](const Record&) { passed.set(); });
    // Each thread keeps the watch alive, so the owners count the threads.
    watch->start();
    watch->start();
    // One owner is this test and one the single thread; a second thread would make three.
    EXPECT_EQ(watch.use_count(), 2);
    EXPECT_TRUE(passed.wait(10.0));
    watch->stop();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread may give up its share a little after stop() returns, so the count is polled for
    // up to 10 seconds.
    while (watch.use_count() > 1 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(watch.use_count(), 1);
    watch->start();
    EXPECT_EQ(watch.use_count(), 1);
}

TEST_F(DeviceWatchTest, HeldUsbPhoneIsLostOnTheSecondMissingPass) {
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    const Record device = pass()["device"];
    watch->hold(SERIAL_A, "USB");
    // usbAvailable tells of USB as a second way to a held phone, so it is false for a hold on USB
    // itself, even with the phone listed there.
    const Record busy{{"state", "ready"}, {"busy", true}, {"device", device}, {"usbAvailable", false}};
    EXPECT_EQ(pass(), busy);

    const auto usb = listed;
    listed.clear();
    EXPECT_EQ(pass(), busy);  // missing once
    listed = usb;
    EXPECT_EQ(pass(), busy);  // back: the count starts again
    listed = {{.serial = SERIAL_A, .connection_type = "Network"}};
    EXPECT_EQ(pass(), busy);  // listed on another transport only: missing once
    listed.clear();
    const Record lost{{"state", "lost"}, {"device", device}, {"message", DISCONNECTED}};
    EXPECT_EQ(pass(), lost);
    EXPECT_EQ(pass(), lost);
    EXPECT_EQ(published.size(), 3u);  // ready, busy, lost
    EXPECT_EQ(probes.size(), 1u);     // a held phone is never probed
}

TEST_F(DeviceWatchTest, HeldNetworkPhoneReconnectsForFortyFiveSeconds) {
    listed = {{.serial = SERIAL_A, .connection_type = "Network"}, {.serial = SERIAL_A, .connection_type = "USB"}};
    const Record device = pass()["device"];
    watch->hold(SERIAL_A, "Network");
    EXPECT_EQ(pass(), (Record{{"state", "ready"}, {"busy", true}, {"device", device}, {"usbAvailable", true}}));

    // For a hold on Network, a USB listing does not stand in for the missing one, so the
    // reconnecting time starts at 1000.0. At 1044.9 the phone is still reconnecting, at 1045.0 it
    // is lost.
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    const Record reconnecting{{"state", "ready"}, {"busy", true}, {"device", device}, {"reconnecting", true}};
    EXPECT_EQ(pass(), reconnecting);
    now += 44.9;
    EXPECT_EQ(pass(), reconnecting);
    now += 0.1;
    EXPECT_EQ(pass(), (Record{{"state", "lost"}, {"device", device}, {"message", DISCONNECTED}}));

    // A new hold starts the count again.
    watch->hold(SERIAL_A, "Network");
    EXPECT_EQ(pass(), reconnecting);
}

TEST_F(DeviceWatchTest, AListingFailureDuringAHoldKeepsTheMissCount) {
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    pass();
    watch->hold(SERIAL_A, "USB");
    pass();
    listed.clear();
    pass();
    list_error = "timeout";
    EXPECT_EQ(pass(), (Record{{"state", "waiting"}, {"reason", "timeout"}, {"message", faults::message("timeout")}}));
    // One miss came before the failed listing and the next pass is the second. Had the failure
    // cleared the count, the phone would still be busy here.
    list_error.reset();
    EXPECT_EQ(pass()["state"], "lost");

    // A new hold starts the count again.
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    watch->hold(SERIAL_A, "USB");
    EXPECT_EQ(pass()["busy"], true);
    listed.clear();
    EXPECT_EQ(pass()["busy"], true);
}

TEST_F(DeviceWatchTest, AReleasedPhoneIsFollowedAndDescribedAgainAndNeverReportedLost) {
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    const Record followed = pass();
    watch->hold(SERIAL_A, "USB");
    EXPECT_EQ(pass()["busy"], true);

    watch->release();
    EXPECT_EQ(pass(), followed);
    // The pass right after release() still used the old description, so the second probe in the
    // list comes from this minute passing.
    now += 60.0;
    EXPECT_EQ(pass(), followed);
    EXPECT_EQ(probes, (std::vector<std::string>{SERIAL_A + " USB", SERIAL_A + " USB"}));
    // Unplugged after the work ended: the watch searches again instead of reporting a lost phone.
    listed.clear();
    // Without a hold no misses are counted: the very first pass without the phone says searching.
    EXPECT_EQ(pass()["state"], "searching");
    EXPECT_EQ(pass()["state"], "searching");
}

TEST_F(DeviceWatchTest, AHeldPhoneWithoutDescriptionShowsTheSerialGivenToHold) {
    listed = {{.serial = SERIAL_A, .connection_type = "USB"}};
    pass();
    watch->hold(SERIAL_A, "USB");
    // refresh() removes the description but not the hold. A held phone is not probed, so the
    // record has to be made from the serial and transport given to hold().
    watch->refresh();
    EXPECT_EQ(pass(), (Record{{"state", "ready"},
                              {"busy", true},
                              {"device", {{"udid", SERIAL_A}, {"transport", "USB"}, {"name", "iPhone"}}},
                              {"usbAvailable", false}}));
    EXPECT_EQ(probes.size(), 1u);
}

}  // namespace
}  // namespace ky::device_watch
