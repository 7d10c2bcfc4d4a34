/*
 * Finds the X window id behind a GTK widget and reads a theme property by such an id, over a
 * display connection that is opened and closed within the one call.
 */
#include "tests/webdesk/x_window.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <stdexcept>

namespace ky::webdesk::testing {

unsigned long x_window_of(GtkWidget* widget) {
    GdkWindow* native = widget ? gtk_widget_get_window(widget) : nullptr;
    return native && GDK_IS_X11_WINDOW(native) ? GDK_WINDOW_XID(native) : 0;
}

std::string theme_variant(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("no X display");
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string variant;
    // The length counts 32-bit units, so at most 64 * 4 = 256 bytes are read. A window without the
    // property still gives Success, but with null data.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_GTK_THEME_VARIANT", False), 0, 64, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data) {
        variant.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    XCloseDisplay(display);
    return variant;
}

}  // namespace ky::webdesk::testing
