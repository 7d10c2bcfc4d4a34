// How much each read asks of the phone over links of different kinds. A read takes the phone's own
// delay plus its bytes' time at the link's pace, and one that takes longer than the device layer's
// limit for a request (20 s) fails there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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
// `longest` seconds or more: one quick answer leads to no long read. Where `within_longest`, no read
// but the one that meets the fall takes longer than LONGEST: the pace the link showed before it
// falls sizes no read past that, however quick the reads before the fall were.
TEST(ReadPace, EachReadAsksForWhatTheLinkBringsInAboutASecond) {
    const struct {
        const char* name;
        double delay;     // the phone's delay in answering any read, seconds
        double rate;      // bytes a second
        int falls_after;  // reads before the link falls to `fallen_rate`; -1: it never does
        double fallen_rate;
        int brisk_from;
        int whole_from;
        int quick_every = 0;
        double longest = 0;
        bool within_longest = false;
    } links[] = {
        {"a fast phone over USB", 0.001, 30e6, -1, 0, 0, 2},
        {"a link of 100,000 bytes a second", 0.005, 100'000, -1, 0, 0, -1},
        {"a link of 15,000 bytes a second", 0.005, 15'000, -1, 0, 1, -1},
        {"a phone that answers any read after 8 s", 8.0, 30e6, -1, 0, -1, 7},
        {"a phone that answers after 8 s over 100,000 bytes a second", 8.0, 100'000, -1, 0, -1, -1},
        {"a fast link that falls to 15,000 bytes a second", 0.001, 30e6, 10, 15'000, 12, -1},
        {"a link of 100,000 bytes a second whose every fifth read is answered at once", 0.005, 100'000, -1, 0,
         -1, -1, 5, 5.0},
        {"a phone that answers after 1 s over 50,000 bytes a second that falls to 15,000", 1.0, 50'000, 10,
         15'000, -1, -1, 0, 0, true},
        {"a phone that answers after 1 s over 1,000,000 bytes a second that falls to 60,000", 1.0, 1e6, 10,
         60'000, -1, -1, 0, 0, true},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        ReadPace pace;
        // The reads that broke each rule, as "read: bytes asked, seconds taken".
        std::string outlasting, slow, partial, long_after_quick, past_longest;
        std::int64_t last = 0;
        double took = 0;
        for (int read = 0; read < 30; ++read) {
            const double rate =
                link.falls_after >= 0 && read >= link.falls_after ? link.fallen_rate : link.rate;
            last = pace.next(CHUNK);
            const bool quick = link.quick_every > 0 && (read + 1) % link.quick_every == 0;
            took = quick ? 0.001 : link.delay + static_cast<double>(last) / rate;
            if (took > REQUEST_LIMIT)
                pace.failed(last, REQUEST_LIMIT);
            else
                pace.answered(last, last, took);
            const std::string seen = " " + std::to_string(read + 1) + ": " + std::to_string(last) +
                                     " bytes, " + std::to_string(took) + " s;";
            if (took > REQUEST_LIMIT && read != link.falls_after) outlasting += seen;
            if (link.brisk_from >= 0 && read >= link.brisk_from && took > BRISK) slow += seen;
            if (link.whole_from >= 0 && read >= link.whole_from && last != CHUNK) partial += seen;
            if (link.longest > 0 && took >= link.longest) long_after_quick += seen;
            if (link.within_longest && read != link.falls_after && took > ReadPace::LONGEST + 0.01)
                past_longest += seen;
        }
        EXPECT_EQ(outlasting, "") << "reads that outlasted the request limit";
        EXPECT_EQ(slow, "") << "reads over a slow link that took more than " << BRISK << " s";
        EXPECT_EQ(partial, "") << "reads that asked for less than the whole chunk";
        EXPECT_EQ(long_after_quick, "") << "reads of " << link.longest << " s or more";
        EXPECT_EQ(past_longest, "") << "reads that took longer than " << ReadPace::LONGEST << " s";
        std::printf("%s: the last read asked %lld bytes and took %.2f s\n", link.name,
                    static_cast<long long>(last), took);
    }
}

// A read's time is a part fixed per request (the phone's own delay, which a smaller read would not
// shorten) and its bytes' time at the link's pace: `reads` reads of one worker, each asking what
// the pace says. `fixed` is the phone's time before a read's bytes: over USB two of its answers a
// read (the read and the position check), or a bridge that delays the reads alone.
struct Phone {
    double fixed;  // seconds
    double rate;   // bytes a second
    // What the PC adds to a read's time, or takes from it (a read whose bytes the link had brought
    // already), by its index from 0; nothing: none.
    std::function<double(int read, double took)> disturbed = nullptr;
    // What the phone adds to its delay before a read's bytes, by its index from 0: a phone whose
    // own delay varies from read to read. Nothing: none.
    std::function<double(int read)> late = nullptr;
};

struct Read {
    std::int64_t asked;
    double took;  // as the phone and the link alone make it, the PC's part left out
};

std::vector<Read> read_from(const Phone& phone, int reads) {
    ReadPace pace;
    std::vector<Read> done;
    for (int read = 0; read < reads; ++read) {
        const std::int64_t asked = pace.next(CHUNK);
        const double took =
            phone.fixed + (phone.late ? phone.late(read) : 0.0) + static_cast<double>(asked) / phone.rate;
        const double seen = phone.disturbed ? phone.disturbed(read, took) : took;
        if (seen > REQUEST_LIMIT)
            pace.failed(asked, REQUEST_LIMIT);
        else
            pace.answered(asked, asked, seen);
        done.push_back({asked, took});
    }
    return done;
}

std::string told(int index, const Read& read) {
    return " " + std::to_string(index + 1) + ": " + std::to_string(read.asked) + " bytes, " +
           std::to_string(read.took) + " s;";
}

// A phone's own delay is no slow link. Over a fast link each read from `whole_from` (counted from 0)
// on asks for the whole chunk, and none after the first asks for less than the first, but where
// the first took longer than ReadPace::QUICK: then the second, smaller, tells the delay apart from
// the link, and the third may still be below the first. Over a slow link each read from the fifth
// on asks for at least what the link brings in a second, but for one in every RETELL_AFTER + 1
// that tells the delay again. No read takes longer than LONGEST, or than its delay and a second of
// bytes where the delay alone is near LONGEST or beyond.
TEST(ReadPace, APhonesOwnDelayIsNoSlowLink) {
    const struct {
        const char* name;
        Phone phone;
        int whole_from;  // -1: a slow link
    } phones[] = {
        {"every answer after 0.5 s", {1.0, 30e6}, 3},
        {"every answer after 0.75 s", {1.5, 30e6}, 4},
        {"every answer after 2 s", {4.0, 30e6}, 5},
        {"every answer after 4 s", {8.0, 30e6}, 7},
        {"every answer after 8 s (16 s a read)", {16.0, 30e6}, 8},
        {"reads that wait 1 s before their bytes", {1.0, 30e6}, 3},
        {"reads that wait 1.25 s before their bytes", {1.25, 30e6}, 4},
        {"reads that wait 1.5 s before their bytes", {1.5, 30e6}, 4},
        {"every answer after 0.75 s over 100,000 bytes a second", {1.5, 100'000}, -1},
        {"every answer after 4 s over 100,000 bytes a second", {8.0, 100'000}, -1},
        {"every answer after 8 s over 100,000 bytes a second", {16.0, 100'000}, -1},
        {"every answer after 0.75 s over 15,000 bytes a second", {1.5, 15'000}, -1},
    };
    for (const auto& row : phones) {
        SCOPED_TRACE(row.name);
        const std::vector<Read> reads = read_from(row.phone, 30);
        const double fixed = row.phone.fixed;
        const double longest = std::max(ReadPace::LONGEST, fixed + ReadPace::AIM) + 0.01;
        const double second_of_link = std::min(static_cast<double>(CHUNK), row.phone.rate * ReadPace::AIM);
        std::string partial, below_first, small, slow;  // the reads that broke each rule
        int smaller_than_a_second = 0;
        for (int i = 0; i < static_cast<int>(reads.size()); ++i) {
            const Read& read = reads[static_cast<std::size_t>(i)];
            if (row.whole_from >= 0 && i >= row.whole_from && read.asked != CHUNK) partial += told(i, read);
            if (row.whole_from >= 0 && read.asked < ReadPace::FIRST && (i > 2 || fixed <= ReadPace::QUICK))
                below_first += told(i, read);
            if (row.whole_from < 0 && i >= 4 && static_cast<double>(read.asked) < 0.99 * second_of_link &&
                ++smaller_than_a_second > (i - 4) / (ReadPace::RETELL_AFTER + 1) + 1)
                small += told(i, read);
            if (read.took > longest) slow += told(i, read);
        }
        EXPECT_EQ(partial, "") << "reads that asked for less than the whole chunk";
        EXPECT_EQ(below_first, "") << "reads that sank below the first";
        EXPECT_EQ(small, "") << "reads smaller than what the link brings in a second";
        EXPECT_EQ(slow, "") << "reads that took longer than " << longest << " s";
    }
}

// No read is sized past what the slowest of the newest reads showed: over a link that keeps its
// pace every read after the first answers within LONGEST, or within its fixed part and the bytes
// of twice AIM (or of two smallest reads) where that part alone is near LONGEST or beyond, and
// within half again LONGEST where the PC held up some reads or some were answered at once (unless
// a smallest read alone passes LONGEST: then a read held up misleads too much). Nor do
// the reads starve the copy: undisturbed, or after one first read the PC held up, the reads bring
// at least half the bytes a second of reads sized as the link and the delay really are.
TEST(ReadPace, NoReadIsSizedPastWhatTheNewestReadsShowed) {
    const struct {
        const char* name;
        std::function<double(int read, double took)> disturbed;
        bool judged_for_pace;
    } disturbances[] = {
        {"undisturbed", nullptr, true},
        {"the first read held up 3 s by the PC",
         [](int read, double took) { return took + (read == 0 ? 3.0 : 0.0); }, true},
        {"every third read held up 1.5 s by the PC",
         [](int read, double took) { return took + (read % 3 == 2 ? 1.5 : 0.0); }, true},
        {"every fourth read answered at once",
         [](int read, double took) { return read % 4 == 3 ? 0.001 : took; }, false},
    };
    const double fixed_parts[] = {0.0, 0.3, 1.0, 1.25, 1.5, 2.5, 4.0, 8.0, 12.0, 16.0};
    const double rates[] = {15'000, 50'000, 100'000, 1e6, 30e6};
    for (const auto& disturbance : disturbances) {
        for (const double fixed : fixed_parts) {
            for (const double rate : rates) {
                // Where a smallest read alone passes LONGEST, the PC's hold-ups are not judged.
                if (disturbance.disturbed &&
                    fixed + static_cast<double>(ReadPace::SMALLEST) / rate > ReadPace::LONGEST)
                    continue;
                SCOPED_TRACE(std::string(disturbance.name) + ", a fixed part of " + std::to_string(fixed) +
                             " s, " + std::to_string(rate) + " bytes a second");
                const std::vector<Read> reads = read_from({fixed, rate, disturbance.disturbed}, 40);
                // The first read knows nothing of the link (over 15,000 bytes a second it takes
                // 4.4 s beyond the fixed part), and its size is not the pace's.
                const double most_bytes =
                    2 * std::max(ReadPace::AIM, static_cast<double>(ReadPace::SMALLEST) / rate);
                const double share = disturbance.disturbed ? 1.5 * ReadPace::LONGEST : ReadPace::LONGEST;
                const double longest = std::max(share, fixed + most_bytes) + 0.01;
                std::string slow;
                std::int64_t bytes = 0;
                double seconds = 0;
                for (int i = 0; i < static_cast<int>(reads.size()); ++i) {
                    const Read& read = reads[static_cast<std::size_t>(i)];
                    if (i > 0 && read.took > longest) slow += told(i, read);
                    bytes += read.asked;
                    seconds += read.took;
                }
                EXPECT_EQ(slow, "") << "reads that took longer than " << longest << " s";
                if (!disturbance.judged_for_pace) continue;
                // Reads sized as the link and the delay are: bytes of a second, or of as long as the
                // delay where that is longer, within LONGEST, up to the chunk.
                const double aim = std::max(ReadPace::AIM, std::min(fixed, ReadPace::LONGEST - fixed));
                const double ideal = std::min(static_cast<double>(CHUNK), rate * aim);
                const double ideal_pace = ideal / (fixed + ideal / rate);
                const double pace = static_cast<double>(bytes) / seconds;
                EXPECT_GE(pace, ideal_pace / 2) << "the reads brought " << pace << " bytes a second";
            }
        }
    }
}

// A read that fails after a wait that the phone's own delay does not account for makes the next
// one small; one that fails at once (a dropped connection), or within the delay, changes nothing.
TEST(ReadPace, OnlyAReadThatFailedAfterALongWaitMakesTheNextSmaller) {
    const struct {
        const char* name;
        double fixed;         // seconds of each read before its bytes; the link is fast
        double failed_after;  // seconds
        bool smaller;
    } failures[] = {
        {"a read cut by the request limit", 0.001, 20.0, true},
        {"a read of a phone slow to answer cut by the request limit", 4.0, 20.0, true},
        {"a connection dropped at once", 0.001, 0.01, false},
        {"a read of a phone slow to answer dropped within its delay", 4.0, 4.5, false},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        ReadPace pace;
        for (int read = 0; read < 10; ++read) {
            const std::int64_t asked = pace.next(CHUNK);
            pace.answered(asked, asked, failure.fixed + static_cast<double>(asked) / 30e6);
        }
        ASSERT_EQ(pace.next(CHUNK), CHUNK);
        pace.failed(CHUNK, failure.failed_after);
        if (failure.smaller)
            EXPECT_LE(pace.next(CHUNK), CHUNK / 8);
        else
            EXPECT_EQ(pace.next(CHUNK), CHUNK);
    }
}

// A phone whose own delay varies from read to read: a late answer adds to that read's time alone
// and says nothing of the link, so the reads do not shrink for it. Over 60 reads, the reads bring
// at least half the bytes a second of reads sized as the link and the phone's usual delay are (the
// late answers' time counted in both), and none takes longer than LONGEST.
TEST(ReadPace, APhoneWhoseDelayVariesIsReadAtItsLinksPace) {
    const struct {
        const char* name;
        double fixed;  // the phone's usual delay before a read's bytes, seconds
        int every;     // every this many reads, the phone waits `later` seconds more
        double later;
        double rate;  // bytes a second
    } phones[] = {
        {"reads after 1 s, every third after 2 s, a fast link", 1.0, 3, 1.0, 30e6},
        {"reads after 1 s, every third after 2 s, 1,000,000 bytes a second", 1.0, 3, 1.0, 1e6},
        {"reads after 0.5 s, every third after 1.5 s, 100,000 bytes a second", 0.5, 3, 1.0, 100'000},
        {"reads after 1 s, every third after 2 s, 50,000 bytes a second", 1.0, 3, 1.0, 50'000},
        {"reads after 0.3 s, every fifth after 6 s, a fast link", 0.3, 5, 5.7, 30e6},
        {"reads after 0.2 s, every other after 1 s, 15,000 bytes a second", 0.2, 2, 0.8, 15'000},
    };
    for (const auto& row : phones) {
        SCOPED_TRACE(row.name);
        const auto late = [&row](int read) { return read % row.every == row.every - 1 ? row.later : 0.0; };
        const std::vector<Read> reads = read_from({row.fixed, row.rate, nullptr, late}, 60);
        std::string slow;
        std::int64_t bytes = 0;
        double seconds = 0;
        for (int i = 0; i < static_cast<int>(reads.size()); ++i) {
            const Read& read = reads[static_cast<std::size_t>(i)];
            if (i > 0 && read.took > ReadPace::LONGEST + 0.01) slow += told(i, read);
            bytes += read.asked;
            seconds += read.took;
        }
        EXPECT_EQ(slow, "") << "reads that took longer than " << ReadPace::LONGEST << " s";
        const double aim = std::max(ReadPace::AIM, std::min(row.fixed, ReadPace::LONGEST - row.fixed));
        const double ideal = std::min(static_cast<double>(CHUNK), row.rate * aim);
        const double ideal_pace =
            row.every * ideal / (row.every * (row.fixed + ideal / row.rate) + row.later);
        const double pace = static_cast<double>(bytes) / seconds;
        EXPECT_GE(pace, ideal_pace / 2) << "the reads brought " << pace << " bytes a second, the link "
                                        << ideal_pace;
        std::printf("%s: %.0f bytes a second (sized as the link is: %.0f)\n", row.name, pace, ideal_pace);
    }
}

// A read that brings a few bytes after a long wait (a phone that trickles) never leaves the next
// asking for less than ReadPace::LEAST, before the reads told the phone's delay apart and after,
// however many such reads come; once the phone answers in full again, the reads grow back to the
// whole chunk.
TEST(ReadPace, AReadThatBroughtAFewBytesLeavesTheNextAskingForEnough) {
    const std::int64_t trickles[] = {1, 2, 100};
    const double waits[] = {15.0, 3.0};
    for (const bool told_apart : {false, true}) {
        for (const std::int64_t got : trickles) {
            for (const double wait : waits) {
                SCOPED_TRACE(std::to_string(got) + " bytes after " + std::to_string(wait) + " s, " +
                             (told_apart ? "after" : "before") + " the reads told the delay apart");
                ReadPace pace;
                // A phone that answers its reads after 1 s over a fast link.
                const auto answer_in_full = [&pace] {
                    const std::int64_t asked = pace.next(CHUNK);
                    pace.answered(asked, asked, 1.0 + static_cast<double>(asked) / 30e6);
                };
                if (told_apart) {
                    for (int read = 0; read < 10; ++read) answer_in_full();
                    ASSERT_EQ(pace.next(CHUNK), CHUNK);
                }
                std::string sizes;
                for (int read = 0; read < 8; ++read) {
                    const std::int64_t asked = pace.next(CHUNK);
                    sizes += " " + std::to_string(asked);
                    EXPECT_GE(asked, ReadPace::LEAST) << "asked after" << sizes;
                    pace.answered(asked, got, wait);
                }
                EXPECT_GE(pace.next(CHUNK), ReadPace::LEAST) << "asked after" << sizes;
                for (int read = 0; read < 12; ++read) answer_in_full();
                EXPECT_EQ(pace.next(CHUNK), CHUNK) << "after answers in full again";
            }
        }
    }
}

}  // namespace
}  // namespace ky::pull_engine
