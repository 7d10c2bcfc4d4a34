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

void ask_window_manager_to_close(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("no X display");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

std::string theme_variant(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("no X display");
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string variant;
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
