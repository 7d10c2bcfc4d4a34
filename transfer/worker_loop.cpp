// The worker loop of TransferController: each worker drains the queue over a device session of its
// own, retires at a file boundary when the pool shrinks, and reconnects after a dropped or failed
// session within the limit of its connection type. Also the retrying session of the preparation.

#include "transfer/transfer_controller.h"

#include "device/device_faults.h"
#include "transfer/connection_failure.h"
#include "transfer/control_point.h"
#include "transfer/engine_constants.h"
#include "transfer/engine_session.h"

#include <algorithm>
#include <cmath>

namespace ky::pull_engine {
namespace {

SessionOptions session_options(const TransferController& controller, const std::optional<std::string>& device_id) {
    return {.device_id = device_id,
            .connection_type = controller.connection_type,
            .cancel_event = &controller._stop_event,
            .clock = controller._clock};
}

// Every wait of a worker is a wait on the stop event, so a stop ends it at once.
bool wait_for_stop(const TransferController& controller, double seconds) {
    return controller._clock->wait(controller._stop_event, seconds);
}

// How many failures in a row a connection type is given, and the wait before reconnect number
// `reconnects` (from 1).
int reconnect_limit(const TransferController& controller) {
    return controller.connection_type == "Network" ? _MAX_RECONNECTS_WIFI : _MAX_RECONNECTS;
}
double reconnect_wait(int reconnects) {
    return std::min(0.5 * std::pow(2.0, reconnects - 1), 4.0);
}

// Keeps an open session's AFC object in the controller's `_services` for as long as it lives, so
// that a stop interrupts its request in flight.
class RegisteredService {
  public:
    RegisteredService(TransferController& controller, AfcConnection& session)
        : controller_(controller), session_(session) {
        controller_._add_service(&session_, _interrupter(session_));
    }
    ~RegisteredService() { controller_._discard_service(&session_); }
    RegisteredService(const RegisteredService&) = delete;
    RegisteredService& operator=(const RegisteredService&) = delete;

