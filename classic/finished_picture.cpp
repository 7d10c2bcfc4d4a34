/*
 * Shrinks a large drawing to a square and then settles its alpha, either by blending onto a solid
 * colour or by dividing the alpha back out. Both paths resample while the colour is still
 * premultiplied, so transparent pixels add no colour to the edges.
 */
#include "classic/finished_picture.h"

#include <algorithm>

#include "classic/colour.h"
#include "previews/resample.h"

namespace ky::window_theme {
namespace {

// Lanczos may ring a little past the range, and past the alpha in premultiplied colour.
std::uint8_t clamp_byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

Pixels reduced(const Pixels& large, int size) {
    return Pixels{size, size, 4, imaging::resample(large.bytes, large.width, large.height, 4, size, size)};
}

}  // namespace

Pixels _finish_surface(const Pixels& large, int size, std::string_view background) {
    const Pixels small = reduced(large, size);
    const Colour under = parse_colour(background);
    const int under_channels[3] = {under.red, under.green, under.blue};
    Pixels made{size, size, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 3)};
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* in = small.at(x, y);
            std::uint8_t* out = made.at(x, y);
            const int alpha = in[3];
            // The input is already multiplied by alpha, so only the background is weighted; 127
            // rounds to nearest. Input 100, alpha 128, background 200: 100 + 100 = 200.
            for (int c = 0; c < 3; ++c)
                out[c] = clamp_byte(in[c] + (under_channels[c] * (255 - alpha) + 127) / 255);
        }
    return made;
}

Pixels _finish_transparent(const Pixels& large, int size) {
    Pixels made = reduced(large, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            std::uint8_t* pixel = made.at(x, y);
            const int alpha = pixel[3];
            // Undoes the premultiplication with rounding: 64 at alpha 128 becomes 128. Alpha 0 is
            // handled apart because it cannot be divided by.
            for (int c = 0; c < 3; ++c)
                pixel[c] = alpha == 0 ? 0 : clamp_byte((pixel[c] * 255 + alpha / 2) / alpha);
        }
    return made;
}

}  // namespace ky::window_theme
