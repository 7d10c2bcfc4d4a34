// The run's watch of the phone. A phone may hold every reply of its file service while it still
// lets sessions open: each worker then waits out the device layer's request limit, reconnects at
// once (which starts its count of reconnects again) and waits on the next file. A phone may also
// answer a file's information and its opening on every new session and then hold the read, or
// answer every read with a byte or two. Only time tells such a phone from a slow one, so the watch
// ends a run whose phone stays silent, or answers without moving anything forward, for a while,
// and says meanwhile that the copy waits for its phone, once the silence is clearly longer than
// the phone's usual wait for an answer. It measures only the phone's time, in which a request to
// it waits: however long the PC takes to write, sync, hash, record or convert, the phone is not to
// blame for it. That time is also what the requests' waits are measured in.

#include "transfer/transfer_controller.h"

#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "transfer/connection_failure.h"
#include "transfer/engine_constants.h"

namespace ky::pull_engine {
namespace {

// The reasons of a run that ends with no error met since the phone last answered, or since it
// last moved anything forward (the latter the cause only: its end has a text of its own).
constexpr const char* NOTHING_CAME = "Your iPhone stopped responding. Nothing came from it for a minute.";
constexpr const char* NOTHING_MOVED =
    "Your iPhone answered, but sent next to nothing of its files for two minutes.";

// The phone's silence as the error of a request that timed out.
std::exception_ptr timed_out(const char* text) {
    return std::make_exception_ptr(
        device_link::NativeDeviceError(text, std::nullopt, std::string(device_faults::TIMEOUT)));
}

}  // namespace

void TransferController::_note_phone_error(const std::exception_ptr& error) {
    std::lock_guard lock(_lock);
    _phone_error = error;
    _phone_error_at = _phone_requests.counts();
}

void TransferController::_watch_progress() {
    // The watch's own clock only: a test clock may keep a time per thread.
    const EngineClock& clock = *_clock;
    PhoneRequests::Counts seen = _phone_requests.counts();
    double last = clock.monotonic();
    double phone_time = 0;  // the steps in which a request waited or was answered, pauses left out
    double silence = 0;     // the phone's time since its last answer
    double no_headway = 0;  // the phone's time since anything last moved forward
    while (!clock.wait(_stop_event, _WATCH_STEP)) {
        const double now = clock.monotonic();
        const double step = now - last;
        last = now;
        const PhoneRequests::Counts counts = _phone_requests.counts();
        const bool answered = counts.answers != seen.answers;
        const bool moved = counts.headway != seen.headway;
        // A request that was answered within the step was the phone's time too.
        const bool asking = counts.outstanding > 0 || answered;
        seen = counts;
        if (_pause_event.is_set()) {
            silence = no_headway = 0;
            _phone_requests.stop_waiting();
            continue;
        }
        if (asking) {
            phone_time += step;
            _phone_requests.set_phone_time(phone_time);
        }
        if (answered) {
            silence = 0;
        } else if (counts.outstanding > 0) {
            silence += step;
        }
        no_headway = moved ? 0 : no_headway + (asking ? step : 0);

        if (silence >= _phone_requests.waiting_after(_WAITING_FOR_PHONE) && counts.opened)
            _phone_requests.say_waiting(counts.answers);
        else
            _phone_requests.stop_waiting();

        const bool silent = silence >= _STALL_LIMIT;
        if (!silent && no_headway < _NO_HEADWAY_LIMIT) continue;
        // The newest error met since the phone last answered (or last moved anything) is the
        // phone's reason; with none, the silence itself is, as a timed out request would be.
        std::exception_ptr cause;
        {
            std::lock_guard lock(_lock);
            const bool since = silent ? _phone_error_at.answers == counts.answers
                                      : _phone_error_at.headway == counts.headway;
            if (_phone_error && since) cause = _phone_error;
        }
        if (!silent && !cause) {
            // A phone that kept answering, with no error met, was neither silent nor cut off:
            // the end says what it did instead.
            _fatal(_no_headway_failure(), timed_out(NOTHING_MOVED));
        } else {
            if (!cause) cause = timed_out(NOTHING_CAME);
            _fatal(_connection_failure(cause), cause);
        }
        break;
    }
    _phone_requests.stop_waiting();
}

}  // namespace ky::pull_engine
