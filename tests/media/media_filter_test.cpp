/*
 * Checks how file names and modification times decide whether a phone file passes a media filter.
 * The name tests cover the building blocks: type by extension, then year and month from the name
 * or from a stat record. The filter tests cover make_filter, which checks its arguments and
 * returns a _MediaFilter, and then that object's matching through matches() or its call operator.
 * Tests that turn a modification time into a month pin the time zone to UTC first.
 */
#include "media/media_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/media/time_zone.h"

namespace ky::dcim_scan {
namespace {

TEST(MediaNames, MediaPhotoAndVideoTests) {
    struct Case {
        const char* name;
        bool media, photo, video;
    };
    // The text after the last dot decides, in either letter case, so clip.tar.3GP is a video. A
    // bare .mov counts as media but as neither photo nor video, so _is_media is not simply the
    // other two combined.
    const std::vector<Case> cases = {
        {"IMG_0001.Mov", true, false, true},   {"IMG_0001.gif", false, false, false},
        {".mov", true, false, false},          {"IMG_0002.JPEG", true, true, false},
        {"clip.tar.3GP", true, false, true},   {"IMG_0003.dng", true, true, false},
        {"notes.txt", false, false, false},    {"IMG_0004.", false, false, false},
        {"IMG_0005.HEVC", true, false, true},  {"folder.jpg/x", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_is_media(c.name), c.media) << c.name;
        EXPECT_EQ(_is_photo(c.name), c.photo) << c.name;
        EXPECT_EQ(_is_video(c.name), c.video) << c.name;
    }
    EXPECT_TRUE(std::is_sorted(MEDIA_EXT.begin(), MEDIA_EXT.end()));
    // Fails when an extension is added to the photo or video list but not to MEDIA_EXT.
    EXPECT_EQ(MEDIA_EXT.size(), PHOTO_EXT.size() + VIDEO_EXT.size());
}

TEST(MediaNames, YearAndMonthPairsAreNeverASingleNone) {
    const YearMonth none{std::nullopt, std::nullopt};
    EXPECT_EQ(_guess_ym_from_name("IMG_0001.JPG"), none);
    EXPECT_EQ(_guess_ym_from_name("IMG_20240229_1.JPG"), YearMonth(2024, 2));
    EXPECT_EQ(_file_date(nullptr), none);
    testing::ScopedTimeZone utc("UTC");
    // In nanoseconds since the epoch: 1700000000 s is 14 November 2023, 22:13:20 UTC.
    const FileInfo stat = {{"st_mtime", std::int64_t{1700000000000000000}}};
    EXPECT_EQ(_file_date(&stat), YearMonth(2023, 11));
}

// The requires expression only asks whether the call compiles, so a refused argument type yields
// false instead of stopping the build.
template <class Year, class Month>
constexpr bool makes_filter = requires(Year year, Month month) { make_filter(year, month, "all"); };

TEST(MediaFilter, MakeFilterChecksItsArgumentsInOrder) {
    struct Case {
        std::optional<long long> year, month;
        std::optional<std::string_view> kind;
        const char* error;  // or the normalised kind
        bool fails;
    };
    // Year is checked first, then month, then kind: year 10000 with month 13 and kind raw reports
    // the year. Years 1 and 9999 are accepted, 0 and 10000 are not, and an empty or absent kind
    // becomes all.
    const std::vector<Case> cases = {
        {0, std::nullopt, "all", "Choose a valid four-digit year.", true},
        {10000, 13, "raw", "Choose a valid four-digit year.", true},
        {std::nullopt, 13, "raw", "Choose a month between 1 and 12.", true},
        {std::nullopt, 0, "all", "Choose a month between 1 and 12.", true},
        {std::nullopt, std::nullopt, "raw", "Media type must be all, photos, or videos.", true},
        {std::nullopt, std::nullopt, "Photos", "photos", false},
        {2024, 12, "VIDEOS", "videos", false},
        {1, 1, "", "all", false},
        {9999, std::nullopt, std::nullopt, "all", false},
    };
    for (const Case& c : cases) {
        if (c.fails) {
            try {
                make_filter(c.year, c.month, c.kind);
                ADD_FAILURE() << c.error;
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
        } else {
            const _MediaFilter filter = make_filter(c.year, c.month, c.kind);
            EXPECT_EQ(filter.kind(), c.error);
            EXPECT_EQ(filter.has_date_filter(), c.year || c.month);
        }
    }
    // A truth value is refused as a year or a month when the program is built.
    static_assert(!makes_filter<bool, std::nullopt_t>);
    static_assert(!makes_filter<std::nullopt_t, bool>);
    static_assert(makes_filter<int, std::nullopt_t>);
}

TEST(MediaFilter, MatchesByTypeAndDateWithTheModificationTimeAsFallback) {
    testing::ScopedTimeZone utc("UTC");
    const FileInfo in_2023 = {{"st_mtime", std::int64_t{1700000000000000000}}};
    const _MediaFilter year_2023(2023, std::nullopt, "all");
    EXPECT_FALSE(year_2023("/DCIM/100APPLE/IMG_0001.JPG"));  // no information: undated
    EXPECT_TRUE(year_2023.matches("/DCIM/100APPLE/IMG_0001.JPG", &in_2023));
    EXPECT_FALSE(year_2023.matches("/DCIM/100APPLE/IMG_20240101_1.JPG", &in_2023));  // the name wins

    // A month without a year is a date filter too, and the type must match as well.
    const _MediaFilter november(std::nullopt, 11, "videos");
    EXPECT_TRUE(november.matches("/DCIM/100APPLE/IMG_0002.MOV", &in_2023));
    EXPECT_FALSE(november.matches("/DCIM/100APPLE/IMG_0002.JPG", &in_2023));
    EXPECT_FALSE(november.matches("/DCIM/100APPLE/anim.gif", &in_2023));  // in neither set

    const _MediaFilter photos(std::nullopt, std::nullopt, "photos");
    EXPECT_FALSE(photos.has_date_filter());
    EXPECT_TRUE(photos("C:\\DCIM\\IMG_0003.heic"));
    EXPECT_FALSE(photos("/DCIM/a.gif"));
    // The constructor accepts a kind that make_filter refuses, and such a kind hides nothing by
    // type.
    EXPECT_TRUE(_MediaFilter(std::nullopt, std::nullopt, "anything")("/DCIM/a.gif"));
}

}  // namespace
}  // namespace ky::dcim_scan
