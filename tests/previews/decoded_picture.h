#pragma once
// Decoded pictures made in memory for the preview window's and the renderer's tests.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "previews/fitted_image.h"

namespace ky::lightbox::testing {

// A width x height RGB picture, every byte `value`.
inline std::shared_ptr<const imaging::Image> flat_picture(int width, int height, std::uint8_t value = 128) {
    auto image = std::make_shared<imaging::Image>();
    image->width = width;
    image->height = height;
    image->rgb.assign(static_cast<std::size_t>(width) * height * 3, value);
    return image;
}

}  // namespace ky::lightbox::testing
