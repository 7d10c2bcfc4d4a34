// Regression cases of the scan against the simulated phone: phones whose files, folders or
// details once made a healthy scan fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "media/dcim_scan.h"
#include "tests/media/time_zone.h"
#include "tests/media/virtual_clock.h"
#include "tests/simphone/simphone.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace ky::dcim_scan {
namespace {

using namespace std::chrono_literals;
using photo_catalog::CalendarDate;

// The simulated phone is registered under this id, and the closing check of each case asks for its
// connections by the same id.
const std::string UDID = "00008030-001A2B3C4D5E6F70";

// 1700000000 s is 2023-11-14 22:13:20 UTC.
constexpr timespec NOVEMBER_2023{1'700'000'000, 0};
// 2^63 ns, 2262-04-11 23:47:16.854775808 UTC: one past what 64-bit nanoseconds hold.
constexpr timespec APRIL_2262{9'223'372'036, 854'775'808};

// Creates missing parent folders, fills the file with `size` bytes and then stamps it. A failed
// ASSERT returns from this helper alone: the case is marked failed, but the caller carries on.
void write_file(const std::filesystem::path& path, std::size_t size, timespec modified) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. The time has to be set after
    // that, because a late flush would replace the chosen modification time with the present one.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A value nested `depth` arrays deep.
nlohmann::json nested(int depth) {
    // Built from the inside out: nested(2) goes from "bottom" to ["bottom"] to [["bottom"]], and
    // nested(0) is the bare string. The explicit array() call keeps a one-element brace list from
    // being taken as a plain copy of the value.
    nlohmann::json value = "bottom";
    for (int i = 0; i < depth; ++i) value = nlohmann::json::array({value});
    return value;
}

// One case: `arrange` fills the phone's media folder and `disk_usage` is what the phone reports,
// while the remaining fields are what the scan must give back.
struct ScanRow {
    const char* name;
    std::function<void(const std::filesystem::path& media)> arrange;
    nlohmann::json disk_usage;
    std::vector<std::string> lines;
    std::vector<MediaItem> items;
    std::optional<std::int64_t> storage_total;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScanRow. Without it a failing case would print the raw bytes of the row.
void PrintTo(const ScanRow& row, std::ostream* os) {
    *os << row.name;
}

const nlohmann::json DISK_USAGE = {{"TotalDiskCapacity", 128'000'000'000},
                                   {"AmountDataAvailable", 28'000'000'000}};
// NOVEMBER_2023 is 22:13:20 in UTC, so in a zone two hours or more to the east the same moment
// falls on the 15th. The fixture therefore pins the zone.
const CalendarDate NOV14{std::chrono::year{2023}, std::chrono::November, std::chrono::day{14}};
const std::string CONNECTED = "Connected by USB: Test iPhone (iOS 17.5.1)";

// The rows copy DISK_USAGE, CONNECTED and NOV14 while they are initialised, so those constants
// must stay above this table.
const ScanRow SCAN_ROWS[] = {
    {"file dated after 2262 has no date",
     [](const auto& media) {
         write_file(media / "DCIM/100APPLE/IMG_0001.JPG", 10, NOVEMBER_2023);
         // The file without a usable time still counts: it stays in the selection with its size of
         // 20, and only its date is missing.
         write_file(media / "DCIM/100APPLE/IMG_0002.JPG", 20, APRIL_2262);
     },
     DISK_USAGE,
     {CONNECTED, "Scan finished: 2 selected from 2 media files."},
     {MediaItem("/DCIM/100APPLE/IMG_0001.JPG", 10, NOV14, "Device modified (PC local time)"),
      MediaItem("/DCIM/100APPLE/IMG_0002.JPG", 20, std::nullopt, "Unknown date")},
     128'000'000'000},
    {"phone without DCIM is an empty library",
     [](const auto& media) { write_file(media / "PhotoData/README", 3, NOVEMBER_2023); },
     DISK_USAGE,
     {CONNECTED, "Scan finished: 0 selected from 0 media files."},
     {},
     128'000'000'000},
    {"storage details nested too deeply are left out",
     [](const auto& media) { write_file(media / "DCIM/100APPLE/IMG_0001.JPG", 10, NOVEMBER_2023); },
     {{"TotalDiskCapacity", 128'000'000'000},
      {"AmountDataAvailable", 28'000'000'000},
      {"Volumes", nested(100)}},
     {CONNECTED, "Scan finished: 1 selected from 1 media files."},
     {MediaItem("/DCIM/100APPLE/IMG_0001.JPG", 10, NOV14, "Device modified (PC local time)")},
     std::nullopt},
};

class ReviewScanSimPhone : public ::testing::TestWithParam<ScanRow> {
  protected:
    // Runs once, before the first row. Ignoring SIGPIPE turns a write to a closed socket into an
    // ordinary error instead of the end of the test program.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        // One usbmux socket path for the whole program: the listing worker keeps its address.
        socket_dir_ = new testing::TempDir();
        ::setenv("USBMUXD_SOCKET_ADDRESS",
                 ("UNIX:" + (socket_dir_->path() / "usbmuxd.sock").string()).c_str(), 1);
    }

    testing::TempDir dir_;
    // Built before the test body and undone after it, so the whole scan turns times into dates
    // under UTC.
    testing::ScopedTimeZone utc_{"UTC"};
    static testing::TempDir* socket_dir_;
};

testing::TempDir* ReviewScanSimPhone::socket_dir_ = nullptr;

TEST_P(ReviewScanSimPhone, ScanFinishesWithItsNormalLines) {
    const ScanRow& row = GetParam();
    const std::filesystem::path media = dir_ / "media";
    std::filesystem::create_directories(media);
    row.arrange(media);
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(UDID, media,
                                                   {{"DeviceName", "Test iPhone"}, {"DiskUsage", nullptr}},
                                                   {{"com.apple.disk_usage", row.disk_usage}}));
    // The rows share one socket path, and binding to a path that still exists fails. For the first
    // row there is nothing to remove, which remove() reports without throwing.
    std::filesystem::remove(socket_dir_->path() / "usbmuxd.sock");
    auto phone = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = socket_dir_->path() / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = simphone::Identity::generate()});

    std::vector<std::string> lines;
    ScanOptions options;
    options.log_callback = [&](const std::string& line) { lines.push_back(line); };
    options.include_metadata = true;
    // Retries and their pauses pass in virtual time: a scan that waits fails at once.
    options.clock = std::make_shared<testing::VirtualClock>();
    // Optional so that it can be filled inside the try block and read after it. FAIL returns from
    // the test, so the checks below run only with a result present.
    std::optional<scan_result> result;
    try {
        result = scan_media_afc(options);
    } catch (const std::exception& error) {
        FAIL() << "the scan failed: " << error.what();
    }
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(std::get<std::vector<MediaItem>>(result->items), row.items);
    // The rows expect every media file found to be selected as well, so the length of the item
    // list doubles as the expected total.
    EXPECT_EQ(result->scan_counts.total, static_cast<std::int64_t>(row.items.size()));
    EXPECT_EQ(result->device_info.StorageTotalBytes, row.storage_total);
    // This wait is in real time, unlike the scan's own. The scan must have let go of its
    // connections before the next row starts a phone on the same path.
    EXPECT_TRUE(phone->wait_until_no_connections(UDID, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(Table, ReviewScanSimPhone, ::testing::ValuesIn(SCAN_ROWS), testing::CaseName());

}  // namespace
}  // namespace ky::dcim_scan
