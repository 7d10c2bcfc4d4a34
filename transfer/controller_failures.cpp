// The unhappy paths of TransferController: a file that could not be finished, one receipt row,
// and an error that ends the whole run.

#include <algorithm>

#include "device/device_faults.h"
#include "transfer/engine_constants.h"
#include "transfer/engine_session.h"
#include "transfer/local_paths.h"
#include "transfer/persistence_error.h"
#include "transfer/pull_file.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {

void TransferController::_fatal(const std::exception& error) { _fatal(std::string(error.what())); }

void TransferController::_fatal(const std::string& text) {
    {
        std::lock_guard lock(_lock);
        if (std::find(errors.begin(), errors.end(), text) == errors.end()) {
            errors.push_back(text);
            _safe(log_callback, "Transfer needs attention: " + text);
        }
    }
    // Every call stops the run again, also for a text already reported: a worker that opened a
    // session since the last call must still be reached.
    _stop_event.set();
    _interrupt_sockets();
}

void TransferController::_fatal(const std::string& text, const std::exception_ptr& cause) {
    // A lost connection is the phone's loss only when the device service's list answers without
    // the phone: one that stays plugged in but cannot be reached is a problem of the run, and so is
    // every end at which the listing fails or times out (a device service that accepts and never
    // answers, a busy machine), since it tells nothing of the phone; the run then ends with the
    // phone's own reason. Asked before `_lock` is taken, as the listing waits for the device service.
    const bool phone_gone = device_faults::SESSION_LOST.contains(device_faults::classify(cause)) &&
                            _is_listed(device_id, connection_type) == false;
    {
        std::lock_guard lock(_lock);
        // Only the error that ends the run says how it ended: a loss after another error does not.
        if (errors.empty() && !_connection_lost && phone_gone) _connection_lost = text;
    }
    _fatal(text);
}

void TransferController::_manifest(const std::string& remote, const std::string& local, std::int64_t size, bool ok,
                                   int worker, const std::optional<std::string>& error) {
    if (!manifest_writer) return;
    try {
        std::lock_guard lock(_lock);
        manifest_writer(remote, local, size, ok, worker, error);
    } catch (const std::exception& failure) {
        // The lock is released here; the row is not retried.
        throw copy_records::PersistenceError(
            std::string("The transfer receipt could not be saved: ") + failure.what(), std::current_exception());
    }
}

void TransferController::_failure(const std::string& remote, std::int64_t size, const std::string& local, int wid,
                                  const std::exception& error) {
    const std::string text = error.what();
    {
        std::lock_guard lock(_lock);
        _set_failure(remote, size);
        if (dynamic_cast<const SourceChanged*>(&error) &&
            std::find(_changed_on_phone.begin(), _changed_on_phone.end(), remote) == _changed_on_phone.end())
            _changed_on_phone.push_back(remote);
        if (dynamic_cast<const GoneFromPhone*>(&error) &&
            std::find(_gone_without_copy.begin(), _gone_without_copy.end(), remote) ==
                _gone_without_copy.end())
            _gone_without_copy.push_back(remote);
    }
    const std::string name = file_name_of(remote);
    _safe(log_callback, "Could not finish " + name + ": " + text);
    _safe(failed_callback, remote, text);
    _emit_worker(wid, "failed", name);
    // A failure of the receipt or the checkpoint itself gets no receipt row.
    if (dynamic_cast<const copy_records::PersistenceError*>(&error)) return;
    _manifest(remote, local, size, false, wid, text);
}

void TransferController::_failure(const std::string& remote, std::int64_t size, const std::string& local, int wid,
                                  const std::string& error) {
    _failure(remote, size, local, wid, Error(error));
}

}  // namespace ky::pull_engine
