// The run: preparation, the workers, and the closing steps that every run goes through however
// it ends.

#include <algorithm>

#include "core/thread.h"
#include "transfer/engine_constants.h"
#include "transfer/persistence_error.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_journal.h"

namespace ky::pull_engine {

transfer_summary TransferController::run() {
    {
        std::lock_guard lock(_lock);
        if (_started) throw Error("A transfer controller can only run once. Create a new run to retry files.");
        _started = true;
        _running.store(true);
    }
    _t0 = _clock->monotonic();

    // An error raised while the body's error is being reported reaches the caller, but only after
    // the closing steps.
    std::exception_ptr reporting_failed;
    // Watches the phone from the preparation's first session until the closing steps have stopped
    // the workers.
    std::jthread watch;
    try {
        if (!_stop_event.is_set()) {
            watch = start_joinable_thread("transfer-watchdog", [this] { _watch_progress(); });
            _prepare();
            int workers = 0;
            {
                std::lock_guard lock(_lock);
                workers = num_workers;
            }
            _safe(log_callback, "Transferring " + with_thousands(total) + " files with " + std::to_string(workers) +
                                    " workers.");
            {
                std::lock_guard lock(_lock);
                _workers_ready = true;
                const auto first = std::min<std::int64_t>(total, num_workers);
                for (std::int64_t i = 0; i < first; ++i) _spawn_worker();
            }
            join();
            bool unexplained = false;
            {
                std::lock_guard lock(_lock);
                unexplained = !_stop_event.is_set() && errors.empty() && !q.empty();
            }
            if (unexplained) {
                _fatal(std::string(
                    "The transfer stopped before every file was copied. Reconnect your iPhone and try again."));
            }
        }
    } catch (const TransferCancelled&) {
        // A stop during preparation or the run is no error.
    } catch (const std::exception& error) {
        try {
            // The preparation's device session may have lost the phone beyond its retries.
            _fatal(std::string(error.what()), std::current_exception());
        } catch (...) {
            reporting_failed = std::current_exception();
        }
    }

    // Closing steps.
    _stop_event.set();
    join();
    if (watch.joinable()) watch.join();
    while (auto item = q.get_nowait()) {
        std::optional<std::string> reason;
        {
            std::lock_guard lock(_lock);
            // Files the run never reached after its phone's connection went away are left out,
            // as after a stop: they were not tried, so they did not fail.
            if (!errors.empty() && !_cancelled.load() && !_connection_lost) {
                _set_failure(item->first, item->second);
                reason = errors.front();
            }
        }
        if (reason) _safe(failed_callback, item->first, *reason);
        q.task_done();
    }
    if (_journal) {
        try {
            _journal->close();
        } catch (const std::exception& error) {
            _fatal("Could not finish the transfer checkpoint: " + std::string(error.what()));
        }
    }
    _running.store(false);
    _emit_stats();
    bool issues = false;
    bool lost = false;
    {
        std::lock_guard lock(_lock);
        issues = !errors.empty() || !_failures.empty();
        lost = _connection_lost.has_value();
    }
    // A run that lost its phone ends as a stopped one does, whichever part noticed the loss first:
    // the files it did not reach wait for the next run, and none of them failed.
    if (_cancelled.load() || lost) {
        _safe(log_callback, std::string("Transfer stopped. Start again to resume verified copies."));
    } else if (issues) {
        _safe(log_callback, std::string("Transfer finished with issues. Review the failed files and retry."));
    } else {
        _safe(log_callback, std::string("Transfer complete. All selected files are saved and verified."));
    }
    if (reporting_failed) std::rethrow_exception(reporting_failed);
    return summary();
}

}  // namespace ky::pull_engine
