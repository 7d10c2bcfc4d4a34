/*
 * Checks how a media file gets its calendar date and how the item that carries it behaves. A valid
 * date in the file name wins, then the phone's modification time in the PC's local zone, and
 * otherwise the date is unknown. The date tests run under two time zones, with tables that either
 * expect the same day in both or give one column per zone. The remaining tests cover the photo
 * check by extension, and equality and hashing, which let items serve as set keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "media/media_item.h"
#include "tests/media/time_zone.h"

namespace ky::photo_catalog {
namespace {

using namespace std::chrono_literals;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

CalendarDate ymd(int y, unsigned m, unsigned d) { return CalendarDate{year{y}, month{m}, day{d}}; }

// Every date test runs once per zone: the file-name rule must not move with the zone, the
// modification rule must follow it.
class DatesInZone : public ::testing::TestWithParam<const char*> {
protected:
    bool utc() const { return std::string(GetParam()) == "UTC"; }
    testing::ScopedTimeZone zone_{GetParam()};
};

// The generator names each instance, because a test name may hold only letters, digits and
// underscores and must be unique. Any zone but UTC becomes "FarEast", so a third zone would need
// its own name here.
INSTANTIATE_TEST_SUITE_P(Zones, DatesInZone, ::testing::ValuesIn(testing::TEST_ZONES),
                         [](const auto& info) { return std::string(info.param) == "UTC" ? "UTC" : "FarEast"; });

TEST_P(DatesInZone, FileNameDatesOfEveryAcceptedForm) {
    const std::optional<CalendarDate> jan15 = ymd(2023, 1, 15);
    // Each separator is optional by itself and is a single "-" or "_", which admits 2023-0115 but
    // not 2023--01-15. Years run from 1000 to 2999. A match that is no real day is passed over and
    // the search goes on, so "2023-13-01 2023-01-15" still gives 15 January, while 2023-02-29
    // alone gives nothing.
    const std::vector<std::pair<std::string, std::optional<CalendarDate>>> cases = {
        {"IMG_0001.HEIC", std::nullopt},
        {"IMG_20230115_123456.jpg", jan15},
        {"2023-01-15 10.22.01.png", jan15},
        {"2023_01_15.jpg", jan15},
        {"2023-0115.jpg", jan15},
        {"202301-15.jpg", jan15},
        {"20230115123456.jpg", std::nullopt},  // a longer run of digits holds no date
        {"2023-1-15.jpg", std::nullopt},
        {"2023--01-15.jpg", std::nullopt},
        {"2023-01-15x.jpg", jan15},
        {"20230115_2.jpg", jan15},
        {"2023-02-30.jpg", std::nullopt},
        {"2023-13-05.jpg", std::nullopt},
        {"20230100.jpg", std::nullopt},
        {"2023-02-29.jpg", std::nullopt},
        {"2024-02-29.jpg", ymd(2024, 2, 29)},
        {"2023-13-01 2023-01-15.jpg", jan15},  // the first valid occurrence
        {"2023-01-15-2023-02-16.jpg", jan15},
        {"3023-01-15.jpg", std::nullopt},
        {"0999-01-01.jpg", std::nullopt},
        {"1000-01-01.jpg", ymd(1000, 1, 1)},
        {"2999-12-31.jpg", ymd(2999, 12, 31)},
        {"/DCIM/2023-01-15/IMG_0001.JPG", std::nullopt},  // folders are never read
        {"C:\\2023-01-15\\IMG_0001.JPG", std::nullopt},
        {"/DCIM/100APPLE/IMG_20240229_0001.JPG", ymd(2024, 2, 29)},
        // Digits of other scripts count with their value, but the first digit of each field
        // must be ASCII; any digit next to the date hides it.
        {"2\uFF10\uFF12\uFF13-0\uFF11-1\uFF15.jpg", jan15},
        {"2\u0660\u0662\u0663_0\u0661_1\u0665.jpg", jan15},
        {"1０００-0１-0１.jpg", ymd(1000, 1, 1)},
        {"\uFF122023-01-15.jpg", std::nullopt},
        {"\u06692023-01-15.jpg", std::nullopt},
        {"2023-01-15\u0661.jpg", std::nullopt},
        {"\xff\xfe" "2023-01-15\xc3.jpg", jan15},  // bytes that are no UTF-8 are no digits
        {"", std::nullopt},
    };
    // The same expectation is used in both zones, since a date in a name is already a calendar
    // day.
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(filename_date(name), expected) << name;
    }
}

TEST_P(DatesInZone, ModificationTimesAroundTheThresholds) {
    // One moment can fall on different days in the two zones, so each case states both results;
    // what names the case when it fails.
    struct Case {
        FileInfoValue value;
        std::optional<CalendarDate> in_utc;
        std::optional<CalendarDate> far_east;
        const char* what;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1700000000 is 22:13:20 UTC, and midnight follows 6400 s later at 1700006400. So
    // 1700006399.9999996 rounds up to the 15th, while .9999993 rounds to .999999 and stays on the
    // 14th. The last second of 9999 has no far-zone date because the local year is already 10000
    // there. The value true is refused, although read as 1 second it would give 1 January 1970.
    const std::vector<Case> cases = {
        {std::int64_t{1700000000000000000}, ymd(2023, 11, 14), ymd(2023, 11, 15), "nanoseconds"},
        {std::int64_t{1700000000}, ymd(2023, 11, 14), ymd(2023, 11, 15), "seconds"},
        {1700000000.0, ymd(2023, 11, 14), ymd(2023, 11, 15), "real seconds"},
        {1699999999.5, ymd(2023, 11, 14), ymd(2023, 11, 15), "half a second"},
        // Exactly 10^14 is nanoseconds: about 28 hours after 1970-01-01 00:00 UTC, which the
        // far zone (then ten hours forty minutes west of UTC) still saw as 1 January.
        {std::int64_t{100000000000000}, ymd(1970, 1, 2), ymd(1970, 1, 1), "threshold"},
        {std::int64_t{99999999999999}, std::nullopt, std::nullopt, "just below: seconds, millions of years ahead"},
        {std::int64_t{1700000000000}, std::nullopt, std::nullopt, "milliseconds taken as seconds"},
        {std::int64_t{86399}, ymd(1970, 1, 1), ymd(1970, 1, 1), "first day"},
        {std::int64_t{253402300799}, ymd(9999, 12, 31), std::nullopt, "last second of year 9999 in UTC"},
        {std::int64_t{253402300800}, std::nullopt, std::nullopt, "year 10000"},
        // Rounded to the microsecond, a moment half a microsecond before midnight is midnight.
        {1700006399.9999996, ymd(2023, 11, 15), ymd(2023, 11, 15), "rounding carries"},
        {1700006399.9999993, ymd(2023, 11, 14), ymd(2023, 11, 15), "rounding does not carry"},
        {std::int64_t{0}, std::nullopt, std::nullopt, "zero"},
        {std::int64_t{-5}, std::nullopt, std::nullopt, "negative"},
        {-1.5, std::nullopt, std::nullopt, "negative real"},
        {nan, std::nullopt, std::nullopt, "not a number"},
        {inf, std::nullopt, std::nullopt, "infinite"},
        {1e300, std::nullopt, std::nullopt, "beyond any clock"},
        {true, std::nullopt, std::nullopt, "truth value"},
        {std::string("1700000000"), std::nullopt, std::nullopt, "text"},
        {std::monostate{}, std::nullopt, std::nullopt, "nothing"},
        {ymd(2022, 5, 6), ymd(2022, 5, 6), ymd(2022, 5, 6), "calendar date"},
        {DateTime{std::chrono::local_days{ymd(2023, 11, 14)} + 22h, 0s}, ymd(2023, 11, 14), ymd(2023, 11, 15),
         "late evening UTC with its zone"},
        {DateTime{std::chrono::local_days{ymd(2023, 11, 14)} + 22h, std::nullopt}, ymd(2023, 11, 14),
         ymd(2023, 11, 14), "date-time without a zone keeps its date"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modified_date(c.value), utc() ? c.in_utc : c.far_east) << c.what;
    }
}

TEST_P(DatesInZone, ResolveTakesTheNameFirstThenTheModificationTime) {
    const FileInfo stat = {{"st_mtime", std::int64_t{1700000000000000000}}, {"st_ifmt", std::string("S_IFREG")}};
    // The stat's time is late evening in UTC and already the next morning in the far zone.
    const CalendarDate local_mtime = utc() ? ymd(2023, 11, 14) : ymd(2023, 11, 15);
    struct Case {
        std::string path;
        // A null pointer means that no file details exist. It must give the same unknown date as
        // an empty map or an mtime of the wrong type.
        const FileInfo* stat;
        std::optional<CalendarDate> date;
        std::string source;
    };
    const FileInfo empty;
    const FileInfo text_mtime = {{"st_mtime", std::string("soon")}};
    // A date in a folder name does not count, and an impossible date in the file name falls
    // through to the modification time instead of ending as unknown.
    const std::vector<Case> cases = {
        {"/DCIM/100APPLE/IMG_20200101_1.JPG", &stat, ymd(2020, 1, 1), "Filename"},
        {"/DCIM/2023-01-15/IMG_0001.JPG", &stat, local_mtime, "Device modified (PC local time)"},
        {"/DCIM/100APPLE/2023-13-01_2023-01-15.JPG", &stat, ymd(2023, 1, 15), "Filename"},
        {"/DCIM/100APPLE/2023-13-01.JPG", &stat, local_mtime, "Device modified (PC local time)"},
        {"/DCIM/100APPLE/IMG_0001.JPG", nullptr, std::nullopt, "Unknown date"},
        {"/DCIM/100APPLE/IMG_0001.JPG", &empty, std::nullopt, "Unknown date"},
        {"/DCIM/100APPLE/IMG_0001.JPG", &text_mtime, std::nullopt, "Unknown date"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_date(c.path, c.stat), std::make_pair(c.date, c.source)) << c.path;
        const MediaItem item = MediaItem::from_stat(c.path, 42, c.stat);
        // The item built from the same input must agree with resolve_date in both date and source,
        // and keep the size it was given.
        EXPECT_EQ(item, MediaItem(c.path, 42, c.date, c.source)) << c.path;
    }
}

TEST(MediaItem, PhotoTestFollowsTheExtension) {
    // The text after the last dot decides, in either case, so clip.tar.dng is a photo. Names such
    // as ".jpg" and "..jpg" consist of leading dots and a stem and have no extension, and a dot in
    // a folder name is not looked at.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/DCIM/100APPLE/IMG_0001.HEIC", true}, {"/DCIM/100APPLE/IMG_0002.JPG", true},
        {"/DCIM/a/clip.tar.dng", true},         {"/DCIM/100APPLE/IMG_0003.MOV", false},
        {"/DCIM/100APPLE/clip.mp4", false},     {"/DCIM/100APPLE/IMG_0004", false},
        {"/DCIM/100APPLE/.jpg", false},         {"/DCIM/100APPLE/..jpg", false},
        {"/DCIM/x.jpg/IMG_0005", false},        {"/DCIM/100APPLE/IMG_0006.", false},
        {"/DCIM/100APPLE/anim.gif", false},
    };
    for (const auto& [path, photo] : cases) {
        EXPECT_EQ(MediaItem(path, 1).is_photo(), photo) << path;
    }
}

TEST(MediaItem, MonthEqualityAndHash) {
    const MediaItem leap("/DCIM/a.JPG", 10, ymd(2024, 2, 29), "Filename");
    EXPECT_EQ(leap.month(), std::make_pair(2024, 2));
    // Without a date there is no month either, and the source falls back to "Unknown date" when
    // the constructor is given none.
    EXPECT_EQ(MediaItem("/DCIM/b.JPG", 10).month(), std::nullopt);
    EXPECT_EQ(MediaItem("/DCIM/b.JPG", 10).date_source(), "Unknown date");

    // Items that differ in any one field are different keys.
    const std::unordered_set<MediaItem> items = {
        leap,
        MediaItem("/DCIM/a.JPG", 10, ymd(2024, 2, 29), "Filename"),
        MediaItem("/DCIM/a.JPG", 11, ymd(2024, 2, 29), "Filename"),
        MediaItem("/DCIM/a.JPG", 10, ymd(2024, 2, 28), "Filename"),
        MediaItem("/DCIM/a.JPG", 10, ymd(2024, 2, 29), "Device modified (PC local time)"),
        MediaItem("/DCIM/a.JPG", 10),
    };
    // Six items go in, but the second equals leap in each field and is dropped as a duplicate.
    EXPECT_EQ(items.size(), 5u);
    // The lookup uses a newly built item, so it succeeds only if equal items also have equal
    // hashes.
    EXPECT_TRUE(items.contains(MediaItem("/DCIM/a.JPG", 10, ymd(2024, 2, 29), "Filename")));
}

}  // namespace
}  // namespace ky::photo_catalog
