/*
 * Encodes a 32 x 16 colour gradient as HEVC, writes it to fixture.heic in the caller's scratch
 * folder and returns that file's bytes, so that tests have a photo that libheif can read back.
 */
#pragma once
// A small real HEIC photo for the transfer tests, made with libheif's encoder.

#include <libheif/heif.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ky::pull_engine::testing {

// A small real HEIC photo made with libheif's encoder.
inline std::string make_heic(const std::filesystem::path& scratch) {
    // Turns a libheif error into an exception, so that a missing HEVC encoder, for one, stops the
    // test here with libheif's own words.
    auto check = [](heif_error status) {
        if (status.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + status.message);
    };
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder));
    heif_image* image = nullptr;
    check(heif_image_create(32, 16, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
    check(heif_image_add_plane(image, heif_channel_interleaved, 32, 16, 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Rows start stride bytes apart, which may be more than the 96 bytes of 32 RGB pixels. Values
    // wrap at 256: x = 60, y = 0 gives 300, stored as 44.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32 * 3; ++x) plane[y * stride + x] = static_cast<std::uint8_t>(x * 5 + y);
    heif_image_handle* handle = nullptr;
    check(heif_context_encode_image(ctx, image, encoder, nullptr, &handle));
    const std::filesystem::path path = scratch / "fixture.heic";
    check(heif_context_write_to_file(ctx, path.c_str()));
    heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ky::pull_engine::testing
