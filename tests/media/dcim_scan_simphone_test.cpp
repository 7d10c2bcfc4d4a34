// The scan end to end: the real device back end (worker processes, libimobiledevice) against the
// simulated phone.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>

#include "device/adapters.h"
#include "device/device_faults.h"
#include "media/dcim_scan.h"
#include "tests/media/time_zone.h"
#include "tests/media/virtual_clock.h"
#include "tests/simphone/simphone.h"
#include "tests/support/temp_dir.h"

namespace ky::dcim_scan {
namespace {

using namespace std::chrono_literals;
using simphone::SimPhone;
using simphone::Transport;
namespace kinds = device_faults;

// The scenario registers the phone under this identifier, the tests use it to address faults and
// connection checks, and the first test expects the scan to report it back.
const std::string UDID = "00008030-001A2B3C4D5E6F70";

// The function-local static is built on the first call and then handed out again, so the phones
// started by this program share one generated identity instead of generating one per test.
std::shared_ptr<const simphone::Identity> shared_identity() {
    static const auto identity = simphone::Identity::generate();
    return identity;
}

// 1700000000 s is 2023-11-14 22:13:20 UTC.
constexpr std::int64_t MTIME_NS = 1'700'000'000'000'000'000;

// The size also tells files apart: start() gives file n a length of n bytes, so an item's size
// shows which file it came from. A failed ASSERT here leaves only this helper, and the calling
// test goes on.
void write_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // file. That has to happen before utimensat, because a later write would move the modification
    // time again.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    // The first entry is the access time and the second the modification time.
    // 1'700'000'000'000'000'000 / 1'000'000'000 gives 1700000000 whole seconds, so the nanosecond
    // part is 0.
    const timespec times[2] = {{MTIME_NS / 1'000'000'000, 0}, {MTIME_NS / 1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The process's native back end, except that the first lockdown connection opened through it
// gets a short time limit for each request, so that a phone holding that opening's replies makes
// its deadline pass quickly; every later opening has the usual limits.
class FirstOpeningWithAShortLimit final : public phone_bridge::Backend {
public:
    bool native() const override { return true; }
    // Listing and selecting go straight to normal_ and do not pass through next(), so they cannot
    // use up the one opening that has the short limit.
    std::vector<phone_bridge::ListedDevice> list_devices() override { return normal_->list_devices(); }
    std::optional<phone_bridge::ListedDevice> select_device(const phone_bridge::SelectDeviceOptions& options) override {
        return normal_->select_device(options);
    }
    // Both ways of opening a lockdown connection take their back end from next(), so they share
    // one count: whichever is called first gets the short limit.
    std::shared_ptr<phone_bridge::LockdownConnection> create_using_usbmux(
        const phone_bridge::ConnectOptions& options) override {
        return next().create_using_usbmux(options);
    }
    std::shared_ptr<phone_bridge::LockdownConnection> LockdownClient(const phone_bridge::ListedDevice& device) override {
        return next().LockdownClient(device);
    }
    std::shared_ptr<phone_bridge::AfcConnection> AfcService(
        const std::shared_ptr<phone_bridge::LockdownConnection>& lockdown) override {
        return normal_->AfcService(lockdown);  // runs on the lockdown connection's worker, with its limits
    }

private:
    // The atomic post-increment hands the value 0 to exactly one caller, even if two threads open
    // at once. That caller gets short_, and calls that read 1, 2 and so on get *normal_.
    device_link::NativeBackend& next() { return openings_++ == 0 ? short_ : *normal_; }

    std::shared_ptr<device_link::NativeBackend> normal_ = device_link::native_backend();
    // Only the request limit is named here; the other members of the braced limits keep their
    // default values.
    device_link::NativeBackend short_{{.request = 0.2}};
    std::atomic<int> openings_{0};
};

// A test calls start() to build the media tree and bring up the phone, sets faults on phone_ if it
// needs them, and then runs the scan with options(). The callbacks wired there fill lines and
// statuses, which the test compares afterwards.
class ScanSimPhoneTest : public ::testing::Test {
protected:
    // One usbmux socket path for the whole program: the device layer's listing worker keeps the
    // address it was started with.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        // The directory belongs to the suite and not to one test, because the socket address
        // exported below has to stay valid for each phone started later.
        socket_dir_ = new testing::TempDir();
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (socket_dir_->path() / "usbmuxd.sock").string()).c_str(), 1);
    }

