#pragma once
// The entry points of the two loadable modules that main opens with dlopen: webdesk (the new
// interface) and gui (the classic window). Each module exports one extern "C" function under the
// name below; main looks it up with dlsym. Declaring the functions here makes a module whose
// definition has another signature fail to compile.
//
// Both sides are built together by this project with one compiler and share libstdc++ and
// libky_core, so a module reports failure by throwing a std::exception (normally a ky::Error),
// which crosses the C-linkage function unchanged; ky::ExitRequest may cross it too.
//
// Where main finds a module file "<name>.so" (see app/loadable_module.h): first in the folder of
// the running program (the installed layout keeps the modules beside the program `Kestrelyn`);
// then, for a program that runs from inside the build tree, in the module's own build folder
// (build/webdesk/webdesk.so, build/classic/gui.so). Modules are opened once and stay loaded for
// the rest of the process, because their threads may outlive the call that started them.

namespace ky::module_entries {

// The keyword arguments of the new interface's run.
struct WebdeskRunOptions {
    bool debug = false;       // --debug-ui: the page may show developer tools
    bool demo = false;        // --demo: sample photos and a simulated iPhone
    bool background = false;  // --background: start hidden in the tray
};

// The classic main window as main drives it. The gui module's AppWindow implements it; the
// object is the Tk root window of an interpreter owned by the main thread.
class AppWindowHandle {
public:
    virtual ~AppWindowHandle() = default;
    // Runs Tk's event loop until the window has been destroyed.
    virtual void mainloop() = 0;
    // Hides the window.
    virtual void withdraw() = 0;
    // Carries out pending idle work.
    virtual void update_idletasks() = 0;
    // Processes all pending events and idle work once.
    virtual void update() = 0;
    // Tears the window down for good.
    virtual void destroy() = 0;
};

inline constexpr const char* WEBDESK_MODULE = "webdesk";
inline constexpr const char* WEBDESK_BUILD_FOLDER = "webdesk";
inline constexpr const char* WEBDESK_RUN = "ky_webdesk_run";

inline constexpr const char* GUI_MODULE = "gui";
inline constexpr const char* GUI_BUILD_FOLDER = "classic";
inline constexpr const char* GUI_CREATE_APP = "ky_gui_create_app";

}  // namespace ky::module_entries

extern "C" {

// webdesk: runs the whole new interface on the calling (main) thread. Returns true and stores the
// interface's result (0 once its window is gone) in *status; returns false when it gives no
// result, in which case main opens the classic window. Throws when the interface cannot start
// or an error escapes its event loop.
bool ky_webdesk_run(const ky::module_entries::WebdeskRunOptions* options, int* status);

// gui: builds the classic window with all its controls, not yet shown, and returns it; the caller
// owns it (delete through the virtual destructor). Throws when something it needs fails.
ky::module_entries::AppWindowHandle* ky_gui_create_app();
}

namespace ky::module_entries {
using WebdeskRun = decltype(&ky_webdesk_run);
using GuiCreateApp = decltype(&ky_gui_create_app);
}  // namespace ky::module_entries
