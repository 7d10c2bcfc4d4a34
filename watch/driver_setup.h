#pragma once
// The offer to set up the iPhone connection, for a classic window: when the check finds no
// support, a question whether to open the setup guide, and its address when no browser opens.
// Kept apart from driver_check, which needs no window toolkit.

#include <string_view>

#include "platform/tk/interpreter.h"
#include "watch/driver_check.h"

namespace ky::driver_check {

// Runs the check; without support asks, owned by the window `parent` (a Tk path such as "."),
// whether to open the setup guide, and opens it. Runs on the interpreter's thread and blocks it
// while a box is up.
void offer_driver_setup(tk::Interpreter& interp, std::string_view parent, const CheckOptions& options = {},
                        const UriOpener& open = {});

}  // namespace ky::driver_check
