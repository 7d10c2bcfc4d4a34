#pragma once
// The pause and stop checkpoint that long operations call between steps.

#include "core/event.h"
#include "transfer/engine_clock.h"

namespace ky::pull_engine {

// While the pause event is set, waits in steps of 0.05 s (on the stop event when there is one, so a
// stop ends the pause at once); then throws TransferCancelled when the stop event is set. Returns at
// once with neither event. Any thread; only reads the events.
void _control_point(const Event* stop_event = nullptr, const Event* pause_event = nullptr,
                    const EngineClock& clock = *real_engine_clock());

// How long one pause step lasts, seconds.
inline constexpr double CONTROL_POINT_STEP = 0.05;

}  // namespace ky::pull_engine
