/*
 * Builds the checkpoint error from a message and the exception behind it.
 */
#include "transfer/persistence_error.h"

namespace ky::copy_records {

PersistenceError::PersistenceError(const std::string& message, std::exception_ptr cause)
    : Error(message, std::move(cause)) {}

// Outside a handler std::current_exception() is null, so the cause would be lost and only its text
// kept.
PersistenceError checkpoint_save_failed(const std::exception& error) {
    return PersistenceError(std::string("Cannot save the transfer checkpoint: ") + error.what() +
                                ". Copied files are preserved. Check free space and destination "
                                "permissions before retrying.",
                            std::current_exception());
}

}  // namespace ky::copy_records
