/*
 * Keeps at most one pending timer for each widget and slot, so a burst of requests ends in one
 * callback. The slot holds the timer's id, by which both functions cancel it.
 */
#include "classic/redraw.h"

#include <string>

#include "platform/tk/timers.h"
#include "platform/tk/widget_slots.h"

namespace ky::window_theme {

void schedule_redraw(tk::Interpreter& interp, std::string_view widget, std::function<void()> callback, int delay,
                     std::string_view attribute) {
    if (const std::string* pending = tk::slot_value<std::string>(interp, widget, attribute))
        tk::after_cancel(interp, *pending);
    // The views may be gone when the timer fires, so the closure owns copies.
    const std::string path(widget);
    const std::string mark(attribute);
    const std::string id = tk::after(interp, delay, [&interp, path, mark, callback = std::move(callback)] {
        // Emptied first, so a callback that schedules again keeps its new timer's id.
        tk::clear_slot(interp, path, mark);
        callback();
    });
    tk::set_slot(interp, widget, attribute, id);
}

void cancel_redraw(tk::Interpreter& interp, std::string_view widget, std::string_view attribute) {
    const std::string* pending = tk::slot_value<std::string>(interp, widget, attribute);
    if (!pending) return;
    // Copied, since pending points into the slot emptied next.
    const std::string timer = *pending;
    tk::clear_slot(interp, widget, attribute);
    tk::after_cancel(interp, timer);
}

}  // namespace ky::window_theme
