// The theme's surfaces and icons as they reach Tk: reduced, and laid on their background.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "classic/colour.h"
#include "classic/finished_picture.h"
#include "classic/palette.h"
#include "classic/surface_drawing.h"

namespace ky::window_theme {
namespace {

Pixels finished_surface(std::string_view fill, std::string_view outline, std::string_view background) {
    return _finish_surface(_draw_surface_large(fill, outline, 8, 64), 64, background);
}

int distance(const std::uint8_t* pixel, Colour colour) {
    return std::max({std::abs(pixel[0] - colour.red), std::abs(pixel[1] - colour.green),
                     std::abs(pixel[2] - colour.blue)});
}

// A sheen ignores its fill and outline, so the focused image of three button styles, and the
// active image of the sidebar's, are their regular image; only the accent button shows its focus.
TEST(WindowThemeFinished, FocusOutlineShowsOnlyWhereTheSurfaceIsPlain) {
    struct Row {
        const char* name;
        const char* regular_fill;
        const char* regular_outline;
        const char* other_fill;
        const char* other_outline;
        std::string_view around;
    };
    for (const Row& row : {Row{"TButton focused", "#1b304b", "#29415e", "#1b304b", "#1769d3", CARD},
                           Row{"Quiet focused", "#172a43", "#29415e", "#172a43", "#1769d3", CARD},
                           Row{"Sidebar focused", "#172a43", "#29415e", "#172a43", "#1769d3", SIDE},
                           Row{"Sidebar active", "#172a43", "#29415e", "#1b304b", "#29415e", SIDE}}) {
        EXPECT_EQ(finished_surface(row.regular_fill, row.regular_outline, row.around).bytes,
                  finished_surface(row.other_fill, row.other_outline, row.around).bytes)
            << row.name;
    }
    const Pixels accent = finished_surface("#007aff", "#1868ce", CARD);
    const Pixels accent_focused = finished_surface("#007aff", "#1769d3", CARD);
    EXPECT_NE(accent.bytes, accent_focused.bytes);
    EXPECT_LE(distance(accent_focused.at(1, 32), parse_colour("#1769d3")), 8);
    EXPECT_LE(distance(accent_focused.at(32, 32), parse_colour("#007aff")), 2);
}

TEST(WindowThemeFinished, CornersShowTheBackground) {
    for (const auto& [fill, outline, background] :
         {std::tuple{"#142237", "#1b304b", BG}, std::tuple{"#3698ff", "#3698ff", SIDE},
          std::tuple{"#122137", "#122137", BG}, std::tuple{"#007aff", "#1868ce", CARD}}) {
        const Pixels surface = _finish_surface(_draw_surface_large(fill, outline, 9, 64), 64, background);
        ASSERT_EQ(surface.channels, 3);
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{63, 0}, std::pair{0, 63}, std::pair{63, 63}})
            EXPECT_LE(distance(surface.at(x, y), parse_colour(background)), 2) << fill << " at " << x << "," << y;
    }
    const Pixels card = _finish_surface(_draw_surface_large(CARD, "#1b304b", 15, 256), 256, BG);
    EXPECT_EQ(card.width, 256);
    EXPECT_LE(distance(card.at(128, 128), parse_colour(CARD)), 2);
}

TEST(WindowThemeFinished, IconsAreSmallWithTransparentCorners) {
    for (int kind : {0, 1, 2}) {
        const Pixels icon = _finish_transparent(_draw_navigation_icon_large(kind, "#9b79b7"), 24);
        ASSERT_EQ(icon.width, 24);
        ASSERT_EQ(icon.height, 24);
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{23, 0}, std::pair{0, 23}, std::pair{23, 23}})
            EXPECT_LE(icon.at(x, y)[3], 2) << kind << " at " << x << "," << y;
        // Inside the square, away from the white shapes, the icon is its colour (the reduction
        // rings a little near edges).
        EXPECT_EQ(icon.at(3, 12)[3], 255) << kind;
        EXPECT_LE(distance(icon.at(3, 12), parse_colour("#9b79b7")), 12) << kind;
    }
}

}  // namespace
}  // namespace ky::window_theme
