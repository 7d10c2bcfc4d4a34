#include "transfer/read_pace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace ky::pull_engine {
namespace {

constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();

}  // namespace

std::int64_t ReadPace::next(std::int64_t chunk) {
    chunk_ = std::max<std::int64_t>(1, chunk);
    // However little the reads before brought (a smaller read that tells the phone's delay after
    // reads of a byte or two), the next asks for LEAST, or the whole chunk where that is smaller.
    return std::min(std::max(size_, LEAST), chunk_);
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

bool ReadPace::same_size(const Read& a, const Read& b) {
    const std::int64_t larger = std::max(a.got, b.got), smaller = std::min(a.got, b.got);
    return static_cast<double>(larger) < APART * static_cast<double>(smaller);
}

bool ReadPace::at_once(const Read& read) const {
    std::array<double, READS_COMPARED> times{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < reads_.size(); ++i)
        if (same_size(reads_[i], read)) times[count++] = reads_[i].seconds;
    if (count == 0) return false;
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
    std::nth_element(times.begin(), middle, times.begin() + static_cast<std::ptrdiff_t>(count));
    return read.seconds < OUTDONE_SHARE * *middle;
}

const ReadPace::Read& ReadPace::quickest_like(const Read& read) const {
    const auto per_byte = [](const Read& r) { return r.seconds / static_cast<double>(r.got); };
    const Read* quickest = at_once(read) ? nullptr : &read;
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        const Read& other = reads_[i];
        if (!same_size(other, read) || at_once(other)) continue;
        if (!quickest || per_byte(other) < per_byte(*quickest)) quickest = &other;
    }
    return quickest ? *quickest : read;
}

std::optional<ReadPace::Edge> ReadPace::quickest_edge(std::int64_t size) const {
    // The kept reads not answered at once, by size, and of them the lower hull: the reads no line
    // through two others passes under.
    std::vector<const Read*> points;
    points.reserve(reads_.size());
    for (std::size_t i = 0; i < reads_.size(); ++i)
        if (!at_once(reads_[i])) points.push_back(&reads_[i]);
    std::sort(points.begin(), points.end(), [](const Read* a, const Read* b) {
        return a->got != b->got ? a->got < b->got : a->seconds < b->seconds;
    });
    // Whether `c` lies on or below the line from `a` through `b`.
    const auto on_or_below = [](const Read& a, const Read& b, const Read& c) {
        return static_cast<double>(b.got - a.got) * (c.seconds - a.seconds) -
                   (b.seconds - a.seconds) * static_cast<double>(c.got - a.got) <=
               0;
    };
    std::array<const Read*, READS_COMPARED> hull{};
    std::size_t corners = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (corners > 0 && hull[corners - 1]->got == points[i]->got) continue;  // the quicker of one size
        while (corners >= 2 && on_or_below(*hull[corners - 2], *hull[corners - 1], *points[i])) --corners;
        hull[corners++] = points[i];
    }
    // From each corner to the next one of a clearly different size; of those edges, the one nearest
    // to `size`, which is what the next read's time is told by.
    std::optional<Edge> nearest;
    const auto at = static_cast<double>(size);
    for (std::size_t i = 0; i + 1 < corners; ++i) {
        std::size_t j = i + 1;
        while (j < corners && same_size(*hull[i], *hull[j])) ++j;
        if (j == corners) break;
        const auto low = static_cast<double>(hull[i]->got), high = static_cast<double>(hull[j]->got);
        const double distance = at < low ? low / at : at > high ? at / high : 1.0;
        if (!nearest || distance < nearest->distance) nearest = Edge{*hull[i], *hull[j], distance};
    }
    return nearest;
}

bool ReadPace::tell_parts_apart(const Read& newest) {
    const std::optional<Edge> edge = quickest_edge(newest.got);
    if (!edge) return false;
    const Read& small = edge->small;
    const Read& large = edge->large;
    // A larger read answered in a small share of a smaller one's time had its bytes already, or the
    // smaller one was held up: the two tell nothing of the phone's delay.
    if (large.seconds < small.seconds * OUTDONE_SHARE) return false;
    // A larger read that came no slower is all fixed part, which the newest read did not take
    // less than. (The older read may have: a phone's delay may grow, and a smaller read taking
    // longer than a larger one before it says just that.)
    const double per_byte =
        std::max(0.0, (large.seconds - small.seconds) / static_cast<double>(large.got - small.got));
    fixed_ = std::clamp(small.seconds - per_byte * static_cast<double>(small.got), 0.0, newest.seconds);
    // The newest read told the parts only where its size is that of the edge or between.
    return edge->distance < APART;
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

bool ReadPace::among_newest(const Read& read) const {
    return read.order > reads_done_ - static_cast<std::int64_t>(READS_KEPT);
}

std::optional<double> ReadPace::fixed_part() const {
    if (!fixed_) return std::nullopt;
    return std::min(*fixed_, newest_seconds_);
}

std::int64_t ReadPace::size_after(const Read& newest) {
    const std::optional<double> fixed = fixed_part();
    const double known = fixed.value_or(0.0);  // none known: all of a read's time may be its bytes'
    const auto pace_of = [known](const Read& read) {
        return (read.seconds - known) / static_cast<double>(read.got);
    };
    // The pace per byte beyond the fixed part that the newest reads showed: of each of their sizes,
    // that of the quickest kept read of the size (a late answer only adds time), and of those the
    // slowest. A read that a newer one of clearly more bytes came no slower than was held up (or the
    // link is faster now), and one answered at once had its bytes already: neither tells a size's
    // pace. And the most a read may ask for were every second of the slowest of the newest reads
    // bytes; and were the newest read's pace the link's, the bytes that it brings within LONGEST
    // (or within AIM of bytes where the fixed part leaves less), so that a link that truly slows
    // sizes no read past that while the quicker reads of before are still kept.
    std::optional<double> per_byte;
    double all_bytes = UNBOUNDED;
    double within_longest = UNBOUNDED;
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        const Read& read = reads_[i];
        if (!read.paced || !among_newest(read)) continue;
        if (read.seconds > 0)
            all_bytes = std::min(all_bytes, static_cast<double>(read.got) * LONGEST / read.seconds);
        if (read.order == reads_done_ && read.seconds > known)
            within_longest = std::max(AIM, LONGEST - known) / pace_of(read);
        if (!outdone(read) && !at_once(read))
            per_byte = std::max(per_byte.value_or(0.0), pace_of(quickest_like(read)));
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
    // answer within LONGEST were every second of the slowest newest read bytes; and never more
    // than the newest read's pace brings within LONGEST.
    const double most = std::min(std::max({static_cast<double>(size_), grown, all_bytes}), within_longest);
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
