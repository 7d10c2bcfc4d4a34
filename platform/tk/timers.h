#pragma once
// Window timers through Tk's own after command, so that "after info" lists every one of them and
// a window can cancel them all when it closes. Everything here runs on the interpreter's thread
// and throws Error from another thread.

#include <functional>
#include <string>
#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::tk {

// Runs `function` once, `milliseconds` from now, on the interpreter's thread. Returns Tk's id of
// the timer. An exception from the function goes to the error hook. The timer's command is
// deleted once it has fired or was cancelled.
std::string after(Interpreter& interp, int milliseconds, std::function<void()> function);

// Cancels a timer by id; an id that already fired or was cancelled is ignored.
void after_cancel(Interpreter& interp, std::string_view id);

// Cancels every pending timer that "after info" lists, ours and Tk's own, and deletes the
// commands of ours: the last thing a closing window does before it destroys its widgets.
void cancel_all_timers(Interpreter& interp);

}  // namespace ky::tk
