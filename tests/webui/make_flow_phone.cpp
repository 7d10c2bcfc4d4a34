// Writes the simulated phone of the page's end-to-end flow into FOLDER, made fresh by the test:
//   make_flow_phone FOLDER
// FOLDER/scenario.json is the phone (its name is markup, so the page must show it as text) and
// FOLDER/media its camera roll: 40 items over May and June 2024 (modification times at noon UTC,
// so every time zone but the farthest sees the same dates), real JPEG and HEIC pictures made here,
// four ".MOV" files, and three names with '"', '<' and '&' among the newest items. It prints one
// line per item, newest first: "<phone path>\t<size>".
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/previews/picture_fixtures.h"
#include "tests/support/file_time.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* UDID = "00008030-0019E2E40A3C802E";
constexpr const char* PHONE_NAME = "<img src=x onerror=alert(1)>";

struct Item {
    std::string folder;
    std::string name;
    int month;  // 5 or 6
    int day;
};

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    ky::testing::write_file(path, bytes);
}

// Bytes that no other item has: a video is never decoded, only copied.
std::string movie_bytes(int seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_flow_phone FOLDER\n");
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path media = root / "media";
    std::vector<Item> items;
    // The three odd names are the newest of all, so they lead the grid.
    items.push_back({"101APPLE", "Q\"uote.JPG", 6, 30});
    items.push_back({"101APPLE", "A<ngle.HEIC", 6, 29});
    items.push_back({"101APPLE", "R&D.JPG", 6, 28});
    for (int n = 1; n <= 37; ++n) {
        const bool june = n > 17;
        const int day = june ? 27 - (n - 18) : 28 - n;  // June 27 .. 8, May 27 .. 11
        std::string ext = n % 9 == 0 ? ".MOV" : n % 4 == 0 ? ".HEIC" : ".JPG";
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d%s", n, ext.c_str());
        items.push_back({june ? "101APPLE" : "100APPLE", name, june ? 6 : 5, day});
    }

    int seed = 0;
    for (const Item& item : items) {
        ++seed;
        const fs::path path = media / "DCIM" / item.folder / item.name;
        const bool heic = item.name.ends_with(".HEIC");
        const bool movie = item.name.ends_with(".MOV");
        if (movie) {
            write(path, movie_bytes(seed, 150000 + static_cast<std::size_t>(seed) * 1000));
        } else if (heic) {
            write(path, ky::testing::make_heic(root, {.width = 160 + seed * 2, .height = 120, .name = "scratch.heic"}));
            fs::remove(root / "scratch.heic");
        } else {
            const ky::testing::Pixel colour{static_cast<std::uint8_t>(seed * 6), static_cast<std::uint8_t>(200 - seed * 4),
                                            static_cast<std::uint8_t>(90 + seed * 3)};
            write(path, ky::testing::jpeg_picture(640 + seed * 4, 480, 1, colour));
        }
        ky::testing::set_noon_utc(path, 2024, item.month, item.day);
    }

    const nlohmann::json scenario = {
        {"phones",
         {{{"udid", UDID},
           {"media", "media"},
           {"values", {{"DeviceName", PHONE_NAME}}},
           {"domains", {{"com.apple.disk_usage", {{"TotalDiskCapacity", 128000000000}, {"AmountDataAvailable", 64000000000}}}}}}}},
    };
    write(root / "scenario.json", scenario.dump(2));
    // Newest first, as the program numbers them; no two items share a day.
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return std::pair(a.month, a.day) > std::pair(b.month, b.day); });
    for (const Item& item : items) {
        const fs::path path = media / "DCIM" / item.folder / item.name;
        std::printf("/DCIM/%s/%s\t%ju\n", item.folder.c_str(), item.name.c_str(), static_cast<std::uintmax_t>(fs::file_size(path)));
    }
    return 0;
}
