// What make_jpeg, load_thumbnail and local_preview refuse or skip, and HEIC decoding.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/error.h"
#include "previews/thumbnails.h"
#include "previews/thumbs.h"
#include "previews/vips_runtime.h"
#include "tests/previews/picture_fixtures.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"

namespace ky::imaging {
namespace {

using ky::testing::TempDir;

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string as_text(const thumbs::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// One GIF pixel.
const std::string GIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
    43);

struct Refusal {
    std::string what;
    std::string bytes;
    bool by_make_jpeg;    // else by load_thumbnail, from a file named x.jpg
    std::string message;  // a part of the error's text
};

TEST(ImagingRefusals, UndecodableDataFailsWithAnImageError) {
    const std::string jpeg = testing::jpeg_picture(640, 480);
    const std::string cut = jpeg.substr(0, jpeg.size() * 2 / 3);
    const std::vector<Refusal> cases = {
        {"cut-off JPEG", cut, true, ""},
        {"cut-off JPEG", cut, false, ""},
        {"no picture", "just some text, no picture at all", true, "cannot identify image data"},
        {"no picture", "just some text, no picture at all", false, "cannot identify image data"},
        {"GIF named .jpg", GIF, false, "not a JPEG, PNG or HEIF picture"},
        {"GIF", GIF, true, "not a JPEG, PNG, HEIF or TIFF picture"},
        // 13,400 x 13,400 is over both limits; 10,000 x 9,000 only over load_thumbnail's.
        {"over make_jpeg's limit", testing::jpeg_claiming(13400, 13400), true,
         "exceeds limit of 178956970 pixels"},
        {"over load_thumbnail's limit", testing::jpeg_claiming(10000, 9000), false,
         "exceeds limit of 89478485 pixels"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + (c.by_make_jpeg ? " through make_jpeg" : " through load_thumbnail"));
        try {
            if (c.by_make_jpeg) {
                thumbs::make_jpeg(c.bytes, 360);
            } else {
                write(dir / "x.jpg", c.bytes);
                thumbnails::load_thumbnail((dir / "x.jpg").string());
            }
            ADD_FAILURE() << "no error";
        } catch (const ImageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // make_jpeg's higher limit lets that header through to the decoder; the data ends early (at a
    // marker, not cut off), so it comes out at the claimed picture's size.
    const auto header =
        testing::read_jpeg_header(as_text(thumbs::make_jpeg(testing::jpeg_claiming(10000, 9000), 360)));
    EXPECT_EQ(header.width, 360);
    EXPECT_EQ(header.height, 324);
}

TEST(ImagingThumbnailFiles, ExtensionDecidesWhetherAFileIsTouched) {
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_0001.JPG", ".jpg"},
        {"a/b/photo.Heic", ".heic"},
        {"C:\\x\\y.PNG", ".png"},
        {"clip.MOV", ".mov"},
        {".jpg", ""},
        {"..jpg", ""},
        {"dir.d/file", ""},
        {"a.tar.JPEG", ".jpeg"},
        {"folder\\.jpg", ""},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(thumbnails::_extension(path), extension) << path;

    TempDir dir;
    // Not previewable: nothing, and the (missing) file is never opened.
    EXPECT_EQ(thumbnails::load_thumbnail((dir / "clip.MOV").string()), nullptr);
    EXPECT_EQ(thumbnails::load_thumbnail((dir / ".jpg").string()), nullptr);
    // The content decides the format: JPEG data in a .png opens.
    write(dir / "photo.png", testing::jpeg_picture(300, 200));
    const auto image = thumbnails::load_thumbnail((dir / "photo.png").string());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 166);
    EXPECT_EQ(image->height, 111);
    EXPECT_THROW(thumbnails::load_thumbnail((dir / "missing.jpg").string()), OsError);
}

TEST(ImagingThumbnailFiles, LocalPreviewOfAMissingFileFailsWithTheFileSystemError) {
    TempDir dir;
    try {
        thumbs::local_preview(dir / "missing.jpg");
        ADD_FAILURE() << "no error";
    } catch (const OsError& error) {
        EXPECT_EQ(error.error_number(), ENOENT);
    }
    write(dir / "photo.jpg", testing::jpeg_picture(1200, 900));
    EXPECT_EQ(testing::read_jpeg_header(as_text(thumbs::local_preview(dir / "photo.jpg"))).width, 900);
}

// A HEIC whose own rotation turns it a quarter clockwise and whose EXIF says the same: turned
// once, not twice. The red block stored top left ends top right.
TEST(ImagingHeif, DecodesUprightAtItsSizeAlsoAfterRegisteringOnManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { thumbs::_register_heif(); });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(thumbs::heic_ok());

    TempDir dir;
    const std::string heic = ky::testing::make_heic(
        dir.path(),
        {.width = 64, .height = 32, .rotation = heif_orientation_rotate_90_cw, .exif_orientation = 6});
    const auto header = testing::read_jpeg_header(as_text(thumbs::make_jpeg(heic, 360)));
    EXPECT_EQ(header.width, 32);
    EXPECT_EQ(header.height, 64);

    const auto image = thumbnails::load_thumbnail((dir / "fixture.heic").string(), {360, 360});
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 32);
    ASSERT_EQ(image->height, 64);
    const auto red_at = [&](int x, int y) {
        const auto* p = &image->rgb[(static_cast<std::size_t>(y) * image->width + x) * 3];
        return p[0] > 200 && p[1] < 60 && p[2] < 60;
    };
    EXPECT_TRUE(red_at(image->width - 3, 3));
    EXPECT_FALSE(red_at(2, 3));
    EXPECT_FALSE(red_at(image->width - 3, image->height - 3));

    // Reduced, it keeps the rotated aspect.
    const auto small = testing::read_jpeg_header(as_text(
        thumbs::make_jpeg(ky::testing::make_heic(dir.path(), {.width = 512,
                                                              .height = 256,
                                                              .rotation = heif_orientation_rotate_90_cw,
                                                              .exif_orientation = 6,
                                                              .name = "big.heic"}),
                          100)));
    EXPECT_EQ(small.width, 50);
    EXPECT_EQ(small.height, 100);
}

}  // namespace
}  // namespace ky::imaging
