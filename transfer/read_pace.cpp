#include "transfer/read_pace.h"

#include <algorithm>
#include <limits>

#include "device/bridge_types.h"

namespace ky::pull_engine {
namespace {

constexpr double UNTOLD = std::numeric_limits<double>::infinity();

}  // namespace

std::int64_t ReadPace::next(std::int64_t chunk) {
    chunk_ = std::max<std::int64_t>(1, chunk);
    return std::min(size_, chunk_);
}

void ReadPace::answered_without_bytes(double seconds) { answers_.add(std::max(seconds, 0.0)); }

double ReadPace::overhead() const {
    const double answer = answers_.empty() ? 0.0 : answers_.lower_median();
    return std::max(delay_, answer * phone_bridge::AfcConnection::ANSWERS_PER_READ);
}

double ReadPace::pace(std::int64_t got, double seconds, double delay) {
    const double moving = seconds - delay * (1 + DELAY_SPREAD);
    return moving > 0 ? static_cast<double>(got) / moving : UNTOLD;
}

double ReadPace::slowest_possible_pace(std::int64_t got, double seconds, double delay) {
    const double moving = std::max(seconds - delay, delay * DELAY_SPREAD);
    return moving > 0 ? static_cast<double>(got) / moving : UNTOLD;
}

std::optional<double> ReadPace::slowest_pace(double delay) const {
    double slowest = UNTOLD;
    std::size_t told = 0;
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        // A read answered well before the phone's own delay could pass brought bytes the link had
        // brought already: it tells nothing of the link's pace.
        if (reads_[i].seconds < delay / 2) continue;
        ++told;
        slowest = std::min(slowest, slowest_possible_pace(reads_[i].got, reads_[i].seconds, delay));
    }
    // One read alone may be a quick answer of a slow link, unless it came after a delay of the
    // phone that took up its time.
    if (told >= 2 || (told == 1 && delay >= FELT_DELAY)) return slowest;
    return std::nullopt;
}

void ReadPace::answered(std::int64_t asked, std::int64_t got, double seconds) {
    bytes_ += got;
    took_ = seconds;
    if (got <= 0) return;  // the end of the file tells nothing of the link
    seconds = std::max(seconds, 0.0);
    // Two reads of clearly different sizes tell the phone's delay apart from the bytes' time, also
    // where the phone keeps its delay for reads alone. A larger read that came no slower is all delay.
    if (last_got_ > 0 && (got >= 2 * last_got_ || last_got_ >= 2 * got)) {
        const double per_byte = (seconds - last_seconds_) / static_cast<double>(got - last_got_);
        const double shorter = std::min(seconds, last_seconds_);
        delay_ = per_byte > 0 ? std::clamp(seconds - per_byte * static_cast<double>(got), 0.0, shorter) : shorter;
    }
    last_got_ = got;
    last_seconds_ = seconds;
    reads_.add({got, seconds});

    const double delay = overhead();
    // The bytes take AIM, or as long as the phone's delay where that is longer (so that at least
    // half of each read is bytes), within LONGEST for the whole read.
    const double aim = std::max(AIM, std::min(delay, LONGEST - delay));
    double most = static_cast<double>(std::max(size_, asked) * GROWTH);
    if (const std::optional<double> slowest = slowest_pace(delay)) most = std::max(most, *slowest * GROWTH * aim);
    most = std::min(most, static_cast<double>(chunk_));
    const double wanted = std::min(pace(got, seconds, delay) * aim, most);
    size_ = std::clamp(static_cast<std::int64_t>(wanted), SMALLEST,
                       std::max(SMALLEST, static_cast<std::int64_t>(most)));
}

void ReadPace::failed(std::int64_t asked, double seconds) {
    // A connection that dropped at once, or a wait that the phone's own delay took up, tells
    // nothing of the link: a smaller read would not have answered sooner.
    const double moving = seconds - overhead();
    if (moving <= AIM) return;
    // Nothing is known of the link but that it brought less than `asked` in that time.
    delay_ = 0.0;
    last_got_ = 0;
    reads_.clear();
    const double wanted = static_cast<double>(asked) * AIM / moving;
    size_ = std::clamp(static_cast<std::int64_t>(wanted), SMALLEST, std::max(SMALLEST, size_));
}

worker_reads ReadPace::reads() const { return {.bytes = bytes_.load(), .took = took_.load()}; }

}  // namespace ky::pull_engine
