#pragma once
// The thread "transfer-progress" of a running copy: between the engine's reports, which come only
// after each file (a large video takes minutes), it hands the window the figures of the moment
// every quarter second while the copy is not paused. Both windows run one per copy.

#include <functional>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/event.h"
#include "transfer/run_figures.h"

namespace ky::pull_engine {

class ProgressTicker {
  public:
    static constexpr double TICK = 0.25;

    // Starts the thread: `tick` runs on it every TICK seconds of `clock` while `figures` is not
    // paused. `tick` must not wait for the thread that destroys this ticker.
    ProgressTicker(std::shared_ptr<const EventClock> clock, std::shared_ptr<const RunFigures> figures,
                   std::function<void()> tick);
    // Ends the thread and waits for it: no tick runs once this has returned.
    ~ProgressTicker();

    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

  private:
    Event ended_;
    std::jthread thread_;  // last: it may use the members above until joined
};

}  // namespace ky::pull_engine
