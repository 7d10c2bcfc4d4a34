#pragma once
// Sums that stop at the type's limit instead of wrapping round: for sizes the phone reports, which
// nothing bounds, so that a total can never turn negative or small.

#include <concepts>
#include <limits>

namespace ky {

template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
    T sum{};
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace ky
