#pragma once
// What a test reads of a GTK window on the X server: its X window and a property the toolkit set
// on it. Xlib's macros stay in x_window.cpp, away from GoogleTest.

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ky::webdesk::testing {

// The X window of a realised GTK widget, 0 when it has none. GTK thread.
unsigned long x_window_of(GtkWidget* widget);

// The window's _GTK_THEME_VARIANT property, "" when it has none.
std::string theme_variant(unsigned long window);

}  // namespace ky::webdesk::testing
