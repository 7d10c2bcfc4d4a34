#pragma once
// The figures of one run's "progress" page events: the engine's statistics, which come after each
// file, raised to its figures of the moment, which also count what has been read of the files
// being copied now; and the run's own clock, which stands still while the copy is paused, so the
// elapsed time and the speed are those of copying. Any thread; it guards itself.

#include <cstdint>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "transfer/transfer_types.h"

namespace ky::webdesk {

class CopyProgress {
  public:
    using Value = nlohmann::ordered_json;

    // The run's clock starts now.
    explicit CopyProgress(std::shared_ptr<const EventClock> clock);

    // Stops and restarts the run's clock; a second pause or a resume while running does nothing.
    void pause();
    void resume();
    bool paused() const;
    // Seconds the run has gone, its pauses left out.
    double elapsed() const;

    // A file read from the phone was saved (an earlier copy kept reads nothing).
    void add_copied(std::int64_t bytes);
    std::int64_t copied() const;
    // The engine's statistics after a file.
    void stats(std::int64_t completed, std::int64_t total, std::int64_t bytes_done, std::int64_t bytes_total);

    // {completed, total, bytes, totalBytes, speed, elapsed, eta} from the newest statistics and the
    // engine's figures `now`; each count is the larger of the two, since the statistics may lag.
    // The speed is of the bytes read from the phone over the run's clock.
    Value payload(const pull_engine::live_progress& now) const;

  private:
    double elapsed_locked() const;

    const std::shared_ptr<const EventClock> clock_;
    mutable std::mutex mutex_;
    double started_;
    double paused_seconds_ = 0;
    double paused_at_ = -1;  // when the running pause began; below 0 while running
    std::int64_t copied_ = 0;
    pull_engine::live_progress stats_;
};

}  // namespace ky::webdesk
