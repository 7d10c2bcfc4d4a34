#include "classic/title_bar.h"

#include "platform/tk/dark_frame.h"

namespace ky::window_theme {

void style_title_bar(tk::Interpreter& interp, std::string_view window) {
    // Whether the frame turned dark is deliberately ignored: it is a request, not a change we own.
    tk::request_dark_frame(interp, window);
}

}  // namespace ky::window_theme
