#pragma once
// Decoding artwork with its transparency kept: an 8-bit RGBA picture that fits a box, for pictures
// that are shown over a coloured background (the classic window's brand mark).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "previews/fit_rule.h"

namespace ky::imaging {

// A decoded picture: 8-bit RGBA (straight alpha), rows packed top to bottom (width * 4 bytes each).
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes PNG or JPEG data by its content into RGBA (opaque where the data has no alpha) and
// reduces it with Lanczos (lanczos3, on premultiplied colour so transparent pixels lend no colour
// to their neighbours) to exactly fit_within(size, box); a smaller picture keeps its size. A
// header over `max_pixels` and a cut-off file are refused. Throws ImageError.
std::shared_ptr<const RgbaImage> load_rgba_fitted(std::span<const std::uint8_t> data, Size box,
                                                  std::uint64_t max_pixels = 89478485);

// The same for a local file. Throws ky::OsError naming the file when it cannot be read, and
// ImageError (with the file's name) when it does not decode.
std::shared_ptr<const RgbaImage> load_rgba_file(const std::filesystem::path& path, Size box);

}  // namespace ky::imaging
