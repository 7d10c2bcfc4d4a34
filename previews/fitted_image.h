#pragma once
// Decoding a picture from bytes into an upright 8-bit RGB image that fits a box, and encoding
// such an image as JPEG, all through libvips. Any thread may call these at once; they share
// nothing but libvips itself.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "previews/fit_rule.h"
#include "previews/image_format.h"

namespace ky::imaging {

// A decoded picture: 8-bit RGB, rows packed top to bottom (width * 3 bytes each).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// How far a JPEG may be reduced while it is decoded (by 1/2, 1/4 or 1/8, before the Lanczos step).
enum class JpegReduction {
    cover_box,     // the reduced picture still covers the whole box
    cover_result,  // the reduced picture still covers the fitted result
};

struct FitRequest {
    Size box;                          // the result fits in it; a smaller picture keeps its size
    std::vector<ImageFormat> formats;  // formats accepted from the content; any other is refused
    std::uint64_t max_pixels = 0;      // a header with more pixels is refused before decoding
    JpegReduction reduction = JpegReduction::cover_box;
    // A HEIF picture's own stored thumbnail instead of the picture, when the file has one: a
    // small preview then costs a small decode. The pixel limit applies to what is decoded.
    bool stored_thumbnail = false;
};

// Decodes `data` by its content (never by a name): refuses a format outside the request, a
// HEIF picture when libvips has no HEIF decoder, and a header over the pixel limit. A JPEG is
// decoded at the smallest reduced scale (1/2, 1/4, 1/8) that still covers the box (or, with
// cover_result, the fitted result: an 800x600 picture for a 360 box is then decoded at 400x300,
// not at full size, for the same 360x270 result); the EXIF
// orientation is applied (HEIF pictures are turned by libheif from their own rotation and the
// EXIF tag is ignored); an alpha channel is dropped without compositing, so transparent pixels
// keep their stored colour; grey, palette and 16-bit input become 8-bit RGB; and the picture is
// resampled with Lanczos (lanczos3) to exactly fit_within(full upright size, box). A cut-off file
// is an error. Throws ImageError.
std::shared_ptr<const Image> load_fitted(std::span<const std::uint8_t> data, const FitRequest& request);

// The same picture encoded as a baseline JPEG (4:2:0) at `quality` with optimised Huffman tables
// and no metadata at all (no EXIF, no ICC profile). Throws ImageError.
std::vector<std::uint8_t> fitted_jpeg(std::span<const std::uint8_t> data, const FitRequest& request,
                                      int quality);

// The stored size of a picture of one of the four formats, read from its header alone (before
// any orientation). Throws ImageError.
Size header_size(std::span<const std::uint8_t> data);

}  // namespace ky::imaging
