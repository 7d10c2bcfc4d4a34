#pragma once
// The clock of the transfer engine: the monotonic time that deadlines and rates are taken from,
// plain sleeps, and waits on an event with a limit. Every wait of the engine goes through it, so
// tests can run the engine's timing scaled down, or record the waits exactly, without sleeping
// for real seconds.

#include "core/clock.h"
#include "core/event.h"

#include <memory>

namespace ky::pull_engine {

using EngineClock = EventClock;

inline std::shared_ptr<const EngineClock> real_engine_clock() { return real_clock(); }

}  // namespace ky::pull_engine
