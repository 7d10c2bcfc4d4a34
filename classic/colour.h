#pragma once
// Colour texts of the form "#rrggbb" as numbers.

#include <cstdint>
#include <string_view>

namespace ky::window_theme {

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Colour&) const = default;
};

// Reads "#rrggbb" (either case). Throws Error for any other text.
Colour parse_colour(std::string_view text);

// The colour as one number, red in the lowest byte: r + 256 g + 65536 b (the Windows COLORREF
// form, kept for the title-bar colours of the palette).
std::uint32_t colorref(std::string_view text);

}  // namespace ky::window_theme
