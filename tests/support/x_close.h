#pragma once
// What a test does to a top-level X window from outside the toolkit, as a window manager would:
// Xvfb runs none, so nothing else sends the close request. Xlib's macros stay in x_close.cpp,
// away from GoogleTest.

#include <string>

namespace ky::testing {

// Sends the window manager's close request (WM_DELETE_WINDOW) to `window` on `display` (":1"; ""
// is the one DISPLAY names), as a click on the title bar's close button does. Throws
// std::runtime_error when the display cannot be opened or the request cannot be sent.
void ask_window_manager_to_close(unsigned long window, const std::string& display = "");

}  // namespace ky::testing
