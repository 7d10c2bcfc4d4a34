// The watch end to end: the real device back end (worker processes, libimobiledevice) against
// the simulated phone, which the tests plug and unplug.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"
#include "watch/device_watch.h"
#include "watch/presence_probe.h"

namespace ky::device_watch {
namespace {

using simphone::SimPhone;
using simphone::Transport;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::string DISCONNECTED = "Your iPhone was disconnected.";

// Each test gets its own phone and record list, while the socket folder is shared by the suite's
// tests. A watch under test either runs its own thread, and the test waits in wait_for(), or the
// test drives it pass by pass.
class DeviceWatchSimPhone : public ::testing::Test {
protected:
    // One usbmux socket path for the whole program: the device layer's listing worker keeps the
    // address it was started with.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        socket_dir_ = new testing::TempDir();
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (socket_dir_->path() / "usbmuxd.sock").string()).c_str(), 1);
    }

    void start(const std::string& scenario_file) {
        // An earlier test may have left its socket file at this path, and binding a Unix socket to
        // an existing name fails. Removing a missing file is no error.
        std::filesystem::remove(socket_dir_->path() / "usbmuxd.sock");
        phone_ = SimPhone::start({.scenario = simphone::Scenario::load(std::string(SIMPHONE_SCENARIOS) + "/" + scenario_file),
                                  .socket_path = socket_dir_->path() / "usbmuxd.sock",
                                  .control_path = std::nullopt,
                                  .identity = nullptr});
    }

    // Waits (bounded) until the callback has received a record in that state.
    Record wait_for(std::string_view state) {
        // The whole list is searched, so a record that came before the call counts too, and the
        // first match is returned, not the newest. After 60 seconds without one the result is an
        // empty record, which makes the caller's comparison fail.
        std::unique_lock lock(mutex_);
        const bool seen = arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r["state"] == state; });
        });
        if (!seen) return Record();
        return *std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r["state"] == state; });
    }

    void received(const Record& record) {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        }
        // Notified after the lock is released, so that a woken waiter can take the mutex at once.
        arrived_.notify_all();
    }

    static testing::TempDir* socket_dir_;
    std::unique_ptr<SimPhone> phone_;
    // Guards records_, which the watch's thread fills while the test reads it.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Record> records_;
};

testing::TempDir* DeviceWatchSimPhone::socket_dir_ = nullptr;

TEST_F(DeviceWatchSimPhone, TheWatchThreadDescribesTheConnectedPhone) {
    start("one-usb.json");
    const auto watch = std::make_shared<DeviceWatch>([this](const Record& record) { received(record); },
                                                     DeviceWatchOptions{.interval = 0.05});
    watch->start();
    const Record ready = wait_for("ready");
    watch->stop();
    // Compared as text, so the key order counts as well. The used share is 76 of 128 billion
    // bytes, which is 59.375 percent.
    EXPECT_EQ(ready.dump(),
              (Record{{"state", "ready"},
                      {"device",
                       {{"udid", UDID},
                        {"transport", "USB"},
                        {"name", "Test iPhone"},
                        {"model", "iPhone 14 Pro"},
                        {"ios", "17.5.1"},
                        {"battery", 76},
                        {"charging", true},
                        {"storage",
                         {{"total", 128'000'000'000},
                          {"avail", 52'000'000'000},
                          {"used", 76'000'000'000},
                          {"percent_used", 59.375},
                          {"data_total", 119'000'000'000},
                          {"sys_total", 9'000'000'000}}}}},
                      {"others", 0}})
                  .dump());
    // The probe's connection is closed again.
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, std::chrono::seconds(10)));
}

TEST_F(DeviceWatchSimPhone, AHeldPhoneIsLostOnTheSecondPassAfterItIsUnplugged) {
    start("one-usb.json");
    const auto watch = std::make_shared<DeviceWatch>([this](const Record& record) { received(record); });
    // Without start() there is no watch thread, so the test decides exactly how many passes happen
    // between two changes to the phone.
    const auto pass = [&] {
        Record record = watch->tick();
        watch->_publish(record);
        return record;
    };
    const Record device = pass()["device"];
    ASSERT_EQ(device["name"], "Test iPhone");

    watch->hold(UDID, "USB");
    const Record busy{{"state", "ready"}, {"busy", true}, {"device", device}, {"usbAvailable", false}};
    EXPECT_EQ(pass(), busy);
    phone_->unplug(UDID);
    // First pass without the phone: one miss is not yet a loss, so the record stays the same.
    EXPECT_EQ(pass(), busy);
    EXPECT_EQ(pass(), (Record{{"state", "lost"}, {"device", device}, {"message", DISCONNECTED}}));

    phone_->plug(UDID);
    watch->hold(UDID, "USB");
    EXPECT_EQ(pass(), busy);
    // Five passes but four records: the first pass after the unplugging gives the same record as
    // the one before it and is not sent.
    EXPECT_EQ(records_.size(), 4u);  // ready, busy, lost, busy
}

TEST_F(DeviceWatchSimPhone, APhoneOnUsbAndWifiIsProbedOverUsb) {
    start("usb-and-network.json");
    const auto watch = std::make_shared<DeviceWatch>([this](const Record& record) { received(record); });
    const Record record = watch->tick();
    EXPECT_EQ(record["state"], "ready");
    EXPECT_EQ(record["device"]["transport"], "USB");
    EXPECT_EQ(record["device"]["name"], "Test iPhone");
    // The phone's two listings, one for each transport, count as one phone, so there are no
    // others.
    EXPECT_EQ(record["others"], 0);
}

class PresenceProbeSimPhone : public DeviceWatchSimPhone {};

TEST_F(PresenceProbeSimPhone, TheWatchedPhoneIsAbsentWhileUnplugged) {
    start("one-usb.json");
    // Shared with the watcher thread, which may outlive the test's scope by a report.
    struct Answers {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<presence_probe::Answer> list;
    };
    const auto answers = std::make_shared<Answers>();
    presence_probe::PresenceProbeMonitor monitor(
        [answers](long, presence_probe::Answer present) {
            {
                std::lock_guard lock(answers->mutex);
                answers->list.push_back(present);
            }
            answers->arrived.notify_all();
        },
        presence_probe::PresenceOptions{.interval = 0.05});
    // Waits (bounded) for the next answer after those seen so far that is not unknown.
    std::size_t seen = 0;
    // Answers are taken in order, one for each call, and seen keeps its place between calls. The
    // negation in the predicate asks whether an answer has a value, so false is returned and only
    // unknown ones are skipped. After 30 seconds without a known answer it returns unknown.
    const auto next_known = [&]() -> presence_probe::Answer {
        std::unique_lock lock(answers->mutex);
        answers->arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            while (seen < answers->list.size() && !answers->list[seen]) ++seen;
            return seen < answers->list.size();
        });
        return seen < answers->list.size() ? answers->list[seen++] : std::nullopt;
    };
    // The serial is given without the dash and in lower case, yet has to match the phone's own
    // spelling.
    monitor.watch("00008030001a2b3c4d5e6f70", "USB");
    EXPECT_EQ(next_known(), true);
    phone_->unplug(UDID);
    presence_probe::Answer answer;
    // Answers from before the unplugging may still be in the list, so leading true ones are passed
    // over. A timeout is unknown, not true, so it ends the loop and fails the check below.
    while ((answer = next_known()) == true) {
    }
    EXPECT_EQ(answer, false);
    phone_->plug(UDID);
    while ((answer = next_known()) == false) {
    }
    EXPECT_EQ(answer, true);
    monitor.stop();
}

}  // namespace
}  // namespace ky::device_watch
