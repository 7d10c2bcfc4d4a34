// The controls of a running transfer (pause, resume, stop), the way back from its result to the
// library, and the tray notice of a run that ended out of sight. Each control tests and changes
// the phase and posts its event in one hold of the state lock, so the page hears the phases in the
// order they were set whatever another thread changes next (the run's end may come at any moment);
// it calls the controller, which may take its time, after letting the lock go.
#include "media/media_scan.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

std::string count_text(const Value& count) {
    return dcim_scan::format_count(count.is_number() ? count.get<std::int64_t>() : 0);
}

bool is_zero(const Value& count) {
    return !count.is_number() || count.get<double>() == 0;
}

}  // namespace

void WebDesk::pause() {
    std::shared_ptr<Transfer> transfer;
    std::function<void()> post_progress;
    {
        std::lock_guard lock(_lock);
        if (!controller || phase != "copying") return;
        transfer = controller;
        post_progress = _post_progress;
        phase = "paused";
        // The elapsed time is that of copying: it stands still with the phase.
        if (_copy_progress) _copy_progress->pause();
        emit("phase", Value{{"phase", "paused"}});
    }
    _apply_pause_state(transfer);
    // No figures come while the copy is paused: the page shows those it stopped at, not the last
    // ones posted a moment before, and so does a page that starts meanwhile.
    if (post_progress) post_progress();
}

void WebDesk::resume() {
    std::shared_ptr<Transfer> transfer;
    {
        std::lock_guard lock(_lock);
        if (!controller || phase != "paused") return;
        transfer = controller;
        phase = "copying";
        if (_copy_progress) _copy_progress->resume();
        emit("phase", Value{{"phase", "copying"}});
    }
    _apply_pause_state(transfer);
}

void WebDesk::_apply_pause_state(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard order(_control_lock);
    std::string now;
    {
        std::lock_guard lock(_lock);
        if (controller != transfer) return;  // that run has ended
        now = phase;
    }
    // A stop needs neither: the controller's stop lifts a pause itself.
    if (now == "paused") transfer->pause();
    if (now == "copying") transfer->resume();
}

void WebDesk::stop() {
    std::shared_ptr<Transfer> transfer;
    {
        std::lock_guard lock(_lock);
        if (phase != "preparing" && phase != "copying" && phase != "paused") return;
        phase = "stopping";
        transfer = controller;
        // A stop lifts a pause: the files in progress run to their end or their stop.
        if (_copy_progress) _copy_progress->resume();
        // Set in the same hold in which the controller is read: a coordinator that publishes its
        // controller after this sees the event and stops the controller itself.
        if (cancel) cancel->set();
        emit("phase", Value{{"phase", "stopping"}});
    }
    if (transfer) transfer->stop();
}

void WebDesk::back_to_library() {
    std::lock_guard lock(_lock);
    if (phase != "done") return;
    phase = library.empty() ? "idle" : "library";
    auto_run = false;
    emit("phase", Value{{"phase", phase}});
}

void WebDesk::_finished_notice(const LibraryDevice& run_device) {
    std::shared_ptr<TrayNotice> notice;
    Value outcome;
    {
        std::lock_guard lock(_lock);
        notice = tray;
        outcome = result;
    }
    if (!notice || visible || !outcome.is_object()) return;
    const std::string name = run_device.name.empty() ? "your iPhone" : run_device.name;
    const Value errors = outcome.value("errors", Value::array());
    if (outcome.value("disconnected", false)) {
        notice->notify("Backup paused", name + " disconnected. Kestrelyn continues when it's back.");
    } else if (!is_zero(outcome["failed"]) || (errors.is_array() && !errors.empty())) {
        notice->notify("Backup needs attention", count_text(outcome["copied"]) + " saved, " +
                                                     count_text(outcome["failed"]) +
                                                     " couldn't be copied. Open Kestrelyn to retry.");
    } else if (!is_zero(outcome["copied"])) {
        notice->notify("Backup complete",
                       "Saved " + count_text(outcome["copied"]) + " new photos and videos from " + name + ".");
    }
}

}  // namespace ky::webdesk
