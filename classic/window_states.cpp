// The window's state machine as the controls show it: which controls take input in each state,
// the Pause/Resume text, the highlighted sidebar step, and Stop.

#include "classic/app_window.h"

namespace ky::classic {
namespace {

const char* enabled_if(bool on) { return on ? "normal" : "disabled"; }

}  // namespace

bool AppWindow::_busy() const {
    return _state == "scanning" || _state == "preparing" || _state == "copying" || _state == "paused" ||
           _state == "stopping";
}

void AppWindow::_refresh_controls() {
    // Closing counts as busy: nothing may start while the window waits to go.
    const bool busy = _busy() || _closing;
    auto set_state = [this](const std::string& widget, const std::string& state) {
        interp_.call({widget, "configure", "-state", state});
    };
    for (const auto& [widget, enabled] : _inputs) set_state(widget, busy ? "disabled" : enabled);
    // Unticking conversion greys the keep-only choice out but leaves its tick as it was.
    set_state(delete_heic_check, enabled_if(!busy && heic_var->to_bool()));
    set_state(scan_btn, enabled_if(!busy));
    set_state(transfer_btn, enabled_if(!busy && !last_scan_items.empty() && !_device_unavailable));
    set_state(retry_btn, enabled_if(!busy && !_failed_items.empty() && !_device_unavailable));
    const bool running = _state == "copying" || _state == "paused";
    interp_.call({pause_btn, "configure", "-state", enabled_if(running && !_closing), "-text",
                  _state == "paused" ? "Resume" : "Pause"});
    set_state(stop_btn, enabled_if(busy && _state != "stopping" && !_closing));
    set_state(report_btn, enabled_if(_manifest_path.has_value() && !_manifest_path->empty() && !busy));

    int step = 0;
    if (_state == "preparing" || running || _state == "complete")
        step = 2;
    else if (!_library.items().empty() || _state == "scanning")
        step = 1;
    for (std::size_t i = 0; i < step_labels.size(); ++i)
        interp_.call({step_labels[i], "state", static_cast<int>(i) == step ? "selected" : "!selected"});
}

void AppWindow::_on_stop() {
    if (!_busy()) return;
    if (_cancel_event) _cancel_event->set();
    // A stop lifts a pause: the files in progress run to their end or their stop.
    if (_run_figures) _run_figures->resume();
    if (const std::shared_ptr<TransferControl> controller = _xfer_controller.load()) controller->stop();
    _state = "stopping";
    interp_.call({status_label, "configure", "-text", "Stopping safely…"});
    detail_var->set("Waiting for active device work and recovery records to finish.");
    _refresh_controls();
}

}  // namespace ky::classic
