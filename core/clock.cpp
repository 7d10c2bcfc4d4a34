/*
 * Supplies the steady-clock implementation of EventClock as one shared, stateless object: waits go
 * to the event itself, and a sleep of zero or less returns at once.
 */
#include "core/clock.h"

#include <chrono>
#include <thread>

namespace ky {
namespace {

class RealClock final : public EventClock {
public:
    double monotonic() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) const override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    bool wait(const Event& event, double seconds) const override { return event.wait(seconds); }
};

}  // namespace

std::shared_ptr<const EventClock> real_clock() {
    // Built on the first call; C++ makes this initialisation thread-safe.
    static const auto clock = std::make_shared<const RealClock>();
    return clock;
}

}  // namespace ky
