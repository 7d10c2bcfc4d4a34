/*
 * Sends one close request over an X connection of its own, opened for this call and closed again
 * whether or not the send succeeds.
 */
#include "tests/support/x_close.h"

#include <X11/Xlib.h>

#include <stdexcept>

namespace ky::testing {

void ask_window_manager_to_close(unsigned long window, const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) throw std::runtime_error("cannot open the X display " + display_name);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs: the protocol atom first, then the timestamp.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window.
    if (XSendEvent(display, window, False, NoEventMask, &event) == 0) {
        XCloseDisplay(display);
        throw std::runtime_error("cannot send the close request to the X window " + std::to_string(window));
    }
    XFlush(display);
    XCloseDisplay(display);
}

}  // namespace ky::testing
