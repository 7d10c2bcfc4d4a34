// The theme's drawings as pixel buffers, before any of them reaches Tk.

#include <gtest/gtest.h>

#include <string>

#include "classic/colour.h"
#include "classic/palette.h"
#include "classic/surface_drawing.h"
#include "core/error.h"

namespace ky::window_theme {
namespace {

// Checks the large drawings, made at three times the final size, byte by byte, so no display is
// needed. Expected colours come from fixed numbers, from parse_colour or from _sheen_row_colour,
// whose end rows are pinned in a test of their own before the surface test relies on it. colour_at
// turns a pixel into a Colour for these comparisons and leaves out the fourth byte, the alpha,
// which the tests read directly where a pixel must be transparent.
Colour colour_at(const Pixels& pixels, int x, int y) {
    const std::uint8_t* p = pixels.at(x, y);
    return Colour{p[0], p[1], p[2]};
}

std::string describe(Colour c) {
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

TEST(WindowThemeColours, ColorrefAndParsing) {
    // Red is the low byte and blue the high one: LINE gives 6177065 = 94 * 65536 + 65 * 256 + 41,
    // which is red 41, green 65, blue 94.
    EXPECT_EQ(colorref(BG), 2298892u);
    EXPECT_EQ(colorref(TEXT), 16774636u);
    EXPECT_EQ(colorref(LINE), 6177065u);
    EXPECT_EQ(parse_colour("#4B8bd7"), (Colour{0x4b, 0x8b, 0xd7}));
    // One case for each rule: not empty, six digits rather than three, a leading #, hexadecimal
    // digits only, and nothing after the sixth.
    for (const char* bad : {"", "#fff", "4b8bd7", "#4b8bdz", "#4b8bd70"}) EXPECT_THROW(parse_colour(bad), Error) << bad;
}

TEST(WindowThemeSurface, SheenRowsFollowTheFormula) {
    constexpr int BIG = 192;  // a 64-pixel surface drawn three times larger
    for (const char* fill : {"#1b304b", "#172a43"}) {
        EXPECT_EQ(_sheen_row_colour(fill, 0, BIG), (Colour{31, 52, 78}));
        EXPECT_EQ(_sheen_row_colour(fill, BIG - 1, BIG), (Colour{18, 33, 54}));
    }
    EXPECT_EQ(_sheen_row_colour(CARD, 100, BIG), parse_colour(CARD));
}

// Inside the shape, away from the outline and the highlight line, every pixel of the large
// drawing is its row's colour; the outline is the sheen's own whatever the argument.
TEST(WindowThemeSurface, SheenFillsShowTheirRowsAndTheirOwnOutline) {
    constexpr int SIZE = 64;
    constexpr int BIG = 3 * SIZE;
    for (const char* fill : {"#1b304b", "#172a43", "#142237"}) {
        for (const char* outline : {"#29415e", "#ff0000"}) {
            const Pixels large = _draw_surface_large(fill, outline, 8, SIZE);
            ASSERT_EQ(large.width, BIG);
            // The margin of 12 keeps the samples clear of the outline and the highlight line; x =
            // 179 mirrors x = 12 in a width of 192. ASSERT ends the test at the first wrong pixel
            // instead of reporting the same fault for many rows.
            for (int y = 12; y < BIG - 12; y += 7)
                for (int x : {12, BIG / 2, BIG - 13})
                    ASSERT_EQ(colour_at(large, x, y), _sheen_row_colour(fill, y, BIG))
                        << fill << " at " << x << "," << y << ": " << describe(colour_at(large, x, y));
            EXPECT_EQ(colour_at(large, 4, BIG / 2), parse_colour("#36577b")) << fill << " " << outline;
            EXPECT_EQ(colour_at(large, BIG / 2, 6), parse_colour("#4b7096")) << fill;
            EXPECT_EQ(large.at(0, 0)[3], 0) << "outside the shape is transparent";
        }
    }
}

TEST(WindowThemeSurface, OtherFillsArePlainInFillAndOutline) {
    constexpr int SIZE = 64;
    constexpr int BIG = 3 * SIZE;
    for (const auto& [fill, outline] : {std::pair{"#007aff", "#1868ce"}, std::pair{"#26476b", "#29415e"},
                                        std::pair{"#192639", "#293a51"}, std::pair{"#3698ff", "#3698ff"}}) {
        const Pixels large = _draw_surface_large(fill, outline, 8, SIZE);
        EXPECT_EQ(colour_at(large, BIG / 2, BIG / 2), parse_colour(fill)) << fill;
        // Row 7 lies just inside the outline, next to row 6 where a sheen has its highlight.
        EXPECT_EQ(colour_at(large, BIG / 2, 7), parse_colour(fill)) << fill << ": no highlight line";
        // The outline is three pixels wide inside the box, which starts 3 pixels in.
        for (int x : {3, 4, 5}) EXPECT_EQ(colour_at(large, x, BIG / 2), parse_colour(outline)) << fill << " " << x;
        EXPECT_EQ(colour_at(large, 6, BIG / 2), parse_colour(fill)) << fill;
        EXPECT_EQ(large.at(1, BIG / 2)[3], 0) << fill;
    }
}

TEST(WindowThemeIcons, KindsAndShape) {
    const Pixels arrow = _draw_navigation_icon_large(2, "#54aa88");
    // A kind outside 0 to 2 is drawn as kind 2, so an unexpected number still yields an icon.
    for (int kind : {7, -1}) EXPECT_EQ(_draw_navigation_icon_large(kind, "#54aa88").bytes, arrow.bytes) << kind;
    EXPECT_NE(_draw_navigation_icon_large(0, "#54aa88").bytes, arrow.bytes);
    EXPECT_NE(_draw_navigation_icon_large(1, "#54aa88").bytes, arrow.bytes);
    ASSERT_EQ(arrow.width, 72);
    EXPECT_EQ(arrow.at(0, 0)[3], 0);
    EXPECT_EQ(colour_at(arrow, 8, 36), parse_colour("#54aa88"));
    EXPECT_EQ(colour_at(arrow, 36, 30), (Colour{255, 255, 255})) << "the arrow's shaft";
    // Only the # form is accepted; a colour name is an error here too.
    EXPECT_THROW(_draw_navigation_icon_large(0, "teal"), Error);
}

}  // namespace
}  // namespace ky::window_theme
