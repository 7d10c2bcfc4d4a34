#pragma once
// The drawings of the classic window's theme before they become Tk photo images: the rounded
// surface behind every image element, and the sidebar's navigation icons. Both are drawn at three
// times their size, aliased, and then reduced with Lanczos, which gives smooth corners and lines.
// Pure functions of their arguments; any thread.

#include <string_view>

#include "classic/colour.h"
#include "classic/pixels.h"

namespace ky::window_theme {

// How many times larger than the result the drawings are made.
inline constexpr int DRAWING_SCALE = 3;

// The colour of row `y` of a surface's sheen drawn `big_size` pixels high: flat `CARD` for the
// fill `CARD`, else (31 - 13t, 52 - 19t, 78 - 24t) with t = y / big_size, cut toward zero.
Colour _sheen_row_colour(std::string_view fill, int y, int big_size);

// The rounded surface at three times `size`, premultiplied RGBA, transparent around the shape: a
// rounded rectangle in `fill` outlined in `outline`, or for the fills `CARD`, "#1b304b" and
// "#172a43" the sheen with its own outline and highlight line. `inset` moves the shape that many
// pixels (of the final size) in from every edge, its corners as much tighter.
Pixels _draw_surface_large(std::string_view fill, std::string_view outline, int radius, int size, int inset = 0);

// How far the face of a focused surface sits inside its ring, in pixels of the final size.
inline constexpr int FOCUS_INSET = 3;

// The focused look of a control: the same surface moved FOCUS_INSET pixels in, inside a ring two
// pixels wide in `ACCENT` along the edge, with the colour around showing between the two. A
// keyboard user sees where the focus is on every face, the accent-blue one included, and the
// look differs from hover and pressed, which only change the face.
Pixels _draw_focused_surface_large(std::string_view fill, std::string_view outline, int radius, int size);

// A 72 x 72 navigation icon on a rounded square of `colour`, premultiplied RGBA: kind 0 a phone,
// kind 1 a picture, any other kind a download arrow, in white.
Pixels _draw_navigation_icon_large(int kind, std::string_view colour);

}  // namespace ky::window_theme
