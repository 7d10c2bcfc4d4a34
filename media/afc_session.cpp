#include "media/afc_session.h"

#include <mutex>
#include <system_error>
#include <vector>

#include "core/thread.h"
#include "device/device_faults.h"

namespace ky::dcim_scan {
namespace {

namespace kinds = device_faults;

// One opening attempt, shared by the caller's thread, the opening thread and the watcher; the
// two threads may outlive the attempt, so they own it together.
struct AttemptState {
    std::mutex connection_lock;
    std::vector<Connection> connections;  // registration order: lockdown, then AFC
    bool abandoned = false;               // under connection_lock: from now on, close at once
    Event ready;                          // the opening thread has ended
    Event finished;                       // the attempt has ended; stops the watcher
    // Written only by the opening thread, before it sets `ready`.
    std::optional<SessionPair> result;
    std::exception_ptr error;
};

phone_bridge::Service service_of(const Connection& connection) {
    return std::visit([](const auto& held) { return held ? held->service() : phone_bridge::Service{}; },
                      connection);
}

// Registers a connection the opening thread has just opened; one that arrives after the attempt
// ended is closed at once.
void register_connection(AttemptState& state, const Connection& connection, const CancelEvent& cancel_event,
                         double read_timeout) {
    try {
        if (const auto socket = service_of(connection).socket) socket->settimeout(read_timeout);
    } catch (const OsError&) {
    } catch (const std::system_error&) {
    }
    bool late = false;
    {
        std::lock_guard lock(state.connection_lock);
        late = state.abandoned;
        if (!late) state.connections.push_back(connection);
    }
    if (late) {
        _close_connection(connection);
        throw ScanCancelled();
    }
    // A connection registered after the watcher's sweep is listed already, and the attempt still
    // ends cancelled and closes it.
    _check_cancel(cancel_event);
}

// Body of "scan-connection": chooses the phone and opens lockdown and AFC.
void connect(const std::shared_ptr<AttemptState>& state, const CancelEvent& cancel_event,
             const std::optional<DeviceTarget>& device, double read_timeout) {
    try {
        _check_cancel(cancel_event);
        phone_bridge::ListedDevice chosen;
        if (device) {
            chosen.serial = device->first;
            chosen.connection_type = device->second;
        } else {
            chosen = _pick_first_device();
        }
        _check_cancel(cancel_event);
        const std::string transport = chosen.connection_type.empty() ? "USB" : chosen.connection_type;
        if (transport != "USB" && transport != "Network") {
            throw ScanError("The device reported an unsupported connection. Reconnect the iPhone and try again.");
        }
        const std::string serial = !chosen.serial.empty()       ? chosen.serial
                                   : !chosen.identifier.empty() ? chosen.identifier
                                                                : chosen.udid;
        auto lockdown = phone_bridge::create_using_usbmux(
            {.serial = serial, .identifier = serial, .connection_type = transport, .pair_timeout = _PAIR_TIMEOUT});
        if (!lockdown) {
            throw ScanError("The iPhone connection library is unavailable. Repair or reinstall Kestrelyn.");
        }
        // Set before the connection is shared with the other threads.
        lockdown->_kestrelyn_connection_type = transport;
        register_connection(*state, lockdown, cancel_event, read_timeout);
        auto afc = phone_bridge::AfcService(lockdown);
        if (!afc) throw ScanError("The iPhone photo service is unavailable. Repair or reinstall Kestrelyn.");
        register_connection(*state, afc, cancel_event, read_timeout);
        state->result = SessionPair{std::move(lockdown), std::move(afc)};
    } catch (const std::exception&) {
        state->error = std::current_exception();
    } catch (...) {
        state->ready.set();
        throw;
    }
    state->ready.set();
}

// Body of "scan-cancellation": one sweep that interrupts every open connection once the cancel
// event is set, so that a request in flight fails at once. It never closes anything.
void watch_cancellation(const std::shared_ptr<AttemptState>& state, const CancelEvent& cancel_event,
                        const std::shared_ptr<const ScanClock>& clock, double poll_step) {
    for (;;) {
        if (clock->wait(state->finished, poll_step)) return;
        if (cancel_event->is_set()) {
            // Interrupting under the lock: once end_attempt() has taken the connections, none of them
            // is touched again here, so nothing reaches a connection after it was closed.
            std::lock_guard lock(state->connection_lock);
            if (state->abandoned) return;
            for (const Connection& connection : state->connections) _interrupt_connection(connection);
            return;
        }
    }
}

// Ends an attempt: stops the watcher, refuses late registrations and closes what was opened,
// newest first, so the AFC service closes before its lockdown connection. The opening thread is
// not waited for.
void end_attempt(AttemptState& state) {
    state.finished.set();
    std::vector<Connection> taken;
    {
        std::lock_guard lock(state.connection_lock);
        state.abandoned = true;
        taken.assign(state.connections.rbegin(), state.connections.rend());
        state.connections.clear();
    }
    for (const Connection& connection : taken) _close_connection(connection);
}

// One attempt: opens the pair and, once it is open, runs the work with it. `opened` tells the
// session whether a failure came from the work.
void run_attempt(const SessionOptions& options, const std::shared_ptr<const ScanClock>& clock,
                 const std::function<void(const SessionPair&)>& work, bool& opened) {
    const CancelEvent& cancel_event = options.cancel_event;
    const ScanTiming timing = options.timing;
    auto state = std::make_shared<AttemptState>();
    try {
        _check_cancel(cancel_event);
        if (cancel_event) {
            start_thread("scan-cancellation", [state, cancel_event, clock, step = timing.poll_step] {
                watch_cancellation(state, cancel_event, clock, step);
            });
        }
        start_thread("scan-connection", [state, cancel_event, device = options.device, limit = timing.read_timeout] {
            connect(state, cancel_event, device, limit);
        });
        const double deadline = clock->monotonic() + timing.connection_timeout;
        while (!clock->wait(state->ready, timing.poll_step)) {
            _check_cancel(cancel_event);
            if (clock->monotonic() >= deadline) {
                throw ScanError(
                    "Connecting to the iPhone timed out. Check the USB cable, unlock the device, and try scanning "
                    "again.");
            }
        }
        _check_cancel(cancel_event);
        if (state->error) {
            try {
                std::rethrow_exception(state->error);
            } catch (const ScanError&) {
                throw;
            } catch (const ScanCancelled&) {
                throw;
            } catch (const std::exception&) {
                const std::exception_ptr cause = std::current_exception();
                throw ScanError(kinds::failure(kinds::classify(cause)) + " Details: " + error_detail(cause), cause);
            }
        }
        opened = true;
        work(*state->result);
    } catch (const std::exception&) {
        end_attempt(*state);
        _check_cancel(cancel_event);
        throw;
    } catch (...) {
        end_attempt(*state);
        throw;
    }
    end_attempt(*state);
}

}  // namespace

void _interrupt_connection(const Connection& connection) {
    try {
        if (const auto socket = service_of(connection).socket) socket->shutdown(2);
    } catch (const OsError&) {
    } catch (const std::system_error&) {
    }
}

void _close_connection(const Connection& connection) {
    _interrupt_connection(connection);
    try {
        std::visit(
            [](const auto& held) {
                if (held) held->close();
            },
            connection);
    } catch (const std::exception&) {
        // Closing is best effort; the connection is interrupted already.
    }
}

phone_bridge::ListedDevice _pick_first_device() {
    if (auto device = phone_bridge::select_device({.connection_type = "USB"})) return *device;
    const std::vector<phone_bridge::ListedDevice> devices = phone_bridge::list_devices();
    for (const auto& device : devices) {
        if (device.connection_type.empty() || device.connection_type == "USB") return device;
    }
    for (const auto& device : devices) {
        if (device.connection_type == "Network") return device;
    }
    throw ScanError("No iPhone found. Connect it by USB, unlock it, and tap Trust This Computer.");
}

void _afc_session(const SessionOptions& options, const std::function<void(const SessionPair&)>& work) {
    const auto clock = options.clock ? options.clock : real_scan_clock();
    const ScanTiming& timing = options.timing;
    const double deadline = clock->monotonic() + timing.retry_window;
    for (int attempt = 1;; ++attempt) {
        bool opened = false;
        std::string kind;
        try {
            run_attempt(options, clock, work, opened);
            return;
        } catch (const ScanError&) {
            if (opened) throw;  // the caller's own work is never retried
            kind = kinds::classify(std::current_exception());
            if (!kinds::RETRYABLE.contains(kind) || clock->monotonic() + timing.retry_pause >= deadline) throw;
        }
        _safe(options.status_callback, kind, kinds::message(kind), attempt);
        if (options.cancel_event) {
            if (clock->wait(*options.cancel_event, timing.retry_pause)) throw ScanCancelled();
        } else {
            clock->sleep(timing.retry_pause);
        }
    }
}

}  // namespace ky::dcim_scan
