/*
 * Serves real time to the engine through one shared object: time and sleeps go to the core clock,
 * waits straight to the event.
 */
#include "transfer/engine_clock.h"

namespace ky::pull_engine {
namespace {

class RealEngineClock final : public EngineClock {
public:
    double monotonic() const override { return real_clock()->monotonic(); }
    void sleep(double seconds) const override { real_clock()->sleep(seconds); }
    bool wait(const Event& event, double seconds) const override { return event.wait(seconds); }
};

}  // namespace

std::shared_ptr<const EngineClock> real_engine_clock() {
    // Built on the first call, even when threads race for it.
    static const auto clock = std::make_shared<const RealEngineClock>();
    return clock;
}

}  // namespace ky::pull_engine
