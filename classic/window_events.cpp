/*
 * Sorts posted events under one mutex into per-kind slots or a FIFO, each drained by its own take,
 * so the order between a slot event and a queued one is lost. Log lines reach the logger first,
 * then the same channel.
 */
#include "classic/window_events.h"

#include "core/control_characters.h"
#include "core/log.h"

namespace ky::classic {
namespace {

// A kind listed here loses its intermediate values, so each value must stand alone without the
// ones before it.
bool newest_wins(const WindowEvent& event) {
    return std::holds_alternative<window_events::Progress>(event) ||
           std::holds_alternative<window_events::Stats>(event) ||
           std::holds_alternative<window_events::ScanStats>(event) ||
           std::holds_alternative<window_events::Thumbnail>(event) ||
           std::holds_alternative<window_events::DeviceSeen>(event);
}

}  // namespace

void EventChannel::post(WindowEvent event) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (newest_wins(event)) {
        for (WindowEvent& slot : latest_) {
            // Compares the kind, not the contents; a replaced value keeps its slot's place.
            if (slot.index() == event.index()) {
                slot = std::move(event);
                return;
            }
        }
        latest_.push_back(std::move(event));
        return;
    }
    // The size counts events of every kind: at 1499 a line still enters, at 1500 it is dropped.
    if (std::holds_alternative<window_events::Log>(event) && queue_.size() >= log_limit) return;
    if (auto* failed = std::get_if<window_events::Failed>(&event)) {
        // Only the back is checked, so an event queued between two failures starts a new batch and
        // order holds. With no takes, 450 failures in a row become 200, 200 and 50.
        auto* gathered = queue_.empty() ? nullptr : std::get_if<window_events::FailedFiles>(&queue_.back());
        if (!gathered || gathered->files.size() >= failed_gathered)
            gathered =
                &std::get<window_events::FailedFiles>(queue_.emplace_back(window_events::FailedFiles{}));
        gathered->files.push_back(std::move(*failed));
        return;
    }
    queue_.push_back(std::move(event));
}

std::vector<WindowEvent> EventChannel::take_latest() {
    std::vector<WindowEvent> taken;
    const std::lock_guard<std::mutex> guard(mutex_);
    taken.swap(latest_);
    return taken;
}

std::optional<WindowEvent> EventChannel::take_queued() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (queue_.empty()) return std::nullopt;
    WindowEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

std::size_t EventChannel::queued() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    // A batch of failures counts as one.
    return queue_.size();
}

void append_log(EventChannel& channel, const std::string& message, const std::string& tag) {
    static const std::shared_ptr<spdlog::logger> log = logger("gui");
    const std::string text = escape_control_characters(message);
    if (tag == "err")
        log->error("{}", text);
    else if (tag == "warn")
        log->warn("{}", text);
    else
        log->info("{}", text);
    channel.post(window_events::Log{text, tag});
}

}  // namespace ky::classic
