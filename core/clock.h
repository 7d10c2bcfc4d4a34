#pragma once
// An injectable monotonic clock with a sleep, so that code with waits and deadlines can be
// tested scaled down without sleeping for real seconds.

#include <memory>

#include "core/event.h"

namespace ky {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale; only differences mean anything.
    virtual double monotonic() const = 0;
    virtual void sleep(double seconds) const = 0;
};

// A clock that also waits on an event with a limit. The scan and the transfer engine take every
// wait of theirs through one, so tests can drive retries, pauses and deadlines in virtual time.
class EventClock : public Clock {
public:
    // Waits until the event is set or `seconds` have passed; returns whether the event is set.
    // May be called from several threads at once.
    virtual bool wait(const Event& event, double seconds) const = 0;
};

// The real clock (steady_clock, this_thread::sleep_for and Event::wait). Stateless and shared.
std::shared_ptr<const EventClock> real_clock();

}  // namespace ky
