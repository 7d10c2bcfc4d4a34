#pragma once
// A dark frame around the classic window and its preview window.

#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::window_theme {

// Asks the window manager for a dark frame around the toplevel `window`. X11 has no caption or
// border colours to set, so the palette's colours stay unused here; a window not yet mapped, an
// X server that refuses and a window manager that does not listen are all quietly accepted, and
// the callers call again on every <Map>. Throws TclError when `window` names no toplevel. Tk
// thread only.
void style_title_bar(tk::Interpreter& interp, std::string_view window);

}  // namespace ky::window_theme
