#pragma once
// What the web view window's signal handlers and operations share. GTK thread only, except the
// fields set at creation, which never change.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/dialog_gate.h"
#include "platform/web_view_window.h"

namespace ky::platform {

struct WebViewWindow::State {
    std::shared_ptr<GtkMainLoop> loop;
    WebViewOptions options;
    WebViewEvents events;
    // The toolkit objects while the window exists; null from its "destroy" signal on. GTK owns
    // them: the window is a top-level and the view its child.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Page calls and their answers wait here while the window's own dialogs are open.
    std::shared_ptr<DialogGate> gate;
    // Set when the page's web process ends, cleared once a new page has loaded; read on any thread.
    std::atomic<bool> page_gone{false};
    // How many times the page's web process has ended: a script that fails while this changes
    // failed because its page went.
    std::uint64_t page_ends = 0;
    // The load under way failed: its end brings no page.
    bool load_failed = false;
    // The plain message shown by tell(), while it is open (GTK clears it as it goes).
    GtkWidget* notice = nullptr;
};

// The closing path: asks the closing event and destroys the window when it answers true (or when
// nobody asks). An exception from the event keeps the window open and reaches the caller.
// Answers whether the window is gone. GTK thread.
bool close_window(WebViewWindow::State& state);

}  // namespace ky::platform
