#pragma once
// A destination that stops taking writes in the middle of a large copy, for whole runs through
// either window: the engine runs on a clock `factor` times as fast as real time, shared by all its
// threads, and the first chunk of a copy to be written once `after` bytes of it are in its
// temporary file waits `seconds` of that clock, as a disk that takes no write would hold it. So a
// stall longer than the engine's limits, as the engine measures them, fits a short case.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/event.h"
#include "tests/support/shared_scaled_clock.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine::testing {

class StalledDestination {
  public:
    StalledDestination(std::filesystem::path dest, std::uintmax_t after, double seconds, double factor)
        : state_(std::make_shared<State>(std::move(dest), after, seconds, factor)) {}

    // The options of a run into the destination, with the engine's clock and the stall.
    TransferOptions apply(TransferOptions options) const {
        options.clock = state_->clock;
        options.writing = [state = state_](DiskWrite write, std::int64_t) {
            if (write != DiskWrite::chunk || !state->partly_written() || state->stalled.exchange(true))
                return;
            const double start = state->clock->monotonic();
            state->clock->wait(state->never, state->seconds);
            state->held_for.store(state->clock->monotonic() - start);
        };
        return options;
    }
    // The engine's clock, for figures taken on it as well.
    std::shared_ptr<const EventClock> clock() const { return state_->clock; }
    // Whether the stall came, and how long it held its copy on the engine's clock.
    bool stalled() const { return state_->stalled.load(); }
    double held_for() const { return state_->held_for.load(); }

  private:
    struct State {
        State(std::filesystem::path dest, std::uintmax_t after, double seconds, double factor)
            : dest(std::move(dest)),
              after(after),
              seconds(seconds),
              clock(std::make_shared<ky::testing::SharedScaledClock>(factor)) {}
        // A temporary output file in the destination holds at least `after` bytes.
        bool partly_written() const {
            std::error_code error;
            for (std::filesystem::recursive_directory_iterator entry(dest, error), end;
                 !error && entry != end; entry.increment(error)) {
                const std::string name = entry->path().filename().string();
                if (!name.starts_with(".ky-") || !name.ends_with(".partial")) continue;
                std::error_code gone;
                if (std::filesystem::file_size(entry->path(), gone) >= after && !gone) return true;
            }
            return false;
        }
        const std::filesystem::path dest;
        const std::uintmax_t after;
        const double seconds;
        const std::shared_ptr<ky::testing::SharedScaledClock> clock;
        const Event never;
        std::atomic<bool> stalled{false};
        std::atomic<double> held_for{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace ky::pull_engine::testing
