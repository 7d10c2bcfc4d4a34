// Writes the media folder of the simulated phone's "photos" scenario (run by hand; its output is
// committed): a JPEG with EXIF orientation 6, a HEIC, a PNG with alpha, a .MOV and a .RAW, all
// green, and the phone's own thumbnails of the JPEG, the HEIC, the MOV and the RAW in two sizes,
// red, so a test can tell which source a thumbnail came from.
//   make_photos_media tests/simphone/scenarios/media/photos
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/previews/picture_fixtures.h"
#include "tests/support/heic_fixture.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_photos_media FOLDER\n");
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path dcim = root / "DCIM/100APPLE";
    const ky::testing::Pixel green{40, 190, 60}, red{210, 30, 30};
    write(dcim / "IMG_0001.JPG", ky::testing::jpeg_picture(800, 600, 6, green));
    const fs::path scratch = fs::temp_directory_path();
    write(dcim / "IMG_0002.HEIC",
          ky::testing::make_heic(scratch, {.width = 640, .height = 480, .name = "photos.heic"}));
    fs::remove(scratch / "photos.heic");
    write(dcim / "IMG_0003.PNG", ky::testing::png_picture(ky::testing::solid(300, 200, {40, 190, 60, 128})));
    write(dcim / "IMG_0004.MOV", std::string(4096, 'm'));
    write(dcim / "IMG_0005.RAW", std::string(4096, 'r'));
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0004.MOV", "IMG_0005.RAW"}) {
        const fs::path folder = root / "PhotoData/Thumbnails/V2/DCIM/100APPLE" / name;
        write(folder / "5005.JPG", ky::testing::jpeg_picture(120, 90, 1, red));
        write(folder / "5003.JPG", ky::testing::jpeg_picture(480, 360, 1, red));
    }
    return 0;
}
