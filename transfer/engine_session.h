#pragma once
// The transfer engine's scoped device session: opens the lockdown connection and the AFC service
// of one phone on a thread of its own ("transfer-connection") within a deadline, interrupts the open
// connections the moment the cancel event is set (watched on "transfer-cancellation"), runs the
// caller's body with the AFC object and closes every connection on the way out, AFC first.
// Beside it, the small helpers the whole engine shares about devices and connections.

#include "core/event.h"
#include "device/phone_bridge.h"
#include "transfer/engine_clock.h"
#include "transfer/engine_constants.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ky::pull_engine {

using phone_bridge::AfcConnection;
using phone_bridge::ListedDevice;
using phone_bridge::LockdownConnection;

// The four device facade operations the engine uses. Each may be empty: a session then fails with
// "The iPhone transfer component is unavailable. Reinstall Kestrelyn.".
struct DeviceFacade {
    std::function<std::shared_ptr<LockdownConnection>(const phone_bridge::ConnectOptions&)> create_using_usbmux;
    std::function<std::shared_ptr<AfcConnection>(const std::shared_ptr<LockdownConnection>&)> AfcService;
    std::function<std::optional<ListedDevice>(const phone_bridge::SelectDeviceOptions&)> mux_select_device;
    std::function<std::vector<ListedDevice>()> mux_list_devices;
};

// phone_bridge's four operations.
DeviceFacade phone_bridge_facade();

struct SessionOptions {
    // The phone to open; nothing or empty: the first listed phone of the connection type.
    std::optional<std::string> device_id{};
    // "USB" or "Network", exactly.
    std::string connection_type = "USB";
    // Setting it stops the opening and interrupts the connections. Must outlive the call only:
    // the session's threads stop reading it before _afc_session returns.
    const Event* cancel_event = nullptr;
    // Deadline for opening the lockdown connection and the AFC service together, seconds.
    double connection_timeout = _CONNECTION_TIMEOUT;
    std::shared_ptr<const EngineClock> clock = real_engine_clock();
    DeviceFacade facade = phone_bridge_facade();
};

using SessionBody = std::function<void(AfcConnection& service)>;

// Opens the session, runs `body` with the AFC object (valid only during the call) and closes the
// session however the body ends. Never retries. Throws ky::Error "Connection type must be USB or
// Network." (before anything starts), the unavailable-component and no-phone sentences, the
// time-out sentence, the device failure of the opening unchanged, the body's error unchanged, or
// TransferCancelled when the cancel event is set (at a checkpoint, or while any error passes).
// Blocks its caller, polling every 0.025 s, never inside a device call.
void _afc_session(const SessionOptions& options, const SessionBody& body);

// Whether an error means that the device connection is gone: a SessionLost, or a failure whose kind
// is "lost", "timeout" or "no_device".
bool _is_session_lost(const std::exception_ptr& error);
bool _is_session_lost(const std::exception& error);

// The device's serial when not empty, else its identifier when not empty, else its udid.
std::string _device_identifier(const ListedDevice& device);

// What the device service's list says now of that phone (nothing: of any phone) over that
// connection type (a device without one counts as "USB"): true when it lists it, false when the
// list answers without it, and nothing when the listing fails or times out. A device service that
// accepts and never answers, or a machine too busy for the listing's limit, tells nothing of the
// phone, so only false says that the phone has gone.
std::optional<bool> _is_listed(const std::optional<std::string>& device_id, const std::string& connection_type,
                               const DeviceFacade& facade = phone_bridge_facade());

// The first listed phone of exactly that connection type (a device without one counts as "USB").
// Throws ky::Error with the no-phone sentence for the type.
ListedDevice _pick_first_device(const std::string& connection_type, const DeviceFacade& facade);

// Shuts a connection's socket down in both directions so a request in flight fails at once. An
// OsError of the shutdown is ignored; a connection without a socket is left alone.
void _interrupt_connection(LockdownConnection* connection);
void _interrupt_connection(AfcConnection* connection);
// What a stop calls, later and from another thread, to interrupt a session's AFC connection: it
// holds only a weak reference to the connection's socket, taken now, so a call after the session
// has ended and its connection is gone does nothing instead of reaching the freed connection.
std::function<void()> _interrupter(AfcConnection& connection);
// Interrupts, then closes; errors of close() are swallowed.
void _close_connection(LockdownConnection* connection);
void _close_connection(AfcConnection* connection);

// Session timing that is fixed: how often the caller and the watcher look at their events.
inline constexpr double SESSION_POLL = 0.025;
// What the engine passes as the pairing wait.
inline constexpr double PAIR_TIMEOUT = 15;

}  // namespace ky::pull_engine
