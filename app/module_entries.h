#pragma once
// The entry points of the two loadable modules that main opens with dlopen: webdesk (the new
// interface) and gui (the classic window). Each module exports one extern "C" function under the
// name below; main looks it up with dlsym. Declaring the functions here makes a module whose
// definition has another signature fail to compile.
//
// gui has a second entry point, the classic window's photo preview loader, for the packaged
// self-check; webdesk a second one naming its page folder.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ky::module_entries {

// The keyword arguments of the new interface's run.
struct WebdeskRunOptions {
    bool debug = false;       // --debug-ui: the page may show developer tools
    bool demo = false;        // --demo: sample photos and a simulated iPhone
    bool background = false;  // --background: start hidden in the tray
};

// One phone file of a library handed to the classic window: the fields of the scan's media item.
struct LibraryItem {
    std::string path;  // "/DCIM/..."
    std::int64_t size = 0;
    std::optional<std::chrono::year_month_day> file_date;
    std::string date_source;  // "Filename", "Device modified (PC local time)" or "Unknown date"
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

    // What the packaged self-check does with the hidden window; Tk thread, like everything above.
    // Makes a Tk photo image whose master is this window from `width` x `height` RGB pixels (rows
    // packed, three bytes a pixel), and returns the (width, height) Tk gives it; the image is
    // deleted again before this returns.
    virtual std::pair<int, int> photo_size_of(int width, int height, std::span<const std::uint8_t> rgb) = 0;
    // The window's own library operations: a new library of these items with the current filters
    // (_fill_preview), clearing the choice, toggling month or file rows by their ids, setting the
    // Year filter's text without applying it (year_var), and applying the filters.
    virtual void fill_preview(const std::vector<LibraryItem>& items) = 0;
    virtual void clear_file_selection() = 0;
    virtual void toggle_library_rows(const std::vector<std::string>& row_ids) = 0;
    virtual void set_year(const std::string& text) = 0;
    virtual void apply_library_filters() = 0;
    // How many (path, size) pairs a transfer would copy now (last_scan_items), file rows are in
    // the tree (_row_paths) and items pass the filters (_library.visible).
    virtual std::size_t last_scan_items_size() const = 0;
    virtual std::size_t row_paths_size() const = 0;
    virtual std::size_t library_visible_size() const = 0;
};

// The classic window's large photo preview loader (lightbox), as the self-check drives it.
class PreviewLoaderHandle {
public:
    virtual ~PreviewLoaderHandle() = default;
    // Asks for a preview; returns at once. The answer comes through the callback given at creation.
    virtual void request(std::int64_t token, const std::optional<std::string>& device_id,
                         const std::string& connection_type, const std::string& remote, std::int64_t size,
                         const std::optional<std::string>& local_path) = 0;
    // Stops the loader for good without waiting for its thread.
    virtual void stop() = 0;
    // Whether its worker thread was started, and waiting up to `seconds` for that thread to end.
    virtual bool has_thread() const = 0;
    virtual bool wait_ended(double seconds) const = 0;
};

// One answer of the preview loader, on its own thread: the decoded picture's (width, height) and
// no error, or no picture and the user's text.
struct PreviewAnswer {
    std::int64_t token = 0;
    std::optional<std::pair<int, int>> image_size;
    std::optional<std::string> error;
};
using PreviewAnswerCallback = std::function<void(const PreviewAnswer& answer)>;

inline constexpr const char* WEBDESK_MODULE = "webdesk";
inline constexpr const char* WEBDESK_BUILD_FOLDER = "webdesk";
inline constexpr const char* WEBDESK_RUN = "ky_webdesk_run";
inline constexpr const char* WEBDESK_WEBUI = "ky_webdesk_webui";

inline constexpr const char* GUI_MODULE = "gui";
inline constexpr const char* GUI_BUILD_FOLDER = "classic";
inline constexpr const char* GUI_CREATE_APP = "ky_gui_create_app";
inline constexpr const char* GUI_CREATE_PREVIEW_LOADER = "ky_gui_create_preview_loader";

}  // namespace ky::module_entries

extern "C" {

// webdesk: runs the whole new interface on the calling (main) thread. Returns true and stores the
// interface's result (0 once its window is gone) in *status; returns false when it gives no
// result, in which case main opens the classic window. Throws when the interface cannot start
// or an error escapes its event loop.
bool ky_webdesk_run(const ky::module_entries::WebdeskRunOptions* options, int* status);

// webdesk: the page folder WEBUI (the resource folder joined with "webui"), as a path text that
// stays valid for the life of the process. Throws when the resource folder cannot be found.
const char* ky_webdesk_webui();

// gui: builds the classic window with all its controls, not yet shown, and returns it; the caller
// owns it (delete through the virtual destructor). Throws when something it needs fails.
ky::module_entries::AppWindowHandle* ky_gui_create_app();

// gui: a new photo preview loader of the classic window that answers through `callback` (copied);
// its thread starts with the first request. The caller owns it.
ky::module_entries::PreviewLoaderHandle* ky_gui_create_preview_loader(
    const ky::module_entries::PreviewAnswerCallback* callback);
}

namespace ky::module_entries {
using WebdeskRun = decltype(&ky_webdesk_run);
using WebdeskWebui = decltype(&ky_webdesk_webui);
using GuiCreateApp = decltype(&ky_gui_create_app);
using GuiCreatePreviewLoader = decltype(&ky_gui_create_preview_loader);
}  // namespace ky::module_entries
