#pragma once
// What a test does to an X window from outside the toolkit, as the window manager would. Xlib's
// macros stay in x_window.cpp, away from GoogleTest.

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ky::webdesk::testing {

// The X window of a realised GTK widget, 0 when it has none. GTK thread.
unsigned long x_window_of(GtkWidget* widget);

// Sends the window manager's close request (WM_DELETE_WINDOW), as a click on the title bar's close
// button does. Throws std::runtime_error without a display.
void ask_window_manager_to_close(unsigned long window);

// The window's _GTK_THEME_VARIANT property, "" when it has none.
std::string theme_variant(unsigned long window);

}  // namespace ky::webdesk::testing
