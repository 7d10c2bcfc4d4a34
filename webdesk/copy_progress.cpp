#include "webdesk/copy_progress.h"

#include <algorithm>

namespace ky::webdesk {

CopyProgress::CopyProgress(std::shared_ptr<const EventClock> clock)
    : clock_(std::move(clock)), started_(clock_->monotonic()) {}

void CopyProgress::pause() {
    std::lock_guard lock(mutex_);
    if (paused_at_ < 0) paused_at_ = clock_->monotonic();
}

void CopyProgress::resume() {
    std::lock_guard lock(mutex_);
    if (paused_at_ < 0) return;
    paused_seconds_ += clock_->monotonic() - paused_at_;
    paused_at_ = -1;
}

bool CopyProgress::paused() const {
    std::lock_guard lock(mutex_);
    return paused_at_ >= 0;
}

double CopyProgress::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_locked();
}

double CopyProgress::elapsed_locked() const {
    const double now = paused_at_ >= 0 ? paused_at_ : clock_->monotonic();
    return std::max(0.0, now - started_ - paused_seconds_);
}

void CopyProgress::add_copied(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    copied_ += bytes;
}

std::int64_t CopyProgress::copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
}

void CopyProgress::stats(std::int64_t completed, std::int64_t total, std::int64_t bytes_done,
                         std::int64_t bytes_total) {
    std::lock_guard lock(mutex_);
    stats_.completed = completed;
    stats_.total = total;
    stats_.bytes_done = bytes_done;
    stats_.bytes_total = bytes_total;
}

CopyProgress::Value CopyProgress::payload(const pull_engine::live_progress& now) const {
    std::lock_guard lock(mutex_);
    const std::int64_t completed = std::max(stats_.completed, now.completed);
    const std::int64_t total = std::max(stats_.total, now.total);
    const std::int64_t bytes_total = std::max(stats_.bytes_total, now.bytes_total);
    const std::int64_t bytes = std::max(stats_.bytes_done, now.bytes_done + now.bytes_in_flight);
    // Only what was read from the phone makes the speed: an earlier copy kept reads nothing.
    const std::int64_t read = std::max(copied_, now.bytes_copied) + now.bytes_in_flight;
    const double seconds = elapsed_locked();
    const double speed = seconds > 0 ? static_cast<double>(read) / seconds : 0.0;
    Value eta = nullptr;
    if (speed > 0 && bytes_total > bytes) eta = static_cast<double>(bytes_total - bytes) / speed;
    return Value{
        {"completed", completed}, {"total", total},     {"bytes", bytes}, {"totalBytes", bytes_total},
        {"speed", speed},         {"elapsed", seconds}, {"eta", eta}};
}

}  // namespace ky::webdesk
