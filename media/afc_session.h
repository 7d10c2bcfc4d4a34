#pragma once
// The scan's scoped device session: opens a lockdown connection and the AFC file service of one
// phone on a thread of its own ("scan-connection") under a deadline, watches the cancel event on a
// second thread ("scan-cancellation") that interrupts the open connections at once, retries an
// opening that failed for a retryable reason within a window while reporting every wait, and runs
// the caller's work with the open pair on the caller's thread. When the work ends, normally or by
// an error, every connection the session opened is closed, the AFC service before the lockdown
// connection; an error that leaves while the cancel event is set becomes ScanCancelled.
// Sessions share nothing: several may be open at once on different threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "device/phone_bridge.h"
#include "media/scan_clock.h"
#include "media/scan_errors.h"

namespace ky::dcim_scan {

// The phone to open: (serial text, connection type "USB" or "Network").
using DeviceTarget = std::pair<std::string, std::string>;

// (failure kind, its short message, number of the attempt that just failed, from 1).
using StatusCallback = std::function<void(const std::string& kind, const std::string& message, int attempt)>;

struct SessionPair {
    std::shared_ptr<phone_bridge::LockdownConnection> lockdown;
    std::shared_ptr<phone_bridge::AfcConnection> afc;
};

struct SessionOptions {
    CancelEvent cancel_event;             // none: no watcher, pauses are plain sleeps
    std::optional<DeviceTarget> device;   // none: the first listed phone, USB before Wi-Fi
    StatusCallback status_callback;       // called on the caller's thread before each pause
    std::shared_ptr<const ScanClock> clock = real_scan_clock();
    ScanTiming timing = {};
};

// Opens the session (with its retries), runs `work` with the pair, and closes the session.
// Throws ScanCancelled, the ScanError of a failed opening (after its retries), or the error of
// `work` unchanged (ScanCancelled when the cancel event is set by then). Errors of `work` are
// never retried.
void _afc_session(const SessionOptions& options, const std::function<void(const SessionPair&)>& work);

// The first listed phone: select_device("USB"), else the first USB entry of the list (an entry
// without a connection type counts as USB), else the first Network entry. Throws ScanError
// "No iPhone found. ..." when there is none; listing failures pass unchanged.
phone_bridge::ListedDevice _pick_first_device();

// A connection the session opened: the lockdown connection or the AFC service.
using Connection =
    std::variant<std::shared_ptr<phone_bridge::LockdownConnection>, std::shared_ptr<phone_bridge::AfcConnection>>;

// Shuts the connection's socket down in both directions (operating-system failures ignored).
void _interrupt_connection(const Connection& connection);
// Interrupts, then closes the connection, ignoring any ordinary error.
void _close_connection(const Connection& connection);

}  // namespace ky::dcim_scan
