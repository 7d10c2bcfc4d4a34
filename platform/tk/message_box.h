#pragma once
// Tk's standard message box.

#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::tk {

// Shows a modal error box with an OK button over the interpreter's root window and returns once
// the user has dismissed it. Title and message are shown exactly as given. Call on the
// interpreter's thread. Throws TclError when the box cannot be shown.
void show_error_box(Interpreter& interp, std::string_view title, std::string_view message);

}  // namespace ky::tk
