#pragma once
// How one worker's reads from the phone go: how many bytes its next read asks for, and what its
// reads have brought so far and how long the newest one took.
//
// A read is answered only once all its bytes have come. Over a slow link a whole chunk takes many
// seconds (a megabyte at 100,000 bytes a second: eleven), a copy then looks like a phone that waits,
// and at 15,000 bytes a second it outlasts the device layer's 20 s limit for one request. So each
// read asks for what the link brought in about a second, learnt from the reads before it, and a
// fast phone is soon back at the whole chunk.
//
// A read takes the phone's own delay in answering plus its bytes' time at the link's pace. The
// delay is not the link's: a phone that answers every request after a second of its own would
// otherwise look like a slow link, each read a little smaller than the one before, every one of
// them costing the delay again. The requests that carry no bytes (a file's information, an
// opening, a close) show the delay alone, and one read waits for it as many times as the device
// layer asks the phone per read (AfcConnection::ANSWERS_PER_READ); reads of clearly different sizes
// tell it too. Only the rest of a read's time is its bytes'. Such a phone gets larger reads rather
// than smaller: there, a smaller read only costs another delay.
//
// The worker that reads calls next, answered, failed and answered_without_bytes; reads() may be
// called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "transfer/newest_values.h"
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
    // A read asks for at most this many times the size before it, or for what the slowest of the
    // newest reads (READS_KEPT) showed the link to bring in this many times the seconds a read's
    // bytes should take, whichever is more: one quick answer cannot lead to a read the link needs
    // far too long for.
    static constexpr std::int64_t GROWTH = 4;
    static constexpr std::size_t READS_KEPT = 3;
    // The phone's own delay is judged from the median of its newest answers without bytes, so that
    // one long hold, or one quick answer, among them does not count.
    static constexpr std::size_t ANSWERS_KEPT = 3;
    // A delay of the phone shorter than this costs little even on small reads, and a read answered
    // after it tells nothing apart from a quick answer of a slow link.
    static constexpr double FELT_DELAY = AIM / GROWTH;
    // The share of the phone's delay by which its answers vary: only the time of a read beyond its
    // delay and this much more is surely its bytes'. At its slowest, the link brought them in no
    // less time than this share.
    static constexpr double DELAY_SPREAD = 0.2;

    // The bytes the next read asks for: at most `chunk`, the most a read of this worker asks for.
    std::int64_t next(std::int64_t chunk);
    // A read that asked for `asked` bytes brought `got` in `seconds`.
    void answered(std::int64_t asked, std::int64_t got, double seconds);
    // A read that asked for `asked` bytes failed after `seconds`: after a long wait that the phone's
    // own delay does not account for, the link is slower than the reads before it said.
    void failed(std::int64_t asked, double seconds);
    // The phone answered a request that carries no file bytes after `seconds`.
    void answered_without_bytes(double seconds);
    // Every byte the reads brought, and how long the newest read took.
    worker_reads reads() const;

  private:
    // Seconds of a read's time that are the phone's own delay, not its bytes'.
    double overhead() const;
    // Bytes a second the link brought in a read of `got` bytes in `seconds`, beyond the phone's
    // `delay` and its spread: infinity when the bytes took no time that can be told apart from it.
    static double pace(std::int64_t got, double seconds, double delay);
    // The slowest the link may have been in that read: every second beyond the delay, and at least
    // its spread, was the bytes'.
    static double slowest_possible_pace(std::int64_t got, double seconds, double delay);
    // The slowest pace the newest reads showed, or nothing while they cannot bound the next read.
    std::optional<double> slowest_pace(double delay) const;

    std::int64_t size_ = FIRST;
    std::int64_t chunk_ = FIRST;  // as the newest call of next() gave it
    // The phone's own delay in answering a read as reads of clearly different sizes told it apart
    // from the time the bytes take; nothing until they have.
    double delay_ = 0.0;
    std::int64_t last_got_ = 0;  // the newest read that brought bytes, and how long it took
    double last_seconds_ = 0.0;
    // The newest reads that brought bytes, each judged anew as the phone's delay becomes known.
    struct Read {
        std::int64_t got = 0;
        double seconds = 0.0;
    };
    NewestValues<Read, READS_KEPT> reads_;
    // The newest answers without bytes, seconds.
    NewestValues<double, ANSWERS_KEPT> answers_;
    std::atomic<std::int64_t> bytes_{0};
    std::atomic<double> took_{0.0};
};

}  // namespace ky::pull_engine
