/*
 * Checks how _control_point turns a stop event and a pause event into one of three outcomes:
 * return at once, wait while paused, or throw TransferCancelled. Two tests pass a StepClock, whose
 * waits take no real time; its on_step script changes an event at a chosen step, so the exact
 * number and length of steps can be compared. The last test uses the default clock and changes the
 * events from other threads.
 */
#include "transfer/control_point.h"

#include "transfer/engine_constants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>
#include <thread>

namespace ky::pull_engine {
namespace {

using Seconds = std::chrono::duration<double>;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

TEST(ControlPoint, WithoutEventsOrWhenRunningReturnsAtOnce) {
    _control_point();
    Event stop, pause;
    _control_point(&stop, &pause);
    _control_point(nullptr, &pause);
}

TEST(ControlPoint, StopRaisesEvenWhenNotPaused) {
    Event stop;
    stop.set();
    try {
        _control_point(&stop);
        FAIL() << "no stop";
    } catch (const TransferCancelled& e) {
        EXPECT_STREQ(e.what(), "Transfer stopped.");
    }
}

// A clock that runs a scripted action on each pause step and records what each step waited on.
class StepClock final : public EngineClock {
public:
    std::function<void(int step)> on_step;
    mutable std::vector<const Event*> waited_on;  // null for a plain sleep
    mutable std::vector<double> lengths;
    double monotonic() const override { return 0; }
    void sleep(double seconds) const override { step(nullptr, seconds); }
    bool wait(const Event& event, double seconds) const override {
        step(&event, seconds);
        // The flag is read after the script has run, so an event set by on_step already counts for
        // the wait in progress.
        return event.is_set();
    }

private:
    void step(const Event* event, double seconds) const {
        waited_on.push_back(event);
        lengths.push_back(seconds);
        // The step is recorded first, so numbering starts at 1 and the script finds its own step
        // in both lists.
        if (on_step) on_step(static_cast<int>(waited_on.size()));
    }
};

TEST(ControlPoint, StopWhilePausedRaisesAtOnce) {
    Event stop, pause;
    pause.set();
    StepClock clock;
    clock.on_step = [&](int step) {
        if (step == 3) stop.set();
    };
    EXPECT_THROW(_control_point(&stop, &pause, clock), TransferCancelled);
    // Each pause step is a wait on the stop event itself, so the stop ends the step it arrives in.
    EXPECT_EQ(clock.waited_on, (std::vector<const Event*>{&stop, &stop, &stop}));
    EXPECT_EQ(clock.lengths, (std::vector<double>{0.05, 0.05, 0.05}));
}

TEST(ControlPoint, ResumeIsSeenWithinOneStep) {
    for (bool with_stop_event : {true, false}) {
        SCOPED_TRACE(with_stop_event);
        Event stop, pause;
        pause.set();
        StepClock clock;
        clock.on_step = [&](int step) {
            // Cleared during step 2, so a third recorded step would mean that the pause flag was
            // not looked at between steps.
            if (step == 2) pause.clear();
        };
        _control_point(with_stop_event ? &stop : nullptr, &pause, clock);
        EXPECT_EQ(clock.lengths, (std::vector<double>{0.05, 0.05}));
        EXPECT_EQ(clock.waited_on[0], with_stop_event ? &stop : nullptr);
    }
}

TEST(ControlPoint, RealTimeStopAndResumeFromAnotherThread) {
    Event stop, pause;
    pause.set();
    std::jthread resumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pause.clear();
    });
    const auto start = std::chrono::steady_clock::now();
    _control_point(&stop, &pause);
    EXPECT_LT(seconds_since(start), 5.0);  // resumed, not stuck; roomy for a loaded machine
    // The pause can be seen as cleared while clear() is still returning; joining ends that thread
    // before pause is set again.
    resumer.join();
    pause.set();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.set();
    });
    EXPECT_THROW(_control_point(&stop, &pause), TransferCancelled);
}

}  // namespace
}  // namespace ky::pull_engine
