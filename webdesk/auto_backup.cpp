// Automatic backup: a phone chosen in the `auto_backup` setting has its new items copied without
// the user picking them. A check that finds new items announces a short countdown ("auto"
// events) and then starts an ordinary transfer of exactly those items; a timer rescans the
// library's phone quietly about every half hour so that new photos are found; the tray's
// "Back up now" looks at the phone anew and forces the check that follows, for any phone.
#include <string>
#include <vector>

#include "core/thread.h"
#include "webdesk/record_text.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

// The timer's pause between two looks, in seconds.
constexpr double AUTO_LOOK = 60;

bool shows_library(const std::string& phase) {
    return phase == "library" || phase == "done";
}

// The tray's answers to "Back up now" when no backup starts.
const char* const NOT_READY_TITLE = "Nothing to back up yet";
const char* const NOT_READY_TEXT = "Connect your iPhone by cable or Wi-Fi first.";
const char* const ALREADY_TITLE = "Already backed up";
const char* const ALREADY_TEXT = "Every photo on your iPhone is already on this PC.";
// A look that found no photo or video at all: nothing to back up, in the page's words for the same
// empty library.
const char* const NO_PHOTO_TEXT = "No photos or videos were found in the camera roll of this iPhone.";

// How an automatic-backup check ended.
enum class Check {
    not_now,      // no library shown, a copy runs, or the phone is not set up
    looking,      // a quiet rescan is under way
    offline,      // the library's phone is gone
    pending,      // a countdown is pending
    no_photo,     // the phone holds no photo or video
    unchecked,    // the saved marks are outdated: a check of the destination comes first
    nothing_new,  // every item is on the PC
    countdown,    // a countdown started
};

}  // namespace

bool WebDesk::_auto_enabled(const std::string& udid) {
    const Value phones = settings["auto_backup"];
    for (auto entry = phones.begin(); entry != phones.end(); ++entry)
        if (_same(entry.key(), udid)) return true;
    return false;
}

double WebDesk::_auto_checked_at(const std::string& udid) const {
    for (const auto& [key, at] : _auto_last)
        if (_same(key, udid)) return at;
    // A phone never checked counts as checked when the monotonic clock started.
    return 0;
}

void WebDesk::_stamp_auto_check(const std::string& udid) {
    std::erase_if(_auto_last, [&udid](const auto& entry) { return _same(entry.first, udid); });
    _auto_last[udid] = neighbours.clock->monotonic();
}

Value WebDesk::set_auto_backup(bool enabled) {
    Value record = Value::object();
    {
        std::lock_guard lock(_lock);
        if (library_device && !library_device->udid.empty()) {
            record = Value{{"udid", library_device->udid},
                           {"transport", library_device->transport},
                           {"name", library_device->name}};
        } else if (const auto found = device.find("device");
                   found != device.end() && found->is_object() && !found->empty()) {
            record = *found;
        }
    }
    const std::string udid = field_text(record, "udid");
    if (udid.empty()) return Value{{"ok", false}, {"message", "Connect your iPhone first."}};

    // At most one key per phone, written as its latest record writes it; the others keep their order.
    const Value phones = settings["auto_backup"];
    Value updated = Value::object();
    for (auto entry = phones.begin(); entry != phones.end(); ++entry)
        if (!_same(entry.key(), udid)) updated[entry.key()] = entry.value();
    if (enabled) {
        const std::string name = field_text(record, "name");
        updated[udid] = name.empty() ? "iPhone" : name;
    }
    const Value stored = settings.set("auto_backup", updated);

    if (enabled) {
        const auto kept = stored.find(udid);
        const std::string name = kept != stored.end() && kept->is_string() ? kept->get<std::string>() : "iPhone";
        _log("Automatic backup is on for " + name + ".");
        _maybe_auto_backup();
    } else {
        cancel_auto();
    }
    return Value{{"ok", true}, {"phones", stored}};
}

std::vector<std::int64_t> WebDesk::_new_items() {
    std::vector<std::int64_t> fresh;
    for (const auto& [id, item] : library)
        if (!saved.contains(id)) fresh.push_back(id);
    return fresh;
}

