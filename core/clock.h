#pragma once
// An injectable monotonic clock with a sleep, so that code with waits and deadlines can be
// tested scaled down without sleeping for real seconds.

#include <memory>

namespace ky {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale; only differences mean anything.
    virtual double monotonic() const = 0;
    virtual void sleep(double seconds) const = 0;
};

// The real clock (steady_clock and this_thread::sleep_for). Stateless and shared.
std::shared_ptr<const Clock> real_clock();

}  // namespace ky
