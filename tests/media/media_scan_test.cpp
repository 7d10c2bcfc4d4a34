/*
 * Runs scan_media_afc against a scripted phone and checks what it reports, returns and closes. The
 * fixture installs the phone as the backend, and options() wires each callback to a vector that
 * the test reads afterwards. A test first sets the phone's files, answers or hooks, then builds
 * the options, changes them if needed and scans. The phone's event log shows the order in which
 * the scan closes its connections. A last, separate test covers the digit grouping of
 * format_count.
 */
#include "media/media_scan.h"

#include <gtest/gtest.h>

#include <limits>

#include "device/device_faults.h"
#include "tests/media/scripted_phone.h"
#include "tests/media/time_zone.h"
#include "tests/media/virtual_clock.h"

namespace ky::dcim_scan {
namespace {

using testing::ScriptedPhone;
using Dict = PlistValue::Dict;

// One scan against a scripted phone, recording every callback.
class MediaScanTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedPhone> phone = std::make_shared<ScriptedPhone>();
    // Built from phone, so it has to stay declared below it: members are constructed in
    // declaration order and destroyed in reverse.
    phone_bridge::ScopedBackend backend{phone};
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    // Modification times become calendar days in local time, so a fixed zone keeps the expected
    // dates the same on each machine.
    testing::ScopedTimeZone utc{"UTC"};
    CancelEvent cancel = std::make_shared<Event>();
    std::vector<std::string> lines;
    std::vector<double> progress;
    std::vector<std::pair<ScanCounts, std::int64_t>> stats;
    std::vector<std::string> statuses;

    // The callbacks append to the fixture's vectors, so a test that scans more than once has to
    // clear those it compares. The cancel event and clock are taken as they are at this call: a
    // test that replaces cancel must do so before calling options().
    ScanOptions options() {
        ScanOptions scan;
        scan.progress_callback = [this](double percent) { progress.push_back(percent); };
        scan.log_callback = [this](const std::string& line) { lines.push_back(line); };
        scan.stats_callback = [this](const ScanCounts& counts, std::int64_t bytes) { stats.emplace_back(counts, bytes); };
        scan.cancel_event = cancel;
        scan.include_metadata = true;
        scan.status_callback = [this](const std::string& kind, const std::string& message, int attempt) {
            // Joins the three arguments into one comparable string, for example locked|message|1.
            statuses.push_back(kind + "|" + message + "|" + std::to_string(attempt));
        };
        scan.clock = clock;
        return scan;
    }