    // A phone whose /DCIM holds `count` JPEG files, half in 100APPLE and half in 101APPLE, file n of n bytes.
    void start(int count, std::vector<Transport> connections = {Transport::usb}) {
        // Numbering starts at 1, so the smallest file has 1 byte. With a count of 0 the loop does
        // nothing and the phone serves whatever the test has already put under media_.
        for (int n = 1; n <= count; ++n) {
            char name[64];
            // The division is an integer one. For 250 files, n = 125 still goes to 100APPLE and n
            // = 126 is the first in 101APPLE; for 3 files, 3 / 2 = 1, so one file lands in
            // 100APPLE and two in 101APPLE.
            std::snprintf(name, sizeof name, "DCIM/%dAPPLE/IMG_%04d.JPG", n <= count / 2 ? 100 : 101, n);
            write_file(media_ / name, static_cast<std::size_t>(n));
        }
        // With a count of 0 no write_file call has made the folder, so it is created here; if it
        // already exists this changes nothing.
        std::filesystem::create_directories(media_ / "DCIM");
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(
            UDID, media_, {{"DeviceName", "Anna's iPhone"}, {"ProductVersion", "17.5.1"}, {"BatteryCurrentCapacity", 76}},
            {{"com.apple.disk_usage", {{"TotalDiskCapacity", 128'000'000'000}, {"AmountDataAvailable", 28'000'000'000}}}}));
        // The connections decide whether the scan meets the phone by USB, which is the default, or
        // over the network.
        scenario.phones.back().connections = std::move(connections);
        // A Unix socket cannot be bound to a path that already exists, and each start() uses the
        // same path. Removing a path that is not there is no error, so the first start needs no
        // special case.
        std::filesystem::remove(socket_dir_->path() / "usbmuxd.sock");
        // The new phone is started before the assignment releases the one held in phone_. A test
        // that calls start() repeatedly therefore stops the earlier phone first, as the loop in
        // the last test does.
        phone_ = SimPhone::start({.scenario = std::move(scenario),
                                  .socket_path = socket_dir_->path() / "usbmuxd.sock",
                                  .control_path = std::nullopt,
                                  .identity = shared_identity()});
    }

    // The callbacks capture this and write to the fixture's vectors, so the returned options must
    // not be used after the fixture is gone. Tests change the returned copy when they need another
    // window or another status callback.
    ScanOptions options() {
        ScanOptions scan;
        scan.log_callback = [this](const std::string& line) { lines.push_back(line); };
        scan.cancel_event = cancel;
        scan.include_metadata = true;
        scan.clock = clock;
        scan.status_callback = [this](const std::string& kind, const std::string& message, int attempt) {
            // Kind, message and attempt are joined into one string, for example "locked|...|1", so
            // that a test can compare the whole sequence of reports with a single vector.
            statuses.push_back(kind + "|" + message + "|" + std::to_string(attempt));
        };
        return scan;
    }

    static testing::TempDir* socket_dir_;
    testing::TempDir dir_;
    // Members are initialised in the order of their declaration, so dir_ has to stay above this
    // line. Destruction runs the other way round, which ends phone_ before the directory it serves
    // is removed.
    std::filesystem::path media_ = dir_ / "media";
    std::unique_ptr<SimPhone> phone_;
    // The fixed zone keeps the expected day stable: 22:13:20 UTC is still 14 November here, while
    // a zone two hours further east would already show the 15th.
    testing::ScopedTimeZone utc_{"UTC"};
    // Each test gets a fresh event that is not yet set. options() shares the pointer with the
    // scan, so setting it from another thread reaches a scan that is already running.
    CancelEvent cancel = std::make_shared<Event>();
    // The session's window and pauses run in virtual time, however long each real attempt takes;
    // its polls wait for the real back end.
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    std::vector<std::string> lines;
    std::vector<std::string> statuses;
};

