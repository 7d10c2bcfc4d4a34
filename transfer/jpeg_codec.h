#pragma once
// JPEG encoding and the verifying decode with libjpeg(-turbo).

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace ky::pull_engine {

struct JpegSettings {
    int quality = 92;
    bool optimize = true;  // optimised Huffman tables
    std::string exif;      // TIFF bytes for an APP1 "Exif" segment; none when empty
    std::string icc;       // ICC profile for APP2 segments; none when empty
};

// Encodes packed 8-bit RGB rows into a JPEG held in memory. Throws ky::Error on any libjpeg error.
std::string encode_jpeg(const std::uint8_t* rgb, int width, int height, const JpegSettings& settings);

// Decodes the whole file and returns its (width, height). Any libjpeg error or warning (a
// premature end of data, a corrupt segment) fails with ky::Error.
std::pair<int, int> decode_jpeg_fully(std::FILE* in);

}  // namespace ky::pull_engine
