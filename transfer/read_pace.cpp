#include "transfer/read_pace.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ky::pull_engine {
namespace {

constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();

}  // namespace

std::int64_t ReadPace::next(std::int64_t chunk) {
    chunk_ = std::max<std::int64_t>(1, chunk);
    return std::min(size_, chunk_);
}

void ReadPace::answered(std::int64_t asked, std::int64_t got, double seconds) {
    bytes_ += got;
    took_ = seconds;
    if (got <= 0) return;  // the end of the file tells nothing of the link
    const bool as_sized = asked >= std::min(size_, chunk_);
    const Read newest{.got = got,
                      .seconds = std::max(seconds, 0.0),
                      .order = ++reads_done_,
                      .paced = as_sized && !probing_smaller_};
    reads_.add(newest);
    newest_seconds_ = newest.seconds;
    const bool told = tell_parts_apart(newest);
    if (!as_sized) return;
    untold_ = told ? 0 : untold_ + 1;
    probing_smaller_ = false;
    size_ = size_after(newest);
}

bool ReadPace::tell_parts_apart(const Read& newest) {
    const Read* other = nullptr;
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        const Read& read = reads_[i];
        const std::int64_t larger = std::max(read.got, newest.got), smaller = std::min(read.got, newest.got);
        if (static_cast<double>(larger) < APART * static_cast<double>(smaller)) continue;
        if (!other || read.order > other->order) other = &read;
    }
    if (!other) return false;
    const Read& small = other->got < newest.got ? *other : newest;
    const Read& large = other->got < newest.got ? newest : *other;
    // A larger read answered in a small share of a smaller one's time had its bytes already, or the
    // smaller one was held up: the two tell nothing of the phone's delay.
    if (large.seconds < small.seconds * OUTDONE_SHARE) return false;
    // A larger read that came no slower is all fixed part, which the newest read did not take
    // less than. (The older read may have: a phone's delay may grow, and a smaller read taking longer
    // than a larger one before it says just that.)
    const double per_byte =
        std::max(0.0, (large.seconds - small.seconds) / static_cast<double>(large.got - small.got));
    fixed_ = std::clamp(small.seconds - per_byte * static_cast<double>(small.got), 0.0, newest.seconds);
    return true;
}

bool ReadPace::outdone(const Read& read) const {
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        const Read& other = reads_[i];
        // A read answered at once (its bytes had come already) is no sign that the older one was
        // held up: the newer one must have taken a share of its time.
        if (other.paced && other.order > read.order && other.seconds <= read.seconds &&
            other.seconds >= read.seconds * OUTDONE_SHARE &&
            static_cast<double>(other.got) >= APART * static_cast<double>(read.got))
            return true;
    }
    return false;
}

std::optional<double> ReadPace::fixed_part() const {
    if (!fixed_) return std::nullopt;
    return std::min(*fixed_, newest_seconds_);
}

std::int64_t ReadPace::size_after(const Read& newest) {
    const std::optional<double> fixed = fixed_part();
    const double known = fixed.value_or(0.0);  // none known: all of a read's time may be its bytes'
    // The slowest pace per byte beyond the fixed part that the newest reads showed, and the most a
    // read may ask for were every second of the slowest of them bytes. A read that a newer one of
    // clearly more bytes came no slower than was held up (or the link is faster now): its pace is
    // left out, so that a read the PC held up does not shrink the next.
    std::optional<double> per_byte;
    double all_bytes = UNBOUNDED;
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        const Read& read = reads_[i];
        if (!read.paced) continue;
        if (read.seconds > 0)
            all_bytes = std::min(all_bytes, static_cast<double>(read.got) * LONGEST / read.seconds);
        if (!outdone(read))
            per_byte =
                std::max(per_byte.value_or(0.0), (read.seconds - known) / static_cast<double>(read.got));
    }
    const double got = static_cast<double>(newest.got);
    if (!per_byte) per_byte = (newest.seconds - known) / got;
    // The bytes take AIM, or as long as the fixed part where that is longer (so that at least half
    // of each read is bytes), within LONGEST for the whole read.
    const double aim = std::max(AIM, std::min(known, LONGEST - known));
    const double wanted = *per_byte > 0 ? aim / *per_byte : UNBOUNDED;
    const double grown = got * static_cast<double>(GROWTH);
    const double chunk = static_cast<double>(std::max(SMALLEST, chunk_));
    if (wanted < grown && (!fixed || untold_ >= RETELL_AFTER)) {
        // The reads have not told the phone's own delay from the link's pace yet, or not for a
        // while (a pair of reads that one the PC held up told wrong, or a phone whose delay
        // changed): a read of another size will. After a quick read a larger one, which answers
        // within twice the quick one's time whatever the link: twice its size while nothing was
        // told, half again where it was (so a slow link's reads stay brisk). After a long one, one
        // smaller by half at least, as long as the link would need were all of its time bytes
        // (and below the smallest read where the newest was not twice that): it counts towards
        // the fixed part alone, as its size was not the pace's choice.
        if (newest.seconds <= QUICK)
            return static_cast<std::int64_t>(std::min(fixed ? std::ceil(got * APART) : grown, chunk));
        probing_smaller_ = true;
        const double smallest = std::min(static_cast<double>(SMALLEST), got / 2);
        return static_cast<std::int64_t>(std::max(smallest, std::min(got / 2, wanted)));
    }
    // However wrong the parts were told, a read asks at most twice the newest one, or what would
    // answer within LONGEST were every second of the slowest newest read bytes.
    const double most = std::max({static_cast<double>(size_), grown, all_bytes});
    return static_cast<std::int64_t>(
        std::clamp(std::min(wanted, most), static_cast<double>(SMALLEST), chunk));
}

void ReadPace::failed(std::int64_t asked, double seconds) {
    // A connection that dropped at once, or a wait that the fixed part took up, tells nothing of
    // the link: a smaller read would not have answered sooner.
    const double moving = seconds - fixed_part().value_or(0.0);
    if (moving <= AIM) return;
    // Nothing is known of the link but that it brought less than `asked` in that time.
    fixed_.reset();
    reads_.clear();
    untold_ = 0;
    probing_smaller_ = false;
    const double wanted = static_cast<double>(asked) * AIM / moving;
    size_ = std::clamp(static_cast<std::int64_t>(wanted), SMALLEST, std::max(SMALLEST, size_));
}

worker_reads ReadPace::reads() const {
    return {.bytes = bytes_.load(), .took = took_.load()};
}

}  // namespace ky::pull_engine
