#pragma once
// A destination that takes `rate` bytes a second, for whole runs through the engine or either
// window, as a slow disk behind the system's cache does: it writes the chunks in the order they
// come, one at a time, and a worker's write returns once no more than CACHE seconds of the disk's
// work are left behind it. So several workers sharing it are each held their turn, never released
// together, and from its first chunk on the copies move at the destination's pace, whatever the
// phone could give. What it wrote is known: `pace` tells the bytes a second it truly wrote over a
// stretch of the clock, its idle moments counted.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/event.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine::testing {

class SlowDestination {
  public:
    SlowDestination(double rate, std::shared_ptr<const EventClock> clock)
        : state_(std::make_shared<State>(rate, std::move(clock))) {}

    // The options of a run into the destination, on the destination's clock.
    TransferOptions apply(TransferOptions options) const {
        options.clock = state_->clock;
        options.writing = [state = state_](DiskWrite write, std::int64_t bytes) {
            if (write == DiskWrite::chunk) state->hold(bytes);
        };
        return options;
    }
    // How many chunks waited for the destination.
    int held() const { return state_->held.load(); }
    // The bytes a second the destination wrote from `from` to `to` on its clock: its rate for every
    // moment it had work, nothing for those it waited for a chunk.
    double pace(double from, double to) const { return state_->pace(from, to); }

    // Seconds of the disk's work its cache takes in ahead of it.
    static constexpr double CACHE = 1.0;

  private:
    struct State {
        State(double rate, std::shared_ptr<const EventClock> clock) : rate(rate), clock(std::move(clock)) {}

        void hold(std::int64_t bytes) {
            double until = 0;
            {
                std::lock_guard lock(mutex);
                const double now = clock->monotonic();
                if (!done) done = now;
                if (*done < now) {
                    idle.push_back({*done, now});
                    done = now;
                }
                *done += static_cast<double>(bytes) / rate;
                until = *done - CACHE;
            }
            const double wait = until - clock->monotonic();
            if (wait <= 0) return;
            ++held;
            clock->wait(never, wait);
        }

        double pace(double from, double to) const {
            std::lock_guard lock(mutex);
            if (to <= from) return 0;
            std::vector<gap> gaps = idle;
            gaps.push_back({done.value_or(from), to});  // after its last chunk, or with none at all
            double waited = 0;
            for (const gap& one : gaps) waited += std::max(0.0, std::min(one.to, to) - std::max(one.from, from));
            return rate * (to - from - waited) / (to - from);
        }

        const double rate;
        const std::shared_ptr<const EventClock> clock;
        const Event never;
        mutable std::mutex mutex;
        struct gap {
            double from;
            double to;
        };
        std::vector<gap> idle;      // the moments it waited for a chunk, from its first on
        std::optional<double> done;  // when it has written every chunk it took
        std::atomic<int> held{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace ky::pull_engine::testing
