#pragma once
// The two errors through which the scan reports a failed or cancelled scan, the cancel check and
// the guard through which every caller's callback is called.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/event.h"
#include "core/safe_callback.h"

namespace ky::dcim_scan {

// A scan failure with a complete sentence for the user; when it wraps a device failure, that
// failure is its cause, so its failure kind stays reachable. The only error the device session
// retries.
class ScanError : public ky::Error {
public:
    using ky::Error::Error;
};

// The scan was cancelled ("Scan cancelled."). Not a ScanError: callers take it as a quiet end.
class ScanCancelled : public ky::Error {
public:
    ScanCancelled() : ky::Error("Scan cancelled.") {}
};

// The cancel event of a scan. Shared, because the session's watcher thread may outlive the call.
using CancelEvent = std::shared_ptr<Event>;

// Throws ScanCancelled when the event is given and set.
void _check_cancel(const CancelEvent& cancel_event);
void _check_cancel(const Event* cancel_event);

using ky::_safe;

// The text of an error for a "Details: " part: its own text, or the name of its type when the
// text is empty.
std::string error_detail(const std::exception_ptr& error);

}  // namespace ky::dcim_scan
