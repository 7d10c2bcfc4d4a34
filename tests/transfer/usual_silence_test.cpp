// When the run says it waits for its phone, from the silences that ended in an answer before.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "transfer/phone_requests.h"
#include "transfer/usual_silence.h"

namespace ky::pull_engine {
namespace {

constexpr double SHORTEST = 5.0;

TEST(UsualSilence, AWaitIsSaidOnlyAfterASilenceClearlyLongerThanThePhonesUsualOne) {
    const struct {
        const char* phone;
        std::vector<double> silences;  // oldest first
        double waiting_after;
    } cases[] = {
        {"no answer yet", {}, SHORTEST},
        {"a phone that answers at once", {0.1, 0.1, 0.2, 0.1}, SHORTEST},
        {"a phone that answers every request after 8 s", {8, 8.1, 8, 8.2}, 12},
        {"its first answer after 8 s", {8}, 12},
        // One long hold is no usual silence: the next one is said as soon as ever.
        {"a 20 s hold among quick answers", {0.1, 20, 0.1}, SHORTEST},
        {"a 20 s hold and one quick answer", {20, 0.1}, SHORTEST},
        // A phone that answers ever slower is said to wait well before a request's limit.
        {"a phone that answers after 12 s", {12, 12, 12}, UsualSilence::LONGEST},
        // Only the newest silences count: a phone that was slow and is quick again.
        {"8 s answers, then quick ones", {8, 8, 8, 8, 8, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, SHORTEST},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.phone);
        UsualSilence usual;
        for (const double silence : each.silences) usual.ended(silence);
        EXPECT_NEAR(usual.waiting_after(SHORTEST), each.waiting_after, 0.3);
    }
}

// Each request's wait runs from its own asking, however many others wait meanwhile. Three workers
// whose requests go out a second apart, each answered after 3 s, keep the phone busy without a
// break for a minute, yet it answers every one of them in 3 s: the run would say it waits for its
// phone no later than ever. Timed from the oldest request still waiting, the waits would grow with
// the minute, and a real silence would be said ever later.
TEST(PhoneRequests, EachWaitIsTimedFromItsOwnRequestWhileOtherWorkersWait) {
    const struct {
        const char* requests;
        PhoneRequests::Kind kind;
    } cases[] = {
        {"files' information", PhoneRequests::Kind::other},
        {"reads", PhoneRequests::Kind::read},
    };
    constexpr std::size_t WORKERS = 3;
    // The phone's time in the watch's steps of 0.1 s.
    constexpr int STEPS_A_SECOND = 10;
    constexpr int ANSWERED_AFTER = 3 * STEPS_A_SECOND;
    constexpr int MINUTE = 60 * STEPS_A_SECOND;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.requests);
        PhoneRequests requests;
        std::array<std::optional<PhoneRequests::Request>, WORKERS> waiting;
        std::array<int, WORKERS> asked_at{};
        double highest = 0;
        double highest_at = 0;
        for (int step = 0; step <= MINUTE; ++step) {
            requests.set_phone_time(static_cast<double>(step) / STEPS_A_SECOND);
            for (std::size_t worker = 0; worker < WORKERS; ++worker) {
                if (waiting[worker] && step - asked_at[worker] >= ANSWERED_AFTER) {
                    waiting[worker]->answered();
                    waiting[worker].reset();
                }
                // Each worker first asks a second after the one before, then again as soon as it has
                // its answer.
                if (!waiting[worker] && step >= static_cast<int>(worker) * STEPS_A_SECOND) {
                    waiting[worker].emplace(requests, each.kind);
                    asked_at[worker] = step;
                }
            }
            const double after = requests.waiting_after(SHORTEST);
            if (after > highest) {
                highest = after;
                highest_at = static_cast<double>(step) / STEPS_A_SECOND;
            }
        }
        EXPECT_DOUBLE_EQ(highest, SHORTEST) << "waiting was said only after " << highest << " s of silence, "
                                            << highest_at << " s into the minute";
    }
}

}  // namespace
}  // namespace ky::pull_engine
