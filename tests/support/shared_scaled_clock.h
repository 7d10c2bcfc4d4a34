#pragma once
// A clock for whole runs whose threads must agree on the time: one time for every thread, running
// `factor` times as fast as real time. A thread that the machine holds back loses no time by it, so
// what a case judges is time that really went, and a wait of one thread is seen as just as long by
// every other (unlike the engine tests' per-thread ScaledClock).

#include <chrono>
#include <thread>

#include "core/clock.h"

namespace ky::testing {

class SharedScaledClock final : public EventClock {
  public:
    explicit SharedScaledClock(double factor) : factor_(factor) {}
    double monotonic() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() / factor_;
    }
    void sleep(double seconds) const override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * factor_));
    }
    bool wait(const Event& event, double seconds) const override { return event.wait(seconds * factor_); }

  private:
    const double factor_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace ky::testing
