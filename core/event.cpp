/*
 * Keeps a flag under a mutex with a condition variable: once set, it lets later waits return at
 * once until clear() resets it.
 */
#include "core/event.h"

#include <chrono>

namespace ky {

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    changed_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool Event::wait(std::optional<double> timeout_seconds) const {
    std::unique_lock lock(mutex_);
    if (!timeout_seconds) {
        changed_.wait(lock, [this] { return flag_; });
        return true;
    }
    // A zero or negative limit becomes 0, so the call just reports the flag's current value.
    const auto limit = std::chrono::duration<double>(*timeout_seconds > 0 ? *timeout_seconds : 0.0);
    return changed_.wait_for(lock, limit, [this] { return flag_; });
}

}  // namespace ky
