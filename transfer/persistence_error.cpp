#include "transfer/persistence_error.h"

namespace ky::copy_records {

PersistenceError::PersistenceError(const std::string& message, std::exception_ptr cause)
    : Error(message, std::move(cause)) {}

}  // namespace ky::copy_records
