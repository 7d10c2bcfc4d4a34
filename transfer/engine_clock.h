#pragma once
// The clock of the transfer engine: the monotonic time that deadlines and rates are taken from,
// plain sleeps, and waits on an event with a limit. Every wait of the engine goes through it, so
// tests can run the engine's timing scaled down, or record the waits exactly, without sleeping
// for real seconds.

#include "core/clock.h"
#include "core/event.h"

#include <memory>

namespace ky::pull_engine {

class EngineClock : public Clock {
public:
    // Waits until the event is set or `seconds` have passed; returns whether the event is set.
    virtual bool wait(const Event& event, double seconds) const = 0;
};

// The real clock: steady_clock, this_thread::sleep_for and Event::wait. Stateless and shared.
std::shared_ptr<const EngineClock> real_engine_clock();

}  // namespace ky::pull_engine
