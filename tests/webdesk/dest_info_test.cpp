// The destination record: its path text, label and anchor, and whose volume figures it reports.
#include "webdesk/dest_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using ky::testing::TempDir;

// Answers fixed figures and remembers which folders it was asked about.
struct RecordingSpace {
    // Lets a test see which folder was measured and how many times, since the figures are the same
    // for every folder.
    std::vector<fs::path> asked;
    // The three figures differ on purpose: the tests expect 500 under "free", which shows that the
    // record reports the space available to the user and not the 600 free in total.
    fs::space_info operator()(const fs::path& folder) {
        asked.push_back(folder);
        return {.capacity = 1000, .free = 600, .available = 500};
    }
};

struct Row {
    std::string name;
    std::string dest;
    std::string path;
    std::string label;
    std::string drive;
};

// The label joins the last two folder names, or shows the only one. The path is tidied as text:
// "/a//b/./c/" becomes "/a/b/c". Parent parts stay, because dropping "/a/.." would name another
// folder if /a is a link. A relative path has no anchor, so its drive is empty.
const Row ROWS[] = {
    {"two last folders", "/home/u/Pictures/Kestrelyn", "/home/u/Pictures/Kestrelyn",
     "Pictures \xE2\x80\xBA Kestrelyn", "/"},
    {"one folder below the root", "/Photos", "/Photos", "Photos", "/"},
    {"the root", "/", "/", "/", "/"},
    {"normal form", "/a//b/./c/", "/a/b/c", "b \xE2\x80\xBA c", "/"},
    {"double slash at the start", "//srv/share", "/srv/share", "srv \xE2\x80\xBA share", "/"},
    {"parent parts kept", "/a/../b", "/a/../b", ".. \xE2\x80\xBA b", "/"},
    {"relative path", "Pictures/Trip/2024", "Pictures/Trip/2024", "Trip \xE2\x80\xBA 2024", ""},
    {"relative single folder", "Photos", "Photos", "Photos", ""},
    {"empty text", "", ".", ".", ""},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskDestInfo : public ::testing::TestWithParam<Row> {};

TEST_P(WebdeskDestInfo, PathLabelAndDrive) {
    const Row& row = GetParam();
    RecordingSpace space;
    // std::ref passes the object itself, so what it records stays readable here even if the
    // callable is copied on the way.
    const Value info = dest_info(row.dest, std::ref(space));
    const Value expected = {
        {"path", row.path}, {"label", row.label}, {"drive", row.drive}, {"free", 500}, {"total", 1000}};
    EXPECT_EQ(info.dump(), expected.dump());
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskDestInfo, ::testing::ValuesIn(ROWS), ky::testing::CaseName());

TEST(WebdeskDestInfoSpace, ADestinationNotCreatedYetReportsItsNearestExistingFolder) {
    TempDir dir;
    RecordingSpace space;
    const Value info = dest_info((dir / "new" / "deeper").string(), std::ref(space));
    // Comparing the whole list also proves that the query ran once, and not for the missing
    // folders on the way up.
    EXPECT_EQ(space.asked, std::vector<fs::path>{dir.path()});
    EXPECT_EQ(info["free"], 500);

    // The real query: the volume of the folder above.
    const Value real = dest_info((dir / "new").string());
    // Capacity is stable enough to compare exactly. Free space can change between two queries, so
    // only its type is checked.
    EXPECT_EQ(real["total"], fs::space(dir.path()).capacity);
    EXPECT_TRUE(real["free"].is_number_unsigned());
}

// Path, label and drive come from the text alone, so they survive a failed query; only the two
// figures turn null.
TEST(WebdeskDestInfoSpace, AFailingQueryGivesNullFiguresAndTheOtherKeys) {
    const auto failing = [](const fs::path& folder) -> fs::space_info {
        throw fs::filesystem_error("space", folder, std::make_error_code(std::errc::no_such_device));
    };
    const Value info = dest_info("/media/usb/Photos", failing);
    EXPECT_EQ(info.dump(),
              "{\"path\":\"/media/usb/Photos\",\"label\":\"usb \xE2\x80\xBA "
              "Photos\",\"drive\":\"/\",\"free\":null,\"total\":null}");
    // The other kind of error a query can raise must be absorbed in the same way.
    const auto os_failing = [](const fs::path&) -> fs::space_info { throw OsError(EIO, "statvfs failed"); };
    EXPECT_TRUE(dest_info("/x", os_failing)["free"].is_null());
}

TEST(WebdeskDestInfoSpace, ExistingWalksUpToTheNearestFolderThatExists) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(_existing(dir.path()), dir.path());
    EXPECT_EQ(_existing(dir / "missing" / "deeper"), dir.path());
    // A path under a file cannot exist: its nearest existing part is the file.
    EXPECT_EQ(_existing(dir / "file" / "below"), dir / "file");
    // An absolute path ends its walk at the root, a relative one at the current folder.
    EXPECT_EQ(_existing("/no-such-ky-folder/x/y"), "/");
    EXPECT_EQ(_existing("no-such-ky-folder/x"), ".");
    EXPECT_EQ(_existing(""), ".");
}

}  // namespace
}  // namespace ky::webdesk
