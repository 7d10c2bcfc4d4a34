#include "transfer/engine_session.h"

#include "core/thread.h"
#include "device/device_faults.h"

#include <mutex>
#include <variant>

namespace ky::pull_engine {
namespace {

// One connection the session opened: the lockdown connection or the AFC service.
using Connection = std::variant<std::shared_ptr<LockdownConnection>, std::shared_ptr<AfcConnection>>;

void interrupt(const Connection& connection) {
    std::visit([](const auto& c) { _interrupt_connection(c.get()); }, connection);
}
void close(const Connection& connection) {
    std::visit([](const auto& c) { _close_connection(c.get()); }, connection);
}

template <class T>
void interrupt_any(T* connection) {
    if (!connection) return;
    const std::shared_ptr<phone_bridge::ServiceSocket> socket = connection->service().socket;
    if (!socket) return;
    try {
        socket->shutdown(2);
    } catch (const OsError&) {
        // Already shut down or gone: the connection is interrupted either way.
    }
}

template <class T>
void close_any(T* connection) {
    if (!connection) return;
    _interrupt_connection(connection);
    try {
        connection->close();
    } catch (const std::exception&) {
        // Closing never replaces the error that is leaving the session.
    }
}

// State shared by the caller and the two session threads; the threads own it with the caller, so a
// connection that completes after the session has ended still finds it.
struct SessionState {
    SessionState(const SessionOptions& options)
        : connection_type(options.connection_type),
          device_id(options.device_id),
          facade(options.facade),
          clock(options.clock),
          cancel_event(options.cancel_event) {}

    const std::string connection_type;
    const std::optional<std::string> device_id;
    const DeviceFacade facade;
    const std::shared_ptr<const EngineClock> clock;

    // Guards `connections`, `abandoned` and every look at `cancel_event` from the session's threads:
    // once the scope is left (`abandoned` set under this lock) they never touch the caller's event.
    std::mutex connection_lock;
    std::vector<Connection> connections;
    bool abandoned = false;
    const Event* cancel_event;

    Event ready;
    Event finished;
    // Written by the opening thread before `ready` is set, read by the caller after.
    std::shared_ptr<AfcConnection> service;
    std::exception_ptr error;

    // The checkpoint of the session's own threads: a stop, or a session already left, ends them.
    void check_cancel() {
        std::lock_guard lock(connection_lock);
        if (abandoned || (cancel_event && cancel_event->is_set())) throw TransferCancelled();
    }

    void register_connection(const Connection& connection) {
        std::visit(
            [](const auto& c) {
                if (const auto socket = c->service().socket) {
                    try {
                        socket->settimeout(static_cast<double>(_READ_TIMEOUT));
                    } catch (const OsError&) {
                    }
                }
            },
            connection);
        bool late = false;
        {
            std::lock_guard lock(connection_lock);
            late = abandoned;
            if (!late) connections.push_back(connection);
        }
        if (late) {
            close(connection);
            throw TransferCancelled();
        }
        check_cancel();
    }

