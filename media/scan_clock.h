#pragma once
// The time of a scan: its monotonic clock, its plain sleeps and its waits on events, and the
// figures of its device session. Every wait of the scan goes through ScanClock, so tests can
// drive the retries, pauses and deadlines in virtual time without sleeping for real seconds.

#include <memory>

#include "core/clock.h"
#include "core/event.h"

namespace ky::dcim_scan {

// Longest time one opening attempt waits for its connection thread.
inline constexpr double _CONNECTION_TIMEOUT = 30.0;
// Time limit set on the socket of every connection the session opens.
inline constexpr double _READ_TIMEOUT = 20.0;
// Window from the start of a session within which a failed opening may be tried again.
inline constexpr double _RETRY_WINDOW = 45.0;
// Pause between a failed attempt and the next one.
inline constexpr double _RETRY_PAUSE = 1.5;
// Step of the attempt's wait for its connection thread and of the cancellation watcher.
inline constexpr double _POLL_STEP = 0.025;
// Passed to the back end when opening the lockdown connection (the native one ignores it).
inline constexpr double _PAIR_TIMEOUT = 15.0;

struct ScanTiming {
    double connection_timeout = _CONNECTION_TIMEOUT;
    double read_timeout = _READ_TIMEOUT;
    double retry_window = _RETRY_WINDOW;
    double retry_pause = _RETRY_PAUSE;
    double poll_step = _POLL_STEP;
};

using ScanClock = EventClock;

inline std::shared_ptr<const ScanClock> real_scan_clock() { return real_clock(); }

}  // namespace ky::dcim_scan
