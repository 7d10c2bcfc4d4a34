// The window's operations that its buttons, keys and events are bound to. The window's actions
// (scan, library, transfer, outcomes, secondary actions) are built on top of this object; until
// each is in place its operation here leaves the window as it is, so every binding already has
// its target.

#include <exception>

#include "classic/app_window.h"
#include "core/log.h"
#include "platform/tk/timers.h"

namespace ky::classic {

void AppWindow::_on_browse() {}
void AppWindow::_open_destination() {}
void AppWindow::_open_manifest() {}
void AppWindow::_show_help() {}
void AppWindow::_open_log() {}
void AppWindow::_show_library_help() {}
void AppWindow::_show_issue_details() {}

void AppWindow::report_callback_exception(const std::exception_ptr& error) {
    log_exception(*logger("gui"), spdlog::level::err, "Interface callback failed", error);
}

// Closing asks nothing yet: the window goes at once.
void AppWindow::_on_close() { destroy(); }

void AppWindow::destroy() {
    _closing = true;
    if (_cancel_event) _cancel_event->set();
    if (_presence) _presence->stop();
    if (_thumbnail_loader) _thumbnail_loader->stop();
    if (_photo_loader) _photo_loader->stop();
    // Once "." is gone Tk has deleted its commands, so a second destroy finds nothing to do.
    if (interp_.call({"info", "commands", "."}).text().empty()) return;
    tk::cancel_all_timers(interp_);
    interp_.call({"destroy", "."});
}

}  // namespace ky::classic
