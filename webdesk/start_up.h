#pragma once
// The start of the new interface: one instance per user, the application object, the local
// server, the page bridge and the one window, then the GTK main loop until the window is gone.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "webdesk/neighbours.h"

namespace ky::webdesk {

class WebDesk;
class WebViewHost;

// What a test or a whole-flow harness replaces in the start-up; the program keeps the defaults.
struct StartUpSeams {
    // The application object's neighbours.
    std::function<Neighbours()> neighbours = [] { return Neighbours{}; };
    // The page folder; empty: WEBUI.
    std::filesystem::path webui = {};
    // The single-instance name.
    std::string instance_name = "Kestrelyn";
    // Called on the GTK thread once the window exists and its events are wired, before it opens.
    std::function<void(const std::shared_ptr<WebDesk>& desk, const std::shared_ptr<WebViewHost>& host)>
        started;
};

// The user style sheet of the window: no text selection outside the fields the user types in.
extern const char* const NO_TEXT_SELECTION;

// The window's background while the page has not painted: "#070b14" for the dark theme, else
// "#f3f5fa".
const char* window_background(bool dark);

// Runs the new interface on the calling (main) thread and returns 0 once its window is gone, or 0
// at once when another instance runs (outside demo mode), after asking it to show its window.
// Throws ky::Error when there is no display, when the page file is missing or unreadable, and
// when the server or the window cannot be made; nothing is undone then.
int run(bool debug = false, bool demo = false, bool background = false, StartUpSeams seams = {});

}  // namespace ky::webdesk
