// The presence watcher with a fake listing. Its 0.05 s steps and pauses go through a clock that
// counts them and hardly waits, so polls follow each other in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/threads.h"
#include "watch/presence_probe.h"

namespace ky::presence_probe {
namespace {

using phone_bridge::ListedDevice;
using Report = std::pair<long, Answer>;

// Counts the watcher's 0.05 s steps and its longer pauses; each wait lasts a millisecond.
class CountingClock : public EventClock {
public:
    // Time stands still, so a limit measured with this clock can only be reached by counting
    // waits.
    double monotonic() const override { return 0; }
    void sleep(double) const override {}
    bool wait(const Event& event, double seconds) const override {
        // A wait on an event already set is not counted, so the totals hold only waits that really
        // began.
        if (event.is_set()) return true;
        {
            std::lock_guard lock(mutex_);
            // Told apart by the exact double 0.05; a wait of any other length counts as a pause.
            ++(seconds == 0.05 ? steps_ : pauses_);
        }
        // Waits outside the lock, so a test reading the counters is not held up, and on the real
        // event, so setting it still wakes the watcher early.
        return event.wait(0.001);
    }
    int steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    int pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    // Mutable because the clock interface makes wait() const, yet it has to count.
    mutable std::mutex mutex_;
    mutable int steps_ = 0;
    mutable int pauses_ = 0;
};

using ky::testing::eventually;
using ky::testing::threads_named;

class PresenceProbeTest : public ::testing::Test {
protected:
    // The callbacks reach this fixture: the watcher threads of the test's monitors, stopped by
    // their destructors, must be gone before it is.
    void TearDown() override { EXPECT_TRUE(eventually([] { return threads_named("presence-probe") == 0; })); }

    // Builds a monitor whose reports queue up in this fixture for next(). Without `with` it runs
    // on the counting clock, where a 3 s limit passes in a fraction of a second.
    std::unique_ptr<PresenceProbeMonitor> make(Probe probe, double timeout = 3.0,
                                               std::shared_ptr<const EventClock> with = nullptr) {
        return std::make_unique<PresenceProbeMonitor>(
            [this](long generation, Answer present) {
                {
                    std::lock_guard lock(mutex_);
                    reports_.emplace_back(generation, present);
                    // Noted at the moment of the report, as the watcher goes on stepping
                    // afterwards. The test reads it after next(), which takes the same mutex. It
                    // counts on the fixture's clock even when the monitor was given another.
                    if (present == std::nullopt) steps_at_unknown = clock->steps();
                }
                arrived_.notify_all();
            },
            PresenceOptions{.probe = std::move(probe), .interval = 1.0, .timeout = timeout,
                            .clock = with ? with : clock});
    }

    // The next report (none after 10 s).
    std::optional<Report> next() {
        std::unique_lock lock(mutex_);
        // The predicate also catches a report that came before this wait began. On a timeout the
        // empty result equals no Report, so the caller's comparison fails instead of hanging.
        if (!arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return !reports_.empty(); })) return std::nullopt;
        Report report = reports_.front();
        reports_.pop_front();
        return report;
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

    // A listing that blocks until `release` is set, telling the test when it started.
    Probe blocking(std::vector<ListedDevice> devices) {
        // The list is copied into the probe, which runs on another thread. The 10 s cap lets that
        // thread end even if a failing test never sets `release`.
        return [this, devices] {
            entered.set();
            release.wait(10.0);
            return devices;
        };
    }

