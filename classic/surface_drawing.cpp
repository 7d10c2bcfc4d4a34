/*
 * Paints on a CairoCanvas and returns its pixels, keeping nothing between calls. A plain surface
 * is a fill and an outline; for the sheen fills those pixels then serve as a mask, recoloured row
 * by row and put back before the outline and highlight go on top. The focused surface starts from
 * such a finished surface and adds the ring.
 */
#include "classic/surface_drawing.h"

#include "classic/cairo_canvas.h"
#include "classic/palette.h"

namespace ky::window_theme {
namespace {

constexpr Colour WHITE{255, 255, 255};
constexpr std::string_view SHEEN_OUTLINE = "#36577b";
constexpr std::string_view SHEEN_HIGHLIGHT = "#4b7096";
constexpr double SURFACE_LINE_WIDTH = DRAWING_SCALE;

// Compared as text, so a fill must be spelled exactly like this to get the sheen.
bool has_sheen(std::string_view fill) { return fill == CARD || fill == "#1b304b" || fill == "#172a43"; }

// The box of a surface's shape: from one pixel in, and `inset` pixels more.
Box surface_box(int size, int inset) {
    // For size 20 and inset 3 the box runs from 12 to 48 on a canvas of 60, leaving 12 on every
    // side.
    const double near = DRAWING_SCALE * (1.0 + inset);
    const double far = DRAWING_SCALE * (size - 1.0 - inset);
    return Box{near, near, far, far};
}

}  // namespace

Colour _sheen_row_colour(std::string_view fill, int y, int big_size) {
    if (fill == CARD) return parse_colour(CARD);
    // Halfway down, t = 0.5 gives (24, 42, 66). big_size must be above zero.
    const double t = static_cast<double>(y) / big_size;
    // Conversion to an integer cuts toward zero, as the colour rule asks.
    return Colour{static_cast<std::uint8_t>(static_cast<int>(31 - 13 * t)),
                  static_cast<std::uint8_t>(static_cast<int>(52 - 19 * t)),
                  static_cast<std::uint8_t>(static_cast<int>(78 - 24 * t))};
}

Pixels _draw_surface_large(std::string_view fill, std::string_view outline, int radius, int size, int inset) {
    const int big = DRAWING_SCALE * size;
    const Box box = surface_box(size, inset);
    // Taking the inset off the radius keeps the corner centres where they were: radius 12 with
    // inset 3 gives 27 instead of 36.
    const double big_radius = DRAWING_SCALE * (radius - inset);
    CairoCanvas canvas(big, big);
    canvas.fill_rounded_rectangle(box, big_radius, parse_colour(fill));
    canvas.outline_rounded_rectangle(box, big_radius, SURFACE_LINE_WIDTH, parse_colour(outline));
    if (!has_sheen(fill)) return canvas.pixels();

    // The sheen replaces all of it, outline included: the row colours wherever the shape is.
    Pixels sheen = canvas.pixels();
    for (int y = 0; y < big; ++y) {
        const Colour row = _sheen_row_colour(fill, y, big);
        for (int x = 0; x < big; ++x) {
            std::uint8_t* pixel = sheen.at(x, y);
            const bool inside = pixel[3] == 255;  // aliased drawing: a pixel is in or out
            // Premultiplied pixels need zero colour wherever the alpha is zero.
            pixel[0] = inside ? row.red : 0;
            pixel[1] = inside ? row.green : 0;
            pixel[2] = inside ? row.blue : 0;
            pixel[3] = inside ? 255 : 0;
        }
    }
    canvas.set_pixels(sheen);
    canvas.outline_rounded_rectangle(box, big_radius, SURFACE_LINE_WIDTH, parse_colour(SHEEN_OUTLINE));
    // Three canvas pixels below the top of the box, whatever the inset: 6 against 3, or 15 against
    // 12 for inset 3.
    const double highlight_y = 6 + DRAWING_SCALE * inset;
    // Keeps the highlight away from the rounded corners: size 40 and radius 12 give 36 to 84 of
    // 120.
    const double highlight_from = DRAWING_SCALE * radius * 1.0, highlight_to = DRAWING_SCALE * (size - radius) * 1.0;
    canvas.polyline({{highlight_from, highlight_y}, {highlight_to, highlight_y}}, SURFACE_LINE_WIDTH,
                    parse_colour(SHEEN_HIGHLIGHT));
    return canvas.pixels();
}

Pixels _draw_focused_surface_large(std::string_view fill, std::string_view outline, int radius, int size) {
    const int big = DRAWING_SCALE * size;
    CairoCanvas canvas(big, big);
    // The face's box starts 12 canvas pixels in and the ring's 3, which leaves room for the gap
    // between them.
    canvas.set_pixels(_draw_surface_large(fill, outline, radius, size, FOCUS_INSET));
    canvas.outline_rounded_rectangle(surface_box(size, 0), DRAWING_SCALE * radius, 2.0 * DRAWING_SCALE,
                                     parse_colour(ACCENT));
    return canvas.pixels();
}

Pixels _draw_navigation_icon_large(int kind, std::string_view colour) {
    CairoCanvas canvas(72, 72);
    canvas.fill_rounded_rectangle({1, 1, 71, 71}, 15, parse_colour(colour));
    if (kind == 0) {
        canvas.outline_rounded_rectangle({24, 12, 49, 60}, 6, 4, WHITE);
        canvas.polyline({{33, 54}, {40, 54}}, 3, WHITE);
    } else if (kind == 1) {
        canvas.outline_rounded_rectangle({14, 18, 58, 54}, 5, 4, WHITE);
        canvas.fill_ellipse({42, 25, 49, 32}, WHITE);
        canvas.polyline({{17, 48}, {29, 34}, {40, 45}, {47, 38}, {55, 49}}, 4, WHITE);
    } else {
        // The first line goes down the shaft and turns at the tip (36, 45) into the left arm; the
        // second adds the right arm from the same tip.
        canvas.polyline({{36, 14}, {36, 45}, {24, 34}}, 5, WHITE);
        canvas.polyline({{36, 45}, {48, 34}}, 5, WHITE);
        canvas.polyline({{18, 46}, {18, 57}, {54, 57}, {54, 46}}, 4, WHITE);
    }
    return canvas.pixels();
}

}  // namespace ky::window_theme
