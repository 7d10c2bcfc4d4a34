#pragma once
// What a test does to a top-level X window from outside the toolkit, as a window manager would:
// Xvfb runs none, so nothing else sends the close request. Xlib's macros stay in x_close.cpp.

#include <string>

namespace ky::classic::testing {

// Sends the window manager's close request (WM_DELETE_WINDOW) to the window on `display` (":1").
// Throws std::runtime_error when the display cannot be opened.
void ask_window_manager_to_close(const std::string& display, unsigned long window);

}  // namespace ky::classic::testing
