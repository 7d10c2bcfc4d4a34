// Starting a transfer: the checks in their fixed order, the chosen items, the per-run state and
// the coordinator thread.
#include "core/error.h"
#include "core/thread.h"
#include "webdesk/dest_info.h"
#include "webdesk/py_value.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

Value refused(const char* message) {
    return Value{{"ok", false}, {"message", message}};
}

// The page's ids as whole numbers; a value that is not a list is refused like a bad id.
std::vector<std::int64_t> whole_ids(const Value& ids) {
    std::vector<std::int64_t> numbers;
    if (ids.is_null()) return numbers;
    if (!ids.is_array()) throw Error("The items to copy must be a list of ids.");
    for (const Value& id : ids) numbers.push_back(py_value::whole_number(id));
    return numbers;
}

// A destination the transfer can make and fill: an absolute path. "" and a bare folder name are
// not; a folder that does not exist yet is fine.
bool is_destination(const Value& dest) {
    return dest.is_string() && std::filesystem::path(dest.get<std::string>()).is_absolute();
}

}  // namespace

Value WebDesk::start_transfer(const Value& ids, const Value& library, bool automatic) {
    return _start_transfer(ids, automatic, library_generation(library));
}

Value WebDesk::_start_transfer(const Value& ids, bool auto_run_wanted,
                               std::optional<std::uint64_t> library_of_ids) {
    std::vector<MediaItem> chosen;
    Value chosen_ids = Value::array();
    std::int64_t chosen_bytes = 0;
    LibraryDevice run_device;
    dcim_scan::CancelEvent run_cancel;
    std::shared_ptr<Event> run_ended;
    std::shared_ptr<Event> countdown;
    Value options;
    std::uint64_t run_library = 0;
    {
        std::lock_guard lock(_lock);
        // Closing waits for the transfer it stopped; a new one must not start behind its back.
        if (_safe_close != SafeClose::none || _closing) return refused("Kestrelyn is closing.");
        if (phase != "library" && phase != "done") return refused("Scan your iPhone first.");
        if (refreshing) return refused("Checking your iPhone for new photos. Try again in a moment.");
        if (offline.has_value()) return refused("Reconnect your iPhone, then try again.");
        if (!library_device || !device.is_object() || device.value("state", Value()) != "ready")
            return refused("Reconnect your iPhone, then try again.");
        // The ids name items of the library they were chosen in; read in a newer one they would
        // name other photos.
        if (library_of_ids && *library_of_ids != _library_generation)
            return refused("The library was just read again. Check your choice, then try again.");
        for (const std::int64_t id : whole_ids(ids)) {
            const auto found = library.find(id);
            if (found == library.end()) continue;
            chosen.push_back(found->second);
            chosen_ids.push_back(id);
            chosen_bytes += found->second.size();
        }
        if (chosen.empty()) return refused("Choose at least one photo or video.");
        if (!is_destination(settings["dest"])) return refused("Choose a folder on this PC to save to.");
        run_device = *library_device;
        cancel = std::make_shared<Event>();
        run_cancel = cancel;
        _run_ended = std::make_shared<Event>();
        run_ended = _run_ended;
        result = nullptr;
        disconnected = false;
        saved_files.clear();
        auto_run = auto_run_wanted;
        _run_library = _library_generation;
        run_library = _run_library;
        phase = "preparing";
        // The person's own copy ends a pending countdown, as the page takes its banner away: left
        // to run out, it would start a backup by itself after this copy stops or ends. What is
        // still new afterwards is counted by a later check.
        if (!auto_run_wanted) countdown = _auto_cancel;
        // The run keeps the settings it started with; changes made meanwhile count from the next
        // one. Taken in the same hold as the phase, so a new destination stored before it is the
        // run's and one refused after it is not (set_setting tests the phase under this lock).
        options = settings.values();
        // Posted in the hold that set the phase: a stop made as soon as the lock is let go posts
        // "stopping" after it. The page names the run's own folder from here on, whatever the
        // setting says later.
        emit("phase", Value{{"phase", "preparing"},
                            {"count", chosen.size()},
                            {"bytes", chosen_bytes},
                            {"ids", chosen_ids},
                            {"library", run_library},
                            {"auto", auto_run_wanted},
                            {"dest", webdesk::dest_info(options["dest"].get<std::string>())}});
    }
    // Told after the run's start, so its "cancelled" follows the "preparing" that took the banner.
    if (countdown) countdown->set();
    start_thread("transfer-coordinator",
                 [self = shared_from_this(), chosen = std::move(chosen), options = std::move(options),
                  run_device = std::move(run_device), run_cancel = std::move(run_cancel), run_ended] {
                     // Told however the coordinator ends, so that a close waiting for it goes on.
                     struct Ended {
                         std::shared_ptr<Event> event;
                         ~Ended() { event->set(); }
                     } ended{run_ended};
                     self->_transfer_worker(chosen, options, run_device, run_cancel);
                 });
    return Value{{"ok", true}};
}

}  // namespace ky::webdesk