testing::TempDir* ScanSimPhoneTest::socket_dir_ = nullptr;

TEST_F(ScanSimPhoneTest, UsbScanOfTwoHundredFiftyJpegsInTwoFolders) {
    start(250);
    const scan_result result = scan_media_afc(options());

    // Progress is logged at 100 and 200 files found, and the remaining 50 appear only in the
    // closing line. The selected figure is one behind because the file that brings the count to
    // 100 is reported before it is itself selected.
    EXPECT_EQ(lines, (std::vector<std::string>{"Connected by USB: Anna's iPhone (iOS 17.5.1)",
                                               "Scanning: 100 media files found, 99 selected so far.",
                                               "Scanning: 200 media files found, 199 selected so far.",
                                               "Scan finished: 250 selected from 250 media files."}));
    EXPECT_EQ(result.scan_counts, (ScanCounts{250, 250, 0}));
    const auto& items = std::get<std::vector<MediaItem>>(result.items);
    ASSERT_EQ(items.size(), 250u);
    const photo_catalog::CalendarDate nov14{std::chrono::year{2023}, std::chrono::November, std::chrono::day{14}};
    // The folder with the greater name is walked first, so the result opens with file 126, the
    // first in 101APPLE, and closes with file 125, the last in 100APPLE. Names such as IMG_0126
    // hold no date, so the day comes from the modification time.
    EXPECT_EQ(items.front(), MediaItem("/DCIM/101APPLE/IMG_0126.JPG", 126, nov14, "Device modified (PC local time)"));
    EXPECT_EQ(items.back(), MediaItem("/DCIM/100APPLE/IMG_0125.JPG", 125, nov14, "Device modified (PC local time)"));

    const DeviceInfo& info = result.device_info;
    EXPECT_EQ(info.UDID, UDID);
    EXPECT_EQ(info.Name, "Anna's iPhone");
    EXPECT_EQ(info.iOS, "17.5.1");
    EXPECT_EQ(info.ConnectionType, "USB");
    EXPECT_EQ(info.BatteryPercent, 76);
    EXPECT_EQ(info.StorageTotalBytes, 128'000'000'000);
    EXPECT_EQ(info.StorageFreeBytes, 28'000'000'000);
    // The phone reports no used figure; it is derived as 128'000'000'000 - 28'000'000'000.
    EXPECT_EQ(info.StorageUsedBytes, 100'000'000'000);
    // The wait is bounded instead of an immediate check because the phone runs beside the test and
    // may notice the closed connections slightly after the scan has returned.
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5000ms));
}

TEST_F(ScanSimPhoneTest, NetworkScanSaysWiFiAndAdvisesACable) {
    start(3, {Transport::network});
    const scan_result result = scan_media_afc(options());
    // Three files stay below the first progress step of 100, so the closing line follows the cable
    // advice directly.
    EXPECT_EQ(lines, (std::vector<std::string>{"Connected by Wi-Fi: Anna's iPhone (iOS 17.5.1)",
                                               "Wi-Fi connection selected. A USB cable is recommended for large transfers.",
                                               "Scan finished: 3 selected from 3 media files."}));
    // The device record keeps the word "Network", while the log line for the same connection says
    // "Wi-Fi".
    EXPECT_EQ(result.device_info.ConnectionType, "Network");
}

TEST_F(ScanSimPhoneTest, LockedPhoneIsReportedAtEveryAttemptThenFails) {
    start(3);
    phone_->set_fault(UDID, {{"locked", true}});
    ScanOptions scan = options();
    scan.timing.retry_window = 4.5;  // attempts at 0 s and 1.5 s wait; the one failing at 3 s ends the scan
    try {
        scan_media_afc(scan);
        // FAIL() returns from the test, so the checks after the catch block are not run against a
        // scan that succeeded.
        FAIL() << "the scan of a locked phone succeeded";
    } catch (const ScanError& error) {
        // std::current_exception() refers to the caught error only while this handler is active,
        // so the kind has to be read here.
        EXPECT_EQ(kinds::classify(std::current_exception()), "locked");
        EXPECT_EQ(error.what(), kinds::failure("locked") + " Details: " + kinds::message("locked") +
                                    " (Pairing, code -17)");
    }
    const std::string locked = "locked|" + kinds::message("locked") + "|";
    // Three attempts are made but only two are reported as waits. The failure of the third is
    // thrown to the caller instead of going to the status callback.
    EXPECT_EQ(statuses, (std::vector<std::string>{locked + "1", locked + "2"}));
    // Two pauses of 1.5 s bring the virtual clock to 3.0. Another pause would reach 4.5, the end
    // of the window, so no fourth attempt is made.
    EXPECT_DOUBLE_EQ(clock->monotonic(), 3.0);
    // The waiting line is logged once although the status callback ran twice, so an unchanged
    // reason does not fill the log.
    EXPECT_EQ(lines, (std::vector<std::string>{"Waiting for your iPhone: " + kinds::message("locked")}));
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5000ms));
}

