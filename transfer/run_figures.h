#pragma once
// The figures of one run as an interface shows them while it copies, the same in both windows:
// the engine's statistics, which come after each file, raised to its figures of the moment, which
// also count what has been read of the files being copied now; and the run's own clock, which
// stands still while the copy is paused, so the elapsed time and the speed are those of copying.
// The bytes shown and the bytes the speed counts never fall: the bytes in flight of a file whose
// connection dropped leave the engine's count and are read again, and until the new reads pass
// them the figures hold. While every worker that has a file is reconnecting there is no estimate.
// Any thread; it guards itself and calls nothing while it holds its lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "transfer/transfer_types.h"

namespace ky::pull_engine {

struct copy_figures {
    std::int64_t completed = 0;  // files copied plus skipped
    std::int64_t total = 0;      // files of the run
    std::int64_t bytes = 0;      // saved, and read of the files in flight
    std::int64_t bytes_total = 0;
    double speed = 0.0;    // bytes read from the phone per second of copying; 0 while reconnecting
    double elapsed = 0.0;  // seconds of copying, pauses left out
    std::optional<double> eta;  // seconds left, when there is a speed and bytes left and no reconnect
    bool reconnecting = false;  // the copy waits for its connection to the phone to come back
};

class RunFigures {
  public:
    // The run's clock starts now.
    explicit RunFigures(std::shared_ptr<const EventClock> clock);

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
    // A worker's newest status; true when this changed whether the run is reconnecting.
    bool worker(int wid, const std::string& status);
    bool reconnecting() const;

    // The figures from the newest statistics and the engine's figures `now`; each count is the
    // larger of the two, since the statistics may lag, and never below what was shown before.
    copy_figures figures(const live_progress& now);

  private:
    double elapsed_locked() const;
    bool reconnecting_locked() const;

    const std::shared_ptr<const EventClock> clock_;
    mutable std::mutex mutex_;
    double started_;
    double paused_seconds_ = 0;
    double paused_at_ = -1;  // when the running pause began; below 0 while running
    std::int64_t copied_ = 0;
    live_progress stats_;
    std::int64_t bytes_shown_ = 0;  // the most bytes shown so far
    std::int64_t read_shown_ = 0;   // the most bytes read so far that the speed counted
    std::map<int, std::string> workers_;  // each worker's newest status
};

}  // namespace ky::pull_engine