bool WebDesk::_maybe_auto_backup(bool force, std::optional<std::uint64_t> library_of_check) {
    std::shared_ptr<Event> countdown;
    std::vector<std::int64_t> fresh;
    std::int64_t delay = 0;
    std::int64_t total = 0;
    std::uint64_t generation = 0;
    Value name = nullptr;
    Check outcome = Check::not_now;
    bool asked = false;
    {
        // One hold from the first test to the new cancel event: a second check waits, then finds
        // this countdown pending.
        std::lock_guard lock(_lock);
        // Asked for by the check of a library read over since: that library's own check asks.
        if (library_of_check && *library_of_check != _library_generation) return false;
        // A "Back up now" whose look at the phone is done: this check is its answer, and forced.
        asked = _backup_answer_due();
        force = force || asked;
        outcome = [&] {
            if (!library_device || library_device->udid.empty()) return Check::not_now;
            if (!shows_library(phase)) return Check::not_now;
            if (refreshing) return Check::looking;
            if (offline) return Check::offline;
            const std::string udid = library_device->udid;
            if (!force && !_auto_enabled(udid)) return Check::not_now;
            if (_auto_cancel && !_auto_cancel->is_set()) return Check::pending;
            if (library.empty()) {
                _stamp_auto_check(udid);
                return Check::no_photo;
            }
            // Marks from before the last library, destination or transfer would count copies made
            // since as new: a check of the destination as it is now comes first, and ends in this
            // check again.
            if (!_saved_current) return Check::unchecked;
            fresh = _new_items();
            generation = _library_generation;
            _stamp_auto_check(udid);
            if (fresh.empty()) return Check::nothing_new;
            countdown = std::make_shared<Event>();
            _auto_cancel = countdown;
            delay = visible ? static_cast<std::int64_t>(AUTO_DELAY.count()) : 0;
            for (const std::int64_t id : fresh) total += library.at(id).size();
            if (!library_device->name.empty()) name = library_device->name;
            return Check::countdown;
        }();
        // A look under way, or the check of the destination to come, answers it instead.
        if (outcome == Check::looking || outcome == Check::unchecked) asked = false;
        if (asked) _backup_asked.reset();
    }
    if (asked && outcome == Check::nothing_new) _tray_notice(ALREADY_TITLE, ALREADY_TEXT);
    if (asked && outcome == Check::no_photo) _tray_notice(NOT_READY_TITLE, NO_PHOTO_TEXT);
    if (asked && outcome == Check::offline) _tray_notice(NOT_READY_TITLE, NOT_READY_TEXT);
    if (outcome == Check::unchecked) {
        _refresh_saved(/*trigger_auto=*/true);
        return false;
    }
    if (outcome != Check::countdown) return false;
    emit("auto", Value{{"state", "countdown"},
                       {"count", fresh.size()},
                       {"bytes", total},
                       {"delay", delay},
                       {"name", name}});
    start_thread("auto-backup-start",
                 [self = shared_from_this(), countdown, delay, fresh, generation, force] {
                     self->_auto_countdown(countdown, delay, fresh, generation, force);
                 });
    return true;
}

void WebDesk::_auto_countdown(const std::shared_ptr<Event>& countdown, std::int64_t delay,
                              const std::vector<std::int64_t>& fresh, std::uint64_t library_of_ids,
                              bool force) {
    if (neighbours.clock->wait(*countdown, static_cast<double>(delay))) {
        emit("auto", Value{{"state", "cancelled"}});
        return;
    }
    bool reread = false;
    bool copy_runs = false;
    {
        std::lock_guard lock(_lock);
        if (_auto_cancel == countdown) _auto_cancel.reset();
        reread = library_of_ids != _library_generation;
        copy_runs = is_transfer_phase(phase);
    }
    if (reread) {
        // The library was read again during the wait: its ids name other items, and what is new
        // is counted again from its own check.
        emit("auto", Value{{"state", "idle"}});
        _maybe_auto_backup(force);
        return;
    }
    // A copy started during the wait, most often the person's own of the items just scanned: the
    // refusal would say "Scan your iPhone first.", which is not true, so the countdown ends without
    // a word. What is still new afterwards is counted by a later check.
    if (!copy_runs) {
        const Value answer = _start_transfer(Value(fresh), /*auto_run=*/true, library_of_ids);
        if (answer.value("ok", false)) return;
        {
            std::lock_guard lock(_lock);
            copy_runs = is_transfer_phase(phase);
        }
        if (!copy_runs) _log("Automatic backup didn't start: " + answer.value("message", std::string()));
    }
    emit("auto", Value{{"state", "idle"}});
}

