/*
 * Holds the caller during a pause by polling, so a resume is noticed within about one step.
 */
#include "transfer/control_point.h"

#include "transfer/engine_constants.h"

namespace ky::pull_engine {

void _control_point(const Event* stop_event, const Event* pause_event, const EngineClock& clock) {
    while (pause_event && pause_event->is_set()) {
        if (stop_event) {
            if (clock.wait(*stop_event, CONTROL_POINT_STEP)) throw TransferCancelled();
        } else {
            clock.sleep(CONTROL_POINT_STEP);
        }
    }
    // Also covers a stop without any pause, and one set just as the pause ended.
    if (stop_event && stop_event->is_set()) throw TransferCancelled();
}

}  // namespace ky::pull_engine
