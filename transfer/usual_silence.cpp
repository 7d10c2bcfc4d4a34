#include "transfer/usual_silence.h"

#include <algorithm>

namespace ky::pull_engine {

void UsualSilence::ended(double seconds) {
    silences_[next_] = std::max(seconds, 0.0);
    next_ = (next_ + 1) % KEPT;
    count_ = std::min(count_ + 1, KEPT);
}

double UsualSilence::waiting_after(double shortest, double longest) const {
    if (count_ == 0) return shortest;
    std::array<double, KEPT> newest = silences_;
    // The lower middle: of one long hold and one quick answer, the quick one is usual.
    const auto middle = newest.begin() + static_cast<std::ptrdiff_t>((count_ - 1) / 2);
    std::nth_element(newest.begin(), middle, newest.begin() + static_cast<std::ptrdiff_t>(count_));
    return std::clamp(MARGIN * *middle, shortest, std::max(shortest, longest));
}

}  // namespace ky::pull_engine
