/*
 * Reduces picture sizes in double arithmetic and settles each computed side on a whole number of
 * at least 1.
 */
#include "previews/fit_rule.h"

#include <algorithm>
#include <cmath>

namespace ky::imaging {

namespace {

// The floor or the ceiling of `exact`, whichever `distance` rates nearer (the floor on a tie),
// and never below 1.
template <class Distance>
int nearer_whole(double exact, Distance distance) {
    const double low = std::floor(exact);
    const double high = std::ceil(exact);
    const double chosen = distance(high) < distance(low) ? high : low;
    return std::max(static_cast<int>(chosen), 1);
}

}  // namespace

Size fit_within(int w, int h, int box_w, int box_h) {
    if (w <= box_w && h <= box_h) return {w, h};
    const double aspect = static_cast<double>(w) / h;
    // For 4000x3000 in 360x360 the box ratio 1 is below 1.333, so the width becomes 360 and the
    // height 360 / 1.333 = 270.
    if (static_cast<double>(box_w) / box_h >= aspect) {
        const int width =
            nearer_whole(box_h * aspect, [&](double n) { return std::abs(aspect - n / box_h); });
        return {width, box_h};
    }
    // An exact height below 1 has the floor 0, which must not divide; nearer_whole then lifts the
    // result to 1.
    const int height =
        nearer_whole(box_w / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - box_w / n); });
    return {box_w, height};
}

Size scale_size(int w, int h, double ratio) {
    const auto side = [ratio](int length) {
        // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
        return std::max(1, static_cast<int>(std::nearbyint(length * ratio)));
    };
    return {side(w), side(h)};
}

}  // namespace ky::imaging
