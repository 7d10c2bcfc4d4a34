#pragma once
// How one worker's reads from the phone go: how many bytes its next read asks for, and what its
// reads have brought so far and how long the newest one took.
//
// A read is answered only once all its bytes have come. Over a slow link a whole chunk takes many
// seconds (a megabyte at 100,000 bytes a second: eleven), a copy then looks like a phone that waits,
// and at 15,000 bytes a second it outlasts the device layer's 20 s limit for one request. So each
// read asks for what the link brought in about a second, learnt from the reads before it, and a
// fast phone is soon back at the whole chunk. A phone that is slow to answer any request whatever
// its size (its own delay) is told apart from a slow link by reads of different sizes, and gets
// larger reads rather than smaller: there, a smaller read only costs another delay.
//
// The worker that reads calls next, answered and failed; reads() may be called from any thread.

#include <atomic>
#include <cstdint>

#include "transfer/transfer_types.h"

namespace ky::pull_engine {

class ReadPace {
  public:
    // A worker's first read knows nothing of the link: small enough to answer within the device
    // layer's limit even at 15,000 bytes a second.
    static constexpr std::int64_t FIRST = 64 * 1024;
    // No read asks for less: below this the requests themselves would be most of the traffic.
    static constexpr std::int64_t SMALLEST = 16 * 1024;
    // Seconds the bytes of one read should take to come.
    static constexpr double AIM = 1.0;
    // The longest a read is sized to take, the phone's own delay included: half the device layer's
    // limit for one request (20 s), so that a link a little slower than the last reads still answers.
    static constexpr double LONGEST = 10.0;
    // A read asks for at most this many times the size before it, so that one quick answer cannot
    // lead to a read the link needs far too long for.
    static constexpr std::int64_t GROWTH = 4;

    // The bytes the next read asks for: at most `chunk`, the most a read of this worker asks for.
    std::int64_t next(std::int64_t chunk);
    // A read that asked for `asked` bytes brought `got` in `seconds`.
    void answered(std::int64_t asked, std::int64_t got, double seconds);
    // A read that asked for `asked` bytes failed after `seconds`: after a long wait, the link is
    // slower than the reads before it said.
    void failed(std::int64_t asked, double seconds);
    // Every byte the reads brought, and how long the newest read took.
    worker_reads reads() const;

  private:
    std::int64_t size_ = FIRST;
    std::int64_t chunk_ = FIRST;  // as the newest call of next() gave it
    // The phone's own delay in answering a read, seconds: nothing until reads of clearly different
    // sizes have told it apart from the time the bytes take.
    double delay_ = 0.0;
    std::int64_t last_got_ = 0;  // the newest read that brought bytes, and how long it took
    double last_seconds_ = 0.0;
    std::atomic<std::int64_t> bytes_{0};
    std::atomic<double> took_{0.0};
};

}  // namespace ky::pull_engine