    std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
    Event entered;
    Event release;
    // Stays -1 until an unknown has been reported.
    int steps_at_unknown = -1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Report> reports_;
};

TEST_F(PresenceProbeTest, ReportsWhetherTheWatchedPhoneIsListedOnItsConnectionType) {
    // Serials match regardless of dashes and case, and the list is judged in order. An entry
    // without a type ahead of the match makes the answer unknown, while the same entry after the
    // match changes nothing: "X" then "abc" is unknown, "abc" then "X" is true.
    const struct {
        std::string name;
        std::string serial;
        std::string transport;
        std::vector<ListedDevice> listed;
        Answer expected;
    } cases[] = {
        {"dashes and capitals", "00008030-001A2B3C4D5E6F70", "USB", {{.serial = "00008030001a2b3c4d5e6f70", .connection_type = "USB"}}, true},
        {"only over Wi-Fi", "00008030-001A2B3C4D5E6F70", "USB", {{.serial = "00008030-001A2B3C4D5E6F70", .connection_type = "Network"}}, false},
        {"empty list", "00008030-001A2B3C4D5E6F70", "USB", {}, false},
        {"empty serial listed empty", "", "USB", {{.serial = "", .connection_type = "USB"}}, true},
        {"empty serial listed other", "", "USB", {{.serial = "ABC", .connection_type = "USB"}}, false},
        {"serial listed empty", "ABC", "USB", {{.serial = "", .connection_type = "USB"}}, false},
        {"no type before the match", "ABC", "USB", {{.serial = "X", .connection_type = ""}, {.serial = "abc", .connection_type = "USB"}}, std::nullopt},
        {"no type after the match", "ABC", "USB", {{.serial = "abc", .connection_type = "USB"}, {.serial = "X", .connection_type = ""}}, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto monitor = make([listed = row.listed] { return listed; });
        const long generation = monitor->watch(row.serial, row.transport);
        EXPECT_EQ(next(), (Report{generation, row.expected}));
        monitor->stop();
        // Polling repeats, so the thread must be gone before the queue is emptied. Each monitor
        // numbers its generations afresh, so a leftover report could pass for the next row's.
        ASSERT_TRUE(eventually([] { return threads_named("presence-probe") == 0; }));
        std::lock_guard lock(mutex_);
        reports_.clear();
    }
}

TEST_F(PresenceProbeTest, AFailedListingIsUnknownAndTheNextPollFollowsAfterThePause) {
    int calls = 0;
    const auto monitor = make([&calls]() -> std::vector<ListedDevice> {
        if (++calls == 1) throw std::runtime_error("usbmuxd went away");
        return {{.serial = "S", .connection_type = "USB"}};
    });
    const long generation = monitor->watch("S", "USB");
    EXPECT_EQ(next(), (Report{generation, std::nullopt}));
    EXPECT_EQ(next(), (Report{generation, true}));
    EXPECT_GE(clock->pauses(), 1);
}

TEST_F(PresenceProbeTest, ALateListingIsUnknownAtTheTimeLimitThenItsAnswer) {
    // Needs the real clock: the limit runs out at 0.2 s while the listing takes 0.5 s. The late
    // answer is still reported, after the unknown.
    const auto monitor = make(
        [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return std::vector<ListedDevice>{{.serial = "S", .connection_type = "USB"}};
        },
        0.2, real_clock());
    const long generation = monitor->watch("S", "USB");
    EXPECT_EQ(next(), (Report{generation, std::nullopt}));
    EXPECT_EQ(next(), (Report{generation, true}));
}

TEST_F(PresenceProbeTest, UnknownComesAtTheSixtyFirstStepOfThreeSeconds) {
    const auto monitor = make(blocking({{.serial = "S", .connection_type = "USB"}}));
    const long generation = monitor->watch("S", "USB");
    EXPECT_EQ(next(), (Report{generation, std::nullopt}));
    // 3.0 / 0.05 is 60 steps, and the unknown comes one step later. The count runs from the
    // clock's creation, so it fits only a first poll; the blocked listing keeps a real answer from
    // arriving sooner.
    EXPECT_EQ(steps_at_unknown, 61);
    release.set();
    EXPECT_EQ(next(), (Report{generation, true}));
}

TEST_F(PresenceProbeTest, GenerationsGrowWithEveryWatchAndClearOnOneThread) {
    const auto monitor = make([] { return std::vector<ListedDevice>{}; });
    EXPECT_EQ(monitor->watch("A", "USB"), 1);
    EXPECT_EQ(monitor->watch("B", "USB"), 2);
    ASSERT_TRUE(next());
    // A query thread carries its creator's name until it names itself, so wait that moment out.
    EXPECT_TRUE(eventually([] { return threads_named("presence-probe") == 1; }));
    // Clearing uses up a generation too, so it follows the two watches as 3.
    EXPECT_EQ(monitor->clear(), 3);
}

TEST_F(PresenceProbeTest, AClearDuringAPollReportsTheOldGenerationThenNothing) {
    // A limit of 1000 s is 20000 steps, at least 20 s even at a millisecond each, so no unknown
    // can slip in before the release.
    const auto monitor = make(blocking({{.serial = "S", .connection_type = "USB"}}), 1000.0);
    const long generation = monitor->watch("S", "USB");
    // Makes sure the poll is under way; a clear before it began would test something else.
    ASSERT_TRUE(entered.wait(10.0));
    EXPECT_EQ(monitor->clear(), generation + 1);
    release.set();
    // The poll keeps the generation it started with, so a receiver can tell this answer is older
    // than the clear.
    EXPECT_EQ(next(), (Report{generation, true}));
    const int pauses = clock->pauses();
    // Three more pauses give a stray report time to arrive; an empty queue checked at once would
    // prove little.
    ASSERT_TRUE(eventually([&] { return clock->pauses() >= pauses + 3; }));  // idle checks
    EXPECT_EQ(pending(), 0u);
}

TEST_F(PresenceProbeTest, AStopWithAQueryOutstandingReportsNothing) {
    const auto monitor = make(blocking({{.serial = "S", .connection_type = "USB"}}), 1000.0);
    const long generation = monitor->watch("S", "USB");
    ASSERT_TRUE(entered.wait(10.0));
    monitor->stop();
    // The watcher ends while its listing is still blocked, so stopping does not depend on the
    // query finishing.
    EXPECT_TRUE(eventually([] { return threads_named("presence-probe") == 0; }));
    release.set();
    // The query's own thread is waited for as well, since its probe uses this fixture's events.
    EXPECT_TRUE(eventually([] { return threads_named("presence-probe-") == 0; }));

    // Still new generations, but no thread and no report.
    EXPECT_EQ(monitor->watch("S", "USB"), generation + 1);
    EXPECT_EQ(threads_named("presence-probe"), 0);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(PresenceProbeTest, AWatcherStoppedBeforeItsFirstWatchEndsAtOnce) {
    int calls = 0;
    const auto monitor = make([&calls] {
        ++calls;
        return std::vector<ListedDevice>{};
    });
    monitor->stop();
    EXPECT_EQ(monitor->watch("S", "USB"), 1);
    // Waiting for the thread to end also makes it sound to read `calls`, a plain int that a probe
    // would change on another thread.
    EXPECT_TRUE(eventually([] { return threads_named("presence-probe") == 0; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(pending(), 0u);
}

}  // namespace
}  // namespace ky::presence_probe