TEST_F(ScanSimPhoneTest, UnlockingDuringTheWaitLetsTheScanGoOn) {
    start(3);
    phone_->set_fault(UDID, {{"locked", true}});
    ScanOptions scan = options();
    // This replaces the fixture's callback and leaves the message out, so the entries read
    // "locked|1".
    scan.status_callback = [&](const std::string& kind, const std::string&, int attempt) {
        statuses.push_back(kind + "|" + std::to_string(attempt));
        // The status is reported between two attempts, so lifting the fault during the second
        // report lets the third attempt find an unlocked phone. A null value takes the fault away.
        if (attempt == 2) phone_->set_fault(UDID, {{"locked", nullptr}});
    };
    const scan_result result = scan_media_afc(scan);
    EXPECT_EQ(statuses, (std::vector<std::string>{"locked|1", "locked|2"}));
    EXPECT_EQ(result.scan_counts.total, 3);
}

TEST_F(ScanSimPhoneTest, DroppedConnectionWhileOpeningIsRetried) {
    start(3);
    // One lockdown request is answered and then the connection drops. With times set to 1 the
    // fault is used up by the first opening, so the second one succeeds.
    phone_->set_fault(UDID, {{"drop", {{"service", "lockdown"}, {"after_requests", 1}, {"times", 1}}}});
    const scan_result result = scan_media_afc(options());
    // This is an ASSERT because the next line reads statuses[0], which must not happen on an empty
    // vector.
    ASSERT_EQ(statuses.size(), 1u);
    // Only the attempt number is pinned; the kind and message of a dropped connection are left
    // open and printed if the check fails.
    EXPECT_TRUE(statuses[0].ends_with("|1")) << statuses[0];
    EXPECT_EQ(result.scan_counts.total, 3);
}

TEST_F(ScanSimPhoneTest, TimeoutIsRetriedWhenTheFirstOpeningStallsPastItsLimit) {
    start(3);
    // The back end is created for this test, so its count of openings starts at 0 and the scan's
    // first opening is the one that gets the short limit.
    phone_bridge::ScopedBackend first_opening_limited(std::make_shared<FirstOpeningWithAShortLimit>());
    // The phone answers no lockdown request until the scan reports its wait.
    phone_->set_fault(UDID, {{"stall", {{"service", "lockdown"}, {"after_requests", 0}}}});
    ScanOptions scan = options();
    scan.status_callback = [&](const std::string& kind, const std::string&, int attempt) {
        statuses.push_back(kind + "|" + std::to_string(attempt));
        // The stall has to be lifted before the next attempt, which runs with the usual limits and
        // would otherwise wait for its replies too.
        phone_->set_fault(UDID, {{"stall", nullptr}});
    };
    const scan_result result = scan_media_afc(scan);
    EXPECT_EQ(statuses, (std::vector<std::string>{"timeout|1"}));
    EXPECT_EQ(result.scan_counts.total, 3);
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5000ms));
}

