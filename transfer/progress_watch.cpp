// The run's watch of progress. A phone may hold every reply of its file service while it still
// lets sessions open: each worker then waits out the device layer's request limit, reconnects at
// once (which starts its count of reconnects again) and waits on the next file. Only time tells
// such a phone from a slow one, so the watch ends a run in which nothing has moved for a while,
// and says meanwhile that the copy waits for its phone.

#include "transfer/transfer_controller.h"

#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "transfer/engine_constants.h"

namespace ky::pull_engine {
namespace {

// The reason of a run in which nothing moved and no worker met an error since the last progress.
constexpr const char* NOTHING_CAME = "Your iPhone stopped responding. Nothing came from it for a minute.";

std::string text_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

void TransferController::_mark_progress() {
    // Raised before the flag is cleared: a watch that sets the flag and then finds the count
    // unchanged has come before this progress, so the flag is cleared after it.
    ++_progress_marks;
    _waiting_for_phone.store(false);
}

void TransferController::_note_phone_error(const std::exception_ptr& error) {
    std::lock_guard lock(_lock);
    _phone_error = error;
    _phone_error_marks = _progress_marks.load();
}

void TransferController::_watch_progress() {
    const EngineClock& clock = *_clock;
    std::int64_t seen = _progress_marks.load();
    // The watch's own clock only: a test clock may keep a time per thread.
    double still_since = clock.monotonic();
    while (!clock.wait(_stop_event, _WATCH_STEP)) {
        const double now = clock.monotonic();
        const std::int64_t marks = _progress_marks.load();
        if (marks != seen || _pause_event.is_set() || _working_locally.load() > 0) {
            seen = marks;
            still_since = now;
            _waiting_for_phone.store(false);
            continue;
        }
        if (now - still_since >= _WAITING_FOR_PHONE) {
            _waiting_for_phone.store(true);
            if (_progress_marks.load() != seen) _waiting_for_phone.store(false);
        }
        if (now - still_since < _STALL_LIMIT) continue;

        // The newest error a worker met since the last progress is the phone's reason; with none,
        // the silence itself is, as a timed out request would be.
        std::exception_ptr cause;
        {
            std::lock_guard lock(_lock);
            if (_phone_error && _phone_error_marks == marks) cause = _phone_error;
        }
        if (!cause) {
            cause = std::make_exception_ptr(
                device_link::NativeDeviceError(NOTHING_CAME, std::nullopt, std::string(device_faults::TIMEOUT)));
        }
        _fatal("Couldn't keep a connection to your iPhone. " +
                   device_faults::failure(device_faults::classify(cause)) + " Details: " + text_of(cause),
               cause);
        break;
    }
    _waiting_for_phone.store(false);
}

}  // namespace ky::pull_engine
