#pragma once
// The Linux form of a dark title bar: the X11 property _GTK_THEME_VARIANT = "dark" on a toplevel's
// client window, which GNOME's and KDE's window managers read to draw a dark frame. X11 has no
// caption or border colours of its own to set.

#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::tk {

// Sets the property on the client window that Tk wraps around the toplevel `window` (the parent
// of its own X window; `wm frame` names the inner window or the window manager's frame instead).
// Returns false, changing nothing, while the toplevel has not been mapped yet or when the X
// server refuses; a window manager that ignores the property is not an error. Throws TclError
// when `window` names no toplevel, Error from another thread.
bool request_dark_frame(Interpreter& interp, std::string_view window);

}  // namespace ky::tk
