/*
 * Writes the resource text to the root window and keeps the connection that wrote it until the
 * object is destroyed.
 */
#include "tests/support/x_resources.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>

namespace ky::testing {

// Closes the display also when the constructor throws after opening it, since connection_ is
// complete by then.
struct ScopedXResources::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

ScopedXResources::ScopedXResources(const std::string& resources, const std::string& display_name)
    : connection_(std::make_unique<Connection>()) {
    connection_->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!connection_->display) throw std::runtime_error("cannot open the X display " + display_name);
    Display* display = connection_->display;
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    // The round trip makes sure the server holds the property before any window connects.
    XSync(display, False);
}

// Defaulted here because unique_ptr can delete a Connection only where the type is complete.
ScopedXResources::~ScopedXResources() = default;

}  // namespace ky::testing
