#pragma once
// The small square icons of the three steps in the classic window's sidebar.

#include <string_view>

#include "platform/tk/interpreter.h"
#include "platform/tk/photo.h"

namespace ky::window_theme {

// A new 24 x 24 photo image: kind 0 a phone, kind 1 a picture, any other kind a download arrow,
// white on a rounded square of `color` ("#rrggbb"), transparent outside the square. The caller
// keeps it while a widget shows it. Tk thread only; throws Error for another colour text.
tk::Photo navigation_icon(tk::Interpreter& root, int kind, std::string_view color);

}  // namespace ky::window_theme
