#pragma once
// Reads the phone never answers, for whole runs through either window against the simulated phone.
// A held read waits out the device layer's limit for a request, which then ends that connection's
// worker; here that limit is a few seconds instead of 20 (the same worker processes, the same
// closing, the same texts; opening the phone keeps its 20 s, as a worker may take longer than a few
// seconds to start on a busy machine), and the engine runs on a clock several times as fast as real time, so
// that a copy whose every read is held is ended by the engine's watch of the phone after a few of
// them, while each held read still lasts well under the watch's minute of silence.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "device/adapters.h"
#include "device/device_faults.h"
#include "tests/support/shared_scaled_clock.h"

namespace ky::pull_engine::testing {

// The device layer's limit for a request in these runs, in real seconds.
inline constexpr double HELD_READ_LIMIT = 3.0;
// How much faster than real time the engine's clock runs: a held read is 30 s of the engine's, half
// its minute of silence however busy the machine, and its two minutes without headway pass by the
// fourth.
inline constexpr double UNANSWERED_FACTOR = 0.1;

inline const std::string TIMED_OUT = "Your iPhone stopped responding. The request timed out.";
// The end of a run whose phone stopped answering: the watch's, or the last worker's.
inline const std::string SILENT_PHONE_REASON = "Couldn't keep a connection to your iPhone. " +
                                               device_faults::failure(device_faults::TIMEOUT) +
                                               " Details: " + TIMED_OUT;

// The engine's clock for such runs, one time for all its threads.
inline std::shared_ptr<ky::testing::SharedScaledClock> unanswered_reads_clock() {
    return std::make_shared<ky::testing::SharedScaledClock>(UNANSWERED_FACTOR);
}

// The device layer with the short request limit, to install (phone_bridge::ScopedBackend) once
// the scan is done.
inline std::shared_ptr<device_link::NativeBackend> short_request_limit() {
    return std::make_shared<device_link::NativeBackend>(device_link::Limits{.request = HELD_READ_LIMIT});
}

// Faults of the simulated phone, for a copy with one worker. A video's first two connections drop
// at its third read and the third connection holds that read, so it has lost its connection as
// often as a file may and fails with the held read's error. No read asks for more than 1 MiB, so
// a video of more than 2 MiB is never read whole in two.
inline nlohmann::json video_read_held() {
    return {{"drop", {{"service", "afc"}, {"after_requests", 5}, {"times", 2}}},
            {"stall", {{"service", "afc"}, {"after_requests", 5}}}};
}
// Every connection answers a file's information and opening, and holds its first read.
inline nlohmann::json every_first_read_held() {
    return {{"stall", {{"service", "afc"}, {"after_requests", 3}}}};
}
inline nlohmann::json reads_answered() {
    return {{"drop", nullptr}, {"stall", nullptr}};
}

}  // namespace ky::pull_engine::testing
