#include "transfer/read_pace.h"

#include <algorithm>

namespace ky::pull_engine {

std::int64_t ReadPace::next(std::int64_t chunk) {
    chunk_ = std::max<std::int64_t>(1, chunk);
    return std::min(size_, chunk_);
}

void ReadPace::answered(std::int64_t asked, std::int64_t got, double seconds) {
    bytes_ += got;
    took_ = seconds;
    if (got <= 0) return;  // the end of the file tells nothing of the link
    seconds = std::max(seconds, 0.0);
    // A read takes the phone's delay plus its bytes' time at the link's pace: two reads of clearly
    // different sizes tell the two apart. A larger read that came no slower is all delay.
    if (last_got_ > 0 && (got >= 2 * last_got_ || last_got_ >= 2 * got)) {
        const double per_byte = (seconds - last_seconds_) / static_cast<double>(got - last_got_);
        const double shorter = std::min(seconds, last_seconds_);
        delay_ = per_byte > 0 ? std::clamp(seconds - per_byte * static_cast<double>(got), 0.0, shorter) : shorter;
    }
    last_got_ = got;
    last_seconds_ = seconds;

    // The bytes take AIM, or as long as the phone's delay where that is longer (so that at least
    // half of each read is bytes), within LONGEST for the whole read.
    const double aim = std::max(AIM, std::min(delay_, LONGEST - delay_));
    const double moving = seconds - delay_;
    const std::int64_t most = std::min(chunk_, std::max(size_, asked) * GROWTH);
    const double wanted = moving > 0 ? static_cast<double>(got) * aim / moving : static_cast<double>(most);
    size_ = std::clamp(static_cast<std::int64_t>(std::min(wanted, static_cast<double>(most))), SMALLEST,
                       std::max(SMALLEST, most));
}

void ReadPace::failed(std::int64_t asked, double seconds) {
    if (seconds <= AIM) return;  // a connection that dropped at once tells nothing of the link
    // Nothing is known of the link but that it brought less than `asked` in `seconds`.
    delay_ = 0.0;
    last_got_ = 0;
    const double wanted = static_cast<double>(asked) * AIM / seconds;
    size_ = std::clamp(static_cast<std::int64_t>(wanted), SMALLEST, std::max(SMALLEST, size_));
}

worker_reads ReadPace::reads() const { return {.bytes = bytes_.load(), .took = took_.load()}; }

}  // namespace ky::pull_engine
