#pragma once
// The newest few values of a series, each new one taking the place of the oldest: what the engine
// judges a phone's habits from (its usual wait, its newest reads), so that an old
// habit fades as the phone changes. Not thread-safe.

#include <algorithm>
#include <array>
#include <cstddef>

namespace ky::pull_engine {

template <class T, std::size_t N>
class NewestValues {
  public:
    void add(T value) {
        values_[next_] = value;
        next_ = (next_ + 1) % N;
        count_ = std::min(count_ + 1, N);
    }
    void clear() { count_ = next_ = 0; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The kept values, `i` below size(), in no particular order.
    const T& operator[](std::size_t i) const { return values_[i]; }

    // The lower median of the kept values, which must not be empty: of one long hold and one quick
    // answer, the quick one, so that a hold never passes for the phone's habit.
    T lower_median() const {
        std::array<T, N> sorted = values_;
        const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((count_ - 1) / 2);
        std::nth_element(sorted.begin(), middle, end);
        return *middle;
    }

  private:
    std::array<T, N> values_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

}  // namespace ky::pull_engine
