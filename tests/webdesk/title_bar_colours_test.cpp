/*
 * Checks that colour() reads "#RRGGBB" text into a number with red in the lowest byte, so
 * "#FF0000" gives 0x0000FF, and throws Error for malformed text.
 */
#include "webdesk/title_bar_colours.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace ky::webdesk {
namespace {

TEST(TitleBarColours, EachColourTextBecomesItsColourWord) {
    const std::pair<std::string_view, std::uint32_t> cases[] = {
        {DARK_TITLE_BAR.caption, 0x140B07},
        {DARK_TITLE_BAR.text, 0xFFF4EE},
        {LIGHT_TITLE_BAR.caption, 0xFAF5F3},
        {LIGHT_TITLE_BAR.text, 0x20120B},
        {"#FF0000", 0x0000FF},
    };
    for (const auto& [text, word] : cases) EXPECT_EQ(colour(text), word) << text;
}

TEST(TitleBarColours, OtherTextsAreNoColour) {
    // "#-70b14" has the right length, but its sign is no hex digit.
    for (std::string_view text : {"", "070b14", "#070b1", "#070b14a", "#07zb14", "#-70b14"})
        EXPECT_THROW(colour(text), Error) << text;
}

}  // namespace
}  // namespace ky::webdesk
