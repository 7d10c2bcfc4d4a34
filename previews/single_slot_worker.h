#pragma once
// The pattern shared by the classic window's picture workers: one waiting slot guarded by a mutex
// and a condition variable, a stopped flag, and one named worker thread started by the first
// request and never restarted. A new request replaces the waiting one (newest wins). The worker
// takes the request under the lock, works without it, checks under the lock whether the result is
// still wanted and delivers it outside the lock. `stop` wakes the worker without joining it.
//
// A worker class derives from SingleSlotWorker<Job> and is always held by shared_ptr: the detached
// thread keeps its own reference, so it may outlive its owner.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/event.h"
#include "core/thread.h"

namespace ky::imaging {

template <class Job>
class SingleSlotWorker : public std::enable_shared_from_this<SingleSlotWorker<Job>> {
  public:
    explicit SingleSlotWorker(std::string thread_name) : thread_name_(std::move(thread_name)) {}
    virtual ~SingleSlotWorker() = default;
    SingleSlotWorker(const SingleSlotWorker&) = delete;
    SingleSlotWorker& operator=(const SingleSlotWorker&) = delete;

    // Whether the worker thread was ever started.
    bool started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

    // Waits up to `seconds` for the worker thread to end; true when it has ended or never started.
    bool wait_ended(double seconds) const {
        if (!started()) return true;
        return ended_.wait(seconds);
    }

  protected:
    // Puts `job` in the slot (nothing empties it), starts the thread on first use and wakes it.
    // The caller holds `lock` on mutex_ and has checked stopped_.
    void put_locked(std::optional<Job> job) {
        pending_ = std::move(job);
        if (!started_) {
            // Marked started only once there is a thread: a start that throws leaves the worker
            // unstarted, so nothing waits for a thread that never ran.
            ky::start_thread(thread_name_, [self = this->shared_from_this()] { self->run(); });
            started_ = true;
        }
        wake_.notify_one();
    }

    // Marks the worker stopped, drops the waiting job and wakes the worker. Caller holds the lock.
    void stop_locked() {
        stopped_ = true;
        pending_.reset();
        wake_.notify_one();
    }

    // Under the lock, right after the job left the slot.
    virtual void taken_locked(Job&) {}
    // Without the lock: the work itself. False ends the job silently (cancelled).
    virtual bool work(Job& job) = 0;
    // Under the lock after the work, when the worker is not stopped: whether to deliver.
    virtual bool still_wanted_locked(Job&) { return true; }
    // Without the lock: hands the result to the owner.
    virtual void deliver(Job& job) = 0;

    mutable std::mutex mutex_;
    std::optional<Job> pending_;
    bool stopped_ = false;

  private:
    // Sets the ended event however the loop leaves (a callback is run unguarded and may throw).
    struct EndedGuard {
        Event& ended;
        ~EndedGuard() { ended.set(); }
    };

    void run() {
        EndedGuard guard{ended_};
        for (;;) {
            std::optional<Job> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopped_ || pending_.has_value(); });
                if (stopped_) return;
                job = std::move(pending_);
                pending_.reset();
                taken_locked(*job);
            }
            if (!work(*job)) continue;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
                if (!still_wanted_locked(*job)) continue;
            }
            deliver(*job);
        }
    }

    const std::string thread_name_;
    std::condition_variable wake_;
    bool started_ = false;
    Event ended_;
};

}  // namespace ky::imaging