    // Media files named IMG_<n>.JPG (every fifth one a .MOV) in two folders.
    void add_media(int count, int first = 1) {
        for (int n = first; n < first + count; ++n) {
            char name[64];
            // Number 125 gives /DCIM/100APPLE/IMG_0125.MOV and number 126 gives
            // /DCIM/101APPLE/IMG_0126.JPG.
            std::snprintf(name, sizeof name, "/DCIM/%dAPPLE/IMG_%04d.%s", n <= 125 ? 100 : 101, n,
                          n % 5 == 0 ? "MOV" : "JPG");
            // The size in bytes equals the file number, so the expected total is the sum of the
            // numbers.
            phone->add_file(name, n);
        }
    }
};

TEST_F(MediaScanTest, TwoHundredFiftyFilesReportEveryHundredAndFinish) {
    add_media(250);
    phone->answers = {{"com.apple.disk_usage|", Dict{{"TotalDiskCapacity", 800}, {"AmountDataAvailable", 200}}},
                      {"|BatteryCurrentCapacity", 80}};
    const scan_result result = scan_media_afc(options());

    // The running line is written before the file that triggers it is selected, hence 99 selected
    // at 100 found. With 250 files the last 50 reach only the closing line.
    EXPECT_EQ(lines, (std::vector<std::string>{"Connected by USB: Test Phone (iOS 17.1)",
                                               "Scanning: 100 media files found, 99 selected so far.",
                                               "Scanning: 200 media files found, 199 selected so far.",
                                               "Scan finished: 250 selected from 250 media files."}));
    EXPECT_EQ(progress, (std::vector<double>{0.0, 100.0}));
    // 1 + 2 + ... + 250 = 31375 bytes.
    const std::int64_t all_bytes = 250 * 251 / 2;
    ASSERT_EQ(stats.size(), 3u);
    // The fields are total, photos and videos. The first hundred files are numbers 126 to 225,
    // because folder 101APPLE comes first; the multiples of five from 130 to 225 make 20 videos
    // and leave 80 photos.
    EXPECT_EQ(stats[0].first, (ScanCounts{100, 80, 20}));
    EXPECT_EQ(stats[1].first, (ScanCounts{200, 160, 40}));
    EXPECT_EQ(stats[2], std::make_pair(ScanCounts{250, 200, 50}, all_bytes));
    EXPECT_EQ(result.scan_counts, (ScanCounts{250, 200, 50}));

    const auto& items = std::get<std::vector<MediaItem>>(result.items);
    ASSERT_EQ(items.size(), 250u);
    // The greater folder is walked first; its files in name order.
    EXPECT_EQ(items.front(), MediaItem("/DCIM/101APPLE/IMG_0126.JPG", 126, photo_catalog::CalendarDate{
                                           std::chrono::year{2023}, std::chrono::November, std::chrono::day{14}},
                                       "Device modified (PC local time)"));
    EXPECT_EQ(items.back().path(), "/DCIM/100APPLE/IMG_0125.MOV");

    const DeviceInfo& info = result.device_info;
    EXPECT_EQ(info.UDID, "SERIAL1");
    EXPECT_EQ(info.ConnectionType, "USB");
    EXPECT_EQ(info.BatteryPercent, 80);
    ASSERT_TRUE(info.storage);
    EXPECT_EQ(info.StorageTotalBytes, 800);
    // The phone reports only total and free space here; used is their difference, 800 - 200 = 600.
    EXPECT_EQ(info.StorageUsedBytes, 600);
    EXPECT_EQ(info.StorageFreeBytes, 200);
    EXPECT_EQ(phone->events().back(), "close lockdown");
}

// Sizes come from the phone: their sum stops at the largest count instead of wrapping negative.
using ReviewEngineScan = MediaScanTest;
// The two sizes add up to 2^63, one more than a signed 64-bit integer can hold, so the reported
// total must be 2^63 - 1. The counts still show both videos.
TEST_F(ReviewEngineScan, SizeSumSaturatesInsteadOfWrapping) {
    phone->add_file("/DCIM/100APPLE/IMG_0001.MOV", std::int64_t{1} << 62);
    phone->add_file("/DCIM/100APPLE/IMG_0002.MOV", std::int64_t{1} << 62);
    scan_media_afc(options());
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back(), std::make_pair(ScanCounts{2, 0, 2}, std::numeric_limits<std::int64_t>::max()));
}

TEST_F(MediaScanTest, AnEmptyDcimFinishesWithZeros) {
    // The listing holds only the two directory entries that the walk has to skip.
    phone->listings["/DCIM"] = {".", ".."};
    const scan_result result = scan_media_afc(options());
    EXPECT_EQ(lines.back(), "Scan finished: 0 selected from 0 media files.");
    // The final statistics are reported even when nothing was found, so there is exactly one call,
    // with zeros.
    EXPECT_EQ(stats, (std::vector<std::pair<ScanCounts, std::int64_t>>{{ScanCounts{}, 0}}));
    EXPECT_EQ(progress, (std::vector<double>{0.0, 100.0}));
    EXPECT_TRUE(std::get<std::vector<MediaItem>>(result.items).empty());
    // No storage reported: neither the record nor its figures.
    EXPECT_FALSE(result.device_info.storage || result.device_info.StorageTotalBytes ||
                 result.device_info.StorageUsedBytes || result.device_info.StorageFreeBytes);
}

