#pragma once
// Phones whose reads do not answer alike, played by the in-memory phone and by the simulated one:
// a delay that varies from read to read, and a trickle of a byte a read after a long wait. Each
// case is judged alike by both.

#include <algorithm>
#include <cstdint>
#include <string>

#include "transfer/read_pace.h"

namespace ky::pull_engine::testing {

inline constexpr std::int64_t UNEVEN_CHUNK = 1024 * 1024;

// Reads that wait `wait`, every third `later`, over a link of `rate` bytes a second (0: its bytes
// take no time).
struct VaryingDelay {
    const char* name;
    std::int64_t size;  // of the one video copied
    double wait;
    double later;
    double rate;

    double usual() const { return (2 * wait + later) / 3; }  // a read's wait, on average
    // Over a fast link: the time whole-chunk reads would take, the first read's size as ever.
    double whole_chunks() const {
        const auto reads = 1 + (size - ReadPace::FIRST + UNEVEN_CHUNK - 1) / UNEVEN_CHUNK;
        return static_cast<double>(reads) * usual();
    }
    // Over a slow link: the bytes a second of reads sized as the link and the usual wait are, each
    // asking for about AIM's bytes or the wait's where that is longer.
    double link_sized_pace() const {
        const double aim = std::max(ReadPace::AIM, std::min(wait, ReadPace::LONGEST - wait));
        const double ideal = std::min(static_cast<double>(UNEVEN_CHUNK), rate * aim);
        return ideal / (usual() + ideal / rate);
    }
};

inline const VaryingDelay VARYING_DELAYS[] = {
    {"a 20 MiB video whose reads wait 1 s, every third 2 s, over a fast link", 20 * UNEVEN_CHUNK, 1.0, 2.0, 0},
    {"a 2 MiB video whose reads wait 0.5 s, every third 1.5 s, over 100,000 bytes a second", 2 * UNEVEN_CHUNK, 0.5,
     1.5, 100'000},
};

inline const std::string TRICKLED =
    "Your iPhone answered, but sent next to nothing of its files for two minutes. Unplug it, plug it back in, and "
    "try again.";
// A trickle that does not end; one that does ends this long after it began.
inline constexpr double FOR_GOOD = -1;

struct Trickle {
    const char* name;
    int workers;
    int saved_earlier;     // photos an earlier run saved, which this one checks and keeps
    int fresh;             // photos this run copies
    std::int64_t size;     // of each photo: several reads, sized by the pace, not by the file's end
    double wait;           // seconds before each trickled read's byte
    double lasting;        // seconds the trickle lasts, or FOR_GOOD
    std::uint64_t whole;   // where the phone counts reads: this run's answered in full before the trickle
};

inline const Trickle TRICKLES[] = {
    {"three workers, 1 byte after 15 s for good", 3, 8, 12, 600'000, 15.0, FOR_GOOD, 8},
    {"one worker, 1 byte after 3 s for good", 1, 0, 12, 3'000'000, 3.0, FOR_GOOD, 6},
    {"three workers, 1 byte after 15 s for 80 s, then whole answers", 3, 8, 30, 600'000, 15.0, 80.0, 8},
};

}  // namespace ky::pull_engine::testing
