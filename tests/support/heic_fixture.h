#pragma once
// A real HEIC photo made with libheif's encoder, for the tests that decode or copy one.
//   make_heic(dir)                                  32 x 16, upright, no EXIF
//   make_heic(dir, {.width = 64, .height = 32, .rotation = heif_orientation_rotate_90_cw,
//                   .exif_orientation = 6})
//   make_heic(dir, {.width = 2000, .height = 1500, .thumbnail = 320})   with a blue stored thumbnail
// The stored picture is a gradient whose top-left corner block is pure red, so a test can tell
// which way a decoder turned it.

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace ky::testing {

struct HeicFixture {
    int width = 32;  // stored size, before the file's own rotation
    int height = 16;
    // The file's own rotation and mirroring (its irot/imir boxes), applied by a HEIF reader.
    heif_orientation rotation = heif_orientation_normal;
    // An EXIF block with this Orientation tag (1 to 8); none when 0. A HEIF reader ignores it.
    int exif_orientation = 0;
    std::string name = "fixture.heic";
    // A stored thumbnail of one colour, of this longest side (the picture's shape); none when 0.
    // Its colour differs from the picture's, so a test can tell which of the two a decoder read.
    int thumbnail = 0;
    std::uint8_t thumbnail_rgb[3] = {0, 0, 255};
};

// A big-endian TIFF header with one IFD holding only the Orientation tag.
inline std::string exif_with_orientation(int orientation) {
    const char bytes[] = {'M',  'M',
                          0,    42,
                          0,    0,
                          0,    8,  // header, IFD0 at 8
                          0,    1,  // one entry
                          0x01, 0x12,
                          0,    3,
                          0,    0,
                          0,    1,  // Orientation, SHORT, 1 value
                          0,    static_cast<char>(orientation),
                          0,    0,  // the value, padded
                          0,    0,
                          0,    0};  // no next IFD
    return std::string(bytes, sizeof bytes);
}

// Writes the photo as `dir / fixture.name` and returns its bytes.
inline std::string make_heic(const std::filesystem::path& dir, const HeicFixture& fixture = {}) {
    auto check = [](heif_error status) {
        if (status.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + status.message);
    };
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
    heif_encoder* raw_encoder = nullptr;
    check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder));
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw_encoder, heif_encoder_release);
    using Picture = std::unique_ptr<heif_image, decltype(&heif_image_release)>;
    // An RGB picture of the fixture's size, each pixel set by `paint(x, y, rgb)`.
    const auto picture = [&](const auto& paint) {
        heif_image* raw = nullptr;
        check(heif_image_create(fixture.width, fixture.height, heif_colorspace_RGB,
                                heif_chroma_interleaved_RGB, &raw));
        Picture made(raw, heif_image_release);
        check(heif_image_add_plane(made.get(), heif_channel_interleaved, fixture.width, fixture.height, 8));
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(made.get(), heif_channel_interleaved, &stride);
        for (int y = 0; y < fixture.height; ++y)
            for (int x = 0; x < fixture.width; ++x) paint(x, y, plane + y * stride + x * 3);
        return made;
    };
    const int block_w = std::max(1, fixture.width / 4);
    const int block_h = std::max(1, fixture.height / 4);
    const Picture image = picture([&](int x, int y, std::uint8_t* pixel) {
        const bool corner = x < block_w && y < block_h;
        pixel[0] = corner ? 255 : static_cast<std::uint8_t>(x * 5 + y);
        pixel[1] = corner ? 0 : static_cast<std::uint8_t>(96 + (x + y) % 64);
        pixel[2] = corner ? 0 : static_cast<std::uint8_t>(160 + y % 64);
    });
    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    options->image_orientation = fixture.rotation;
    heif_image_handle* raw_handle = nullptr;
    check(heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &raw_handle));
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        raw_handle, heif_image_handle_release);
    if (fixture.thumbnail > 0) {
        const Picture small =
            picture([&](int, int, std::uint8_t* pixel) { std::copy_n(fixture.thumbnail_rgb, 3, pixel); });
        heif_image_handle* raw_thumbnail = nullptr;
        check(heif_context_encode_thumbnail(ctx.get(), small.get(), handle.get(), encoder.get(),
                                            options.get(), fixture.thumbnail, &raw_thumbnail));
        heif_image_handle_release(raw_thumbnail);
    }
    if (fixture.exif_orientation != 0) {
        const std::string exif = exif_with_orientation(fixture.exif_orientation);
        check(heif_context_add_exif_metadata(ctx.get(), handle.get(), exif.data(),
                                             static_cast<int>(exif.size())));
    }
    const std::filesystem::path path = dir / fixture.name;
    check(heif_context_write_to_file(ctx.get(), path.c_str()));
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ky::testing
