#pragma once
// Resampling pictures that are already in memory as rows of bytes (the classic window's drawn
// artwork), with the same Lanczos filter as the decoders use.

#include <cstdint>
#include <span>
#include <vector>

namespace ky::imaging {

enum class Filter { lanczos3, bilinear };

// `pixels` holds width x height pixels of `channels` bytes each (3 or 4), rows packed. Returns
// new_width x new_height pixels of the same kind, resampled with `filter` (Lanczos by default) in
// each direction on its own, enlarging or reducing. Every channel is filtered alike, so colour that
// is premultiplied by alpha stays so. Throws ImageError.
std::vector<std::uint8_t> resample(std::span<const std::uint8_t> pixels, int width, int height, int channels,
                                   int new_width, int new_height, Filter filter = Filter::lanczos3);

}  // namespace ky::imaging
