#pragma once
// The header ribbon across the top of the classic window's main area: the header artwork scaled
// and cropped to the canvas's width, with rounded corners and two fixed lines of text. What it
// has drawn is kept in slots of the canvas (_ribbon_source, _ribbon_image, _ribbon_width,
// _ribbon_item), so it lives and goes with the canvas.

#include <filesystem>
#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::window_theme {

inline constexpr int RIBBON_MIN_WIDTH = 500;
inline constexpr std::string_view RIBBON_MARK = "_ribbon_pending";
// The slot of the canvas that holds the shown ribbon image; a closing window empties it.
inline constexpr std::string_view RIBBON_IMAGE_SLOT = "_ribbon_image";

// The artwork in the resource folder: ui_assets/pacific-glass-header.png.
std::filesystem::path header_artwork_path();

// Where the ribbon's two lines of text stand and how high the ribbon is: the lines one under the
// other from 6 pixels down, with 6 pixels below them, so the strip is no taller than its text
// (61 pixels at 96 dpi) and the lines never overlap, whatever the screen's density. Tk thread only.
struct RibbonLayout {
    int first_line_y = 0;
    int second_line_y = 0;
    int height = 0;
};
RibbonLayout ribbon_layout(tk::Interpreter& interp);

// Draws the ribbon 100 ms after the last of a burst of calls (the canvas's size changes). Tk
// thread only.
void schedule_header(tk::Interpreter& interp, std::string_view canvas);

// Draws or updates the ribbon at once, at the canvas's width (at least 500 pixels) and the height
// of ribbon_layout; does nothing more when the width is the one last drawn. The artwork is read once per
// canvas; without the file the ribbon is plain BG. A file that exists but cannot be decoded
// throws (imaging's ImageError), and the next call tries again. Tk thread only.
void draw_header(tk::Interpreter& interp, std::string_view canvas);

// draw_header with the artwork at `artwork`, for tests.
void _draw_header(tk::Interpreter& interp, std::string_view canvas, const std::filesystem::path& artwork);

}  // namespace ky::window_theme