    void connect() {
        try {
            check_cancel();
            std::string text = device_id.value_or("");
            if (text.empty()) text = _device_identifier(_pick_first_device(connection_type, facade));
            check_cancel();
            if (text.empty()) throw Error("The connected iPhone could not be identified. Reconnect it and scan again.");
            std::shared_ptr<LockdownConnection> lockdown = facade.create_using_usbmux(
                {.serial = text, .identifier = text, .connection_type = connection_type, .pair_timeout = PAIR_TIMEOUT});
            register_connection(lockdown);
            std::shared_ptr<AfcConnection> afc = facade.AfcService(lockdown);
            register_connection(afc);
            afc->_kestrelyn_device_id = text;
            service = std::move(afc);
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        ready.set();
    }

    void watch_cancellation() {
        for (;;) {
            if (clock->wait(finished, SESSION_POLL)) return;
            // Interrupting under the lock: once leave() has taken the connections, none of them is
            // touched again here, so nothing reaches a connection after it was closed.
            std::lock_guard lock(connection_lock);
            if (abandoned) return;
            if (!cancel_event->is_set()) continue;
            for (const Connection& connection : connections) interrupt(connection);
            return;
        }
    }

    // Leaving the scope, on every way out: from now on nothing of the session touches the caller's
    // event, and every connection is closed, the AFC service before the lockdown connection.
    void leave() noexcept {
        std::vector<Connection> to_close;
        {
            std::lock_guard lock(connection_lock);
            finished.set();
            abandoned = true;
            to_close.assign(connections.rbegin(), connections.rend());
            connections.clear();
        }
        for (const Connection& connection : to_close) close(connection);
    }
};

struct LeaveOnExit {
    SessionState& state;
    ~LeaveOnExit() { state.leave(); }
};

void control_point(const Event* cancel_event) {
    if (cancel_event && cancel_event->is_set()) throw TransferCancelled();
}

}  // namespace

DeviceFacade phone_bridge_facade() {
    return {
        .create_using_usbmux = [](const phone_bridge::ConnectOptions& o) { return phone_bridge::create_using_usbmux(o); },
        .AfcService = [](const std::shared_ptr<LockdownConnection>& l) { return phone_bridge::AfcService(l); },
        .mux_select_device = [](const phone_bridge::SelectDeviceOptions& o) { return phone_bridge::select_device(o); },
        .mux_list_devices = [] { return phone_bridge::list_devices(); },
    };
}

void _interrupt_connection(LockdownConnection* connection) { interrupt_any(connection); }
void _interrupt_connection(AfcConnection* connection) { interrupt_any(connection); }
std::function<void()> _interrupter(AfcConnection& connection) {
    std::weak_ptr<phone_bridge::ServiceSocket> socket = connection.service().socket;
    return [socket = std::move(socket)] {
        const std::shared_ptr<phone_bridge::ServiceSocket> open = socket.lock();
        if (!open) return;
        try {
            open->shutdown(2);
        } catch (const OsError&) {
            // Already shut down or gone: the connection is interrupted either way.
        }
    };
}

void _close_connection(LockdownConnection* connection) { close_any(connection); }
void _close_connection(AfcConnection* connection) { close_any(connection); }

bool _is_session_lost(const std::exception& error) {
    if (dynamic_cast<const SessionLost*>(&error)) return true;
    return device_faults::SESSION_LOST.contains(device_faults::classify(error));
}

bool _is_session_lost(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return _is_session_lost(e);
    } catch (...) {
        return false;
    }
}

std::string _device_identifier(const ListedDevice& device) {
    if (!device.serial.empty()) return device.serial;
    if (!device.identifier.empty()) return device.identifier;
    return device.udid;
}

std::optional<bool> _is_listed(const std::optional<std::string>& device_id, const std::string& connection_type,
                               const DeviceFacade& facade) {
    if (!facade.mux_list_devices) return std::nullopt;
    std::vector<ListedDevice> devices;
    try {
        devices = facade.mux_list_devices();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const ListedDevice& listed : devices) {
        const std::string type = listed.connection_type.empty() ? "USB" : listed.connection_type;
        const bool named = !device_id || listed.serial == *device_id || listed.identifier == *device_id ||
                           listed.udid == *device_id;
        if (named && type == connection_type) return true;
    }
    return false;
}

ListedDevice _pick_first_device(const std::string& connection_type, const DeviceFacade& facade) {
    std::optional<ListedDevice> device;
    if (facade.mux_select_device) device = facade.mux_select_device({.connection_type = connection_type});
    if (!device && facade.mux_list_devices) {
        for (const ListedDevice& listed : facade.mux_list_devices()) {
            const std::string type = listed.connection_type.empty() ? "USB" : listed.connection_type;
            if (type == connection_type) {
                device = listed;
                break;
            }
        }
    }
    if (!device) {
        if (connection_type == "Network")
            throw Error("The scanned iPhone is no longer available over Wi-Fi. Reconnect it and scan again, or use a USB cable.");
        throw Error("No iPhone is available. Connect it by USB, unlock it, and tap Trust.");
    }
    return *device;
}

void _afc_session(const SessionOptions& options, const SessionBody& body) {
    if (options.connection_type != "USB" && options.connection_type != "Network")
        throw Error("Connection type must be USB or Network.");
    if (!options.facade.AfcService || !options.facade.create_using_usbmux)
        throw Error("The iPhone transfer component is unavailable. Reinstall Kestrelyn.");

    const Event* cancel_event = options.cancel_event;
    const EngineClock& clock = *options.clock;
    auto state = std::make_shared<SessionState>(options);
    LeaveOnExit leave{*state};
    try {
        control_point(cancel_event);
        if (cancel_event) start_thread("transfer-cancellation", [state] { state->watch_cancellation(); });
        start_thread("transfer-connection", [state] { state->connect(); });
        const double deadline = clock.monotonic() + options.connection_timeout;
        while (!clock.wait(state->ready, SESSION_POLL)) {
            control_point(cancel_event);
            if (clock.monotonic() >= deadline)
                throw Error("Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again.");
        }
        control_point(cancel_event);
        if (state->error) std::rethrow_exception(state->error);
        body(*state->service);
    } catch (const std::exception&) {
        // An error during a stop leaves the session as the stop.
        control_point(cancel_event);
        throw;
    }
}

}  // namespace ky::pull_engine