TEST_F(MediaScanTest, ConnectedLineNamesTheTransport) {
    struct Case {
        DeviceTarget target;
        PlistValue values;
        std::vector<std::string> first_lines;
    };
    // The target's second part picks the wording, and only the network case adds the cable advice.
    // The last case has no ProductVersion, which leaves the version blank in the line without
    // failing the scan.
    const std::vector<Case> cases = {
        {{"SERIAL1", "Network"}, Dict{{"DeviceName", "Ana"}, {"ProductVersion", "17.1"}},
         {"Connected by Wi-Fi: Ana (iOS 17.1)",
          "Wi-Fi connection selected. A USB cable is recommended for large transfers."}},
        {{"SERIAL1", "USB"}, Dict{{"DeviceName", "Ana"}}, {"Connected by USB: Ana (iOS )"}},
    };
    for (const Case& c : cases) {
        lines.clear();
        phone->listings["/DCIM"] = {};
        // Replaces the values of the previous round, so the missing version in the last case is
        // not filled from the first.
        phone->all_values = c.values;
        ScanOptions scan = options();
        scan.device = c.target;
        const scan_result result = scan_media_afc(scan);
        // Drops the closing line and compares all the others, so an extra advice line in the USB
        // case would fail here.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), c.first_lines);
        EXPECT_EQ(result.device_info.ConnectionType, c.target.second);
    }
}

TEST_F(MediaScanTest, StorageWithoutUsedAddsOnlyItsFigures) {
    phone->listings["/DCIM"] = {};
    // Free space exceeds the total: 800 - 900 would give -100 bytes used. The used figure is left
    // empty while the other two are passed on as reported.
    phone->answers = {{"com.apple.disk_usage|", Dict{{"TotalDiskCapacity", 800}, {"AmountDataAvailable", 900}}}};
    const DeviceInfo info = scan_media_afc(options()).device_info;
    EXPECT_TRUE(info.storage);
    EXPECT_EQ(info.StorageTotalBytes, 800);
    EXPECT_EQ(info.StorageFreeBytes, 900);
    EXPECT_FALSE(info.StorageUsedBytes);
}

TEST_F(MediaScanTest, EachWaitingKindIsLoggedOnceAndEveryWaitReported) {
    phone->listings["/DCIM"] = {};
    int attempts = 0;
    // Refuses the first four connection attempts, three as locked and one as awaiting trust, and
    // lets the fifth through.
    phone->on_connect = [&](const auto&) {
        ++attempts;
        if (attempts <= 3) throw device_link::NativeDeviceError("locked", -17, "locked");
        if (attempts == 4) throw device_link::NativeDeviceError("pending", -19, "trust_pending");
    };
    scan_media_afc(options());
    const std::string locked = device_faults::message("locked");
    const std::string pending = device_faults::message("trust_pending");
    // The attempt number runs on across kinds: the first trust_pending wait is number 4, not 1.
    EXPECT_EQ(statuses, (std::vector<std::string>{"locked|" + locked + "|1", "locked|" + locked + "|2",
                                                  "locked|" + locked + "|3", "trust_pending|" + pending + "|4"}));
    // Three locked waits leave a single log line, so the pending line follows directly and the
    // connected line is third.
    EXPECT_EQ(lines[0], "Waiting for your iPhone: " + locked);
    EXPECT_EQ(lines[1], "Waiting for your iPhone: " + pending);
    EXPECT_EQ(lines[2], "Connected by USB: Test Phone (iOS 17.1)");
}