  private:
    TransferController& controller_;
    AfcConnection& session_;
};

}  // namespace

void TransferController::_worker(int wid) {
    const int limit = reconnect_limit(*this);
    int reconnects = 0;
    std::exception_ptr last_error;
    // Whether the newest attempt opened its session: a worker whose connection opened every time
    // and lost it at a read has not failed to open one, however it ends.
    bool opened = false;
    bool counted = true;

    auto finish = [&] {
        bool last = false;
        {
            std::lock_guard lock(_lock);
            if (counted) --_active_workers;
            last = _active_workers == 0;
        }
        if (!last_error || _stop_event.is_set()) return;
        _emit_worker(wid, "failed");
        if (last && !q.empty()) {
            _fatal(_connection_failure(last_error), last_error);
        } else if (!opened && !last && q.unfinished() > 0) {
            // Only a connection whose newest opening failed, while another worker is still counted
            // and a file is still queued or in someone's hands.
            _safe(log_callback,
                  "One transfer connection couldn't open, so the others carry on. Details: " + text_of(last_error));
        } else {
            // Every other end, from the last worker with every file settled to the first of
            // several whose last files fail together while the others still hold theirs, which may
            // fail as its own did: no file is queued for it (the one it lost has its own failure)
            // and nothing is known to carry on, so only the error itself is worth telling.
            _safe(log_callback,
                  "A transfer connection ended with no file left to copy. Details: " + text_of(last_error));
        }
    };

    try {
        _emit_worker(wid, "idle");
        // Workers that start together open their sessions one after another.
        if (wid > 1 && wait_for_stop(*this, _STAGGER * (wid - 1))) {
            finish();
            return;
        }
        while (!_stop_event.is_set() && !q.empty()) {
            opened = false;
            try {
                _afc_session(session_options(*this, device_id), [&](AfcConnection& session) {
                    opened = true;
                    reconnects = 0;
                    last_error = nullptr;
                    const RegisteredService registered(*this, session);
                    WatchedAfc watched(session, _phone_requests);
                    while (!_stop_event.is_set()) {
                        // A pause holds the worker here, between two files.
                        _control_point(&_stop_event, &_pause_event, *_clock);
                        {
                            std::lock_guard lock(_lock);
                            if (_active_workers > _desired_workers) {
                                --_active_workers;
                                counted = false;
                                return;
                            }
                        }
                        const std::optional<transfer_item> item = q.get_nowait();
                        if (!item) return;
                        try {
                            _process(watched, wid, item->first, item->second);
                        } catch (...) {
                            q.task_done();
                            throw;
                        }
                        q.task_done();
                    }
                });
                // The file loop ended: retired, nothing left, or stopped.
                break;
            } catch (const SessionLost&) {
                if (_stop_event.is_set()) break;
                ++reconnects;
                last_error = std::current_exception();
                _note_phone_error(last_error);
                // A file the drop cut short is back in the queue unless it has failed for good:
                // with nothing queued, there is nothing to reconnect for, and saying so would tell
                // of a reconnect that never comes.
                if (q.empty()) break;
                _safe(log_callback, "The connection to your iPhone dropped. Reconnecting…");
            } catch (const TransferCancelled&) {
                break;
            } catch (const std::exception& error) {
                if (_stop_event.is_set()) break;
                ++reconnects;
                last_error = std::current_exception();
                _note_phone_error(last_error);
                if (!device_faults::RETRYABLE.contains(device_faults::classify(error))) break;
            }
            if (reconnects > limit) break;
            _emit_worker(wid, "reconnecting");
            if (wait_for_stop(*this, reconnect_wait(reconnects))) break;
        }
    } catch (const TransferCancelled&) {
        last_error = nullptr;
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void TransferController::_retrying_session(const std::optional<std::string>& device_id_to_open,
                                           const std::function<void(AfcObject& service)>& body) {
    for (int attempt = 0;; ++attempt) {
        bool opened = false;
        try {
            _afc_session(session_options(*this, device_id_to_open), [&](AfcConnection& service) {
                opened = true;
                body(service);
            });
            return;
        } catch (const TransferCancelled&) {
            throw;
        } catch (const std::exception& error) {
            // Errors of the caller's block are never retried.
            if (opened) throw;
            if (!device_faults::RETRYABLE.contains(device_faults::classify(error)) || attempt == _MAX_RECONNECTS) throw;
            if (wait_for_stop(*this, 0.5 * std::pow(2.0, attempt))) throw TransferCancelled(std::current_exception());
        }
    }
}

void TransferController::_resuming_session(const std::function<bool(AfcObject& service)>& step) {
    const int limit = reconnect_limit(*this);
    int reconnects = 0;
    for (;;) {
        bool opened = false;
        try {
            _afc_session(session_options(*this, device_id), [&](AfcConnection& session) {
                opened = true;
                const RegisteredService registered(*this, session);
                WatchedAfc watched(session, _phone_requests);
                while (true) {
                    const bool more = step(watched);
                    // A step that succeeds moves the work on, and the reconnects are counted anew.
                    _phone_requests.headway();
                    if (!more) break;
                    reconnects = 0;
                }
            });
            return;
        } catch (const TransferCancelled&) {
            throw;
        } catch (const std::exception& error) {
            // A step's own errors are the caller's; only a lost connection is ridden out.
            const bool retry = opened ? _is_session_lost(error)
                                      : device_faults::RETRYABLE.contains(device_faults::classify(error));
            if (!retry || ++reconnects > limit) throw;
            _note_phone_error(std::current_exception());
            if (opened) _safe(log_callback, "The connection to your iPhone dropped. Reconnecting…");
            if (wait_for_stop(*this, reconnect_wait(reconnects)))
                throw TransferCancelled(std::current_exception());
        }
    }
}

}  // namespace ky::pull_engine
