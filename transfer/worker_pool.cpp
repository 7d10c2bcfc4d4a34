// The pool of worker threads of one run: starting a worker, changing the wanted number of
// workers, and putting the failed files back on the queue.

#include <algorithm>

#include "core/thread.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {

void TransferController::_spawn_worker() {
    std::lock_guard lock(_lock);
    // Counted before the thread exists, so the count never lags behind the running workers.
    ++_active_workers;
    const int wid = static_cast<int>(_threads.size()) + 1;
    auto finished = std::make_shared<Event>();
    WorkerThread worker{{}, finished};
    try {
        worker.thread = start_joinable_thread("transfer-worker-" + std::to_string(wid), [this, wid, finished] {
            // Set however the worker ends, so join() never waits for a worker that has gone.
            struct Finish {
                Event& event;
                ~Finish() { event.set(); }
            } finish{*finished};
            _worker(wid);
        });
    } catch (...) {
        --_active_workers;
        throw;
    }
    _threads.push_back(std::move(worker));
}

void TransferController::scale_workers(const WholeNumber& new_count) {
    std::lock_guard lock(_lock);
    const int previous = _desired_workers;
    // Converted before anything changes, so a count that is no number changes nothing.
    const int count = static_cast<int>(std::clamp<std::int64_t>(new_count.convert(), 1, 8));
    num_workers = count;
    _desired_workers = count;
    // Only the increase is started; surplus workers retire by themselves at a file boundary.
    if (_workers_ready && !_stop_event.is_set() && !q.empty()) {
        for (int i = previous; i < count; ++i) _spawn_worker();
    }
}

int TransferController::retry_failed() {
    std::lock_guard lock(_lock);
    if (!_running.load() || _stop_event.is_set()) return 0;
    std::vector<transfer_item> again;
    again.swap(_failures);
    for (const auto& item : again) {
        _reads_resume(item.first);
        q.put(item);
    }
    const bool any_alive = std::any_of(_threads.begin(), _threads.end(),
                                       [](const WorkerThread& worker) { return !worker.finished->is_set(); });
    if (!again.empty() && !any_alive) _spawn_worker();
    return static_cast<int>(again.size());
}

}  // namespace ky::pull_engine
