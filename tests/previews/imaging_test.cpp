// The fit rule, make_jpeg and load_thumbnail on pictures made here: sizes, orientation, what the
// JPEG holds, colours, and what is refused.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "previews/fit_rule.h"
#include "previews/thumbnails.h"
#include "previews/thumbs.h"
#include "previews/vips_runtime.h"
#include "tests/previews/picture_fixtures.h"
#include "tests/support/case_name.h"
#include "tests/support/heic_fixture.h"
#include "tests/support/temp_dir.h"

namespace ky::imaging {
namespace {

using ky::testing::Pixel;
using ky::testing::TempDir;

std::string as_text(const thumbs::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read straight after.
void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The pictures several tests decode, made once.
const std::string& photo(const std::string& name) {
    // Callers keep the returned reference while later calls add pictures; that works because
    // inserting into a std::map never moves existing entries. The lock is held while a picture is
    // made, so two threads cannot make the same one twice.
    static std::map<std::string, std::string> made;
    static std::mutex lock;
    const std::lock_guard guard(lock);
    auto found = made.find(name);
    if (found != made.end()) return found->second;
    std::string bytes;
    if (name == "4032x3024.jpg") bytes = testing::jpeg_picture(4032, 3024);
    if (name == "4032x3024-o6.jpg") bytes = testing::jpeg_picture(4032, 3024, 6);
    if (name == "1660x1120.jpg") bytes = testing::jpeg_picture(1660, 1120);
    if (name == "1660x1120-o6.jpg") bytes = testing::jpeg_picture(1660, 1120, 6);
    if (name == "332x112.png") bytes = testing::png_picture(testing::solid(332, 112, {10, 20, 30}));
    if (name == "100x50.png") bytes = testing::png_picture(testing::solid(100, 50, {10, 20, 30}));
    if (name == "200x100.png") bytes = testing::png_picture(testing::solid(200, 100, {10, 20, 30}));
    if (name == "1170x2532.png") bytes = testing::png_picture(testing::solid(1170, 2532, {10, 20, 30, 255}));
    // An unknown name leaves bytes empty and throws before anything is stored, so a mistyped
    // fixture name fails at once instead of being decoded as an empty picture.
    if (bytes.empty()) throw std::logic_error("no such fixture " + name);
    return made.emplace(name, std::move(bytes)).first->second;
}

TEST(ImagingFitRule, SizesFollowTheRule) {
    struct Case {
        int w, h, box_w, box_h;
        Size expected;
    };
    // The side that limits the scale gets the box's length and the other is rounded to the nearest
    // pixel, at least 1. For 1120x1660 in 166x112 the height limits: 1120 * 112 / 1660 = 75.6, so
    // 76. For 10000x1 in 100x100 the height would be 0.01 and becomes 1. A picture that already
    // fits, such as 100x50, is not enlarged.
    const Case cases[] = {
        {4032, 3024, 360, 360, {360, 270}},     {3024, 4032, 360, 360, {270, 360}},
        {1660, 1120, 166, 112, {166, 112}},     {1120, 1660, 166, 112, {76, 112}},
        {332, 112, 166, 112, {166, 56}},        {100, 50, 166, 112, {100, 50}},
        {4032, 3024, 1600, 1600, {1600, 1200}}, {1170, 2532, 360, 360, {166, 360}},
        {10000, 1, 100, 100, {100, 1}},         {1, 10000, 100, 100, {1, 100}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_within(c.w, c.h, c.box_w, c.box_h), c.expected) << c.w << "x" << c.h;
    }
    // From the 1/8 decode of the 1660x1120 portrait (140x208) the rule would give 75 wide.
    EXPECT_EQ(fit_within(140, 208, 166, 112), (Size{75, 112}));
    EXPECT_EQ(scale_size(5, 7, 0.5), (Size{2, 4}));
    EXPECT_EQ(scale_size(3, 1, 0.1), (Size{1, 1}));
}

// One row drives either entry point. A nonzero make_jpeg_size selects make_jpeg and leaves box
// unused; zero selects load_thumbnail, which needs the box.
struct SizeCase {
    std::string name;
    std::string fixture;
    int make_jpeg_size;  // 0: through load_thumbnail with `box`
    Size box;
    Size expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SizeCase; without it failures would print the struct's raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

class ImagingSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ImagingSizes, RealPicturesComeOutAtTheRuleSize) {
    const auto& c = GetParam();
    if (c.make_jpeg_size == 0) {
        TempDir dir;
        // The file keeps the fixture's name because load_thumbnail goes by the extension when
        // deciding whether to open a file at all.
        const auto path = dir / c.fixture;
        write(path, photo(c.fixture));
        const auto image = thumbnails::load_thumbnail(path.string(), c.box);
        ASSERT_TRUE(image);
        EXPECT_EQ((Size{image->width, image->height}), c.expected);
        // The pixels are packed as three bytes each with no row padding, so 166x112 must give
        // exactly 55,776 bytes.
        EXPECT_EQ(image->rgb.size(), static_cast<std::size_t>(c.expected.width * c.expected.height * 3));
        return;
    }
    const std::string jpeg = as_text(thumbs::make_jpeg(photo(c.fixture), c.make_jpeg_size));
    const auto header = testing::read_jpeg_header(jpeg);
    EXPECT_EQ((Size{header.width, header.height}), c.expected);
    // This also covers dropping alpha: the 1170x2532 screenshot fixture has four bands, yet its
    // JPEG must have three components.
    EXPECT_EQ(header.components, 3);
    // No EXIF (APP1) and no colour profile (APP2); baseline, 4:2:0.
    EXPECT_EQ(std::count(header.markers.begin(), header.markers.end(), 0xE1), 0);
    EXPECT_EQ(std::count(header.markers.begin(), header.markers.end(), 0xE2), 0);
    EXPECT_EQ(header.sof, 0xC0);
    EXPECT_EQ(header.luma_sampling, 0x22);
    // Both sides are compared as sorted values, so the order in which the file stores the table
    // plays no part. The expected table changes just above 360, and the rows for 360 and 361 sit
    // on either side of that step.
    EXPECT_EQ(testing::sorted(header.luma_table),
              testing::standard_luma_table(c.make_jpeg_size <= 360 ? 82 : 88));
}

// Expected sizes are those of the upright picture. With orientation 6 the stored 4032x3024 counts
// as 3024x4032, hence 270x360. At 361 the height is 3024 * 361 / 4032 = 270.75, so 271. The
// 1660x1120 portrait must be 76 wide, which holds only if the rule is applied to the full size and
// not to a reduced decode.
INSTANTIATE_TEST_SUITE_P(
    Table, ImagingSizes,
    ::testing::Values(SizeCase{"jpeg_360", "4032x3024.jpg", 360, {}, {360, 270}},
                      SizeCase{"jpeg_orientation6_360", "4032x3024-o6.jpg", 360, {}, {270, 360}},
                      SizeCase{"jpeg_361", "4032x3024.jpg", 361, {}, {361, 271}},
                      SizeCase{"jpeg_900", "4032x3024.jpg", 900, {}, {900, 675}},
                      SizeCase{"jpeg_1600", "4032x3024.jpg", 1600, {}, {1600, 1200}},
                      SizeCase{"png_screenshot_360", "1170x2532.png", 360, {}, {166, 360}},
                      SizeCase{"small_png_stays", "200x100.png", 360, {}, {200, 100}},
                      SizeCase{"thumbnail_jpeg", "1660x1120.jpg", 0, {166, 112}, {166, 112}},
                      SizeCase{"thumbnail_jpeg_orientation6", "1660x1120-o6.jpg", 0, {166, 112}, {76, 112}},
                      SizeCase{"thumbnail_png", "332x112.png", 0, {166, 112}, {166, 56}},
                      SizeCase{"thumbnail_small_png_stays", "100x50.png", 0, {166, 112}, {100, 50}},
                      SizeCase{"thumbnail_preview_bounds", "4032x3024.jpg", 0, {1600, 1600}, {1600, 1200}}),
    testing::CaseName());

// Resampling must land on the rule's size exactly, whatever the ratio and the JPEG scale.
TEST(ImagingFitRule, DecodedSizeMatchesTheRuleAcrossSizes) {
    // A fixed seed gives the same 40 sizes on each run, so a failure can be repeated. The
    // arithmetic is unsigned, where overflow wraps by definition.
    std::uint32_t seed = 12345;
    const auto next = [&](int low, int high) {
        seed = seed * 1103515245 + 12345;
        // Both ends are included: next(1, 300) takes a remainder of 0 to 299 and adds 1. The shift
        // discards the lowest bits, which repeat with short periods in this kind of generator.
        return low + static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(high - low + 1));
    };
    for (int i = 0; i < 40; ++i) {
        // Declarators are initialised from left to right, so the draws have a fixed order; as
        // arguments of one call they would not.
        const int w = next(1, 1500), h = next(1, 1500), box_w = next(1, 300), box_h = next(1, 300);
        const std::string picture =
            i % 2 ? testing::jpeg_picture(w, h) : testing::png_picture(testing::solid(w, h, {1, 2, 3}));
        // The span only borrows the bytes, so picture has to stay alive during the call. At most
        // 1500 x 1500 pixels are drawn, far below max_pixels, so the limit cannot interfere here.
        const auto image =
            load_fitted(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()),
                        {.box = {box_w, box_h},
                         .formats = {ImageFormat::JPEG, ImageFormat::PNG},
                         .max_pixels = 1u << 30});
        EXPECT_EQ((Size{image->width, image->height}), fit_within(w, h, box_w, box_h))
            << w << "x" << h << " in " << box_w << "x" << box_h;
    }
}

// Transparent pixels keep the colour stored in them: no black, no blending.
TEST(ImagingColour, AlphaIsDroppedWithoutCompositing) {
    TempDir dir;
    // The small picture fits and keeps its size, while the large one is reduced, so both the
    // direct and the resampling path are covered. Alpha is 0 throughout: blending onto black would
    // lose the red, and blending onto white would raise green and blue.
    for (const Size size : {Size{100, 50}, Size{800, 600}}) {
        const std::string png = testing::png_picture(testing::solid(size.width, size.height, {255, 0, 0, 0}));
        write(dir / "clear.png", png);
        const auto image = thumbnails::load_thumbnail((dir / "clear.png").string());
        ASSERT_TRUE(image);
        for (std::size_t i = 0; i < image->rgb.size(); i += 3) {
            ASSERT_EQ((Pixel{image->rgb[i], image->rgb[i + 1], image->rgb[i + 2]}), (Pixel{255, 0, 0})) << i;
        }
        // JPEG is lossy, so the mean colour gets a margin of 5, whereas the thumbnail's pixels
        // above must match exactly.
        const Pixel mean = testing::mean_colour(as_text(thumbs::make_jpeg(png, 360)));
        EXPECT_GE(mean[0], 250);
        EXPECT_LE(mean[1], 5);
        EXPECT_LE(mean[2], 5);
    }
}

TEST(ImagingColour, GreyPaletteAndSixteenBitBecomeEightBitRgb) {
    // copy() changes only the interpretation tag and not the samples, marking them as 16-bit grey.
    // Reduced to eight bits, 30000 / 256 is about 117, the value expected below.
    const std::string grey16 = testing::png_picture(
        testing::solid(60, 40, {30000}, VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)));
    // Grey 128 with alpha 0 must come out as 128 in all three channels; compositing onto black
    // would give 0.
    const std::string grey_alpha = testing::png_picture(testing::solid(60, 40, {128, 0}));
    const std::string palette = testing::png_picture(testing::solid(60, 40, {0, 0, 255}), true);
    const std::string rgba16 = testing::png_picture(
        testing::solid(60, 40, {65535, 0, 0, 65535}, VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)));
    // The map points at the strings above instead of copying them, so they must outlive it.
    const std::map<std::string, std::pair<const std::string*, Pixel>> cases = {
        {"grey16", {&grey16, {117, 117, 117}}},
        {"grey_alpha", {&grey_alpha, {128, 128, 128}}},
        {"palette", {&palette, {0, 0, 255}}},
        {"rgba16", {&rgba16, {255, 0, 0}}}};
    for (const auto& [name, c] : cases) {
        const auto image =
            load_fitted(std::span(reinterpret_cast<const std::uint8_t*>(c.first->data()), c.first->size()),
                        {.box = {360, 360}, .formats = {ImageFormat::PNG}, .max_pixels = 1u << 30});
        ASSERT_EQ(image->rgb.size(), 60u * 40u * 3u) << name;
        // Checking the first pixel is enough because each picture is a single colour, and 60x40
        // fits the box without resampling. The margin of 2 allows for rounding in the conversion
        // to eight bits.
        for (int band = 0; band < 3; ++band) EXPECT_NEAR(image->rgb[band], c.second[band], 2) << name;
    }
}

}  // namespace
}  // namespace ky::imaging
