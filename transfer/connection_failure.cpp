/*
 * Builds the closing messages of a failed run, joining general advice for the kind of fault with
 * the exception's own text.
 */
#include "transfer/connection_failure.h"

#include "device/device_faults.h"

namespace ky::pull_engine {

std::string text_of(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the stored exception's type is reached; the pointer must not be null,
        // since rethrowing null is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string _connection_failure(const std::exception_ptr& cause) {
    return "Couldn't keep a connection to your iPhone. " +
           device_faults::failure(device_faults::classify(cause)) + " Details: " + text_of(cause);
}

std::string _no_headway_failure() {
    return "Your iPhone answered, but sent next to nothing of its files for two minutes. Unplug it, plug it "
           "back in, and try again.";
}

}  // namespace ky::pull_engine
