#pragma once
// Coalescing a burst of redraw requests (a window being resized sends many size changes) into one
// redraw, a fixed delay after the last request.

#include <functional>
#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::window_theme {

inline constexpr int REDRAW_DELAY_MS = 100;
inline constexpr std::string_view REDRAW_MARK = "_redraw_pending";

// Cancels the redraw armed in the widget's slot `attribute`, if any, and arms a new one `delay`
// milliseconds from now; its timer id is the slot's value until it fires. When it fires the slot
// is emptied first, then `callback` runs; an error from it goes to the interpreter's error hook.
// Different slots on one widget are independent. Tk thread only.
void schedule_redraw(tk::Interpreter& interp, std::string_view widget, std::function<void()> callback,
                     int delay = REDRAW_DELAY_MS, std::string_view attribute = REDRAW_MARK);
// Cancels the redraw armed in the widget's slot `attribute`, if any, and empties the slot; a widget
// about to be destroyed calls it, so that no timer redraws what is gone. Tk thread only.
void cancel_redraw(tk::Interpreter& interp, std::string_view widget, std::string_view attribute = REDRAW_MARK);

}  // namespace ky::window_theme
