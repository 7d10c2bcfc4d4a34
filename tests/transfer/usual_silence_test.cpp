// When the run says it waits for its phone, from the silences that ended in an answer before.

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace ky::pull_engine
