/*
 * Parses a colour text pair by pair into one integer, throwing at the first malformed part.
 */
#include "webdesk/title_bar_colours.h"

#include <charconv>
#include <string>

#include "core/error.h"

namespace ky::webdesk {

std::uint32_t colour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') throw Error("Not a colour text: " + std::string(text));
    std::uint32_t word = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const char* first = text.data() + 1 + 2 * channel;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(first, first + 2, value, 16);
        // For "1g" from_chars reports success with 1 and stops early, so the end is checked too.
        if (error != std::errc() || end != first + 2) throw Error("Not a colour text: " + std::string(text));
        // The first pair lands lowest: "#070b14" gives 0x140b07.
        word |= value << (8 * channel);
    }
    return word;
}

}  // namespace ky::webdesk
