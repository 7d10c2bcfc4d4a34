// How WebDesk follows the phone: every record the device watch publishes, the library's phone
// going away and coming back, another phone arriving.
#include "webdesk/record_text.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

const char* const DISCONNECTED_LINE =
    "Your iPhone was disconnected, so the transfer stopped safely. Saved files are kept.";

bool shows_library(const std::string& phase) {
    return phase == "library" || phase == "done";
}

}  // namespace

void WebDesk::_device_changed(const Value& state) {
    // 1. The values every later step decides by.
    std::string phase_then;
    Value record = Value::object();
    std::string udid;
    std::string library_udid;
    std::optional<std::string> offline_then;
    {
        std::lock_guard lock(_lock);
        device = state;
        _watch_reported = true;
        phase_then = phase;
        if (const auto found = state.find("device"); found != state.end() && found->is_object())
            record = *found;
        udid = field_text(record, "udid");
        if (library_device) library_udid = library_device->udid;
        offline_then = offline;
    }
    // 2.
    emit("device", state, EmitMode::latest);
    const std::string state_name = field_text(state, "state");
    // 3.
    if (state_name == LOST) {
        _lost(phase_then);
        return;
    }
    // 4. No phone listed: a phone whose scan failed may be scanned again when it comes back.
    if (state_name == "searching") {
        std::lock_guard lock(_lock);
        scan_failed_for.reset();
    }
    // A "Back up now" waiting for a phone that was on its way, and is gone.
    _backup_phone_left();
    // 5. Remember the last ready phone.
    const std::string name = field_text(record, "name");
    const bool wifi = field_text(record, "transport") == "Network";
    if (state_name == READY && !udid.empty() && !name.empty()) {
        if (settings["last_phone"] != name || settings["last_wifi"] != wifi) {
            settings.set("last_phone", name);
            settings.set("last_wifi", wifi);
            emit("settings", Value{{"last_phone", name}, {"last_wifi", wifi}});
        }
    }
    // 6.
    const bool busy = state.contains("busy") && py_value::truth(state["busy"]);
    if (state_name != READY || busy || udid.empty()) return;
    const auto has_library = [this] {
        std::lock_guard lock(_lock);
        return !library.empty();
    };
    // 7. The library's phone is back.
    if (has_library() && offline_then && !offline_then->empty() && _same(udid, *offline_then) &&
        shows_library(phase_then)) {
        _reattach(record);
        return;
    }
    // 8. Another phone arrived.
    if (has_library() && !library_udid.empty() && !_same(udid, library_udid) && shows_library(phase_then))
        phase_then = _leave_library_of_other_phone(udid) ? "idle" : "";
    // 9. Automatic scan, unless this phone's last scan failed. A "Back up now" waiting for the
    // phone's first look asks for it in any case.
    bool failed_before = false;
    bool backup_waits = false;
    {
        std::lock_guard lock(_lock);
        failed_before = scan_failed_for && *scan_failed_for == udid;
        backup_waits = _backup_asked.has_value();
    }
    if (phase_then == "idle" && !has_library() &&
        ((py_value::truth(settings["autoscan"]) && !failed_before) || backup_waits))
        scan();
}

void WebDesk::_reattach(const Value& returning) {
    const std::string udid = field_text(returning, "udid");
    const std::string transport = field_text(returning, "transport");
    double away = 0;
    bool moved = false;
    {
        std::lock_guard lock(_lock);
        // The record and the end of a transfer may both find the phone back; one takes it up.
        if (!offline || offline->empty() || !_same(udid, *offline)) return;
        const double now = neighbours.clock->monotonic();
        away = now - (offline_since ? *offline_since : neighbours.clock->monotonic());
        moved = !library_device || library_device->transport != transport;
        offline.reset();
        offline_since.reset();
        if (library_device) library_device->transport = transport;
    }
    monitor->hold(udid, transport);
    emit("offline", false);
    const std::string name = field_text(returning, "name");
    _log((name.empty() ? "Your iPhone" : name) + " is back over " +
         (transport == "Network" ? "Wi-Fi" : "USB") + ".");
    if (moved || away > static_cast<double>(REFRESH_AFTER.count())) {
        scan(/*quiet=*/true);
    } else {
        _maybe_auto_backup();
    }
}

void WebDesk::_reattach_if_back() {
    Value record;
    {
        std::lock_guard lock(_lock);
        if (!offline || offline->empty() || !shows_library(phase)) return;
        if (field_text(device, "state") != READY) return;
        if (device.contains("busy") && py_value::truth(device["busy"])) return;
        const auto found = device.find("device");
        if (found == device.end() || !found->is_object() || !_same(field_text(*found, "udid"), *offline)) return;
        record = *found;
    }
    _reattach(record);
}

void WebDesk::_lost(const std::string& phase_then) {
    dcim_scan::CancelEvent scan_cancel;
    std::shared_ptr<Event> countdown_cancel;
    std::shared_ptr<Transfer> transfer;
    bool was_refreshing = false;
    bool run_lost = false;
    {
        std::lock_guard lock(_lock);
        scan_cancel = cancel;
        countdown_cancel = _auto_cancel;
        was_refreshing = refreshing;
        // A run that is getting ready, copying or paused ends as a loss. Marked in the hold in
        // which the controller is read, as a stop sets its event: a coordinator that publishes its
        // controller after this finds the mark and stops the controller before it copies. While
        // stopping, the transfer ends by itself and is not counted as disconnected.
        if (phase == "preparing" || phase == "copying" || phase == "paused") {
            // The engine may have ended the run on the lost phone first: then it is marked.
            run_lost = !disconnected;
            disconnected = true;
            transfer = controller;
        }
    }
    if (phase_then == "scanning" && scan_cancel) scan_cancel->set();
    // A quiet refresh runs while the phase stays "library" or "done".
    if (was_refreshing && scan_cancel) scan_cancel->set();
    if (countdown_cancel) countdown_cancel->set();
    if (run_lost) _log(DISCONNECTED_LINE);
    if (transfer) transfer->stop();
    monitor->release();
    bool has_library = false;
    {
        std::lock_guard lock(_lock);
        if (library_device) {
            offline = library_device->udid;
            offline_since = neighbours.clock->monotonic();
        }
        has_library = !library.empty();
    }
    if (has_library) emit("offline", true);
}

void WebDesk::_run_lost_phone() {
    {
        std::lock_guard lock(_lock);
        if (disconnected) return;
        disconnected = true;
    }
    _log(DISCONNECTED_LINE);
}

bool WebDesk::_leave_library_of_other_phone(const std::string& udid) {
    {
        std::lock_guard lock(_lock);
        // Decided on the state at the record's arrival: a transfer or a scan started since owns
        // the phase now, and a library read since may be this phone's own.
        if (!shows_library(phase) || library.empty() || !library_device || _same(udid, library_device->udid))
            return false;
        _forget_library();
        emit("library_cleared");
        _set_phase("idle");
    }
    thumbs->clear();
    return true;
}

void WebDesk::_forget_library() {
    library = Library();
    _path_ids.clear();
    library_device.reset();
    _begin_library_generation();
    // No look read this; a "Back up now" waiting goes on waiting for the next look of the phone in
    // hand (a normal scan clears the library first).
    _library_look = 0;
}

void WebDesk::_clear_library() {
    {
        std::lock_guard lock(_lock);
        _forget_library();
    }
    thumbs->clear();
    emit("library_cleared");
}

void WebDesk::refresh_device() {
    monitor->refresh();
}

}  // namespace ky::webdesk
