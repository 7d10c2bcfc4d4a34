#pragma once
// Pictures as plain rows of bytes, the form in which the theme's drawings go from cairo through
// the resampling to a Tk photo image.

#include <cstdint>
#include <vector>

namespace ky::window_theme {

// `channels` bytes a pixel (3: red, green, blue; 4: red, green, blue, alpha), rows packed top to
// bottom. Whether colour is premultiplied by alpha is said where a picture is made.
struct Pixels {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::vector<std::uint8_t> bytes;

    const std::uint8_t* at(int x, int y) const {
        return bytes.data() + (static_cast<std::size_t>(y) * width + x) * channels;
    }
    std::uint8_t* at(int x, int y) { return bytes.data() + (static_cast<std::size_t>(y) * width + x) * channels; }
};

}  // namespace ky::window_theme
