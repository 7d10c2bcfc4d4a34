// How much each read asks of the phone over links of different kinds. A read takes the phone's own
// delay plus its bytes' time at the link's pace, and one that takes longer than the device layer's
// limit for a request (20 s) fails there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "device/bridge_types.h"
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

// A phone that answers every request only after a delay of its own tells it with the requests that
// carry no bytes: a file's information and its opening before its reads, its closing and the check
// after them. One read waits for two of its answers. Its reads are no slow link: from the second
// read on (the third, where the phone's delay is long enough to hide a slow link's bytes of the
// first), each asks for the whole chunk over a fast link, and over a slow one for at least what
// the link brings in a second; none takes longer than its two answers and four seconds of bytes.
TEST(ReadPace, APhonesOwnDelayToldByItsAnswersWithoutBytesIsNoSlowLink) {
    const struct {
        const char* name;
        double answer;  // the phone's seconds before each answer
        double rate;    // bytes a second
        int from;       // the first read judged, from 0
    } phones[] = {
        {"every answer after 0.5 s", 0.5, 30e6, 1},
        {"every answer after 0.75 s", 0.75, 30e6, 1},
        {"every answer after 4 s", 4.0, 30e6, 2},
        {"every answer after 0.75 s over 100,000 bytes a second", 0.75, 100'000, 1},
        {"every answer after 4 s over 100,000 bytes a second", 4.0, 100'000, 1},
        {"every answer after 0.75 s over 15,000 bytes a second", 0.75, 15'000, 1},
    };
    constexpr int READS_PER_FILE = 3;
    for (const auto& phone : phones) {
        SCOPED_TRACE(phone.name);
        ReadPace pace;
        const double delay = phone.answer * phone_bridge::AfcConnection::ANSWERS_PER_READ;
        const double longest = delay + static_cast<double>(ReadPace::GROWTH) * ReadPace::AIM;
        const double second_of_link = std::min(static_cast<double>(CHUNK), phone.rate * ReadPace::AIM);
        std::string small, slow;  // as "read: bytes asked, seconds taken"
        for (int read = 0; read < 30; ++read) {
            if (read % READS_PER_FILE == 0) {
                // The previous file's close and check, this one's information and opening.
                for (int answer = read == 0 ? 2 : 4; answer > 0; --answer)
                    pace.answered_without_bytes(phone.answer);
            }
            const std::int64_t asked = pace.next(CHUNK);
            const double took = delay + static_cast<double>(asked) / phone.rate;
            pace.answered(asked, asked, took);
            const std::string seen = " " + std::to_string(read + 1) + ": " + std::to_string(asked) +
                                     " bytes, " + std::to_string(took) + " s;";
            if (read >= phone.from && static_cast<double>(asked) < second_of_link) small += seen;
            if (read > 0 && took > longest) slow += seen;
        }
        EXPECT_EQ(small, "") << "reads smaller than the link allows";
        EXPECT_EQ(slow, "") << "reads that took longer than " << longest << " s";
    }
}

}  // namespace
}  // namespace ky::pull_engine
