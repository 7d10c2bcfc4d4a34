/*
 * Presses and releases the left button over one X connection, which the constructor opens and
 * release() closes.
 */
#include "tests/webdesk/x_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>
#include <thread>

namespace ky::webdesk::testing {

PressedButton::PressedButton(int x, int y) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
        // The destructor does not run when a constructor throws, so the connection is closed here.
        XCloseDisplay(display_);
        throw std::runtime_error("the X server has no XTEST extension");
    }
    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, Button1, True, CurrentTime);
    // Without this the press could sit in Xlib's buffer through the hold.
    XSync(display_, False);
}

void PressedButton::release() {
    // Makes the destructor's call harmless after an explicit release().
    if (!display_) return;
    XTestFakeButtonEvent(display_, Button1, False, CurrentTime);
    XSync(display_, False);
    XCloseDisplay(display_);
    display_ = nullptr;
}

PressedButton::~PressedButton() { release(); }

void press_and_release(int x, int y, std::chrono::milliseconds hold) {
    PressedButton button(x, y);
    // The hold of a person's click, not a wait for anything.
    std::this_thread::sleep_for(hold);
    button.release();
}

}  // namespace ky::webdesk::testing
