// Writes two simulated phones whose photos are plain, distinct colours into FOLDER, for the page
// tests that sample what the browser painted:
//   make_colour_phones FOLDER [COUNT]
// FOLDER/scenario.json holds "First iPhone" (USB; red IMG_0001, green IMG_0002) and "Second iPhone"
// (USB and Wi-Fi; yellow IMG_0101, magenta IMG_0102, cyan IMG_0103), and with COUNT, COUNT more
// photos IMG_2000.. on the second phone, dated before the others, in a few sizes and formats.
// FOLDER/extra holds photos a test moves onto a phone later: blue IMG_0003.JPG for the first
// (newer than its two) and white IMG_0104.JPG for the second (newer than its three). Every photo
// is dated the 10th of its month of 2024 at noon UTC. It prints one JSON line: file name to colour.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/previews/picture_fixtures.h"
#include "tests/support/file_time.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* FIRST = "00008030-000A11B22C33D44E";
constexpr const char* SECOND = "00008030-000F55E66D77C88B";

nlohmann::json colours = nlohmann::json::object();

void photo(const fs::path& folder, const std::string& name, ky::testing::Pixel colour, int month,
           int day = 10) {
    fs::create_directories(folder);
    ky::testing::write_file(folder / name, ky::testing::jpeg_picture(480, 360, 1, colour));
    ky::testing::set_noon_utc(folder / name, 2024, month, day);
    colours[name] = colour;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_colour_phones FOLDER [COUNT]\n");
        return 2;
    }
    const fs::path root = argv[1];
    const int count = argc == 3 ? std::stoi(argv[2]) : 0;
    const fs::path first = root / "first" / "DCIM" / "100APPLE";
    const fs::path second = root / "second" / "DCIM" / "100APPLE";
    photo(first, "IMG_0001.JPG", {220, 30, 30}, 1);
    photo(first, "IMG_0002.JPG", {30, 190, 40}, 2);
    photo(second, "IMG_0101.JPG", {235, 215, 20}, 1);
    photo(second, "IMG_0102.JPG", {210, 30, 200}, 2);
    photo(second, "IMG_0103.JPG", {20, 200, 210}, 3);
    photo(root / "extra", "IMG_0003.JPG", {30, 50, 220}, 3);
    photo(root / "extra", "IMG_0104.JPG", {245, 245, 245}, 4);
    // Older photos of the second phone, for a copy of many: a JPEG of a phone camera's size now and
    // then, the others small; every fourth a HEIC with its own stored thumbnail, as a phone's has.
    const std::string small_jpeg = ky::testing::jpeg_picture(640, 480, 1, {90, 110, 130});
    const std::string camera_jpeg = ky::testing::jpeg_picture(4032, 3024, 1, {90, 110, 130});
    const std::string heic = ky::testing::make_heic(
        root, {.width = 1024, .height = 768, .name = "scratch.heic", .thumbnail = 320});
    fs::remove(root / "scratch.heic");
    for (int n = 0; n < count; ++n) {
        const bool is_heic = n % 4 == 3;
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.%s", 2000 + n, is_heic ? "HEIC" : "JPG");
        ky::testing::write_file(second / name, is_heic ? heic : n % 10 == 0 ? camera_jpeg : small_jpeg);
        // Before the three coloured ones: the days of 2023, one a day.
        ky::testing::set_noon_utc(second / name, 2023, 1, 1 + n);
    }

    const nlohmann::json disk = {
        {"com.apple.disk_usage",
         {{"TotalDiskCapacity", 128000000000}, {"AmountDataAvailable", 64000000000}}}};
    const nlohmann::json scenario = {
        {"phones",
         {{{"udid", FIRST},
           {"media", "first"},
           {"values", {{"DeviceName", "First iPhone"}}},
           {"domains", disk}},
          {{"udid", SECOND},
           {"connections", {"USB", "Network"}},
           {"media", "second"},
           {"values", {{"DeviceName", "Second iPhone"}}},
           {"domains", disk}}}},
    };
    ky::testing::write_file(root / "scenario.json", scenario.dump(2));
    std::printf("%s\n", colours.dump().c_str());
    return 0;
}
