#pragma once
// How one worker's reads from the phone go: how many bytes its next read asks for, and what its
// reads have brought so far and how long the newest one took.
//
// A read is answered only once all its bytes have come, and the device layer gives up on it after
// 20 s. Its time is a part fixed per request (the phone's own delay, which a smaller read would not
// shorten) plus a part per byte (the link's pace). Only the reads themselves tell the two apart:
// two reads of clearly different sizes do. Other requests (a file's information, its opening) are
// no measure of either: a phone or a bridge may hold those alone, or hold one of them once for
// long, while its reads answer at once. A late answer (a phone whose own delay varies from read to
// read, or a read the PC held up) only adds time: so both parts are told by the quickest reads of
// each size, the lower edge of the newest READS_COMPARED reads' times, and the slower reads of a
// size are taken as late, not as a slower link.
//
// Every read asks for at least LEAST and at most the chunk. The next read is sized so that its
// bytes, at the pace the newest READS_KEPT reads showed beyond the fixed part (for each of their
// sizes the quickest kept read's, and of those the slowest), take about a second (AIM), or as long
// as the fixed part where that is longer, the whole read within LONGEST. However that estimate
// errs, a read asks at most twice the bytes of the newest read, or as many more as would still
// answer within LONGEST were every second of the slowest of the newest reads bytes (a quick phone
// thus reaches the whole chunk at its second read); and never more than would answer within
// LONGEST were the newest read's pace beyond the fixed part the link's, so that a link that truly
// slows sizes no read past LONGEST while the quicker reads from before it are still kept, and is
// followed at AIM once they are gone. Before the reads have told the two parts apart, a read that
// took long is followed by a smaller one, which either shows the time to be the link's or shows
// that the phone takes it whatever the size; a quick one by one twice its size. A read that fails
// after a wait the fixed part does not account for starts the learning anew from a small read.
//
// The worker that reads calls next, answered and failed; reads() may be called from any thread.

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
    // No read asks for less, but one smaller read that tells the phone's delay apart: below this
    // the requests themselves would be most of the traffic.
    static constexpr std::int64_t SMALLEST = 16 * 1024;
    // The floor of every read, a quarter of SMALLEST: only a smaller read that tells the phone's
    // delay apart after reads that brought a byte or two each (a phone that trickles) asks for
    // less than SMALLEST, and never for less than this. It still answers within a second at
    // 15,000 bytes a second; a smaller read would show little but the request's own cost, and one
    // of nothing is refused by the device layer, which would fail every file the worker takes.
    static constexpr std::int64_t LEAST = 4 * 1024;
    // Seconds the bytes of one read should take over a slow link: each read then answers within a
    // second or two, and the run's figures move with it.
    static constexpr double AIM = 1.0;
    // The longest a read is sized to take: half the device layer's limit for one request (20 s), so
    // that a link a little slower than the reads before said still answers in time.
    static constexpr double LONGEST = 10.0;
    // A read asks at most this many times the bytes of the newest one, unless even with all of that
    // one's time taken as bytes it would answer within LONGEST.
    static constexpr std::int64_t GROWTH = 2;
    // Before the two parts of a read's time are told apart, a read that took at most this long is
    // followed by one GROWTH times its size (which then answers within 5 s whatever the link), a
    // longer one by a smaller read.
    static constexpr double QUICK = 2.5;
    // Two reads tell the fixed part from the bytes' time when one is at least this many times the
    // other.
    static constexpr double APART = 1.5;
    // A read of clearly more bytes that came no slower than a smaller one, but in at least this
    // share of its time, shows the smaller one to have been held up (or the time to be all the
    // phone's own); one that came quicker still had its bytes already, and tells nothing.
    static constexpr double OUTDONE_SHARE = 0.25;
    // The newest reads whose pace bounds the next read.
    static constexpr std::size_t READS_KEPT = 3;
    // The newest reads whose quickest ones tell the fixed part and each size's pace: at least
    // enough that a size read late once was also read in time, as with a phone late every second
    // or third read, and a few sizes besides; at most as many as a link whose pace changed can be
    // misjudged for (reads held within LONGEST meanwhile by the newest read's pace).
    static constexpr std::size_t READS_COMPARED = 8;
    // After this many reads that did not tell the fixed part, the next is of another size again.
    static constexpr int RETELL_AFTER = 6;

    // The bytes the next read asks for: at most `chunk`, the most a read of this worker asks for.
    std::int64_t next(std::int64_t chunk);
    // A read that asked for `asked` bytes brought `got` in `seconds`.
    void answered(std::int64_t asked, std::int64_t got, double seconds);
    // A read that asked for `asked` bytes failed after `seconds`: after a long wait that the fixed
    // part does not account for, the link is slower than the reads before it said.
    void failed(std::int64_t asked, double seconds);
    // Every byte the reads brought, and how long the newest read took.
    worker_reads reads() const;

  private:
    struct Read {
        std::int64_t got = 0;
        double seconds = 0.0;
        std::int64_t order = 0;  // counts the reads, the newest highest
        // It asked for the size the pace chose, not the rest of its file nor a smaller read that
        // tells the fixed part: only such a read's pace sizes the next, as a small read shows the
        // fixed part's noise as a slow link.
        bool paced = false;
    };

    // Two reads are of one size when neither is APART times the other.
    static bool same_size(const Read& a, const Read& b);
    // The read took less than OUTDONE_SHARE of what reads of its size usually take (the lower
    // median of those kept): its bytes had come already, and it tells nothing of the link.
    bool at_once(const Read& read) const;
    // The kept read of `read`'s size, not answered at once, that took the least time per byte:
    // what a read of that size takes without a late answer.
    const Read& quickest_like(const Read& read) const;
    // Two kept reads of clearly different sizes on the lower edge of all the kept reads' times,
    // which no read falls below, and how far `size` is from their sizes (1: between them, else
    // the ratio to the nearer).
    struct Edge {
        Read small;
        Read large;
        double distance;
    };
    // The edge nearest to `size`; nothing while the kept reads are of one size.
    std::optional<Edge> quickest_edge(std::int64_t size) const;
    // Learns the fixed part from the quickest edge nearest to the newest read: late answers lie
    // above it, so they tell nothing, never more than the newest read took. False when the newest
    // read's size is not on that edge.
    bool tell_parts_apart(const Read& newest);
    // The fixed part as the reads told it, never more than the newest read took; nothing before
    // two reads of clearly different sizes told it.
    std::optional<double> fixed_part() const;
    // A newer read of clearly more bytes came no slower than `read`.
    bool outdone(const Read& read) const;
    // The read is among the newest READS_KEPT.
    bool among_newest(const Read& read) const;
    // The size of the read after `newest`.
    std::int64_t size_after(const Read& newest);

    std::int64_t size_ = FIRST;
    std::int64_t chunk_ = FIRST;  // as the newest call of next() gave it
    std::int64_t reads_done_ = 0;
    std::optional<double> fixed_;
    double newest_seconds_ = 0.0;   // the time of the newest read that brought bytes
    bool probing_smaller_ = false;  // the next read is smaller to tell the fixed part
    int untold_ = 0;                // reads as sized since two reads last told the fixed part
    NewestValues<Read, READS_COMPARED> reads_;
    std::atomic<std::int64_t> bytes_{0};
    std::atomic<double> took_{0.0};
};

}  // namespace ky::pull_engine
