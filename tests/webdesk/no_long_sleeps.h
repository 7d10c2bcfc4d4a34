#pragma once
// The real clock for the tests of the real window, except that a long sleep ends soon: the delayed
// update check's 20 s (with the check off) would keep the application alive past the fixture's
// wait for its threads.

#include <algorithm>
#include <memory>

#include "core/clock.h"

namespace ky::webdesk::testing {

class NoLongSleeps : public EventClock {
  public:
    double monotonic() const override { return real_->monotonic(); }
    void sleep(double seconds) const override { real_->sleep(std::min(seconds, 0.1)); }
    bool wait(const Event& event, double seconds) const override { return real_->wait(event, seconds); }

  private:
    std::shared_ptr<const EventClock> real_ = real_clock();
};

}  // namespace ky::webdesk::testing