TEST_F(ScanSimPhoneTest, CancelDuringTheWalkEndsAtOnceAndLeavesNothingOpen) {
    start(30);
    // Hold the phone's answer to the tenth AFC request, so the walk is inside a request.
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 10}}}});
    // Zero means that the canceller never saw the stall; otherwise this holds the steady-clock
    // reading at the moment of cancelling.
    std::atomic<std::int64_t> cancelled_at{0};
    // The scan blocks the test's own thread, so the cancel has to come from a second one. That
    // thread waits until one connection is really stalled; after 10 s without a stall it gives up
    // and sets nothing.
    std::thread canceller([&] {
        if (!phone_->wait_until_stalled(UDID, 1, 10000ms)) return;
        // The time is taken before the event is set, so the measured span covers the whole
        // reaction to the cancel.
        cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
        cancel->set();
    });
    EXPECT_THROW(scan_media_afc(options()), ScanCancelled);
    // The end is read before the join, so the time spent waiting for the canceller is not counted.
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    // This check must stay below the join: an ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    ASSERT_NE(cancelled_at, 0);
    // The request in flight is cut short: the scan ends well inside one request's 20 s limit.
    EXPECT_LT(std::chrono::nanoseconds(ended - cancelled_at), 5s);
    // A held reply is only given up when the stall ends: the phone notices then that the scan's
    // connections are gone.
    phone_->set_fault(UDID, {{"stall", nullptr}});
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, 5000ms));
    EXPECT_EQ(lines.size(), 1u);  // connected, and nothing after
}

TEST_F(ScanSimPhoneTest, WhatThePhoneReturnsIsCheckedOnTheWire) {
    struct Case {
        // It receives the DCIM folder, which already holds 100APPLE/IMG_0001.JPG, and adds the
        // entry under test.
        std::function<void(const std::filesystem::path& dcim)> arrange;
        std::string text;  // "" when the scan succeeds with one file
    };
    // A backslash is an ordinary character in a POSIX file name, so the simulated phone can really
    // serve such a name and the scan has to refuse it. The pipe has a media extension but is no
    // regular file, which is an error and not a skipped entry.
    const std::vector<Case> cases = {
        {[](const auto& dcim) { write_file(dcim / "100APPLE" / "a\\b.JPG", 1); },
         "Could not read /DCIM/100APPLE. Keep the iPhone unlocked and connected, then scan again. Details: the "
         "phone returned an unsafe or invalid filename"},
        {[](const auto& dcim) { ASSERT_EQ(::mkfifo((dcim / "100APPLE" / "IMG_0002.JPG").c_str(), 0600), 0); },
         "Unexpected file type for /DCIM/100APPLE/IMG_0002.JPG. Please reconnect the iPhone and scan again."},
        {[](const auto& dcim) {
             // One link points to a photo and the other to the folder that holds it. Both are
             // passed over; following either would raise the total above the one real file.
             std::filesystem::create_symlink(dcim / "100APPLE" / "IMG_0001.JPG", dcim / "100APPLE" / "IMG_0003.JPG");
             std::filesystem::create_directory_symlink(dcim / "100APPLE", dcim / "101LINK");
         },
         ""},
    };
    for (const Case& c : cases) {
        // The cases share media_, so the tree is emptied first; otherwise the bad name of the
        // first case would also fail the later ones.
        std::filesystem::remove_all(media_);
        write_file(media_ / "DCIM/100APPLE/IMG_0001.JPG", 5);
        c.arrange(media_ / "DCIM");
        // A count of 0 adds no files, so the phone serves just what the case has arranged.
        start(0);
        lines.clear();
        // It stays empty when the scan succeeds, which lets one comparison below cover both
        // outcomes.
        std::string text;
        try {
            const scan_result result = scan_media_afc(options());
            EXPECT_EQ(result.scan_counts.total, 1);
        } catch (const ScanError& error) {
            text = error.what();
        }
        EXPECT_EQ(text, c.text);
        phone_->stop();
    }
}

}  // namespace
}  // namespace ky::dcim_scan