TEST_F(MediaScanTest, DateFilterCountsUndatedFilesAfterTheSessionCloses) {
    // The last argument is the modification time. Zero and negative times do not count as dates,
    // so this file and the next are the two undated ones. The file named for January 2024 is dated
    // but does not match, so it is missing from the undated count: 2 selected, 2 undated and 1
    // rejected make 5.
    phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", 1, 0);  // no usable date at all
    phone->add_file("/DCIM/100APPLE/IMG_0002.MOV", 2, -5);
    phone->add_file("/DCIM/100APPLE/IMG_20231101_1.JPG", 3, 0);
    phone->add_file("/DCIM/100APPLE/IMG_0004.JPG", 4);  // November 2023 by its modification time
    phone->add_file("/DCIM/100APPLE/IMG_20240101_1.JPG", 5);
    ScanOptions scan = options();
    scan.filter_pred = make_filter(2023, 11, "all");
    // Holds the length of the phone's event log at the moment the undated line is written.
    std::size_t events_at_undated_line = 0;
    scan.log_callback = [&](const std::string& line) {
        lines.push_back(line);
        if (line.find("no usable date") != std::string::npos) events_at_undated_line = phone->events().size();
    };
    const scan_result result = scan_media_afc(scan);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Connected by USB: Test Phone (iOS 17.1)",
                         "Date filter uses full dates in filenames, then file modification dates. Capture dates may differ.",
                         "2 media files had no usable date and were excluded by the date filter.",
                         "Scan finished: 2 selected from 5 media files."}));
    // Equal lengths mean that the phone saw nothing after that line, so the close that ends the
    // log had already happened.
    EXPECT_EQ(events_at_undated_line, phone->events().size());
    EXPECT_EQ(phone->events().back(), "close lockdown");
    const auto& items = std::get<std::vector<MediaItem>>(result.items);
    ASSERT_EQ(items.size(), 2u);
    // Name order puts IMG_0004 before IMG_20231101, whatever their dates.
    EXPECT_EQ(items[0].path(), "/DCIM/100APPLE/IMG_0004.JPG");
    EXPECT_EQ(items[1].path(), "/DCIM/100APPLE/IMG_20231101_1.JPG");
}

TEST_F(MediaScanTest, FiltersThatSelectNothingStillReportEveryHundred) {
    add_media(200);
    ScanOptions scan = options();
    scan.filter_pred = PathPredicate([](const std::string&) { return false; });
    scan_media_afc(scan);
    // Reports come at 100 found, at 200 found and at the end. The counts cover selected files
    // only, so all three are zero although 200 files were walked.
    EXPECT_EQ(stats, (std::vector<std::pair<ScanCounts, std::int64_t>>{{{}, 0}, {{}, 0}, {{}, 0}}));
    EXPECT_EQ(lines.back(), "Scan finished: 0 selected from 200 media files.");
}

TEST_F(MediaScanTest, WithoutMetadataItemsArePathsAndSizesInWalkOrder) {
    add_media(3);
    ScanOptions scan = options();
    scan.include_metadata = false;
    const scan_result result = scan_media_afc(scan);
    // The flag decides which vector type the result holds; std::get throws if it holds the other
    // one.
    EXPECT_EQ(std::get<std::vector<TransferItem>>(result.items),
              (std::vector<TransferItem>{{"/DCIM/100APPLE/IMG_0001.JPG", 1},
                                         {"/DCIM/100APPLE/IMG_0002.JPG", 2},
                                         {"/DCIM/100APPLE/IMG_0003.JPG", 3}}));
}

TEST_F(MediaScanTest, CallbacksThatThrowNeverStopTheScan) {
    // More than 100 files, so the periodic reports throw too, not just those at the start and end.
    add_media(120);
    ScanOptions scan = options();
    // A generic variadic lambda fits all four callback signatures.
    const auto boom = [](auto&&...) { throw std::runtime_error("callback failed"); };
    scan.progress_callback = boom;
    scan.log_callback = boom;
    scan.stats_callback = boom;
    scan.status_callback = boom;
    // 120 / 5 = 24 videos, which leaves 96 photos.
    EXPECT_EQ(scan_media_afc(scan).scan_counts, (ScanCounts{120, 96, 24}));
}

