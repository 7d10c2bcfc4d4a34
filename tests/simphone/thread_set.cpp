/*
 * Each thread records its id in finished_ as its last step, so a later start() can join it. Joins
 * happen with mutex_ released, since an ending thread needs that lock.
 */
#include "tests/simphone/thread_set.h"

#include "core/thread.h"
#include "tests/simphone/fd.h"

namespace ky::simphone {

void ThreadSet::start(const std::string& name, std::function<void()> fn) {
    std::vector<std::jthread> done;
    std::lock_guard lock(mutex_);
    for (uint64_t id : finished_) {
        auto found = threads_.find(id);
        // An id can have no entry: join_all() may have swapped its thread out before the thread
        // recorded itself.
        if (found != threads_.end()) {
            done.push_back(std::move(found->second));
            threads_.erase(found);
        }
    }
    finished_.clear();
    const uint64_t id = next_id_++;
    // The lock is still held, so even a thread that ends at once records its id only after its
    // entry exists.
    threads_.emplace(id, start_joinable_thread(name, [this, id, fn = std::move(fn)] {
                         block_sigpipe_on_this_thread();
                         try {
                             fn();
                         } catch (...) {
                             std::lock_guard inner(mutex_);
                             finished_.push_back(id);
                             throw;  // to the thread hook, which reports it
                         }
                         std::lock_guard inner(mutex_);
                         finished_.push_back(id);
                     }));
    // `done` joins its threads here, after the lock is released (declared before the lock).
}

void ThreadSet::join_all() {
    // Goes round again because a thread being joined may have called start().
    for (;;) {
        std::map<uint64_t, std::jthread> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(threads_);
            finished_.clear();
        }
        if (taken.empty()) return;
        taken.clear();  // joins
    }
}

}  // namespace ky::simphone
