#pragma once
// The X resources a desktop publishes on the root window (RESOURCE_MANAGER), such as the text
// density "Xft.dpi" that scales every font without changing the screen's own size in millimetres.
// Xlib's macros stay in x_resources.cpp, away from GoogleTest.

#include <memory>
#include <string>

namespace ky::testing {

// Replaces the root window's RESOURCE_MANAGER on `display` (":1"; "" is the one DISPLAY names)
// with `resources` ("Xft.dpi:\t144\n") and keeps a connection open for its lifetime: an X server
// without clients starts afresh and forgets the root window's properties. Clients read the
// resources when they connect, so make it before the window. Throws std::runtime_error when the
// display cannot be opened.
class ScopedXResources {
public:
    ScopedXResources(const std::string& resources, const std::string& display = "");
    ~ScopedXResources();
    ScopedXResources(const ScopedXResources&) = delete;
    ScopedXResources& operator=(const ScopedXResources&) = delete;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace ky::testing
