/*
 * Rethrows the stored exception to sort it by kind, so the pointer must not be null.
 */
#include "classic/error_text.h"

#include "media/scan_errors.h"

namespace ky::classic {

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception&) {
        return dcim_scan::error_detail(error);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace ky::classic
