#pragma once
// A destination that takes `rate` bytes a second, for whole runs through the engine or either
// window, as a slow disk behind the system's cache does: before a worker writes a chunk of a copy,
// it waits until the destination has had the time of every byte written to it before, on the
// engine's clock from the run's first chunk on. So the first chunks of a run go in at once, and
// from then on the copies move at the destination's pace, whatever the phone could give. Its cache
// holds no more than CACHE seconds of its pace: a copy held up elsewhere (a busy machine, on a
// clock that runs faster than real time) does not then get chunk after chunk through at once, as
// an unbounded cache would let it catch up.
// The bytes written are those of the files in the destination, its state folder left out.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/data_paths.h"
#include "core/clock.h"
#include "core/event.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine::testing {

class SlowDestination {
  public:
    SlowDestination(std::filesystem::path dest, double rate, std::shared_ptr<const EventClock> clock)
        : state_(std::make_shared<State>(std::move(dest), rate, std::move(clock))) {}

    // The options of a run into the destination, on the destination's clock.
    TransferOptions apply(TransferOptions options) const {
        options.clock = state_->clock;
        options.writing = [state = state_](DiskWrite write) {
            if (write == DiskWrite::chunk) state->hold();
        };
        return options;
    }
    // How many chunks waited for the destination.
    int held() const { return state_->held.load(); }

    // Seconds of its pace the destination's cache takes in at once after it was left idle.
    static constexpr double CACHE = 1.0;

  private:
    struct State {
        State(std::filesystem::path dest, double rate, std::shared_ptr<const EventClock> clock)
            : dest(std::move(dest)), rate(rate), clock(std::move(clock)) {}

        void hold() {
            const std::uintmax_t written = bytes_written();
            double until = 0;
            {
                std::lock_guard lock(mutex);
                const double now = clock->monotonic();
                if (!first) first = {now, written};
                until = first->at + static_cast<double>(written - first->written) / rate;
                // Idle for longer than its cache lasts: only the cache's worth goes in at once.
                if (until < now - CACHE) {
                    first = {now - CACHE, written};
                    until = now - CACHE;
                }
            }
            const double wait = until - clock->monotonic();
            if (wait <= 0) return;
            ++held;
            clock->wait(never, wait);
        }

        std::uintmax_t bytes_written() const {
            const std::filesystem::path state = data_paths::state_dir(dest);
            std::uintmax_t bytes = 0;
            std::error_code error;
            for (std::filesystem::recursive_directory_iterator entry(dest, error), end;
                 !error && entry != end; entry.increment(error)) {
                if (entry->path() == state) {
                    entry.disable_recursion_pending();
                    continue;
                }
                std::error_code gone;
                if (entry->is_regular_file(gone)) {
                    const std::uintmax_t size = entry->file_size(gone);
                    if (!gone) bytes += size;
                }
            }
            return bytes;
        }

        const std::filesystem::path dest;
        const double rate;
        const std::shared_ptr<const EventClock> clock;
        const Event never;
        std::mutex mutex;
        struct start {
            double at;
            std::uintmax_t written;
        };
        std::optional<start> first;  // the run's first chunk: when, and what the destination held then
        std::atomic<int> held{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace ky::pull_engine::testing
