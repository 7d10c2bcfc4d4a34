/*
 * Records the waits of answered requests and turns their median into a silence threshold.
 */
#include "transfer/usual_silence.h"

#include <algorithm>

namespace ky::pull_engine {

void UsualSilence::ended(double seconds) { silences_.add(std::max(seconds, 0.0)); }

double UsualSilence::waiting_after(double shortest, double longest) const {
    if (silences_.empty()) return shortest;
    // Raising the upper bound to at least `shortest` keeps clamp's bounds ordered, as it requires.
    return std::clamp(MARGIN * silences_.lower_median(), shortest, std::max(shortest, longest));
}

}  // namespace ky::pull_engine