void WebDesk::cancel_auto() {
    std::shared_ptr<Event> countdown;
    {
        // The field changes under the lock; setting the event needs none.
        std::lock_guard lock(_lock);
        countdown = _auto_cancel;
    }
    if (countdown) countdown->set();
}

bool WebDesk::_backup_answer_due() const {
    return _backup_asked && _library_look > *_backup_asked;
}

bool WebDesk::_backup_waits_after(std::uint64_t look) const {
    return _backup_asked && look <= *_backup_asked;
}

BackupPhone WebDesk::_backup_phone() const {
    if (library_device) return offline ? BackupPhone::gone : BackupPhone::ready;
    // No library: the first scan under way, or a phone listed but not ready to read yet (locked,
    // not trusted yet), is on its way; so is any phone before the watch's first report.
    if (phase == "scanning" || !_watch_reported) return BackupPhone::coming;
    const std::string state = field_text(device, "state");
    const auto found = device.find("device");
    const bool listed = found != device.end() && found->is_object() && !field_text(*found, "udid").empty();
    if (state == READY && listed) return BackupPhone::ready;
    if (state == WAITING && listed) return BackupPhone::coming;
    return BackupPhone::gone;
}

void WebDesk::_tray_notice(const std::string& title, const std::string& text) {
    std::shared_ptr<TrayIcon> icon;
    {
        std::lock_guard lock(_lock);
        icon = tray;
    }
    if (icon) icon->notify(title, text);
}

void WebDesk::backup_now() {
    BackupPhone phone = BackupPhone::gone;
    bool look = false;
    {
        std::lock_guard lock(_lock);
        // A copy that runs, or a countdown about to start one, is the backup asked for; the run's
        // own end tells how it went.
        if (is_transfer_phase(phase)) return;
        if (_auto_cancel && !_auto_cancel->is_set()) return;
        phone = _backup_phone();
        if (phone != BackupPhone::gone) {
            // The library in hand is as old as its look, and a look under way may have read the
            // folders before the latest photo was taken: the answer comes from the check after a
            // look begun from now on. A look under way is followed by one when it ends.
            _backup_asked = _looks_begun;
            look = phone == BackupPhone::ready && !refreshing && phase != "scanning";
        }
    }
    if (phone == BackupPhone::gone) {
        _tray_notice(NOT_READY_TITLE, NOT_READY_TEXT);
        return;
    }
    if (look) _look_for_backup();
}

void WebDesk::_look_for_backup() {
    if (scan(/*quiet=*/true).value("ok", false)) return;
    {
        std::lock_guard lock(_lock);
        // Answered meanwhile, or a look begun since answers it.
        if (!_backup_asked || _looks_begun > *_backup_asked) return;
        // A phone not ready to read yet gets its first look once it is.
        if (_backup_phone() == BackupPhone::coming) return;
        _backup_asked.reset();
        // A copy started since is the backup asked for.
        if (is_transfer_phase(phase)) return;
    }
    _tray_notice(NOT_READY_TITLE, NOT_READY_TEXT);
}

void WebDesk::_backup_look_failed() {
    {
        std::lock_guard lock(_lock);
        if (!_backup_asked) return;
        _backup_asked.reset();
    }
    _tray_notice(NOT_READY_TITLE, NOT_READY_TEXT);
}

void WebDesk::_backup_phone_left() {
    {
        std::lock_guard lock(_lock);
        if (!_backup_asked || _backup_phone() != BackupPhone::gone) return;
        _backup_asked.reset();
    }
    _tray_notice(NOT_READY_TITLE, NOT_READY_TEXT);
}

void WebDesk::_auto_timer() {
    const EventClock& clock = *neighbours.clock;
    while (!_closing) {
        clock.sleep(AUTO_LOOK);
        // A window closed during the pause gets no rescan.
        if (_closing) return;
        std::string udid;
        bool ready = false;
        bool due = false;
        {
            std::lock_guard lock(_lock);
            if (library_device) udid = library_device->udid;
            ready = shows_library(phase) && !refreshing && !offline;
            due = !udid.empty() &&
                  clock.monotonic() - _auto_checked_at(udid) >= static_cast<double>(AUTO_RECHECK.count());
        }
        // The quiet rescan ends in the saved-state check, which runs the automatic-backup check.
        if (ready && due && _auto_enabled(udid)) scan(/*quiet=*/true);
    }
}

}  // namespace ky::webdesk
