#pragma once
// A scan clock whose time moves only when the test's own thread waits or sleeps, so retry windows,
// pauses and deadlines can be checked to the exact second without sleeping for them.
//  - On the thread that made the clock, a short poll (at most `poll_limit` seconds) first gives
//    the session's background threads up to `grace` of real time to set the event; only when
//    they have not does virtual time move on by the poll step. Longer waits (the pauses) move on
//    at once unless the event is set already.
//  - Other threads (the cancellation watcher) poll in real time, a millisecond at a time, and
//    never move virtual time.
//  - Hooks on any thread may set the time directly.

#include <algorithm>
#include <mutex>
#include <thread>

#include "media/scan_clock.h"

namespace ky::testing {

class VirtualClock : public dcim_scan::ScanClock {
public:
    explicit VirtualClock(double grace = 5.0) : grace_(grace) {}

    double monotonic() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep(double seconds) const override {
        if (owner()) {
            advance(seconds);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool wait(const Event& event, double seconds) const override {
        if (event.is_set()) return true;
        if (!owner()) return event.wait(std::min(seconds, 0.001));
        if (seconds <= poll_limit && event.wait(grace_)) return true;
        advance(seconds);
        return event.is_set();
    }

    void set(double now) const {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    void advance(double seconds) const {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }

    static constexpr double poll_limit = 0.1;

private:
    bool owner() const { return std::this_thread::get_id() == owner_; }

    const std::thread::id owner_ = std::this_thread::get_id();
    const double grace_;
    mutable std::mutex mutex_;
    mutable double now_ = 0;
};

}  // namespace ky::testing
