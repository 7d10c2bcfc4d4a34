#include "transfer/control_point.h"

#include "transfer/engine_constants.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(ControlPoint, StopWhilePausedRaisesAtOnce) {
    Event stop, pause;
    pause.set();
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        stop.set();
    });
    EXPECT_THROW(_control_point(&stop, &pause), TransferCancelled);
    // The wait is on the stop event itself, so it ends with the stop and not at the next step.
    EXPECT_LT(seconds_since(start), 0.12 + 0.04);
}

TEST(ControlPoint, ResumeIsSeenWithinOneStep) {
    for (bool with_stop_event : {true, false}) {
        SCOPED_TRACE(with_stop_event);
        Event stop, pause;
        pause.set();
        std::chrono::steady_clock::time_point resumed;
        std::jthread resumer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            resumed = std::chrono::steady_clock::now();
            pause.clear();
        });
        _control_point(with_stop_event ? &stop : nullptr, &pause);
        resumer.join();
        EXPECT_LE(seconds_since(resumed), CONTROL_POINT_STEP + 0.03);
    }
}

}  // namespace
}  // namespace ky::pull_engine
