/*
 * Turns a set cancel event into an exception, and an exception into a short text for the user.
 */
#include "media/scan_errors.h"

namespace ky::dcim_scan {

void _check_cancel(const Event* cancel_event) {
    if (cancel_event && cancel_event->is_set()) throw ScanCancelled();
}

void _check_cancel(const CancelEvent& cancel_event) { _check_cancel(cancel_event.get()); }

std::string error_detail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // An empty text falls through to the type name below, where ky::Error would become Error.
        if (*e.what()) return e.what();
    } catch (...) {
    }
    std::string type = exception_type_name(error);
    // The bare class name, as a user would read it.
    if (const auto colons = type.rfind("::"); colons != std::string::npos) type = type.substr(colons + 2);
    return type;
}

}  // namespace ky::dcim_scan
