#pragma once
// Pictures made in the test with libvips, and a reader of a JPEG's header segments, for the
// imaging tests.

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "previews/vips_runtime.h"

namespace ky::testing {

using Pixel = std::array<int, 3>;

// Bytes of a libvips blob, which is then released.
inline std::string take_blob(VipsBlob* blob) {
    std::size_t length = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &length));
    std::string bytes(data, length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// A w x h picture of one colour per band (3 values: RGB, 4: RGBA, 1: grey, ...).
inline vips::VImage solid(int w, int h, std::vector<double> values,
                          VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    ky::imaging::init();
    const int bands = static_cast<int>(values.size());
    return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", bands)) + values).cast(format);
}

// A JPEG carrying the EXIF orientation (1 = upright, written as no tag).
inline std::string jpeg_picture(int w, int h, int orientation = 1, Pixel colour = {40, 120, 200}) {
    vips::VImage image = solid(w, h, {double(colour[0]), double(colour[1]), double(colour[2])});
    if (orientation != 1) {
        image = image.copy();
        image.set(VIPS_META_ORIENTATION, orientation);
    }
    return take_blob(image.jpegsave_buffer(vips::VImage::option()->set("Q", 90)));
}

inline std::string png_picture(const vips::VImage& image, bool palette = false) {
    return take_blob(image.pngsave_buffer(vips::VImage::option()->set("palette", palette)));
}

// A JPEG whose frame header claims w x h (the rest of the file is that of a small picture).
inline std::string jpeg_claiming(int w, int h) {
    std::string bytes = jpeg_picture(16, 16);
    const auto sof = bytes.find("\xFF\xC0", 2);
    if (sof == std::string::npos) throw std::runtime_error("no SOF0");
    bytes[sof + 5] = static_cast<char>(h >> 8), bytes[sof + 6] = static_cast<char>(h & 0xFF);
    bytes[sof + 7] = static_cast<char>(w >> 8), bytes[sof + 8] = static_cast<char>(w & 0xFF);
    return bytes;
}

// What a JPEG's header says: its markers up to the scan, the frame, the luma quantisation table.
struct JpegHeader {
    std::vector<int> markers;  // second byte of every marker before SOS (0xE0 = APP0, ...)
    int sof = 0;               // 0xC0 baseline, 0xC2 progressive
    int width = 0;
    int height = 0;
    int components = 0;
    int luma_sampling = 0;        // 0x22 for 4:2:0
    std::vector<int> luma_table;  // table 0's 64 values, in file order
};

inline JpegHeader read_jpeg_header(const std::string& jpeg) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg.at(i)); };
    if (byte(0) != 0xFF || byte(1) != 0xD8) throw std::runtime_error("not a JPEG");
    JpegHeader header;
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (byte(at) != 0xFF) throw std::runtime_error("bad marker");
        const int marker = byte(at + 1);
        const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
        header.markers.push_back(marker);
        if (marker == 0xDA) break;
        if (marker == 0xC0 || marker == 0xC2) {
            header.sof = marker;
            header.height = byte(at + 5) << 8 | byte(at + 6);
            header.width = byte(at + 7) << 8 | byte(at + 8);
            header.components = byte(at + 9);
            header.luma_sampling = byte(at + 11);
        }
        if (marker == 0xDB) {
            for (std::size_t t = at + 4; t < at + 2 + length; t += 65) {
                if ((byte(t) & 0x0F) == 0 && (byte(t) >> 4) == 0) {
                    for (int i = 1; i <= 64; ++i) header.luma_table.push_back(byte(t + i));
                }
            }
        }
        at += 2 + length;
    }
    return header;
}

// libjpeg's luma table scaled for `quality`, sorted (the file stores it in zig-zag order).
inline std::vector<int> standard_luma_table(int quality) {
    static constexpr int BASE[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<int> table;
    for (int value : BASE) table.push_back(std::clamp((value * scale + 50) / 100, 1, 255));
    std::sort(table.begin(), table.end());
    return table;
}

inline std::vector<int> sorted(std::vector<int> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// The mean colour of a decoded picture (any format libvips reads).
inline Pixel mean_colour(const std::string& encoded) {
    ky::imaging::init();
    const vips::VImage image = vips::VImage::new_from_buffer(encoded, "");
    Pixel mean{};
    for (int band = 0; band < 3; ++band) mean[band] = static_cast<int>(image.extract_band(band).avg() + 0.5);
    return mean;
}

}  // namespace ky::testing
