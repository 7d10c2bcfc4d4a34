/*
 * Runs queued jobs on a fixed set of threads: enqueue adds one under the lock and wakes a thread,
 * which takes the oldest and runs it with the lock released, so jobs can run side by side.
 */
#include "webdesk/request_threads.h"

#include <utility>

#include "core/thread.h"

namespace ky::webdesk {

RequestThreads::RequestThreads(std::size_t count) {
    _threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) _threads.push_back(start_joinable_thread("local-request", [this] { _serve(); }));
}

RequestThreads::~RequestThreads() { shutdown(); }

void RequestThreads::enqueue(std::function<void()> fn) {
    {
        std::lock_guard hold(_lock);
        _jobs.push_back(std::move(fn));
    }
    _wake.notify_one();
}

void RequestThreads::shutdown() {
    {
        std::lock_guard hold(_lock);
        _ending = true;
    }
    _wake.notify_all();
    for (auto& thread : _threads)
        if (thread.joinable()) thread.join();
}

void RequestThreads::_serve() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock hold(_lock);
            _wake.wait(hold, [this] { return _ending || !_jobs.empty(); });
            // An empty queue after the wait means shutdown has begun; while jobs remain, an ending
            // thread still takes them.
            if (_jobs.empty()) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
    }
}

}  // namespace ky::webdesk
