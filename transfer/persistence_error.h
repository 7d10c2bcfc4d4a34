#pragma once
// The one error type of the transfer records: every failure of the receipt and of opening,
// reading and recording the checkpoint. Its text is a complete sentence for the user; the
// underlying error, when there is one, is kept as its cause. The transfer engine treats it as
// fatal for the run and tells it apart from every other error by this type.

#include <exception>
#include <string>

#include "core/error.h"

namespace ky::copy_records {

class PersistenceError : public Error {
  public:
    explicit PersistenceError(const std::string& message, std::exception_ptr cause = nullptr);
};

// The failure to write the checkpoint: "Cannot save the transfer checkpoint: <error>. Copied files
// are preserved. ...", with the error being handled as its cause. Call it inside the handler.
PersistenceError checkpoint_save_failed(const std::exception& error);

}  // namespace ky::copy_records
