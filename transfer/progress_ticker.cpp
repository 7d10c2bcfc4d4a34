/*
 * A timed wait on one event paces the thread's loop and ends it once the destructor sets that
 * event.
 */
#include "transfer/progress_ticker.h"

#include "core/thread.h"

namespace ky::pull_engine {

ProgressTicker::ProgressTicker(std::shared_ptr<const EventClock> clock, std::shared_ptr<const RunFigures> figures,
                               std::function<void()> tick)
    : thread_(start_joinable_thread("transfer-progress", [this, clock = std::move(clock),
                                                          figures = std::move(figures), tick = std::move(tick)] {
          while (!clock->wait(ended_, TICK)) {
              // A pause skips the tick but not the wait, so ticking resumes by itself.
              if (figures->paused()) continue;
              tick();
          }
      })) {}

ProgressTicker::~ProgressTicker() {
    // Set before the join, which would otherwise wait on a loop that nothing ends.
    ended_.set();
    if (thread_.joinable()) thread_.join();
}

}  // namespace ky::pull_engine