TEST_F(MediaScanTest, FailuresOfTheScan) {
    struct Case {
        std::string what;
        // Runs after options(), so it can change the finished options as well as the phone and the
        // cancel event.
        std::function<void(ScanOptions&)> arrange;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"cancelled before the start",
         [this](ScanOptions&) { cancel->set(); }, "ScanCancelled: Scan cancelled."},
        {"no identifier",
         [this](ScanOptions&) {
             // With no device values and an empty serial there is nothing left to identify the
             // phone by.
             phone->all_values = Dict{};
             phone->devices = {{.serial = "", .connection_type = "USB"}};
         },
         "ScanError: Could not identify the connected iPhone. Unlock it, reconnect it, and scan again."},
        {"filter fails",
         [](ScanOptions& scan) {
             // Unlike a throwing callback, a throwing filter ends the scan, and its exception
             // reaches the caller unchanged.
             scan.filter_pred = PathPredicate([](const std::string&) -> bool { throw std::logic_error("bad filter"); });
         },
         "logic_error: bad filter"},
        {"filter fails after a cancel",
         [this](ScanOptions& scan) {
             scan.filter_pred = PathPredicate([this](const std::string&) -> bool {
                 // The event is set before the throw, so the scan sees both a cancel and an error;
                 // the cancel takes precedence.
                 cancel->set();
                 throw std::logic_error("bad filter");
             });
         },
         "ScanCancelled: Scan cancelled."},
    };
    for (const Case& c : cases) {
        // Each case gets a new phone with an empty event log. It has to be assigned before
        // add_media, which fills whatever phone points to, and the scoped backend puts it in use
        // for this round only.
        phone = std::make_shared<ScriptedPhone>();
        phone_bridge::ScopedBackend use(phone);
        add_media(3);
        // An event set by an earlier case would cancel the later scans at once. The new one has to
        // exist before options() copies the pointer.
        cancel = std::make_shared<Event>();
        progress.clear();
        lines.clear();
        ScanOptions scan = options();
        c.arrange(scan);
        // Stays empty if the scan returns normally, which matches none of the expected texts.
        std::string text;
        try {
            scan_media_afc(scan);
        } catch (const ScanCancelled& e) {
            text = std::string("ScanCancelled: ") + e.what();
        } catch (const ScanError& e) {
            text = std::string("ScanError: ") + e.what();
        } catch (const std::logic_error& e) {
            text = std::string("logic_error: ") + e.what();
        }
        EXPECT_EQ(text, c.text) << c.what;
        // A failed scan reports no end; everything it opened is closed.
        EXPECT_TRUE(progress.empty() || progress == std::vector<double>{0.0}) << c.what;
        EXPECT_TRUE(lines.empty() || lines.back().rfind("Scan finished", 0) != 0) << c.what;
        const auto events = phone->events();
        // The log may be empty because a scan cancelled before its start need not have opened
        // anything.
        EXPECT_TRUE(events.empty() || events.back() == "close lockdown") << c.what;
    }
}

TEST_F(MediaScanTest, CancelDuringTheWalkEndsAtOnceAndClosesAfcFirst) {
    add_media(50);
    int stats_seen = 0;
    // Plays a phone that stalls on one file: the hook sets the cancel event in the middle of a
    // stat request and then blocks until it is interrupted.
    phone->on_request = [&](const std::string& operation, const std::string& path) {
        if (operation == "stat" && path.ends_with("IMG_0011.JPG")) {
            ++stats_seen;
            cancel->set();
            phone->interrupted.wait(10.0);  // the request in flight ends when the watcher interrupts it
        }
    };
    EXPECT_THROW(scan_media_afc(options()), ScanCancelled);
    // The stalled request is not repeated after the cancel.
    EXPECT_EQ(stats_seen, 1);
    std::vector<std::string> closes;
    for (const auto& event : phone->events()) {
        if (event.starts_with("close")) closes.push_back(event);
    }
    // The file service is closed before the lockdown connection, even when the scan ends by
    // cancellation.
    EXPECT_EQ(closes, (std::vector<std::string>{"close afc", "close lockdown"}));
    EXPECT_EQ(progress, std::vector<double>{0.0});
}

TEST(FormatCount, GroupsDigitsByThree) {
    // 999 and 1000 sit on either side of the first separator; 1234567 needs two.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1500, "1,500"}, {1234567, "1,234,567"}};
    for (const auto& [count, text] : cases) EXPECT_EQ(format_count(count), text);
}

}  // namespace
}  // namespace ky::dcim_scan
