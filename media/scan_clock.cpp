/*
 * Forwards clock readings and plain sleeps to the real clock and hands each wait to the event
 * itself; one instance, made on the first call, serves every caller.
 */
#include "media/scan_clock.h"

namespace ky::dcim_scan {
namespace {

class RealScanClock final : public ScanClock {
public:
    double monotonic() const override { return real_clock()->monotonic(); }
    void sleep(double seconds) const override { real_clock()->sleep(seconds); }
    bool wait(const Event& event, double seconds) const override { return event.wait(seconds); }
};

}  // namespace

std::shared_ptr<const ScanClock> real_scan_clock() {
    static const auto clock = std::make_shared<const RealScanClock>();
    return clock;
}

}  // namespace ky::dcim_scan
