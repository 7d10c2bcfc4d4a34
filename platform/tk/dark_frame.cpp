#include "platform/tk/dark_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tk.h>

#include <string>

namespace ky::tk {
namespace {

// Collects X errors of our requests instead of letting Tk's default handler report them.
int note_error(ClientData client_data, XErrorEvent*) {
    *static_cast<bool*>(client_data) = true;
    return 0;
}

// Frees what XQueryTree returns.
struct XFreeChildren {
    Window* children = nullptr;
    ~XFreeChildren() {
        if (children) XFree(children);
    }
};

}  // namespace

bool request_dark_frame(Interpreter& interp, std::string_view window) {
    const Obj path(window);
    if (interp.call({"winfo", "toplevel", path}).text() != window)
        throw TclError("\"" + std::string(window) + "\" is not a toplevel window.");
    const std::int64_t own_id = interp.call({"winfo", "id", path}).to_int();
    Tk_Window tk_window = Tk_NameToWindow(interp.get(), std::string(window).c_str(), Tk_MainWindow(interp.get()));
    if (!tk_window) return false;
    Display* display = Tk_Display(tk_window);

    bool failed = false;
    Tk_ErrorHandler handler = Tk_CreateErrorHandler(display, -1, -1, -1, note_error, &failed);
    Window root = 0;
    Window parent = 0;
    XFreeChildren children;
    unsigned int count = 0;
    const Status listed =
        XQueryTree(display, static_cast<Window>(own_id), &root, &parent, &children.children, &count);
    // Until the first map Tk has not made the wrapper, and the parent is the root window.
    const bool has_wrapper = listed != 0 && parent != 0 && parent != root;
    if (has_wrapper) {
        const Atom property = XInternAtom(display, "_GTK_THEME_VARIANT", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        static constexpr unsigned char DARK[] = {'d', 'a', 'r', 'k'};
        XChangeProperty(display, parent, property, utf8, 8, PropModeReplace, DARK, sizeof DARK);
    }
    // Errors arrive asynchronously; the round trip brings them in while our handler is in place.
    XSync(display, False);
    Tk_DeleteErrorHandler(handler);
    return has_wrapper && !failed;
}

}  // namespace ky::tk
