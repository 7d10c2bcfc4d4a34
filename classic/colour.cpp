/*
 * Turns #rrggbb text into a Colour, or by way of parse_colour into one packed number, and throws
 * Error for any other form.
 */
#include "classic/colour.h"

#include <string>

#include "core/error.h"

namespace ky::window_theme {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Lies outside 0 to 15, so parse_colour can tell a bad character from the digit 0.
    return -1;
}

}  // namespace

Colour parse_colour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') throw Error("\"" + std::string(text) + "\" is not a colour of the form #rrggbb.");
    std::uint8_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const int high = hex_digit(text[1 + 2 * i]);
        const int low = hex_digit(text[2 + 2 * i]);
        if (high < 0 || low < 0) throw Error("\"" + std::string(text) + "\" is not a colour of the form #rrggbb.");
        parts[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return Colour{parts[0], parts[1], parts[2]};
}

std::uint32_t colorref(std::string_view text) {
    const Colour colour = parse_colour(text);
    // Red takes the lowest byte: "#102030" gives 16 + 256 * 32 + 65536 * 48, which is 0x302010.
    return colour.red + 256u * colour.green + 65536u * colour.blue;
}

}  // namespace ky::window_theme
