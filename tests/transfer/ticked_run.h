#pragma once
// A whole run with its figures told every quarter second as the windows tick them
// (ProgressTicker over RunFigures, both on the run's clock), and what each tick showed.

#include <memory>
#include <vector>

#include "transfer/progress_ticker.h"
#include "transfer/run_figures.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine::testing {

struct FiguresTick {
    double at;  // the clock's time of the tick
    copy_figures shown;
    bool waiting;  // the engine said the copy waits for its phone
};

struct TickedRun {
    transfer_summary summary;
    std::vector<FiguresTick> ticks;
};

// Runs `run` (built on `clock`) to its end; the ticker has ended before this returns.
inline TickedRun run_ticking(TransferController& run, const std::shared_ptr<const EventClock>& clock) {
    const auto figures = std::make_shared<RunFigures>(clock);
    TickedRun result;
    {
        const ProgressTicker ticker(clock, figures, [&] {
            const live_progress now = run.figures_now();
            result.ticks.push_back({clock->monotonic(), figures->figures(now), now.waiting_for_phone});
        });
        result.summary = run.run();
    }
    return result;
}

}  // namespace ky::pull_engine::testing
