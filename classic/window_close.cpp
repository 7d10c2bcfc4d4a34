// The end of the window's life: the close request, the wait for a stopping transfer, the teardown
// in its fixed order, the event loop, and the report of errors raised in Tk callbacks.

#include <exception>
#include <string>

#include "classic/app_window.h"
#include "classic/header_ribbon.h"
#include "core/log.h"
#include "platform/end_signal_pipe.h"
#include "platform/tk/end_signals.h"
#include "platform/tk/message_box.h"
#include "platform/tk/timers.h"
#include "platform/tk/widget_slots.h"

namespace ky::classic {
namespace {

constexpr int close_recheck_ms = 100;
// Times a dialog that stays open is answered again, a recheck apart, before the window closes
// under it all the same.
constexpr int dialog_answers = 20;

// The error's own message; an error without one (or not a std::exception) gives an empty text.
std::string callback_error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return {};
    }
}

}  // namespace

void AppWindow::report_callback_exception(const std::exception_ptr& error) {
    log_exception(*logger("gui"), spdlog::level::err, "Interface callback failed", error);
    if (_closing) return;
    const std::string text = callback_error_text(error);
    _append_log("Interface error: " + text, "err");
    // The box is modal and runs Tk's event loop, where the pump keeps ticking: a handler that
    // fails at every tick would otherwise open boxes inside boxes without end.
    if (error_box_open_) return;
    error_box_open_ = true;
    struct Reopen {
        bool& open;
        ~Reopen() { open = false; }
    } reopen{error_box_open_};
    services_.show_error(interp_, "Something went wrong",
                         text + "\n\nDetails were added to the Activity tab and diagnostic log.");
}

void AppWindow::_on_close() {
    if (_closing) return;
    _closing = true;
    _on_stop();
    _refresh_controls();
    _finish_close();
}

void AppWindow::close_when_no_dialog(int tries) {
    if (_closing) return;
    // A dialog answered returns to its caller once the event that answered it is handled, and
    // only then gives back its grab and destroys its window, which needs the windows it was
    // opened over: the window closes after that, from the main loop.
    if (tries > 0 && tk::answer_open_dialogs(interp_)) {
        tk::after(interp_, close_recheck_ms, [this, tries] { close_when_no_dialog(tries - 1); });
        return;
    }
    _on_close();
}

void AppWindow::_finish_close() {
    // Only a transfer is waited for: its coordinator closes the receipt and the checkpoint as it
    // stops. A scan learns of the stop from its cancel event and ends by itself.
    const bool transfer_running = _job_kind != "scan" && _job_thread && _job_thread->alive();
    if (transfer_running) {
        tk::after(interp_, close_recheck_ms, [this] { _finish_close(); });
        return;
    }
    destroy();
}

void AppWindow::destroy() {
    if (destroyed_) return;
    _closing = true;
    _close_lightbox(true);
    if (_photo_loader) _photo_loader->stop();
    if (_presence) _presence->stop();
    if (_device_watch) _device_watch->stop();
    if (_cancel_event) _cancel_event->set();
    if (_thumbnail_loader) _thumbnail_loader->stop();
    interp_.call({progress, "stop"});
    // Every timer of the window is a Tk "after" timer: the pump, a pending close re-check and
    // every scheduled redraw end here.
    tk::cancel_all_timers(interp_);
    release_header_artwork(".");
    _theme_images.clear();
    _nav_images.clear();
    _brand_image.reset();
    _thumbnail_image.reset();
    _check_images.clear();
    release_tk_variables();
    interp_.call({"destroy", "."});
    destroyed_ = true;
}

void AppWindow::release_header_artwork(const std::string& widget) {
    for (const tk::Obj& child : interp_.call({"winfo", "children", widget}).elements())
        release_header_artwork(child.text());
    tk::clear_slot(interp_, widget, window_theme::RIBBON_IMAGE_SLOT);
}

void AppWindow::release_tk_variables() {
    // In field order. Each is unset (a Tk error there is ignored) and detached, so that its
    // handle touches nothing when the window object goes.
    for (std::optional<tk::Variable>* variable :
         {&detail_var, &device_detail_var, &storage_var, &dest_var, &type_var, &year_var, &month_var,
          &workers_var, &flatten_var, &heic_var, &manifest_var, &delete_heic_var})
        if (*variable) (*variable)->release();
}

void AppWindow::run() {
    // Asked by the system to end (a logout, Ctrl+C in the terminal the program was started from,
    // that terminal gone), the window closes as its own close does, with nothing to ask: a
    // running transfer stops safely, its records closed and no temporary file left, before the
    // loop ends. Only while the loop runs: before it, nothing has started that needs stopping.
    // A dialog open at that moment (a message, a question, a folder chooser) is answered as its
    // close button would, and the window closes once it has returned.
    const tk::EndSignals end_requests(interp_, [this](int signal) {
        if (_closing || _end_requested) return;
        _end_requested = true;
        _append_log(std::string("Closing at the system's request (") + platform::end_signal_name(signal) + ").");
        close_when_no_dialog(dialog_answers);
    });
    interp_.main_loop();
}

void AppWindow::mainloop() {
    run();
}

}  // namespace ky::classic
