#include "tests/webdesk/x_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace ky::webdesk::testing {

void press_and_release(int x, int y, std::chrono::milliseconds hold) {
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) throw std::runtime_error("no X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        throw std::runtime_error("the X server has no XTEST extension");
    XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display.get(), Button1, True, CurrentTime);
    XSync(display.get(), False);
    // The hold of a person's click, not a wait for anything.
    std::this_thread::sleep_for(hold);
    XTestFakeButtonEvent(display.get(), Button1, False, CurrentTime);
    XSync(display.get(), False);
}

}  // namespace ky::webdesk::testing
