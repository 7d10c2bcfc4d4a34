// How much each read asks of the phone over links of different kinds. A read takes the phone's own
// delay plus its bytes' time at the link's pace, and one that takes longer than the device layer's
// limit for a request (20 s) fails there.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "transfer/read_pace.h"

namespace ky::pull_engine {
namespace {

constexpr std::int64_t CHUNK = 1048576;
constexpr double REQUEST_LIMIT = 20.0;
constexpr double BRISK = 2.0;  // seconds within which a read over a slow link should answer

// 30 reads of one worker: every read answers within the request limit (but the one that meets a
// link fallen after `falls_after` reads), each from `brisk_from` on within BRISK seconds, and each
// from `whole_from` on asks for the whole chunk (-1: the rule does not hold there). Where every
// `quick_every`-th read is answered at once (bytes the link had brought already), no read takes
// `longest` seconds or more: one quick answer leads to no long read.
TEST(ReadPace, EachReadAsksForWhatTheLinkBringsInAboutASecond) {
    const struct {
        const char* name;
        double delay;       // the phone's delay in answering any read, seconds
        double rate;        // bytes a second
        int falls_after;    // reads before the link falls to `fallen_rate`; -1: it never does
        double fallen_rate;
        int brisk_from;
        int whole_from;
        int quick_every = 0;
        double longest = 0;
    } links[] = {
        {"a fast phone over USB", 0.001, 30e6, -1, 0, 0, 2},
        {"a link of 100,000 bytes a second", 0.005, 100'000, -1, 0, 0, -1},
        {"a link of 15,000 bytes a second", 0.005, 15'000, -1, 0, 1, -1},
        {"a phone that answers any read after 8 s", 8.0, 30e6, -1, 0, -1, 5},
        {"a phone that answers after 8 s over 100,000 bytes a second", 8.0, 100'000, -1, 0, -1, -1},
        {"a fast link that falls to 15,000 bytes a second", 0.001, 30e6, 10, 15'000, 12, -1},
        {"a link of 100,000 bytes a second whose every fifth read is answered at once", 0.005, 100'000, -1, 0,
         -1, -1, 5, 5.0},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        ReadPace pace;
        // The reads that broke each rule, as "read: bytes asked, seconds taken".
        std::string outlasting, slow, partial, long_after_quick;
        std::int64_t last = 0;
        double took = 0;
        for (int read = 0; read < 30; ++read) {
            const double rate = link.falls_after >= 0 && read >= link.falls_after ? link.fallen_rate : link.rate;
            last = pace.next(CHUNK);
            const bool quick = link.quick_every > 0 && (read + 1) % link.quick_every == 0;
            took = quick ? 0.001 : link.delay + static_cast<double>(last) / rate;
            if (took > REQUEST_LIMIT) pace.failed(last, REQUEST_LIMIT);
            else pace.answered(last, last, took);
            const std::string seen = " " + std::to_string(read + 1) + ": " + std::to_string(last) + " bytes, " +
                                     std::to_string(took) + " s;";
            if (took > REQUEST_LIMIT && read != link.falls_after) outlasting += seen;
            if (link.brisk_from >= 0 && read >= link.brisk_from && took > BRISK) slow += seen;
            if (link.whole_from >= 0 && read >= link.whole_from && last != CHUNK) partial += seen;
            if (link.longest > 0 && took >= link.longest) long_after_quick += seen;
        }
        EXPECT_EQ(outlasting, "") << "reads that outlasted the request limit";
        EXPECT_EQ(slow, "") << "reads over a slow link that took more than " << BRISK << " s";
        EXPECT_EQ(partial, "") << "reads that asked for less than the whole chunk";
        EXPECT_EQ(long_after_quick, "") << "reads of " << link.longest << " s or more";
        std::printf("%s: the last read asked %lld bytes and took %.2f s\n", link.name, static_cast<long long>(last),
                    took);
    }
}

}  // namespace
}  // namespace ky::pull_engine
