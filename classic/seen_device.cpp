// The phone plugged in as the device watch sees it, in the device line while the window has no
// scanned phone of its own and nothing runs: at start, after a failed or stopped scan, and after
// the scanned phone was lost and plugged back. A scanned phone's line follows its presence
// reports instead (device_panel.cpp), and while the window works with a phone the watch holds it,
// so that it never opens a connection of its own to the phone being scanned or copied from.

#include "classic/app_window.h"
#include "classic/palette.h"

namespace ky::classic {
namespace {

constexpr const char* waiting_colour = "#976014";

}  // namespace

void AppWindow::_device_seen(const SeenDevice& seen) {
    if (_closing) return;
    _seen_device = seen;
    show_seen_device();
}

void AppWindow::show_seen_device() {
    if (!_seen_device || _seen_device->held || last_device_info || _busy()) return;
    const SeenDevice& seen = *_seen_device;
    if (seen.state == "ready") {
        show_connected_line(seen.name, seen.connection_type);
        // The storage box no longer speaks of a lost phone: this one is here and can be scanned.
        storage_var->set("Storage available after scan");
        device_detail_var->set("");
    } else if (seen.state == "waiting" && !seen.udid.empty() && !seen.message.empty()) {
        interp_.call({device_label, "configure", "-text", "●  " + seen.message, "-foreground", waiting_colour});
    } else if (seen.state == "waiting" && seen.udid.empty()) {
        // The watch could not list the phones this time (a listing worker slow to start on a busy
        // machine, a dropped answer): that says nothing of whether a phone is plugged in, so the
        // line keeps checking, as it does while a scanned phone's presence goes unanswered, and
        // never tells a person whose phone is there that there is nothing to connect.
        interp_.call(
            {device_label, "configure", "-text", "●  Checking connection…", "-foreground", waiting_colour});
    } else {
        // Nothing to show of a phone: the line the watch put there goes; what a scan or a lost
        // phone said stays.
        if (interp_.call({device_label, "cget", "-text"}).text() == seen_line_)
            interp_.call(
                {device_label, "configure", "-text", "●  Ready to connect", "-foreground", window_theme::ACCENT});
    }
    seen_line_ = interp_.call({device_label, "cget", "-text"}).text();
}

void AppWindow::hold_device(const std::string& serial, const std::string& connection_type) {
    if (_device_watch && !serial.empty()) _device_watch->hold(serial, connection_type);
}

void AppWindow::release_device() {
    // What the watch said while it held the phone is old news: its next report is what counts.
    _seen_device.reset();
    if (_device_watch) _device_watch->release();
}

}  // namespace ky::classic
